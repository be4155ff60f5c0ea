// Log-softmax: the axis rule of every op, the pre-pass loop (row maxima, MCU step, loop link
// and exit patch), the main op's commands and scratch block, the MCU op, and the folds of all
// three fold sites against the reference kernel.
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::decode_op_info;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;
using ::testing::DoubleNear;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

// Log-softmax ops over one input X: run-time data of `shape` in the common area at 1000, or a
// constant of `values`.
struct LsmGraph {
    LsmGraph() : ctx(fixture_settings()) {}

    TestOp* data(const Shape& shape) {
        x = placed_op(ctx, "Identity", "x");
        x->set_shape(shape);
        x->set_size(get_shape_num(shape) * 2);
        x->assign_exe_info(ExeInfo::Exe);
        x->set_cpu_type(CPU_COMMON_ADDR);
        x->addr_para().record(1000, -1, -1, x->size(), 0, 0);
        return x;
    }
    TestOp* constant(const std::vector<double>& values, const Shape& shape) {
        x = placed_op(ctx, "Const", "x");
        x->set_float_value(values, shape);
        x->set_prepared(true);
        x->assign_exe_info(ExeInfo::Exe);
        return x;
    }
    template <class T>
    T* make(const std::vector<OpsBase*>& inputs, int64_t axis = -1) {
        T* op = ctx.make<T>("lsm(Contain Softmax)", softmax_axis_attrs(axis));
        op->gen_op_id();
        op->assign_exe_info(ExeInfo::Exe);
        for (OpsBase* input : inputs) link(input, op);
        return op;
    }
    // The NPU pair over X: the pre-pass, then the main op reading [X, pre-pass].
    std::pair<OpsSoftmaxAndLogBefore*, OpsSoftmaxAndLog*> pair() {
        auto* before = make<OpsSoftmaxAndLogBefore>({x});
        auto* main = make<OpsSoftmaxAndLog>({x, before});
        return {before, main};
    }

    CompileContext ctx;
    TestOp* x = nullptr;
};

int64_t axis_of(const OpsBase& op, const char* key = "softmax_axis") { return std::any_cast<int64_t>(*op.extra_attr(key)); }

// -1 names the last axis, which alone is accepted; a scalar has none.
TEST(LogSoftmaxOps, AxisRule) {
    const struct {
        Shape shape;
        int64_t axis;
        int64_t stored;  // -2: refused
    } cases[] = {
        {{2, 3, 5}, -1, 2}, {{4, 8}, 1, 1}, {{7}, 0, 0}, {{4, 8}, 0, -2}, {{4, 8}, -2, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.shape) + " axis " + std::to_string(c.axis));
        LsmGraph g;
        g.data(c.shape);
        auto* before = g.make<OpsSoftmaxAndLogBefore>({g.x}, c.axis);
        // A shaped stand-in of the pre-pass, so the main op's step does not wait for it.
        TestOp* pre_pass = placed_op(g.ctx, "SoftmaxAndLogBefore", "b");
        pre_pass->set_shape(Shape{});
        pre_pass->assign_exe_info(ExeInfo::Exe);
        auto* main = g.make<OpsSoftmaxAndLog>({g.x, pre_pass}, c.axis);
        auto* mcu = g.make<OpsSoftmaxAndLogMcu>({g.x}, c.axis);
        for (OpsBase* op : std::vector<OpsBase*>{before, main, mcu}) {
            if (c.stored == -2) {
                EXPECT_EQ(error_of([&] { op->gen_shape(); }), "[ERROR] lsm(Contain Softmax) Cannot support custom the axis of softmax");
                continue;
            }
            ASSERT_TRUE(op->gen_shape()) << op->type();
            EXPECT_EQ(axis_of(*op), c.stored) << op->type();
        }
        if (c.stored == -2) continue;
        // The pre-pass writes one maximum per row.
        EXPECT_EQ(*before->shape(), Shape(c.shape.begin(), c.shape.end() - 1));
        EXPECT_EQ(*main->shape(), c.shape);
        EXPECT_EQ(mcu->size(), get_shape_num(c.shape) * 2);
    }
    LsmGraph g;
    g.data({});
    for (OpsBase* op : std::vector<OpsBase*>{g.make<OpsSoftmaxAndLogBefore>({g.x}), g.make<OpsSoftmaxAndLogMcu>({g.x})})
        EXPECT_EQ(error_of([&] { op->gen_shape(); }),
                  fmt::format("[ERROR] lsm(Contain Softmax) {} input of shape [] has no axis to normalise", op->type()));
    LsmGraph two;
    two.data({4});
    EXPECT_EQ(error_of([&] { two.make<OpsSoftmaxAndLogMcu>({two.x, two.x})->gen_shape(); }),
              "[ERROR] lsm(Contain Softmax) SoftmaxAndLogMcu input_ops error!");
    EXPECT_EQ(error_of([&] { two.make<OpsSoftmaxAndLog>({two.x})->gen_shape(); }),
              "[ERROR] lsm(Contain Softmax) SoftmaxAndLog input_ops error!");
    EXPECT_EQ(error_of([&] { two.make<OpsSoftmaxAndLogBefore>({two.x, two.x})->gen_shape(); }),
              "[ERROR] lsm(Contain Softmax) SoftmaxAndLogBefore input_ops error!");
}

