// Matrix multiplies, single and batched: shapes and their refusals, folds against the reference
// kernels, and the commands they write, decoded back from a real image.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

// The transpose flags of both node types, all false.
AttrMap untransposed() {
    AttrMap attrs;
    for (const char* key : {"transpose_a", "transpose_b", "adj_x", "adj_y"}) attrs[key].set_b(false);
    return attrs;
}

// An op of class `T` reading fixture inputs of the given shapes (and values, where given).
template <class T>
struct ProductGraph {
    explicit ProductGraph(std::vector<Shape> shapes, Settings settings = fixture_settings(),
                          AttrMap attrs = untransposed())
        : ctx(settings) {
        for (size_t i = 0; i < shapes.size(); ++i) {
            TestOp* input = placed_op(ctx, "Add", "in" + std::to_string(i), Device::Npu, 0);
            input->set_shape(shapes[i]);
            input->set_size(get_shape_num(shapes[i]) * ctx.settings.FLOAT_SIZE);
            input->assign_exe_info(ExeInfo::Exe);
            inputs.push_back(input);
        }
        op = ctx.make<T>("mm", std::move(attrs));
        op->gen_op_id();
        for (TestOp* input : inputs) link(input, op);
    }
    // Input `i` a compile-time constant of `values`.
    void constant(size_t i, const std::vector<double>& values) {
        inputs[i]->set_float_value(values, *inputs[i]->shape());
        inputs[i]->set_prepared(true);
    }
    // Input `i` a run-time tensor at `offs` of the common area.
    void placed(size_t i, int64_t offs) {
        inputs[i]->set_cpu_type(CPU_COMMON_ADDR);
        inputs[i]->addr_para().record(offs, -1, -1, inputs[i]->size(), 0, 0);
    }
    std::vector<DecodedCmd> emit(bool need_append = true) {
        op->confirm_cpu_addr_type();
        op->write_op_cmd(need_append);
        return decode_commands(ctx.image.command_image());
    }

    CompileContext ctx;
    std::vector<TestOp*> inputs;
    T* op;
};

std::vector<double> counting(int64_t n) {
    std::vector<double> values;
    for (int64_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i % 9) - 4);
    return values;
}

TEST(MatMulOp, ShapesAndRefusals) {
    ProductGraph<OpsMatMul> g({{4, 3}, {3, 5}});
    EXPECT_TRUE(g.op->gen_shape());
    EXPECT_EQ(g.op->shape(), (Shape{4, 5}));
    EXPECT_EQ(g.op->size(), 40);
    EXPECT_EQ(g.op->type_id(), 19);
    EXPECT_FALSE(g.op->resident_mem());

    const struct {
        std::vector<Shape> shapes;
        const char* message;
    } refused[] = {
        {{{4, 3}, {2, 5}},
         "[ERROR] mm MatMul input_ops shape error! [4, 3] by [2, 5]: the inner dimensions differ; INPUT_OPS sets the "
         "shapes of the model's inputs"},
        {{{4, 3}, {3, 5}, {1}}, "[ERROR] mm MatMul input num of MatMul must be 2, but it's 3"},
        {{{4, 3}}, "[ERROR] mm MatMul input num of MatMul must be 2, but it's 1"},
        {{{1, 4, 3}, {3, 5}}, "[ERROR] mm MatMul inputs must be matrices, but their shapes are [1, 4, 3] and [3, 5]"},
    };
    for (const auto& c : refused) {
        ProductGraph<OpsMatMul> r(c.shapes);
        EXPECT_EQ(error_of([&] { r.op->gen_shape(); }), c.message);
    }
    AttrMap transposed = untransposed();
    transposed["transpose_b"].set_b(true);
    EXPECT_EQ(error_of([&] { ProductGraph<OpsMatMul>({{2, 2}, {2, 2}}, fixture_settings(), transposed); }),
              "[ERROR] mm MatMul transpose_a and transpose_b must be False");

    // An input without a shape waits; one that never runs settles without a shape.
    ProductGraph<OpsMatMul> waiting({{4, 3}, {3, 5}});
    waiting.inputs[1]->set_shape(std::nullopt);
    EXPECT_FALSE(waiting.op->gen_shape());
    waiting.inputs[1]->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(waiting.op->gen_shape());
    waiting.op->prepare_content();
    EXPECT_FALSE(waiting.op->shape().has_value());
    EXPECT_FALSE(waiting.op->content_prepared());
}

