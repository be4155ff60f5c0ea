// The concatenation family: Concat and ConcatV2 shapes, folds and their two emitters (matrix
// copies at column offsets, or staged vector copies and the MCU transpose the op becomes),
// Split as a view or one MCU command with its per-output ops, and Pack.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_family.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

// A ConcatV2 (axis last) or Concat (axis first) of run-time inputs of `shapes`, placed one after
// another from offset 0.
template <class T>
T* concat_of(CompileContext& ctx, const std::vector<Shape>& shapes, double axis) {
    std::vector<OpsBase*> inputs;
    int64_t offs = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        TestOp* input = runtime_input(ctx, "in" + std::to_string(i), shapes[i], offs);
        input->_set_addr(input->size(), 0, 0, offs);
        offs += input->size();
        inputs.push_back(input);
    }
    TestOp* axis_op = known_input(ctx, "axis", {}, {axis}, tf::DT_INT32);
    if constexpr (std::is_same_v<T, OpsConcat>) inputs.insert(inputs.begin(), axis_op);
    else inputs.push_back(axis_op);
    return op_behind<T>(ctx, "cat", inputs);
}

TEST(ConcatOp, ShapesAndTheLastAxisCase) {
    const struct {
        std::vector<Shape> shapes;
        double axis;
        Shape out;
        bool last_axis;
        const char* error;
    } cases[] = {
        {{{2, 3}, {2, 5}}, -1, {2, 8}, false, nullptr},
        {{{4, 1}, {4, 1}, {4, 1}}, 1, {4, 3}, true, nullptr},
        {{{4, 1}, {4, 1}, {4, 1}}, -1, {4, 3}, true, nullptr},
        {{{4, 1}, {4, 2}}, 1, {4, 3}, false, nullptr},
        {{{3, 1}}, 1, {3, 1}, true, nullptr},
        {{{1}, {1}}, 0, {2}, true, nullptr},
        {{{4, 1}, {5, 1}}, 1, {}, false, "[ERROR] Concat cat shape error, axis: 1, data shape [4, 1]!"},
        {{{2, 3, 4}, {2, 5, 6}}, 1, {}, false, "[ERROR] Concat cat shape2 error, axis: 1, data shape [2, 3, 4]!"},
        {{{2, 3}, {2, 4, 5}}, 1, {}, false, "[ERROR] Concat cat shape error, axis: 1, data shape [2, 3]!"},
        {{{2, 3}, {2, 3}}, 2, {}, false, "[ERROR] Concat cat axis 2 is out of range for data shape [2, 3]"},
        {{{2, 3}, {2, 3}}, -3, {}, false, "[ERROR] Concat cat axis -3 is out of range for data shape [2, 3]"},
    };
    for (const bool v2 : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shape_text(c.shapes[0]) + (v2 ? " V2" : ""));
            CompileContext ctx(fixture_settings());
            OpsConcatBase* op = v2 ? static_cast<OpsConcatBase*>(concat_of<OpsConcatV2>(ctx, c.shapes, c.axis))
                                   : concat_of<OpsConcat>(ctx, c.shapes, c.axis);
            if (c.error) {
                EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.error);
                continue;
            }
            ASSERT_TRUE(op->gen_shape());
            EXPECT_EQ(op->shape(), c.out);
            EXPECT_EQ(op->axis_last_optimize(), c.last_axis);
            EXPECT_EQ(op->type(), c.last_axis ? "Transpose" : v2 ? "ConcatV2" : "Concat");
            EXPECT_EQ(op->type_id(), c.last_axis ? 10016 : v2 ? 41 : 31);
            EXPECT_EQ(op->device(), c.last_axis ? Device::Cpu : Device::Npu);
        }
    }
    // The node's own checks of its axis input, before any shape is read.
    CompileContext ctx(fixture_settings());
    TestOp* a = runtime_input(ctx, "a", {2});
    EXPECT_EQ(error_of([&] { op_behind<OpsConcat>(ctx, "c1", {known_ints(ctx, "ax", {0})})->gen_shape(); }),
              "[ERROR] c1 Concat input_ops error!");
    EXPECT_EQ(error_of([&] { op_behind<OpsConcat>(ctx, "c2", {runtime_input(ctx, "ax2", {}), a})->gen_shape(); }),
              "[ERROR] c2 Concat input op0 must be prepared!");
    EXPECT_EQ(error_of([&] { op_behind<OpsConcatV2>(ctx, "c3", {a, runtime_input(ctx, "ax3", {})})->gen_shape(); }),
              "[ERROR] c3 ConcatV2 input op[-1] must be prepared!");
    EXPECT_EQ(error_of([&] { op_behind<OpsConcatV2>(ctx, "c4", {a, known_ints(ctx, "ax4", {0, 0})})->gen_shape(); }),
              "[ERROR] c4 ConcatV2 input_ops[-1] error!");
}