// [2, 3, 5]: six row-maximum groups, the 8007 step last, looping back to the block's start and
// leaving for the main op, whose offset is patched into private word 4.
TEST(LogSoftmaxOps, PrePassLoop) {
    LsmGraph g;
    g.data({2, 3, 5});
    auto [before, main] = g.pair();
    ASSERT_TRUE(before->gen_shape());
    ASSERT_TRUE(main->gen_shape());
    EXPECT_EQ(before->size(), 12);
    write_and_decode(g.ctx, {before, main}, false);
    const auto image = [&] { return g.ctx.image.command_image(); };
    std::vector<DecodedCmd> cmds = decode_commands(image());
    // One down-sample step per row of 5; then the main op's nine commands.
    ASSERT_EQ(cmds.size(), 7u + 9u);
    const AddrPara& own = before->addr_para();
    for (uint32_t r = 0; r < 6; ++r) {
        EXPECT_EQ(cmds[r].name, "down_sample_max");
        EXPECT_EQ(cmds[r].field("src_offs"), 1000u + r * 10);
        EXPECT_EQ(cmds[r].field("src_count"), 5u);
        EXPECT_EQ(cmds[r].field("dst_offs"), static_cast<uint32_t>(own.cpu_offs + r * 2));
        EXPECT_EQ(cmds[r].field("dst_count"), 1u);
    }
    EXPECT_EQ(cmds[6].name, "mcu");
    EXPECT_EQ(cmds[6].field("type_id"), 8007u);
    EXPECT_EQ(own.npu_offs, cmds[0].offset);
    EXPECT_EQ(own.npu_size, cmds[7].offset - cmds[0].offset);
    EXPECT_EQ(own.cpu_size, 12);
    EXPECT_EQ(own.common_offs, -1);
    const uint32_t ten = nativebridge::float32_to_floattype(std::vector<double>{10.0}, g.ctx.image.float_format()).at(0);
    EXPECT_EQ(before->priv_attr(), (std::vector<uint32_t>{2, ten, static_cast<uint32_t>(cmds[6].offset - cmds[0].offset), 1, 0}));
    EXPECT_TRUE(before->need_fw());

    before->set_next_exec_addr(main);
    main->set_next_exec_addr(nullptr);
    EXPECT_EQ(before->next_cmd_offset(), own.npu_offs);
    EXPECT_EQ(before->exit_loop_offset(), main->addr_para().npu_offs);
    cmds = decode_commands(image());
    EXPECT_EQ(cmds[6].field("next_cmd_offs"), static_cast<uint32_t>(own.npu_offs)) << "the loop link";
    // The chaining step may name a firmware block instead; an address wins over an op.
    before->set_next_exec_addr(nullptr, 4096);
    EXPECT_EQ(before->exit_loop_offset(), 4096);
    before->set_next_exec_addr(main, 8192);
    EXPECT_EQ(before->exit_loop_offset(), 8192);
    before->set_next_exec_addr(main);
    EXPECT_EQ(decode_commands(image())[6].field("next_cmd_offs"), static_cast<uint32_t>(own.npu_offs));

    g.x->write_op_info();
    before->write_op_info();
    main->write_op_info();
    before->fill_vacancy_data();
    EXPECT_EQ(before->priv_attr(), std::vector<uint32_t>{static_cast<uint32_t>(main->addr_para().npu_offs)});
    const auto records = decode_op_info(g.ctx.image.op_info_image());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].type_id, 8007);
    EXPECT_EQ(records[1].attrs,
              (std::vector<uint32_t>{2, ten, static_cast<uint32_t>(cmds[6].offset - cmds[0].offset), 1,
                                     static_cast<uint32_t>(main->addr_para().npu_offs)}));
}

