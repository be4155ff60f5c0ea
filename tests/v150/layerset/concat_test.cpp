// Concat, ConcatV2 and Pack: shapes and their refusals, folding, and the copy series.
#include <gtest/gtest.h>

#include "move_fixture.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

class ConcatTest : public MoveTest {};

TEST_F(ConcatTest, ColumnBlocksOfTheOutputRows) {
    // Axis 1, [2, 3, 4] and [2, 5, 4]: rows of 12 and 20 elements into rows of 32.
    auto* a = tensor("a", {2, 3, 4}, 0x100);
    auto* b = tensor("b", {2, 5, 4}, 0x200);
    auto* op = make<OpsConcatV2>("c", {a, b, ints("axis", {1})});
    ASSERT_TRUE(shape_and_fold(*op));
    EXPECT_EQ(*op->shape(), (Shape{2, 8, 4}));
    EXPECT_EQ(op->size(), 128);
    write(*op, 0x800, 0x40);
    EXPECT_EQ(copy_fields(op->cmd), (std::vector<CopyFields>{
                                        {0x10000100, 0x10000800, 1, 2, 12, 12, 32, 24, 64},
                                        {0x10000200, 0x10000800 + 24, 1, 2, 20, 20, 32, 40, 64},
                                    }));
    EXPECT_EQ(op->cmd_type, (std::vector<std::string>{"op", "op"}));
    // The second series starts right behind the first.
    EXPECT_EQ(cmd_field(v180::bitloom::cmd_layout(CmdKind::Copy), op->cmd, 0, "next_cmd_addr"), 0x20000040u + 68);
}

TEST_F(ConcatTest, Shapes) {
    const struct {
        std::vector<Shape> inputs;
        int64_t axis;
        Shape shape;
        int64_t stored_axis;
        const char* error;
    } cases[] = {
        {{{2, 3}, {2, 4}}, -1, {2, 7}, 1, nullptr},
        {{{2, 3, 4}}, 0, {2, 3, 4}, 0, nullptr},
        {{{2, 3, 4}, {4, 3, 4}}, 0, {6, 3, 4}, 0, nullptr},
        {{{2, 3, 4}, {2, 3, 5}}, 1, {}, 0, "[ERROR] Concat c shape2 error, axis: 1, data shape [2, 3, 4]!"},
        {{{2, 3, 4}, {3, 3, 4}}, 1, {}, 0, "[ERROR] Concat c shape error, axis: 1, data shape [2, 3, 4]!"},
        {{{2, 3, 4}, {2, 3}}, 1, {}, 0, "[ERROR] Concat c shape2 error, axis: 1, data shape [2, 3, 4]!"},
        {{{2, 3}}, 2, {}, 0, "[ERROR] Concat c axis 2 is out of range for data shape [2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axis);
        std::vector<OpsBase*> inputs;
        for (size_t i = 0; i < c.inputs.size(); ++i) inputs.push_back(tensor("t" + std::to_string(i), c.inputs[i]));
        inputs.push_back(ints("axis", {c.axis}));
        auto* op = make<OpsConcatV2>("c", inputs);
        if (c.error) {
            EXPECT_THROW_MSG(op->gen_shape(), Error, c.error);
            continue;
        }
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->axis(), c.stored_axis);
    }
}

TEST_F(ConcatTest, AxisInputChecks) {
    auto* a = tensor("a", {2, 3});
    EXPECT_THROW_MSG(make<OpsConcatV2>("c", {a})->gen_shape(), Error, "[ERROR] c ConcatV2 input_ops error!");
    EXPECT_THROW_MSG(make<OpsConcatV2>("c", {a, ints("ax", {0, 1})})->gen_shape(), Error,
                     "[ERROR] c ConcatV2 input_ops[-1] error!");
    EXPECT_THROW_MSG(make<OpsConcat>("c", {ints("ax", {0, 1}), a})->gen_shape(), Error,
                     "[ERROR] c Concat input_ops[0] error!");
    EXPECT_THROW_MSG(make<OpsConcatV2>("c", {a, tensor("ax", {1})})->gen_shape(), Error,
                     "[ERROR] c ConcatV2 input op[-1] must be prepared!");
    EXPECT_THROW_MSG(make<OpsConcat>("c", {tensor("ax", {1}), a})->gen_shape(), Error,
                     "[ERROR] c Concat input op0 must be prepared!");
    // An axis whose shape is not known yet is waited for.
    auto* later = ints("ax", {0});
    later->set_shape(std::nullopt);
    EXPECT_FALSE(make<OpsConcatV2>("c", {a, later})->gen_shape());
}