TEST(ConcatOp, Folds) {
    const struct {
        std::vector<std::vector<double>> values;
        std::vector<Shape> shapes;
        double axis;
        std::vector<double> out;
    } cases[] = {
        {{{1, 2, 3, 4}, {5, 6}}, {{2, 2}, {1, 2}}, 0, {1, 2, 3, 4, 5, 6}},
        {{{1, 2}, {3, 4}}, {{2, 1}, {2, 1}}, 1, {1, 3, 2, 4}},
        {{{1, 2}, {3, 4}}, {{2, 1}, {2, 1}}, -1, {1, 3, 2, 4}},
    };
    for (const auto& c : cases) {
        CompileContext ctx(fixture_settings());
        std::vector<OpsBase*> inputs{known_ints(ctx, "axis", {c.axis})};
        for (size_t i = 0; i < c.values.size(); ++i) inputs.push_back(known_input(ctx, "v" + std::to_string(i), c.shapes[i], c.values[i]));
        auto* op = op_behind<OpsConcat>(ctx, "cat", inputs);
        ASSERT_TRUE(settle_op(op));
        EXPECT_EQ(op->value()->to_doubles(), c.out);
        EXPECT_EQ(op->value()->shape(), *op->shape());
    }
}

TEST(ConcatOp, GeneralCopiesPlaceEachInputAtItsColumns) {
    const struct {
        std::vector<Shape> shapes;
        double axis;
        uint32_t rows, cols;
        std::vector<uint32_t> src_cols, left;
    } cases[] = {
        // Axis 0: each input is one row of all its elements.
        {{{2, 3}, {1, 3}}, 0, 1, 9, {6, 3}, {0, 6}},
        {{{4, 2}, {4, 1}}, 1, 4, 3, {2, 1}, {0, 2}},
        {{{2, 3, 4}, {2, 1, 4}}, 1, 2, 16, {12, 4}, {0, 12}},
    };
    for (const bool need_append : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shape_text(c.shapes[0]));
            CompileContext ctx(fixture_settings());
            auto* op = concat_of<OpsConcatV2>(ctx, c.shapes, c.axis);
            ASSERT_TRUE(op->gen_shape());
            const std::vector<DecodedCmd> cmds = emitted(op, need_append);
            ASSERT_EQ(cmds.size(), c.shapes.size());
            int64_t src_offs = 0;
            for (size_t i = 0; i < cmds.size(); ++i) {
                EXPECT_EQ(cmds[i].name, "matrix_copy");
                EXPECT_EQ(cmds[i].field("src_offs"), static_cast<uint32_t>(src_offs));
                EXPECT_EQ(cmds[i].field("src_cols"), c.src_cols[i]);
                EXPECT_EQ(cmds[i].field("dst_offs"), static_cast<uint32_t>(op->addr_para().cpu_offs));
                EXPECT_EQ(cmds[i].field("dst_rows"), c.rows);
                EXPECT_EQ(cmds[i].field("dst_cols"), c.cols);
                EXPECT_EQ(cmds[i].field("top"), 0u);
                EXPECT_EQ(cmds[i].field("left"), c.left[i]);
                src_offs += get_shape_num(c.shapes[i]) * 2;
            }
            EXPECT_EQ(op->addr_para().common_offs, -1);
            EXPECT_EQ(op->addr_para().npu_size, static_cast<int64_t>(ctx.image.command_image().size() * 4));
            EXPECT_FALSE(op->need_fw());
        }
    }
}

