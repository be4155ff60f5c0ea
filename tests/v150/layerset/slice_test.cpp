// Slice and StridedSlice: bounds as TensorFlow reads them, views of contiguous runs, folding,
// and the copy passes through the scratch block.
#include <gtest/gtest.h>

#include "move_fixture.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {
namespace {

class SliceTest : public MoveTest {
protected:
    OpsBase* data(const Shape& shape, bool constant_data) {
        if (!constant_data) return tensor("x", shape);
        const auto values = iota_values(get_shape_num(shape));
        return constant("x", shape, Value(values.begin(), values.end()));
    }
    OpsSlice* slice(const Shape& shape, std::vector<int64_t> begin, std::vector<int64_t> size, bool constant_data = false) {
        return make<OpsSlice>("s", {data(shape, constant_data), ints("begin", begin), ints("size", size)});
    }
    OpsStridedSlice* strided(const Shape& shape, std::vector<int64_t> b, std::vector<int64_t> e, std::vector<int64_t> s,
                             AttrMap masks = {}, bool constant_data = false) {
        return make<OpsStridedSlice>("ss", {data(shape, constant_data), ints("b", b), ints("e", e), ints("s", s)}, std::move(masks));
    }
};

AttrMap masks(int64_t begin, int64_t end, int64_t ellipsis, int64_t new_axis, int64_t shrink) {
    const std::pair<const char*, int64_t> entries[] = {{"begin_mask", begin}, {"end_mask", end}, {"ellipsis_mask", ellipsis},
                                                       {"new_axis_mask", new_axis}, {"shrink_axis_mask", shrink}};
    AttrMap attrs;
    for (const auto& [key, value] : entries) attrs[std::string(key)].set_i(value);
    return attrs;
}

TEST_F(SliceTest, IndexHelpers) {
    const struct {
        int64_t begin, end, stride, len;
    } lens[] = {{1, 6, 2, 3}, {5, 1, -1, 4}, {8, 2, 1, 0}, {0, 20, 1, 20}, {3, 3, 1, 0}, {2, 5, -1, 0}};
    for (const auto& c : lens)
        EXPECT_EQ(OpsSliceBase::get_strided_len({10}, {c.begin}, {c.end}, {c.stride}, 0), c.len) << c.begin << ":" << c.end;
    EXPECT_EQ(OpsSliceBase::transform_to_positive_index({-1, 2}, {4, 5}), (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(OpsSliceBase::transform_to_positive_index({-6}, {4}), (std::vector<int64_t>{-2}));
}

TEST_F(SliceTest, TwoPassesThroughTheScratchBlock) {
    // [1, 8, 8, 16] cut on dimensions 1 and 3.
    auto* op = slice({1, 8, 8, 16}, {0, 2, 0, 4}, {1, 4, 8, 8});
    ASSERT_TRUE(shape_and_fold(*op));
    EXPECT_EQ(op->axis(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(op->ref_mode, RefMode::NoRef);
    write(*op, 0x800, 0x40, 0x2000);
    EXPECT_EQ(op->tmp_size, 1024);
    const auto fields = copy_fields(op->cmd);
    // Pass 0: one row of 512 elements, cut into commands of 64 channels.
    ASSERT_EQ(fields.size(), 8u + 1u);
    EXPECT_EQ(fields[0], (CopyFields{0x10000100 + 512, 0x10002000, 1, 1, 64, 1024, 512, 1024, 512}));
    // Pass 1: 32 rows of 8 out of 16, from the scratch block into the op's data.
    EXPECT_EQ(fields[8], (CopyFields{0x10002000 + 8, 0x10000800, 1, 32, 8, 16, 8, 512, 256}));
    EXPECT_EQ(cmd_field(v180::bitloom::cmd_layout(CmdKind::Copy), op->cmd, 8 * 17, "next_cmd_addr"), 0x20000040u + 9 * 68);
}

TEST_F(SliceTest, SliceWindowsAndViews) {
    const struct {
        Shape data;
        std::vector<int64_t> begin, size;
        std::vector<int64_t> end;
        Shape shape;
        std::vector<int64_t> axis;
        bool view;
        int64_t offset;
    } cases[] = {
        {{10}, {-4}, {-1}, {10}, {4}, {0}, true, 12},
        {{4, 3, 2}, {1, 0, 0}, {2, -1, -1}, {3, 3, 2}, {2, 3, 2}, {0}, true, 12},
        {{1, 5, 8}, {0, 2, 0}, {1, 3, 8}, {1, 5, 8}, {1, 3, 8}, {1}, true, 32},
        {{2, 5, 8}, {0, 2, 0}, {2, 3, 8}, {2, 5, 8}, {2, 3, 8}, {1}, false, 0},
        {{4, 6}, {1, 2}, {2, 3}, {3, 5}, {2, 3}, {0, 1}, false, 0},
        {{1, 1, 10}, {0, 0, 4}, {1, 1, 3}, {1, 1, 7}, {1, 1, 3}, {2}, true, 8},
        {{3, 4}, {0, 0}, {-1, -1}, {3, 4}, {3, 4}, {}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.begin));
        auto* op = slice(c.data, c.begin, c.size);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(op->end(), c.end);
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(op->axis(), c.axis);
        EXPECT_EQ(op->ref_mode, c.view ? RefMode::OptiValueRef : RefMode::NoRef);
        EXPECT_EQ(op->ref_addr_offset, c.offset);
        if (c.view) {
            EXPECT_EQ(book().aliasbook.get_target_addr_op(op)->name(), "x") << "registered with the reference manager";
            write(*op);
            EXPECT_TRUE(op->cmd.empty());
        }
    }
    // A constant is folded, never viewed.
    auto* folded = slice({4, 3, 2}, {1, 0, 0}, {2, -1, -1}, true);
    ASSERT_TRUE(shape_and_fold(*folded));
    EXPECT_EQ(folded->ref_mode, RefMode::NoRef);
    EXPECT_EQ(*folded->value(), (Value{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST_F(SliceTest, SliceRefusals) {
    EXPECT_THROW_MSG(slice({4}, {2}, {3})->gen_shape(), Error,
                     "[ERROR] s Slice window begin [2] size [3] does not fit data of shape [4]");
    EXPECT_THROW_MSG(slice({4, 2}, {0}, {1})->gen_shape(), Error,
                     "[ERROR] s Slice window begin [0] size [1] does not fit data of shape [4, 2]");
    EXPECT_THROW_MSG(make<OpsSlice>("s", {tensor("x", {4}), ints("b", {0})})->gen_shape(), Error,
                     "[ERROR] s Slice input_ops error!");
    EXPECT_THROW_MSG(make<OpsSlice>("s", {tensor("x", {4}), tensor("b", {1}), ints("n", {1})})->gen_shape(), Error,
                     "[ERROR] s Slice input op1 - op2 must be prepared!");
    EXPECT_THROW_MSG(slice({4}, {1}, {0})->gen_shape(), Error, "[ERROR] s Slice selects no element of x of shape [4]");
}

TEST_F(SliceTest, MasksExpandAsTensorFlowReadsThem) {
    const struct {
        Shape data;
        std::vector<int64_t> b, e, s;
        AttrMap masks;
        std::vector<int64_t> begin, end, stride, fshape;
    } cases[] = {
        {{2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, masks(1, 1, 0, 0, 0), {0, 1, 0}, {2, 3, 4}, {1, 1, 1}, {0, 1, 2}},
        {{2, 3, 4}, {0, 0}, {0, 1}, {1, 1}, masks(0, 0, 1, 0, 2), {0, 0, 0}, {2, 3, 1}, {1, 1, 1}, {0, 1, -2}},
        {{5}, {0, 1}, {0, 0}, {1, 1}, masks(0, 2, 0, 1, 0), {1}, {5}, {1}, {-1, 0}},
        // Backwards over the whole axis: from the last element to before the first.
        {{4}, {0}, {0}, {-1}, masks(1, 1, 0, 0, 0), {3}, {-1}, {-1}, {0}},
        {{10}, {-3}, {10}, {1}, {}, {7}, {10}, {1}, {0}},
        // Bounds past the ends are clamped; an empty run keeps no element.
        {{10}, {-20}, {20}, {1}, {}, {0}, {10}, {1}, {0}},
        {{10}, {8}, {2}, {1}, {}, {8}, {8}, {1}, {0}},
        // Entries for fewer axes than the data has: the rest are taken whole.
        {{2, 3}, {1}, {2}, {1}, {}, {1, 0}, {2, 3}, {1, 1}, {0, 1}},
        // One element kept: any stride reads it the same.
        {{1, 6}, {0, 0}, {1, 6}, {3, 1}, {}, {0, 0}, {1, 6}, {1, 1}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.b) + " " + shape_text(c.e) + " " + shape_text(c.s));
        auto* op = strided(c.data, c.b, c.e, c.s, c.masks);
        const DenseSlice dense = op->_transform_mask(c.data, c.b, c.e, c.s);
        EXPECT_EQ(dense.begin, c.begin);
        EXPECT_EQ(dense.end, c.end);
        EXPECT_EQ(dense.stride, c.stride);
        EXPECT_EQ(dense.fshape_indices, c.fshape);
    }
    EXPECT_THROW_MSG(strided({3}, {1, 1}, {2, 2}, {1, 1}, masks(0, 0, 0, 0, 2))->gen_shape(), Error,
                     "[ERROR] ss StridedSlice begin [1, 1] end [2, 2] strides [1, 1] on data of shape [3]: entry 1 lies "
                     "beyond the data's 1 dimensions");
    EXPECT_THROW_MSG(strided({3}, {0}, {2}, {0})->gen_shape(), Error,
                     "[ERROR] ss StridedSlice begin [0] end [2] strides [0] on data of shape [3]: stride of entry 0 is 0");
    EXPECT_THROW_MSG(strided({3}, {5}, {6}, {1}, masks(0, 0, 0, 0, 1))->gen_shape(), Error,
                     "[ERROR] ss StridedSlice begin [5] end [6] strides [1] on data of shape [3]: index 5 of entry 0 "
                     "is out of range");
    EXPECT_THROW_MSG(strided({3}, {0}, {2}, {1}, masks(0, 0, 1, 4, 0)), Error,
                     "[ERROR] ss StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time");
    AttrMap bad = masks(0, 0, 0, 0, 0);
    bad["shrink_axis_mask"].set_s("x");
    EXPECT_THROW_MSG(strided({3}, {0}, {2}, {1}, bad), Error,
                     "[ERROR] ss (StridedSlice): attribute \"shrink_axis_mask\" must be an integer");
}

TEST_F(SliceTest, StridedSliceShapesAndViews) {
    const struct {
        Shape data;
        std::vector<int64_t> b, e, s;
        AttrMap masks;
        Shape no_shrink, shape;
        std::vector<int64_t> axis;
        bool view;
        int64_t offset;
    } cases[] = {
        {{1, 10, 8}, {0, 2, 0}, {1, 5, 8}, {1, 1, 1}, {}, {1, 3, 8}, {1, 3, 8}, {1}, true, 32},
        {{4, 10}, {0, 2}, {4, 5}, {1, 1}, {}, {4, 3}, {4, 3}, {1}, false, 0},
        {{6, 4}, {2, 0}, {5, 4}, {1, 1}, {}, {3, 4}, {3, 4}, {0}, true, 16},
        {{1, 10}, {0, 3}, {1, 7}, {1, 1}, {}, {1, 4}, {1, 4}, {1}, true, 6},
        {{1, 10, 8}, {0, 4, 0}, {1, 5, 8}, {1, 1, 1}, masks(0, 0, 0, 0, 2), {1, 1, 8}, {1, 8}, {1}, true, 64},
        {{5}, {2}, {3}, {1}, masks(0, 0, 0, 0, 1), {1}, {}, {0}, true, 4},
        {{3, 4}, {0}, {0}, {1}, masks(1, 1, 0, 1, 0), {3, 4}, {1, 3, 4}, {}, true, 0},
        // Every other element is no run of the data: copied, not viewed.
        {{1, 10}, {0, 0}, {1, 10}, {1, 2}, {}, {1, 5}, {1, 5}, {1}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.b) + " " + shape_text(c.e) + " " + shape_text(c.s));
        auto* op = strided(c.data, c.b, c.e, c.s, c.masks);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(op->no_shrink_new_shape(), c.no_shrink);
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(op->axis(), c.axis);
        EXPECT_EQ(op->ref_mode, c.view ? RefMode::OptiValueRef : RefMode::NoRef);
        EXPECT_EQ(op->ref_addr_offset, c.offset);
    }
    auto* every_other = strided({1, 10}, {0, 0}, {1, 10}, {1, 2});
    ASSERT_TRUE(shape_and_fold(*every_other));
    EXPECT_THROW_MSG(write(*every_other), Error, "[ERROR] ss only supports stride 1 but [1, 2]");
    EXPECT_THROW_MSG(make<OpsStridedSlice>("ss", {tensor("x", {3}), ints("b", {0}), ints("e", {1})})->gen_shape(), Error,
                     "[ERROR] ss StridedSlice input_ops error!");
    EXPECT_THROW_MSG(
        make<OpsStridedSlice>("ss", {tensor("x", {3}), ints("b", {0}), tensor("e", {1}), ints("s", {1})})->gen_shape(),
        Error, "[ERROR] ss StridedSlice input op1 - op3 must be prepared!");
}

TEST_F(SliceTest, StridedSliceFoldsToItsOwnShape) {
    const struct {
        Shape data;
        std::vector<int64_t> b, e, s;
        AttrMap masks;
        Shape shape;
        Value value;
    } cases[] = {
        {{2, 3}, {0, 1}, {2, 3}, {1, 1}, {}, {2, 2}, {1, 2, 4, 5}},
        {{4}, {0}, {0}, {-1}, masks(1, 1, 0, 0, 0), {4}, {3, 2, 1, 0}},
        {{2, 3}, {0, -1}, {0, 0}, {1, 1}, masks(1, 1, 0, 0, 2), {2}, {2, 5}},
        {{2, 3}, {0, -1}, {0, 0}, {1, 1}, masks(1, 0, 0, 0, 2), {0}, {}},
        {{10}, {1}, {20}, {3}, {}, {3}, {1, 4, 7}},
    };
    for (const auto& c : cases) {
        auto* op = strided(c.data, c.b, c.e, c.s, c.masks, true);
        ASSERT_TRUE(shape_and_fold(*op));
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(*op->value(), c.value);
        EXPECT_EQ(op->ref_mode, RefMode::NoRef);
        write(*op);
        EXPECT_TRUE(op->cmd.empty());
    }
}

}  // namespace
}  // namespace velkor::v150::layerset