TEST(MatMulOp, FoldsWhenBothOperandsAreKnown) {
    ProductGraph<OpsMatMul> g({{2, 2}, {2, 1}});
    g.constant(0, {1, 2, 3, 4});
    g.op->prepare_content();
    EXPECT_FALSE(g.op->content_prepared());
    g.constant(1, {5, 6});
    g.op->gen_shape();
    g.op->prepare_content();
    EXPECT_TRUE(g.op->content_prepared());
    EXPECT_EQ(g.op->value()->to_doubles(), (std::vector<double>{17, 39}));
}

TEST(MatMulOp, EmbedsKnownWeightsOrReadsThemAtRunTime) {
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "known weights" : "run-time weights");
        ProductGraph<OpsMatMul> g({{2, 3}, {3, 4}});
        g.placed(0, 0x20);
        if (known)
            g.constant(1, counting(12));
        else
            g.placed(1, 0x80);
        g.op->gen_shape();
        g.op->prepare_content();
        g.ctx.addr.assign_size({.CPU_COMMON_SIZE = 0x100, .CPU_COMMON_OFFS = {}});  // the inputs' blocks
        const auto cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), 1u);
        const DecodedCmd& c = cmds[0];
        EXPECT_EQ(c.name, "matmul");
        EXPECT_EQ(c.field("data_kind"), CPU_COMMON_ADDR);
        EXPECT_EQ(c.field("data_offs"), 0x20u);
        EXPECT_EQ(c.field("data_rows"), 2u);
        EXPECT_EQ(c.field("data_cols"), 3u);
        EXPECT_EQ(c.field("weight_kind"), known ? NPU_ADDR : CPU_COMMON_ADDR);
        EXPECT_EQ(c.field("weight_rows"), 3u);
        EXPECT_EQ(c.field("weight_cols"), 4u);
        EXPECT_EQ(c.field("out_offs"), 0x100u);
        EXPECT_EQ(c.field("compress"), 1u);
        if (known) {
            const HardValues w = float32_to_floattype(counting(12), nativebridge::Format::Fp16);
            EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(c.block.data()),
                                           reinterpret_cast<const uint8_t*>(c.block.data()) + w.bytes.size()),
                      w.bytes);
        } else {
            EXPECT_EQ(c.field("weight_offs"), 0x80u);
            EXPECT_TRUE(c.block.empty());
        }
        const AddrPara& a = g.op->addr_para();
        EXPECT_EQ((std::vector<int64_t>{a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size}),
                  (std::vector<int64_t>{0x100, -1, 0, 16, 0, static_cast<int64_t>(g.ctx.image.command_image().size() * 4)}));
        EXPECT_EQ(g.op->tail_cmd_offset(), 0);
    }

    // Weights of another length than K x N: refused before any command.
    ProductGraph<OpsMatMul> bad({{2, 3}, {3, 4}});
    bad.placed(0, 0);
    bad.inputs[1]->set_float_value(counting(10));
    bad.inputs[1]->set_shape(Shape{3, 4});
    bad.inputs[1]->set_prepared(true);
    bad.op->gen_shape();
    EXPECT_EQ(error_of([&] { bad.emit(); }), "[ERROR] mm MatMul weights in1 hold 10 values where the product takes 12");
    EXPECT_TRUE(bad.ctx.image.command_image().empty());
}

