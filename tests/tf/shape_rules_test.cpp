// TensorFlow's shared shape rules: where a strided slice's refusal points (entry and input
// dimension differ once a new axis or an ellipsis stands between them), the sizes it leaves
// unknown, and the reshape rule's refusals.
#include <gtest/gtest.h>

#include "velkor/tf/shape_rules.h"

namespace velkor::tf {
namespace {

using Ints = std::vector<int64_t>;

TEST(ShapeRules, StridedSliceRefusalsNameEntryAndDimension) {
    const struct {
        const char* label;
        SliceMasks masks;
        Shape input;
        Ints begin, end, strides;
        SliceRefusal::Kind kind;
        int64_t entry, dim, index;
    } cases[] = {
        {"32 entries: one too many for 32-bit masks", {}, Shape(32, 1), Ints(32, 0), Ints(32, 1), Ints(32, 1),
         SliceRefusal::Lengths, 0, 0, 0},
        {"begin shorter than strides", {}, {4}, {0}, {1, 1}, {1, 1}, SliceRefusal::Lengths, 0, 0, 0},
        {"two ellipses", {0, 0, 0b11, 0, 0}, {4, 4}, {0, 0}, {1, 1}, {1, 1}, SliceRefusal::Ellipses, 0, 0, 0},
        {"an entry past the rank", {}, {4}, {0, 0}, {1, 1}, {1, 1}, SliceRefusal::PastRank, 1, 1, 0},
        // A new axis takes entry 0: entry 1 is dimension 0.
        {"zero stride behind a new axis", {0, 0, 0, 0b1, 0}, {4}, {0, 0}, {1, 2}, {1, 0}, SliceRefusal::ZeroStride, 1, 0, 0},
        {"shrunk entry going backward", {0, 0, 0, 0, 0b10}, {4, 4}, {0, 1}, {1, 2}, {1, -1}, SliceRefusal::ShrinkStride, 1, 1, 1},
        // An ellipsis covers dimensions 0 and 1: entry 1 is dimension 2.
        {"shrunk index past the end", {0, 0, 0b1, 0, 0b10}, {2, 2, 3}, {0, -4}, {0, 0}, {1, 1}, SliceRefusal::ShrinkIndex, 1, 2, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SliceOutcome outcome = strided_slice(c.masks, c.input, c.begin, c.end, c.strides);
        ASSERT_TRUE(outcome.refusal);
        EXPECT_EQ(outcome.refusal->kind, c.kind);
        if (c.kind == SliceRefusal::Lengths || c.kind == SliceRefusal::Ellipses) continue;
        EXPECT_EQ(outcome.refusal->entry, c.entry);
        EXPECT_EQ(outcome.refusal->dim, c.dim);
        if (c.kind == SliceRefusal::ShrinkStride || c.kind == SliceRefusal::ShrinkIndex) {
            EXPECT_EQ(outcome.refusal->index, c.index);
        }
    }
    // 31 entries are the most a slice holds.
    EXPECT_FALSE(strided_slice({}, Shape(31, 2), Ints(31, 0), Ints(31, 1), Ints(31, 1)).refusal);
}

TEST(ShapeRules, StridedSliceLeavesWhatItCannotKnowUnknown) {
    // x[1:, ::2, 0] on [?, 5, 3]: the first size waits for the data, the second is fixed by its
    // masks once bounds are unknown too.
    const SliceMasks masks{0b010, 0b011, 0, 0, 0b100};
    const SliceOutcome known = strided_slice(masks, {-1, 5, 3}, Ints{1, 0, 0}, Ints{0, 0, 1}, {1, 2, 1});
    ASSERT_FALSE(known.refusal);
    EXPECT_EQ(known.dense.processing, (Shape{-1, 3, 1}));
    EXPECT_EQ(known.dense.final_shape(), (Shape{-1, 3}));
    const SliceOutcome unknown = strided_slice(masks, {-1, 5, 3}, std::nullopt, std::nullopt, {1, 2, 1});
    ASSERT_FALSE(unknown.refusal);
    EXPECT_EQ(unknown.dense.final_shape(), (Shape{-1, 3}));
}

TEST(ShapeRules, ReshapeResolvesOneUnknownSize) {
    const struct {
        Ints requested;
        int64_t count;
        Shape shape;
        std::optional<ReshapeRefusal::Kind> refused;
    } cases[] = {
        {{2, -1}, 6, {2, 3}, std::nullopt},
        {{2, -1}, -1, {2, -1}, std::nullopt},  // count unknown: left as asked
        {{0, -1}, 0, {}, ReshapeRefusal::Mismatch},
        {{4, -1}, 6, {}, ReshapeRefusal::Mismatch},
        {{7}, 6, {}, ReshapeRefusal::Mismatch},
        {{-1, -1}, 6, {}, ReshapeRefusal::TwoUnknown},
        {{2, -3}, 6, {}, ReshapeRefusal::Negative},
        {{int64_t{1} << 40, int64_t{1} << 40}, 6, {}, ReshapeRefusal::Overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.requested));
        const ReshapeOutcome outcome = reshape(c.requested, c.count);
        EXPECT_EQ(outcome.refusal ? std::optional(outcome.refusal->kind) : std::nullopt, c.refused);
        if (!c.refused) {
            EXPECT_EQ(outcome.shape, c.shape);
        }
    }
    EXPECT_EQ(reshape({2, -3}, 6).refusal->size, -3);
}

}  // namespace
}  // namespace velkor::tf