TEST(ConcatOp, LastAxisOfOneStagesThenTransposesOnTheMcu) {
    CompileContext ctx(fixture_settings());
    auto* op = concat_of<OpsConcatV2>(ctx, {{4, 1}, {4, 1}, {4, 1}}, 1);
    ASSERT_TRUE(op->gen_shape());
    const std::vector<DecodedCmd> cmds = emitted(op);
    const int64_t common = op->addr_para().common_offs;
    ASSERT_EQ(cmds.size(), 6u);  // three copies, the MCU command, its private firmware load and the public reload
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cmds[i].name, "vector_copy");
        EXPECT_EQ(cmds[i].field("src_offs"), static_cast<uint32_t>(8 * i));
        EXPECT_EQ(cmds[i].field("dst_kind"), CPU_COMMON_ADDR);
        EXPECT_EQ(cmds[i].field("dst_offs"), static_cast<uint32_t>(common + 4 * static_cast<int64_t>(i) * 2));
        EXPECT_EQ(cmds[i].field("dst_count"), 4u);
    }
    EXPECT_EQ(cmds[3].name, "mcu");
    EXPECT_EQ(cmds[3].field("type_id"), 10016u);
    EXPECT_EQ(op->priv_attr(), (std::vector<uint32_t>{1, 0, 3, 4, static_cast<uint32_t>(common)}));
    EXPECT_TRUE(op->need_fw());
    EXPECT_EQ(op->addr_para().common_size, 24);
    EXPECT_EQ(op->addr_para().cpu_offs, common + 24);
    // The type is settled before the records: a second change is a fault.
    EXPECT_NE(error_of([&] { op->retype("ConcatV2"); }).find("[BUG] cat (Transpose) cannot become a ConcatV2 op"),
              std::string::npos);
}

// A Split of a run-time input of `shape` at offset 256, `num_split` parts along `axis`.
struct SplitGraph {
    SplitGraph(const Shape& shape, double axis, int64_t num_split) : ctx(fixture_settings()) {
        x = runtime_input(ctx, "x", shape, 256);
        split = op_behind<OpsSplit>(ctx, "split", {known_ints(ctx, "axis", {axis}), x}, int_attrs({{"num_split", num_split}}));
    }
    CompileContext ctx;
    TestOp* x;
    OpsSplit* split;
};