TEST(BatchMatMulOp, ShapesAndRefusals) {
    const struct {
        std::vector<Shape> shapes;
        Shape batch, x, y, out;
    } cases[] = {
        {{{4, 3}, {3, 5}}, {}, {4, 3}, {3, 5}, {4, 5}},
        {{{2, 3, 4}, {2, 4, 5}}, {2}, {3, 4}, {4, 5}, {2, 3, 5}},
        {{{2, 3, 4, 5}, {2, 3, 5, 6}}, {2, 3}, {4, 5}, {5, 6}, {2, 3, 4, 6}},
    };
    for (const auto& c : cases) {
        ProductGraph<OpsBatchMatMul> g(c.shapes);
        EXPECT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->batch_shape(), c.batch);
        EXPECT_EQ(g.op->x_shape(), c.x);
        EXPECT_EQ(g.op->y_shape(), c.y);
        EXPECT_EQ(g.op->shape(), c.out);
        EXPECT_EQ(g.op->size(), get_shape_num(c.out) * 2);
    }
    const struct {
        std::vector<Shape> shapes;
        const char* message;
    } refused[] = {
        {{{2, 3, 4}, {4, 5}}, "[ERROR] mm BatchMatMul input_ops shape error! [2, 3, 4], [4, 5]"},
        {{{2, 3, 4}, {3, 4, 5}}, "[ERROR] mm BatchMatMul input_ops shape error! [2, 3, 4], [3, 4, 5]"},
        {{{2, 3, 4}, {2, 5, 6}}, "[ERROR] mm BatchMatMul input_ops shape error!"},
        {{{2, 3, 4}}, "[ERROR] mm BatchMatMul input num of MatMul must be 2, but it's 1"},
        {{{4}, {4, 5}}, "[ERROR] mm BatchMatMul inputs need two dimensions at least, but their shapes are [4] and [4, 5]"},
    };
    for (const auto& c : refused) {
        ProductGraph<OpsBatchMatMul> r(c.shapes);
        EXPECT_EQ(error_of([&] { r.op->gen_shape(); }), c.message);
    }

    // Both node types make one class; a transpose flag is refused; a missing one is a parse
    // error line and no refusal.
    AttrMap flags = untransposed();
    flags["adj_y"].set_b(true);
    EXPECT_EQ(error_of([&] { ProductGraph<OpsBatchMatMul>({{2, 2}, {2, 2}}, fixture_settings(), flags); }),
              "[ERROR] mm BatchMatMul adj_x and adj_y must be False");
    ::testing::internal::CaptureStdout();
    ProductGraph<OpsBatchMatMul> unread({{2, 2}, {2, 2}}, fixture_settings(), AttrMap{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("parse error: Error('[ERROR] ", 0), 0u);
    EXPECT_EQ(OpsFactory::get_op_by_type("BatchMatMulV2"), OpsFactory::get_op_by_type("BatchMatMul"));
    EXPECT_EQ(unread.op->type_id(), 100);
}

TEST(BatchMatMulOp, FoldsBatchByBatch) {
    ProductGraph<OpsBatchMatMul> g({{1, 2, 2}, {1, 2, 2}});
    g.constant(0, {1, 2, 3, 4});
    g.constant(1, {5, 6, 7, 8});
    g.op->gen_shape();
    g.op->prepare_content();
    EXPECT_TRUE(g.op->content_prepared());
    EXPECT_EQ(g.op->value()->to_doubles(), (std::vector<double>{19, 22, 43, 50}));
    EXPECT_EQ(g.op->shape(), (Shape{1, 2, 2}));

    ProductGraph<OpsBatchMatMul> half({{2, 1, 2}, {2, 2, 1}});
    half.constant(1, {1, 2, 3, 4});
    half.op->gen_shape();
    half.op->prepare_content();
    EXPECT_FALSE(half.op->content_prepared());
}