TEST(LogSoftmaxOps, PrePassRefusesNoRows) {
    for (const Shape& shape : {Shape{0, 5}, Shape{3, 0}}) {
        LsmGraph g;
        g.data(shape);
        auto* before = g.make<OpsSoftmaxAndLogBefore>({g.x});
        ASSERT_TRUE(before->gen_shape());
        EXPECT_EQ(error_of([&] { write_and_decode(g.ctx, {before}); }),
                  fmt::format("[ERROR] lsm(Contain Softmax) SoftmaxAndLogBefore over the shape {} has no row to search",
                              shape_text(shape)));
    }
}

// [2, 3, 4]: six subtractions, one polynomial over 24 elements, the mean 24x1 -> 6x1, the 8005
// step, over a scratch block of 72 elements.
TEST(LogSoftmaxOps, MainCommands) {
    LsmGraph g;
    g.data({2, 3, 4});
    auto [before, main] = g.pair();
    ASSERT_TRUE(before->gen_shape());
    ASSERT_TRUE(main->gen_shape());
    before->prepare_content();
    main->prepare_content();
    EXPECT_FALSE(main->content_prepared()) << "the pre-pass never folds";
    const std::vector<DecodedCmd> all = write_and_decode(g.ctx, {before, main}, false);
    const std::vector<DecodedCmd> cmds(all.begin() + 7, all.end());
    ASSERT_EQ(cmds.size(), 9u);
    const AddrPara& own = main->addr_para();
    const uint32_t c = static_cast<uint32_t>(own.common_offs);
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(cmds[k].name, "subscalar");
        EXPECT_EQ(cmds[k].field("src_offs"), 1000u + k * 8);
        EXPECT_EQ(cmds[k].field("src_count"), 4u);
        EXPECT_EQ(cmds[k].field("dst_kind"), static_cast<uint32_t>(CPU_COMMON_ADDR));
        EXPECT_EQ(cmds[k].field("dst_offs"), c + k * 8);
        EXPECT_EQ(std::bit_cast<float>(cmds[k].field("scalar")), 0.0f);
    }
    // Every command links to the next, whatever the caller's flag.
    for (size_t k = 0; k + 1 < cmds.size(); ++k) {
        EXPECT_EQ(cmds[k].field("next_cmd_offs"), static_cast<uint32_t>(cmds[k + 1].offset));
    }
    const DecodedCmd& exp = cmds[6];
    EXPECT_EQ(exp.name, "maclaurin");
    EXPECT_EQ(exp.field("src_offs"), c);
    EXPECT_EQ(exp.field("dst_offs"), c + 48);
    EXPECT_EQ(exp.field("src_count"), 24u);
    EXPECT_EQ(exp.field("use_limit"), 1u);
    const DecodedCmd& mean = cmds[7];
    EXPECT_EQ(mean.name, "mean");
    EXPECT_EQ(mean.field("src_offs"), c + 48);
    EXPECT_EQ(mean.field("src_rows"), 24u);
    EXPECT_EQ(mean.field("src_cols"), 1u);
    EXPECT_EQ(mean.field("dst_offs"), c + 96);
    EXPECT_EQ(mean.field("dst_rows"), 6u);
    EXPECT_EQ(mean.field("dst_cols"), 1u);
    EXPECT_EQ(cmds[8].name, "mcu");
    EXPECT_EQ(cmds[8].field("type_id"), 8005u);
    EXPECT_EQ(main->priv_attr(), (std::vector<uint32_t>{2, c, c + 96, c}));
    EXPECT_EQ(own.common_size, 144);
    EXPECT_EQ(own.cpu_offs, own.common_offs + 144) << "the output lies past the scratch block";
    EXPECT_EQ(own.cpu_size, 48);
    EXPECT_EQ(own.npu_offs, cmds[0].offset);
    EXPECT_TRUE(main->need_fw());

    // The table: p_value0, p_value1 and p_value2 each padded to MACLARIN_PARA_LEN, after the span.
    const std::vector<uint32_t>& table = exp.block;
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.at(0), 8005u);
    const size_t p = 4 + MACLARIN_SPAN_LEN;
    EXPECT_EQ(table.at(p), std::bit_cast<uint32_t>(static_cast<float>(FITTINT_P_VALUE0[0])));
    EXPECT_EQ(table.at(p + MACLARIN_PARA_LEN), std::bit_cast<uint32_t>(static_cast<float>(FITTINT_P_VALUE1[0])));
    EXPECT_EQ(table.at(p + MACLARIN_PARA_LEN + 9), 0u);
    EXPECT_EQ(table.at(p + 2 * MACLARIN_PARA_LEN), std::bit_cast<uint32_t>(static_cast<float>(FITTINT_P_VALUE2[0])));

    // A second main op in the image refers to the table the first carried.
    auto [before2, main2] = g.pair();
    ASSERT_TRUE(before2->gen_shape());
    ASSERT_TRUE(main2->gen_shape());
    const std::vector<DecodedCmd> again = write_and_decode(g.ctx, {before2, main2});
    const DecodedCmd& exp2 = again.at(again.size() - 3);
    EXPECT_EQ(exp2.name, "maclaurin");
    EXPECT_TRUE(exp2.block.empty());
    EXPECT_EQ(exp2.field("table_offs"), exp.field("table_offs"));
}