TEST_F(ConcatTest, ConstantsFold) {
    const Value t1{1, 2, 3, 4, 5, 6}, t2{7, 8, 9, 10, 11, 12};
    const struct {
        int64_t axis;
        Shape shape;
        Value value;
    } cases[] = {
        {0, {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {1, {2, 6}, {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12}},
        {-1, {2, 6}, {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        auto* op = make<OpsConcat>("c", {ints("ax", {c.axis}), constant("t1", {2, 3}, t1), constant("t2", {2, 3}, t2)});
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(*op->value(), c.value);
        EXPECT_TRUE(op->is_content_prepared());
        write(*op);
        EXPECT_TRUE(op->cmd.empty());
    }
}

TEST_F(ConcatTest, PackShapes) {
    const struct {
        size_t n;
        Shape input;
        int64_t axis;
        Shape shape;
        int64_t stored_axis;
        const char* error;
    } cases[] = {
        {2, {3, 4}, 0, {2, 3, 4}, 0, nullptr},
        {2, {3, 4}, -2, {3, 2, 4}, 1, nullptr},
        {2, {3, 4}, -1, {3, 4, 2}, 2, nullptr},
        {5, {}, 0, {5}, 0, nullptr},
        {5, {}, -1, {5}, 0, nullptr},
        {1, {7}, 0, {1, 7}, 0, nullptr},
        {2, {}, 1, {}, 0, "[ERROR] p Pack axis 1 is out of range for inputs of shape []"},
        {2, {}, -2, {}, 0, "[ERROR] p Pack axis -2 is out of range for inputs of shape []"},
        {2, {3, 4}, 3, {}, 0, "[ERROR] p Pack axis 3 is out of range for inputs of shape [3, 4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.input) + " axis " + std::to_string(c.axis));
        std::vector<OpsBase*> inputs;
        for (size_t i = 0; i < c.n; ++i) inputs.push_back(tensor("t" + std::to_string(i), c.input));
        auto* op = make<OpsPack>("p", inputs, int_attr("axis", c.axis));
        if (c.error) {
            EXPECT_ANY_THROW_MSG(op->gen_shape(), c.error);
            continue;
        }
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->axis(), c.stored_axis);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
    }
    EXPECT_THROW_MSG(make<OpsPack>("p", {tensor("a", {2}), tensor("b", {3})})->gen_shape(), Error,
                     "[ERROR] p Pack input b has shape [3], not the [2] of a");
    EXPECT_THROW_MSG(make<OpsPack>("p", {})->gen_shape(), Error, "[ERROR] p Pack input_ops error!");
}

TEST_F(ConcatTest, PackCopiesEveryAxisAndFolds) {
    // Three [2, 5, 4] on axis 1: each input lands as 2 rows of 20 at columns 20k of rows of 60.
    auto* op = make<OpsPack>("p", {tensor("a", {2, 5, 4}, 0x100), tensor("b", {2, 5, 4}, 0x200), tensor("c", {2, 5, 4}, 0x300)},
                             int_attr("axis", 1));
    ASSERT_TRUE(shape_and_fold(*op));
    EXPECT_EQ(op->size(), 240);
    write(*op);
    const auto fields = copy_fields(op->cmd);
    ASSERT_EQ(fields.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(fields[k].out_addr, 0x10000800u + 40 * k);
        EXPECT_EQ(fields[k].in_c_stride, 20u);
        EXPECT_EQ(fields[k].out_c_stride, 60u);
    }
    // A new last axis interleaves the inputs element by element.
    auto* last = make<OpsPack>("q", {tensor("a", {3, 4}, 0x100), tensor("b", {3, 4}, 0x200)}, int_attr("axis", -1));
    ASSERT_TRUE(shape_and_fold(*last));
    write(*last);
    EXPECT_EQ(copy_fields(last->cmd), (std::vector<CopyFields>{
                                          {0x10000100, 0x10000800, 1, 12, 1, 1, 2, 12, 24},
                                          {0x10000200, 0x10000802, 1, 12, 1, 1, 2, 12, 24},
                                      }));
    auto* folded = make<OpsPack>("f", {constant("one", {}, {1}), constant("minus", {}, {-1})});
    ASSERT_TRUE(shape_and_fold(*folded));
    EXPECT_EQ(*folded->value(), (Value{1, -1}));
    EXPECT_EQ(*folded->shape(), (Shape{2}));
    AttrMap bad;
    bad["axis"].set_s("0");
    EXPECT_THROW_MSG(make<OpsPack>("p", {}, bad), Error, "[ERROR] p (Pack): attribute \"axis\" must be an integer");
    EXPECT_EQ(folded->get_weights_num() + folded->get_flops(), 0);
}

}  // namespace
}  // namespace velkor::v150::layerset