TEST(SplitOp, ViewWhenTheLeadingProductIsOneElseOneMcuCommand) {
    const struct {
        Shape in;
        double axis;
        int64_t num;
        Shape shape;
        bool view;
    } cases[] = {
        {{6, 4}, 0, 3, {3, 2, 4}, true},     {{1, 6, 4}, 1, 2, {2, 1, 3, 4}, true}, {{2, 6}, 1, 3, {3, 2, 2}, false},
        {{2, 6}, -1, 3, {3, 2, 2}, false}, {{4}, 0, 4, {4, 1}, true},             {{1, 576}, 1.0, 4, {4, 1, 144}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.in));
        SplitGraph g(c.in, c.axis, c.num);
        ASSERT_TRUE(g.split->gen_shape());
        EXPECT_EQ(g.split->shape(), c.shape);
        EXPECT_EQ(g.split->size(), get_shape_num(c.in) * 2);
        EXPECT_EQ(g.split->device(), c.view ? Device::Npu : Device::Cpu);
        const std::vector<DecodedCmd> cmds = emitted(g.split);
        if (c.view) {
            EXPECT_TRUE(cmds.empty());
            EXPECT_EQ(addr_record(*g.split), (std::vector<int64_t>{CPU_COMMON_ADDR, 256, -1, -1, g.x->size(), 0, 0}));
            EXPECT_EQ(g.x->ops_ref_self(), std::vector<OpsBase*>{g.split});
        } else {
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].field("type_id"), 33u);
            EXPECT_EQ(g.split->priv_attr(), (std::vector<uint32_t>{static_cast<uint32_t>(c.num)}));
            EXPECT_TRUE(g.split->need_fw());
        }
        // Port k lies k parts past the first.
        for (int64_t k = 0; k < c.num; ++k) {
            auto* out = op_behind<OpsSplit_1>(g.ctx, k ? "split:" + std::to_string(k) : "split", {g.split});
            ASSERT_TRUE(out->gen_shape());
            EXPECT_EQ(*out->shape(), Shape(c.shape.begin() + 1, c.shape.end()));
            out->_calc_common_addr(k % 2 == 0);
            EXPECT_EQ(out->addr_para().cpu_offs, g.split->addr_para().cpu_offs + k * out->size());
            EXPECT_EQ(out->ref_op(), g.split);
        }
    }
    // The worked record: parts of 8 bytes from 256, port 2 at 272.
    SplitGraph g({1, 12}, 1, 3);
    ASSERT_TRUE(g.split->gen_shape());
    g.split->confirm_cpu_addr_type();
    g.split->_calc_common_addr(true);
    auto* port2 = op_behind<OpsSplit_1>(g.ctx, "split:2", {g.split});
    ASSERT_TRUE(port2->gen_shape());
    port2->_calc_common_addr(true);
    EXPECT_EQ(addr_record(*port2), (std::vector<int64_t>{CPU_COMMON_ADDR, 272, -1, -1, 8, 0, 0}));
}

