// Transpose, Pad, the view ops and Shape.
#include <gtest/gtest.h>

#include "move_fixture.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

class LayoutTest : public MoveTest {
protected:
    OpsTranspose* transpose(const Shape& data, std::vector<int64_t> perm) {
        return make<OpsTranspose>("t", {tensor("x", data, 0x100), ints("perm", perm)});
    }
    OpsPad* pad(const Shape& data, std::vector<int64_t> pads) {
        return make<OpsPad>("p", {tensor("x", data, 0x100), ints("pads", pads, Shape{static_cast<int64_t>(pads.size() / 2), 2})});
    }
};

TEST_F(LayoutTest, TransposePlans) {
    enum Outcome { kAlias, k2D, kHwc };
    const struct {
        Shape data;
        std::vector<int64_t> perm;
        Shape shape;
        Outcome outcome;
        int64_t batch, row, col, channel;
    } cases[] = {
        {{1, 8, 8, 3}, {0, 1, 2, 3}, {1, 8, 8, 3}, kAlias, 0, 0, 0, 1},
        {{3, 1, 5}, {0, 2, 1}, {3, 5, 1}, kAlias, 0, 0, 0, 1},
        {{1, 6, 7, 1}, {3, 1, 2, 0}, {1, 6, 7, 1}, kAlias, 0, 0, 0, 1},
        {{1, 2, 3}, {1, 2, 0}, {2, 3, 1}, kAlias, 0, 0, 0, 1},
        {{}, {}, {}, kAlias, 0, 0, 0, 1},
        {{2, 3}, {1, 0}, {3, 2}, k2D, 1, 2, 3, 1},
        {{2, 3, 4}, {2, 0, 1}, {4, 2, 3}, k2D, 1, 6, 4, 1},
        {{2, 3, 4}, {1, 2, 0}, {3, 4, 2}, k2D, 1, 2, 12, 1},
        {{2, 4, 5, 3}, {0, 3, 1, 2}, {2, 3, 4, 5}, k2D, 2, 20, 3, 1},
        {{4, 5, 1}, {1, 0, 2}, {5, 4, 1}, k2D, 1, 4, 5, 1},
        {{255, 3, 4}, {0, 2, 1}, {255, 4, 3}, k2D, 255, 3, 4, 1},
        {{4, 5, 3}, {1, 0, 2}, {5, 4, 3}, kHwc, 1, 4, 5, 3},
        {{1, 4, 5, 3}, {0, 2, 1, 3}, {1, 5, 4, 3}, kHwc, 1, 4, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.perm));
        auto* op = transpose(c.data, c.perm);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(op->cmd_op, CmdKind::Transpose);
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->ref_mode, c.outcome == kAlias ? RefMode::OptiValueRef : RefMode::NoRef);
        EXPECT_EQ(op->hwc_2_whc(), c.outcome == kHwc);
        EXPECT_EQ(op->batch(), c.batch);
        EXPECT_EQ(op->row(), c.row);
        EXPECT_EQ(op->col(), c.col);
        EXPECT_EQ(op->channel(), c.channel);
    }
}

TEST_F(LayoutTest, TransposeRefusals) {
    const std::string blanks(17, ' ');
    const struct {
        Shape data;
        std::vector<int64_t> perm;
        std::string message;
    } cases[] = {
        {{2, 4, 5, 3}, {0, 2, 1, 3}, "[ERROR] t transpose [2, 4, 5, 3] to [2, 5, 4, 3] is not supported"},
        {{4, 1, 5}, {2, 1, 0}, "[ERROR] t transpose [4, 1, 5] to [5, 1, 4] is not supported"},
        // One descent, but the two runs interleave: no matrix transpose moves data so.
        {{2, 3, 4, 5}, {1, 3, 0, 2}, "[ERROR] t transpose [2, 3, 4, 5] to [3, 5, 2, 4] is not supported"},
        {{256, 3, 4}, {0, 2, 1}, "[ERROR] Transpose input op0 batch 256 not supported," + blanks + "batch should less than 256, op t"},
        {{1, 4, 5, 256}, {0, 2, 1, 3}, "[ERROR] Transpose input op0 channel 256 not supported," + blanks + "channel should less than 256, op t"},
        {{2, 3, 4}, {0, 0, 1}, "[ERROR] t Transpose [0, 0, 1] is not a permutation of the 3 axes of its data"},
        {{2, 3}, {-1, 0}, "[ERROR] t Transpose [-1, 0] is not a permutation of the 2 axes of its data"},
        {{2, 3, 4}, {1, 0}, "[ERROR] t Transpose input op0 value and input op1 shape mismatch!"},
    };
    for (const auto& c : cases) EXPECT_THROW_MSG(transpose(c.data, c.perm)->gen_shape(), Error, c.message);
    EXPECT_THROW_MSG(make<OpsTranspose>("t", {tensor("x", {2}), tensor("p", {1})})->gen_shape(), Error,
                     "[ERROR] t Transpose input op1 must be prepared!");
    EXPECT_THROW_MSG(make<OpsTranspose>("t", {tensor("x", {2})})->gen_shape(), Error, "[ERROR] t Transpose input_ops error!");
}