TEST(LogSoftmaxOps, McuCommand) {
    LsmGraph g;
    g.data({2, 5});
    auto* mcu = g.make<OpsSoftmaxAndLogMcu>({g.x});
    ASSERT_TRUE(mcu->gen_shape());
    const std::vector<DecodedCmd> cmds = write_and_decode(g.ctx, {mcu});
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].field("type_id"), 8006u);
    EXPECT_EQ(mcu->priv_attr(), std::vector<uint32_t>{9});
    mcu->write_op_cmd(true);
    EXPECT_EQ(mcu->priv_attr(), std::vector<uint32_t>{9}) << "replaced, not extended";
    const AddrPara& own = mcu->addr_para();
    EXPECT_EQ(own.common_offs, -1);
    EXPECT_EQ(own.common_size, 0);
    EXPECT_EQ(own.cpu_size, 20);
    EXPECT_EQ(mcu->device(), Device::Cpu);
    EXPECT_EQ(mcu->type_id(), 8006);
}

// x - max - log(sum(exp(x - max))) in double at every fold site: large logits stay finite.
TEST(LogSoftmaxOps, FoldsAtAllThreeSites) {
    const struct {
        Shape shape;
        std::vector<double> x, expected;
    } cases[] = {
        {{3}, {1, 2, 3}, {-2.4076060, -1.4076060, -0.4076060}},
        {{2, 2}, {0, 0, 1, 3}, {-0.6931472, -0.6931472, -2.1269280, -0.1269280}},
        {{2}, {0, 1000}, {-1000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.x));
        LsmGraph g;
        g.constant(c.x, c.shape);
        TestOp* known_pre_pass = placed_op(g.ctx, "SoftmaxAndLogBefore", "b");
        known_pre_pass->set_float_value({0.0}, Shape{1});
        known_pre_pass->set_prepared(true);
        known_pre_pass->assign_exe_info(ExeInfo::Exe);
        OpsBase* log_softmax = g.ctx.adopt(OpsFactory::get_op_by_type("LogSoftmax")("ls", {}, g.ctx));
        log_softmax->assign_exe_info(ExeInfo::Exe);
        link(g.x, log_softmax);
        const std::vector<OpsBase*> sites{log_softmax, g.make<OpsSoftmaxAndLog>({g.x, known_pre_pass}),
                                          g.make<OpsSoftmaxAndLogMcu>({g.x})};
        for (OpsBase* op : sites) {
            ASSERT_TRUE(op->gen_shape()) << op->type();
            op->prepare_content();
            ASSERT_TRUE(op->content_prepared()) << op->type();
            EXPECT_THAT(op->value()->to_doubles(), Pointwise(DoubleNear(1e-6), c.expected)) << op->type();
        }
    }
}

TEST(LogSoftmaxOp, ConstructionAndUnfoldedRefusal) {
    LsmGraph g;
    g.data({2, 3});
    AttrMap attrs;
    attrs["axis"].set_i(0);  // the node's attributes do not choose the axis
    OpsBase* op = g.ctx.adopt(OpsFactory::get_op_by_type("LogSoftmax")("ls", attrs, g.ctx));
    op->gen_op_id();
    op->assign_exe_info(ExeInfo::Exe);
    EXPECT_EQ(op->type_id(), 84);
    EXPECT_EQ(op->device(), Device::Npu);
    EXPECT_EQ(axis_of(*op, "axis"), -1);
    link(g.x, op);
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(op->size(), 12);
    op->prepare_content();
    EXPECT_FALSE(op->content_prepared());
    EXPECT_EQ(error_of([&] { write_and_decode(g.ctx, {op}); }), "[ERROR] ls LogSoftmax input value must be prepared");
    link(g.x, op);
    EXPECT_EQ(error_of([&] { op->gen_shape(); }), "[ERROR] ls LogSoftmax input_ops error!");
}

}  // namespace
}  // namespace velkor::v100::ops