TEST(SplitOp, FoldsAndRefusals) {
    CompileContext ctx(fixture_settings());
    auto* split = op_behind<OpsSplit>(ctx, "split", {known_ints(ctx, "axis", {1}), known_input(ctx, "x", {2, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
                                      int_attrs({{"num_split", 3}}));
    ASSERT_TRUE(settle_op(split));
    EXPECT_EQ(split->value()->to_doubles(), (std::vector<double>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}));
    const std::vector<std::vector<double>> parts{{0, 1, 6, 7}, {2, 3, 8, 9}, {4, 5, 10, 11}};
    for (int64_t k = 0; k < 3; ++k) {
        auto* out = op_behind<OpsSplit_1>(ctx, k ? "split:" + std::to_string(k) : "split", {split});
        ASSERT_TRUE(settle_op(out));
        EXPECT_EQ(out->value()->to_doubles(), parts[static_cast<size_t>(k)]);
        EXPECT_EQ(out->shape(), (Shape{2, 2}));
    }
    EXPECT_EQ(error_of([&] { op_behind<OpsSplit_1>(ctx, "split:3", {split})->gen_shape(); }),
              "[ERROR] split:3 Split_1 reads output 3 of split, which has 3");

    const struct {
        Shape in;
        double axis;
        int64_t num;
        const char* error;
    } refused[] = {
        {{1, 7}, 1, 3, "[ERROR] s Split dimension 1 of size 7 cannot be split into 3 equal parts"},
        {{2, 6}, 2, 3, "[ERROR] s Split axis 2 is out of range for rank 2"},
        {{2, 6}, 1, 0, "[ERROR] s Split num_split 0 is below 1"},
    };
    for (const auto& c : refused) {
        CompileContext r(fixture_settings());
        EXPECT_EQ(error_of([&] {
                      op_behind<OpsSplit>(r, "s", {known_ints(r, "axis", {c.axis}), runtime_input(r, "x", c.in)},
                                          int_attrs({{"num_split", c.num}}))
                          ->gen_shape();
                  }),
                  c.error);
    }
    CompileContext r(fixture_settings());
    EXPECT_EQ(error_of([&] { op_behind<OpsSplit>(r, "s", {}); }), "[ERROR] s (Split): attribute \"num_split\" is missing");
    TestOp* x = runtime_input(r, "x", {2, 6});
    EXPECT_EQ(error_of([&] { op_behind<OpsSplit>(r, "s1", {known_ints(r, "a", {1, 1}), x}, int_attrs({{"num_split", 2}}))->gen_shape(); }),
              "[ERROR] s1 Split input_ops[0] error!");
    EXPECT_EQ(error_of([&] { op_behind<OpsSplit>(r, "s2", {runtime_input(r, "a2", {}), x}, int_attrs({{"num_split", 2}}))->gen_shape(); }),
              "[ERROR] s2 Split input op0 must be prepared!");
}

TEST(PackOp, ShapesFoldsAndTheMcuCommand) {
    const struct {
        int64_t axis;
        Shape shape;
        uint32_t priv;
    } axes[] = {{0, {4, 2, 3}, 0}, {1, {2, 4, 3}, 1}, {2, {2, 3, 4}, 2}, {-1, {2, 3, 4}, 2}};
    for (const auto& c : axes) {
        CompileContext ctx(fixture_settings());
        std::vector<OpsBase*> inputs;
        for (int i = 0; i < 4; ++i) inputs.push_back(runtime_input(ctx, "in" + std::to_string(i), {2, 3}));
        auto* pack = op_behind<OpsPack>(ctx, "stack", inputs, int_attrs({{"axis", c.axis}}));
        ASSERT_TRUE(pack->gen_shape());
        EXPECT_EQ(pack->shape(), c.shape);
        EXPECT_EQ(pack->size(), 48);
        const std::vector<DecodedCmd> cmds = emitted(pack);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].field("type_id"), 34u);
        EXPECT_EQ(pack->priv_attr(), std::vector<uint32_t>{c.priv});
    }
    CompileContext ctx(fixture_settings());
    std::vector<OpsBase*> scalars{known_input(ctx, "a", {}, {1}), known_input(ctx, "b", {}, {2}), known_input(ctx, "c", {}, {3})};
    auto* pack = op_behind<OpsPack>(ctx, "stack", scalars);
    ASSERT_TRUE(settle_op(pack));
    EXPECT_EQ(pack->shape(), Shape{3});
    EXPECT_EQ(pack->value()->to_doubles(), (std::vector<double>{1, 2, 3}));
    for (const auto& [axis, values] : std::vector<std::pair<int64_t, std::vector<double>>>{{0, {1, 2, 3, 4}}, {1, {1, 3, 2, 4}}}) {
        CompileContext k(fixture_settings());
        auto* p = op_behind<OpsPack>(k, "p", {known_input(k, "x", {2}, {1, 2}), known_input(k, "y", {2}, {3, 4})},
                                     int_attrs({{"axis", axis}}));
        ASSERT_TRUE(settle_op(p));
        EXPECT_EQ(p->value()->to_doubles(), values);
    }
    EXPECT_EQ(error_of([&] { op_behind<OpsPack>(ctx, "s1", scalars, int_attrs({{"axis", 2}}))->gen_shape(); }),
              "[ERROR] s1 Pack axis 2 is out of range for rank 1");
    EXPECT_EQ(error_of([&] {
                  op_behind<OpsPack>(ctx, "s2", {runtime_input(ctx, "u", {2, 3}), runtime_input(ctx, "v", {3, 2})})->gen_shape();
              }),
              "[ERROR] s2 Pack input v of shape [3, 2] differs from the first input's [2, 3]");
    EXPECT_EQ(error_of([&] { op_behind<OpsPack>(ctx, "stack0", {})->gen_shape(); }),
              "[ERROR] stack0 OpsPack input_ops num 0 error!");
}

}  // namespace
}  // namespace velkor::v100::ops