// One command per batch, each operand moved on by a whole matrix: [2, 3, 4] x [2, 4, 5] with a
// float size of 2 moves input 0 by 24 bytes, the weights by 40 and the output by 30.
TEST(BatchMatMulOp, OneCommandPerBatch) {
    for (const bool known : {false, true}) {
        SCOPED_TRACE(known ? "known weights" : "run-time weights");
        ProductGraph<OpsBatchMatMul> g({{3, 3, 4}, {3, 4, 5}});
        g.placed(0, 0x100);
        if (known)
            g.constant(1, counting(60));
        else
            g.placed(1, 0x200);
        g.op->gen_shape();
        g.op->prepare_content();
        g.ctx.addr.assign_size({.CPU_COMMON_SIZE = 0x400, .CPU_COMMON_OFFS = {}});
        g.ctx.image.zudnn_mcu(20, {0, 0, &g.inputs[0]->tail_cmd_offset()}, 0);
        g.ctx.addr.assign_size({.NPU_SIZE = 16, .CPU_COMMON_OFFS = {}});
        // 16 bytes of an earlier command, then the op's three: each starts where the one before
        // ends, the first with the caller's flag, the later ones appended.
        std::vector<DecodedCmd> cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), 4u);
        cmds.erase(cmds.begin());
        const int64_t step = cmds[1].offset - cmds[0].offset;
        EXPECT_EQ(step, known ? 96 : 56);
        for (int64_t i = 0; i < 3; ++i) {
            const DecodedCmd& c = cmds[static_cast<size_t>(i)];
            EXPECT_EQ(c.offset, 16 + i * step) << i;
            EXPECT_EQ(c.field("data_offs"), 0x100u + 24 * i) << i;
            EXPECT_EQ(c.field("out_offs"), 0x400u + 30 * i) << i;
            EXPECT_EQ(c.field("data_rows"), 3u);
            EXPECT_EQ(c.field("out_cols"), 5u);
            EXPECT_EQ(c.field("next_cmd_offs"), i < 2 ? static_cast<uint32_t>(16 + (i + 1) * step) : 0xFFFFFFFFu) << i;
            if (known) {
                const HardValues w = float32_to_floattype(counting(60), nativebridge::Format::Fp16).slice(20 * i, 20);
                EXPECT_EQ(c.field("weight_kind"), NPU_ADDR);
                EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(c.block.data()),
                                               reinterpret_cast<const uint8_t*>(c.block.data()) + 40),
                          w.bytes)
                    << i;
            } else {
                EXPECT_EQ(c.field("weight_offs"), 0x200u + 40 * i) << i;
            }
        }
        // One record and one booking for all three.
        const AddrPara& a = g.op->addr_para();
        EXPECT_EQ((std::vector<int64_t>{a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size}),
                  (std::vector<int64_t>{0x400, -1, 16, 90, 0, 3 * step}));
        EXPECT_EQ(g.ctx.addr.get_all_addr().NPU_OFFS, 16 + 3 * step);
        EXPECT_EQ(g.op->tail_cmd_offset(), 16 + 2 * step);
    }

    // Known weights of another count than batches x K x N: refused before any command.
    ProductGraph<OpsBatchMatMul> bad({{2, 3, 4}, {2, 4, 5}});
    bad.placed(0, 0);
    bad.inputs[1]->set_float_value(counting(39));
    bad.inputs[1]->set_shape(Shape{2, 4, 5});
    bad.inputs[1]->set_prepared(true);
    bad.op->gen_shape();
    EXPECT_EQ(error_of([&] { bad.emit(); }), "[ERROR] mm BatchMatMul weights in1 hold 39 values where the product takes 40");
    EXPECT_TRUE(bad.ctx.image.command_image().empty());

    // No elements to compute: refused, naming the op.
    ProductGraph<OpsBatchMatMul> empty({{0, 3, 4}, {0, 4, 5}});
    empty.placed(0, 0);
    empty.placed(1, 0);
    empty.op->gen_shape();
    EXPECT_EQ(error_of([&] { empty.emit(); }), "[ERROR] mm (BatchMatMul) of shape [0, 3, 5] has no elements to compute");
}

}  // namespace
}  // namespace velkor::v100::ops