TEST_F(LayoutTest, TransposeCommandsAndFold) {
    const auto field = [](const std::vector<uint32_t>& words, size_t command, const char* name) {
        return cmd_field(v180::bitloom::cmd_layout(CmdKind::Transpose), words, command * 7, name);
    };
    auto* two_dim = transpose({2, 3, 5}, {0, 2, 1});
    ASSERT_TRUE(shape_and_fold(*two_dim));
    write(*two_dim, 0x800, 0x40);
    ASSERT_EQ(two_dim->cmd.size(), 7u);
    EXPECT_EQ(two_dim->tmp_size, 0);
    EXPECT_EQ(field(two_dim->cmd, 0, "batch"), 2u);
    EXPECT_EQ(field(two_dim->cmd, 0, "total_row"), 3u);
    EXPECT_EQ(field(two_dim->cmd, 0, "total_col"), 5u);
    EXPECT_EQ(two_dim->cmd_attrs().get_int("cmd_addr"), 0x20000040);

    // H 2, W 3, C 4: through a scratch block of the output's size.
    auto* hwc = transpose({2, 3, 4}, {1, 0, 2});
    ASSERT_TRUE(shape_and_fold(*hwc));
    write(*hwc, 0x800, 0x40, 0x2000);
    EXPECT_EQ(hwc->tmp_size, 48);
    ASSERT_EQ(hwc->cmd.size(), 21u);
    EXPECT_EQ(hwc->cmd_type, (std::vector<std::string>{"transpose", "transpose", "transpose"}));
    const struct {
        uint32_t data, out, batch, row, col, next;
    } steps[] = {
        {0x10000100, 0x10000800, 1, 6, 4, 0x20000040 + 28},
        {0x10000800, 0x10002000, 4, 2, 3, 0x20000040 + 56},
        {0x10002000, 0x10000800, 1, 4, 6, 0x20000040 + 84},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(field(hwc->cmd, i, "data_addr"), steps[i].data);
        EXPECT_EQ(field(hwc->cmd, i, "out_addr"), steps[i].out);
        EXPECT_EQ(field(hwc->cmd, i, "batch"), steps[i].batch);
        EXPECT_EQ(field(hwc->cmd, i, "total_row"), steps[i].row);
        EXPECT_EQ(field(hwc->cmd, i, "total_col"), steps[i].col);
        EXPECT_EQ(field(hwc->cmd, i, "next_cmd_addr"), steps[i].next);
    }

    auto* folded = make<OpsTranspose>("t", {constant("x", {2, 3}, {1, 2, 3, 4, 5, 6}), constant("perm", {2}, {1.0, 0.0})});
    ASSERT_TRUE(shape_and_fold(*folded));
    EXPECT_EQ(*folded->value(), (Value{1, 4, 2, 5, 3, 6}));
    write(*folded);
    EXPECT_TRUE(folded->cmd.empty());
    EXPECT_EQ(folded->tmp_size, 0);

    auto* alias = transpose({1, 8, 3}, {1, 0, 2});
    ASSERT_TRUE(shape_and_fold(*alias));
    EXPECT_EQ(book().aliasbook.get_target_addr_op(alias)->name(), "x");
    write(*alias);
    EXPECT_TRUE(alias->cmd.empty());
}

