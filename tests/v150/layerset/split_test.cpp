// Split and SubSplit: stacked outputs, views, folding and the copy of each output read.
#include <gtest/gtest.h>

#include "move_fixture.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

class SplitTest : public MoveTest {
protected:
    OpsSplit* split(const Shape& data, int64_t axis, int64_t n, int64_t data_addr = 0x100) {
        return make<OpsSplit>("s", {ints("axis", {axis}, Shape{}), tensor("x", data, data_addr)}, int_attr("num_split", n));
    }
    // SubSplits of the given ports, linked as the graph builder links them.
    std::vector<OpsSubSplit*> ports(OpsSplit* s, std::vector<int64_t> ports) {
        std::vector<OpsSubSplit*> subs;
        for (int64_t p : ports) subs.push_back(make<OpsSubSplit>(p ? "s:" + std::to_string(p) : "s", {s}));
        return subs;
    }
};

TEST_F(SplitTest, Shapes) {
    const struct {
        Shape data;
        int64_t axis, n;
        Shape shape;
        bool view;
    } cases[] = {
        {{1, 1, 12, 5}, 2, 3, {3, 1, 1, 4, 5}, true},
        {{2, 6, 4}, 1, 3, {3, 2, 2, 4}, false},
        {{3, 4, 2}, -1, 2, {2, 3, 4, 1}, false},
        {{1, 10, 8}, 1, 5, {5, 1, 2, 8}, true},
        {{4, 6}, 0, 2, {2, 2, 6}, true},
        {{2, 3}, 1, 1, {1, 2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        auto* op = split(c.data, c.axis, c.n);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(op->ref_mode, c.view ? RefMode::OptiValueRef : RefMode::NoRef);
    }
    EXPECT_THROW_MSG(split({2, 7, 4}, 1, 3)->gen_shape(), Error,
                     "[ERROR] s Split: dimension 1 of [2, 7, 4] does not divide into 3 parts");
    EXPECT_THROW_MSG(split({2, 6}, 2, 3)->gen_shape(), Error, "[ERROR] s Split axis 2 is out of range for data of shape [2, 6]");
    EXPECT_THROW_MSG(make<OpsSplit>("s", {tensor("x", {2})}, int_attr("num_split", 2))->gen_shape(), Error,
                     "[ERROR] s Split input_ops error!");
    EXPECT_THROW_MSG(make<OpsSplit>("s", {tensor("a", {}), tensor("x", {2})}, int_attr("num_split", 2))->gen_shape(),
                     Error, "[ERROR] s Split input op0 must be prepared!");
    EXPECT_THROW_MSG(make<OpsSplit>("s", {ints("a", {0, 1}), tensor("x", {2})}, int_attr("num_split", 2))->gen_shape(),
                     Error, "[ERROR] s Split input_ops[0] error!");
    EXPECT_THROW_MSG(make<OpsSplit>("s", {ints("a", {0}), tensor("x", {2})})->gen_shape(), Error,
                     "[ERROR] s (Split): attribute \"num_split\" is missing");
}

TEST_F(SplitTest, EachOutputReadIsCopiedIntoItsPlace) {
    // [2, 6, 4] on axis 1 into 3: output k from column 2k of each row, to 16k elements in.
    auto* op = split({2, 6, 4}, 1, 3, 0x100);
    ports(op, {0, 1, 2});
    ASSERT_TRUE(shape_and_fold(*op));
    write(*op, 0x800);
    std::vector<CopyFields> expected;
    for (uint32_t k = 0; k < 3; ++k) expected.push_back({0x10000100 + 16 * k, 0x10000800 + 32 * k, 2, 2, 4, 4, 4, 24, 8});
    EXPECT_EQ(copy_fields(op->cmd), expected);

    // Nothing after the axis: the axis is the copy's channel.
    auto* flat = split({4, 6}, -1, 2, 0x100);
    ports(flat, {1});
    ASSERT_TRUE(shape_and_fold(*flat));
    write(*flat, 0x800);
    EXPECT_EQ(copy_fields(flat->cmd), (std::vector<CopyFields>{{0x10000100 + 6, 0x10000800 + 24, 1, 4, 3, 6, 3, 24, 12}}));
}

TEST_F(SplitTest, SubSplitsAreViewsOfTheirShare) {
    auto* op = split({2, 6, 4}, 1, 3);
    const auto subs = ports(op, {0, 2});
    ASSERT_TRUE(shape_and_fold(*op));
    for (OpsSubSplit* sub : subs) ASSERT_TRUE(shape_and_fold(*sub));
    EXPECT_EQ(subs[0]->aux(), 0);
    EXPECT_EQ(subs[0]->ref_addr_offset, 0);
    EXPECT_EQ(subs[1]->aux(), 2);
    EXPECT_EQ(*subs[1]->shape(), (Shape{2, 2, 4}));
    EXPECT_EQ(subs[1]->size(), 32);
    EXPECT_EQ(subs[1]->ref_addr_offset, 64);
    EXPECT_EQ(subs[1]->ref_mode, RefMode::OptiValueRef);
    EXPECT_EQ(book().aliasbook.get_target_addr_op(subs[1]), op);
    write(*subs[1]);
    EXPECT_TRUE(subs[1]->cmd.empty());

    // A viewed Split leaves its outputs in the data: the SubSplit's address comes from there.
    auto* viewed = split({4, 1}, 0, 4);
    auto* last = ports(viewed, {3})[0];
    ASSERT_TRUE(shape_and_fold(*viewed));
    ASSERT_TRUE(shape_and_fold(*last));
    EXPECT_EQ(last->ref_addr_offset, 6);
    EXPECT_EQ(book().aliasbook.get_target_op(last)->name(), "x");

    EXPECT_EQ(make<OpsSubSplit>("s:12", {})->aux(), 12);
    EXPECT_THROW_MSG(make<OpsSubSplit>("s:x", {}), ValueError, "[ERROR] s:x: output index \"x\" is not an integer");
    auto* beyond = make<OpsSubSplit>("s:3", {op});
    EXPECT_THROW_MSG(beyond->gen_shape(), Error, "[ERROR] s:3 reads output 3 of s, which has 3");
    auto* waiting = split({2, 6, 4}, 1, 3);
    EXPECT_FALSE(make<OpsSubSplit>("s:1", {waiting})->gen_shape());
}

TEST_F(SplitTest, ConstantsFoldAndEachOutputOwnsItsValue) {
    auto* op = make<OpsSplit>("s", {ints("axis", {0}), constant("x", {3, 2}, {0, 1, 2, 3, 4, 5})}, int_attr("num_split", 3));
    const auto subs = ports(op, {1});
    ASSERT_TRUE(shape_and_fold(*op));
    EXPECT_EQ(op->ref_mode, RefMode::NoRef) << "a constant is folded, not viewed";
    EXPECT_EQ(*op->value(), (Value{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(shape_and_fold(*subs[0]));
    EXPECT_EQ(*subs[0]->value(), (Value{2, 3}));
    // Its own constant: pruning the Split leaves it whole.
    EXPECT_EQ(subs[0]->ref_mode, RefMode::NoRef);
    EXPECT_TRUE(subs[0]->is_content_prepared());
    write(*op);
    EXPECT_TRUE(op->cmd.empty());
}

}  // namespace
}  // namespace velkor::v150::layerset