TEST_F(LayoutTest, PadShapes) {
    const struct {
        Shape data;
        std::vector<int64_t> pads;
        Shape shape;
        int64_t batch;
        std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t> widths;
    } cases[] = {
        {{3, 4, 5}, {1, 1, 2, 0, 0, 3}, {5, 6, 8}, 1, {1, 1, 2, 0, 0, 3}},
        {{2, 4, 4, 8}, {0, 0, 1, 1, 1, 1, 0, 0}, {2, 6, 6, 8}, 2, {1, 1, 1, 1, 0, 0}},
        {{5}, {2, 3}, {10}, 1, {0, 0, 0, 0, 2, 3}},
        {{4, 6}, {1, 2, 0, 1}, {7, 7}, 1, {0, 0, 1, 2, 0, 1}},
        {{1, 2, 1, 1, 2}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {1, 2, 2, 1, 2}, 1, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        auto* op = pad(c.data, c.pads);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(op->dim4_batch(), c.batch);
        EXPECT_EQ(op->pads(), c.widths);
    }
    // Sizes count elements of the op's own format.
    auto* bytes = pad({3, 4, 5}, {1, 1, 2, 0, 0, 3});
    bytes->format = Format::Int8;
    ASSERT_TRUE(bytes->gen_shape());
    EXPECT_EQ(bytes->size(), 240);

    EXPECT_THROW_MSG(pad({2, 4, 4, 8}, {1, 0, 0, 0, 0, 0, 0, 0})->gen_shape(), Error, "[ERROR] p Pad 4D batch pad not support");
    EXPECT_THROW_MSG(pad({1}, {0, 0})->gen_shape(), Error, "[ERROR] p (Pad): pad num must > 1");
    EXPECT_THROW_MSG(pad({3}, {1, -1})->gen_shape(), Error, "[ERROR] p Pad paddings [1, -1] must not be negative");
    EXPECT_THROW_MSG(pad({3, 3, 3}, {0, 0, 0, 0})->gen_shape(), Error, "[ERROR] p Pad input_ops[1] error!");
    EXPECT_THROW_MSG(make<OpsPad>("p", {tensor("x", {3}), ints("pads", {1, 1, 1})})->gen_shape(), Error,
                     "[ERROR] p Pad input op1 must be prepared!");
    EXPECT_THROW_MSG(make<OpsPad>("p", {tensor("x", {3})})->gen_shape(), Bug, "[BUG] Pad input_ops error!");
}

TEST_F(LayoutTest, PadFillsThenCopiesEachBatch) {
    auto* op = pad({3, 4, 5}, {1, 1, 2, 0, 0, 3});
    ASSERT_TRUE(shape_and_fold(*op));
    write(*op, 0x800, 0x40);
    // One fill of 240 elements (3 rows of 64 channels and one of 48), then one copy.
    ASSERT_EQ(op->cmd_type.size(), 3u);
    EXPECT_EQ(cmd_field(v180::bitloom::cmd_layout(CmdKind::FILL), op->cmd, 0, "out_addr"), 0x10000800u);
    EXPECT_EQ(copy_fields(op->cmd, 2 * 17),
              (std::vector<CopyFields>{{0x10000100, 0x10000800 + 64 * 2, 3, 4, 5, 5, 8, 20, 48}}));
    EXPECT_EQ(cmd_field(v180::bitloom::cmd_layout(CmdKind::Copy), op->cmd, 2 * 17, "next_cmd_addr"), 0x20000040u + 3 * 68);

    auto* batches = pad({2, 4, 4, 8}, {0, 0, 1, 1, 1, 1, 0, 0});
    ASSERT_TRUE(shape_and_fold(*batches));
    write(*batches, 0x800, 0x40);
    const auto fields = copy_fields(batches->cmd, batches->cmd.size() - 2 * 17);
    EXPECT_EQ(fields, (std::vector<CopyFields>{{0x10000100, 0x10000800 + 56 * 2, 4, 4, 8, 8, 8, 32, 48},
                                                {0x10000100 + 128 * 2, 0x10000800 + 288 * 2 + 56 * 2, 4, 4, 8, 8, 8, 32, 48}}));

    auto* flat = pad({5}, {2, 3});
    ASSERT_TRUE(shape_and_fold(*flat));
    write(*flat, 0x800, 0x40);
    EXPECT_EQ(copy_fields(flat->cmd, 17), (std::vector<CopyFields>{{0x10000100, 0x10000800 + 4, 1, 1, 5, 5, 10, 5, 10}}));

    auto* five = pad({1, 2, 1, 1, 2}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_TRUE(shape_and_fold(*five));
    EXPECT_THROW_MSG(write(*five), Error, "[ERROR] p (Pad): Pad input shape len > 4 not supported");
    EXPECT_TRUE(five->cmd.empty()) << "refused before the fill";

    auto* folded = make<OpsPad>("p", {constant("x", {2}, {1, 2}), ints("pads", {1, 2}, Shape{1, 2})});
    ASSERT_TRUE(shape_and_fold(*folded));
    EXPECT_EQ(*folded->value(), (Value{0, 1, 2, 0, 0}));
    write(*folded);
    EXPECT_TRUE(folded->cmd.empty());
}

TEST_F(LayoutTest, ReshapeTargets) {
    const struct {
        Shape data;
        std::vector<int64_t> target;
        Shape shape;
    } cases[] = {
        {{2, 3, 4}, {4, -1}, {4, 6}},
        {{2, 3, 4}, {-1}, {24}},
        {{2, 3, 4}, {2, 12}, {2, 12}},
        {{1}, {}, {}},
        {{0, 3}, {-1, 3}, {0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.target));
        auto* op = make<OpsReshape>("r", {tensor("x", c.data), ints("shape", c.target)});
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->ref_mode, RefMode::ValueRef);
        EXPECT_EQ(op->device(), Device::Ignore);
    }
    const struct {
        Shape data;
        std::vector<int64_t> target;
    } refused[] = {{{2, 3}, {3, 3}}, {{2, 3}, {4, -1}}, {{2, 3}, {-1, -1, 6}}, {{12}, {3, -2}}, {{1}, {0, 3}}, {{0, 3}, {0, -1}}};
    for (const auto& c : refused)
        EXPECT_THROW_MSG(make<OpsReshape>("r", {tensor("x", c.data), ints("shape", c.target)})->gen_shape(), Error,
                         "[ERROR] r Reshape shape size error, in shape: " + shape_text(c.data) +
                             ", reshape: " + shape_text(c.target));
    EXPECT_THROW_MSG(make<OpsReshape>("r", {tensor("x", {2}), tensor("s", {1})})->gen_shape(), Error,
                     "[ERROR] r Reshape input_ops type error!");
    EXPECT_THROW_MSG(make<OpsReshape>("r", {tensor("x", {2})})->gen_shape(), Error, "[ERROR] r Reshape input_ops error!");
}

TEST_F(LayoutTest, ViewsShareTheirInputsValueAndBuffer) {
    // Two reshapes of one constant: both read the constant's value and memory.
    auto* c = constant("c", {2, 3}, {1, 2, 3, 4, 5, 6});
    auto* first = make<OpsReshape>("r1", {c, ints("s1", {3, 2})});
    auto* second = make<OpsReshape>("r2", {first, ints("s2", {6})});
    ASSERT_TRUE(shape_and_fold(*first));
    ASSERT_TRUE(shape_and_fold(*second));
    EXPECT_EQ(*book().aliasbook.chain(second), (RefManager::Chain{first, c}));
    EXPECT_EQ(book().aliasbook.get_target_addr_op(second), first);
    EXPECT_EQ(*second->value(), (Value{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(second->is_content_prepared());
    EXPECT_EQ(*second->shape(), (Shape{6}));

    // A view cannot change the element format it reads.
    auto* x = tensor("x", {4});
    x->format = Format::Int8;
    EXPECT_THROW_MSG(make<OpsReshape>("r", {x, ints("s", {2, 2})})->gen_shape(), Error,
                     "[ERROR] r (Reshape) is a view of x, but holds int16 elements where x holds int8");
}

TEST_F(LayoutTest, ExpandDimsAndSqueeze) {
    const struct {
        Shape data;
        int64_t axis;
        Shape shape;
    } expands[] = {{{2, 3}, 0, {1, 2, 3}}, {{2, 3}, 1, {2, 1, 3}}, {{2, 3}, 2, {2, 3, 1}},
                   {{2, 3}, -1, {2, 3, 1}}, {{2, 3}, -3, {1, 2, 3}}, {{}, 0, {1}}, {{}, -1, {1}}};
    for (const auto& c : expands) {
        auto* op = make<OpsExpandDims>("e", {tensor("x", c.data), ints("axis", {c.axis})});
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape) << c.axis;
    }
    EXPECT_THROW_MSG(make<OpsExpandDims>("e", {tensor("x", {2, 3}), ints("axis", {5})})->gen_shape(), Error,
                     "[ERROR] e ExpandDims axis 5 is out of range for data of shape [2, 3]");
    EXPECT_THROW_MSG(make<OpsExpandDims>("e", {tensor("x", {2}), tensor("a", {1})})->gen_shape(), Error,
                     "[ERROR] e ExpandDims input_ops type error!");

    const auto dims = [](std::vector<int64_t> axes) {
        AttrMap attrs;
        auto* list = attrs["squeeze_dims"].mutable_list();
        for (int64_t a : axes) list->add_i(a);
        return attrs;
    };
    const struct {
        Shape data;
        std::vector<int64_t> axes;
        Shape shape;
    } squeezes[] = {{{1, 2, 1, 3, 1, 1}, {}, {2, 3}},           {{1, 2, 1, 3, 1, 1}, {2, 4}, {1, 2, 3, 1}},
                    {{1, 2, 1, 3, 1, 1}, {-1}, {1, 2, 1, 3, 1}}, {{1, 2, 1, 3, 1, 1}, {1}, {1, 2, 1, 3, 1, 1}},
                    {{1, 2, 1, 3, 1, 1}, {2, -4}, {1, 2, 3, 1, 1}}, {{1, 1}, {}, {}}};
    for (const auto& c : squeezes) {
        auto* op = make<OpsSqueeze>("q", {tensor("x", c.data)}, dims(c.axes));
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape) << shape_text(c.axes);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
    }
    EXPECT_TRUE(make<OpsSqueeze>("q", {tensor("x", {1, 2})})->squeeze_dims().empty()) << "TensorFlow's default";
    EXPECT_THROW_MSG(make<OpsSqueeze>("q", {tensor("x", {1, 2, 1, 3, 1, 1})}, dims({6}))->gen_shape(), Error,
                     "[ERROR] q Squeeze axis 6 is out of range for data of shape [1, 2, 1, 3, 1, 1]");
    AttrMap bad;
    bad["squeeze_dims"].set_i(1);
    EXPECT_THROW_MSG(make<OpsSqueeze>("q", {}, bad), Error,
                     "[ERROR] q (Squeeze): attribute \"squeeze_dims\" must be a list of integers");
}

TEST_F(LayoutTest, ShapeFoldsAsSoonAsItsInputIsShaped) {
    auto* op = make<OpsShape>("s", {tensor("x", {1, 224, 224, 3})});
    ASSERT_TRUE(shape_and_fold(*op));
    EXPECT_EQ(*op->value(), (Value{1, 224, 224, 3}));
    EXPECT_EQ(*op->hard_value(), (HardValue{0x3C00, 0x5B00, 0x5B00, 0x4200}));
    EXPECT_EQ(*op->shape(), (Shape{4}));
    EXPECT_EQ(op->size(), 8);
    EXPECT_TRUE(op->is_content_prepared());
    auto* scalar = make<OpsShape>("s", {tensor("x", {})});
    ASSERT_TRUE(shape_and_fold(*scalar));
    EXPECT_EQ(*scalar->shape(), (Shape{0}));
    EXPECT_EQ(scalar->size(), 2);
    EXPECT_THROW_MSG(make<OpsShape>("s", {tensor("x", {1}), tensor("y", {1})})->gen_shape(), Error,
                     "[ERROR] s Shape input_ops error!");
}

}  // namespace
}  // namespace velkor::v150::layerset
