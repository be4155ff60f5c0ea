// TensorFlow's shape rules that its kernels and our op layers both apply, each written once.
// A rule reports what it refuses as data, so that every caller words the refusal its own way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velkor/common/types.h"

namespace velkor::tf {

// ---- StridedSlice -----------------------------------------------------------------------------

// TensorFlow keeps the masks in 32-bit integers, one bit per entry of begin, end and strides:
// a slice holds fewer entries than this.
constexpr int64_t kMaxSliceEntries = 32;

// The five masks of a strided slice, bit i naming entry i of begin, end and strides.
struct SliceMasks {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t ellipsis = 0;
    int64_t new_axis = 0;
    int64_t shrink = 0;
};

// A strided slice with its masks expanded: one bound, stride and size per input dimension, and
// the output's dimensions as input dimensions k >= 0, NEW_AXIS or SHRUNK.
struct DenseSlice {
    static constexpr int64_t NEW_AXIS = -1;
    static constexpr int64_t SHRUNK = -2;
    std::vector<int64_t> begin, end, stride, fshape_indices;
    // Elements taken along each input dimension, -1 where that is not known.
    Shape processing;

    Shape final_shape() const;
};

// What a strided slice refuses: `entry` of begin, end and strides, input dimension `dim` (the
// input's rank for PastRank), and the index a shrunk entry names.
struct SliceRefusal {
    enum Kind { Lengths, Ellipses, PastRank, ZeroStride, ShrinkStride, ShrinkIndex };
    Kind kind;
    int64_t entry = 0;
    int64_t dim = 0;
    int64_t index = 0;
};

struct SliceOutcome {
    DenseSlice dense;
    std::optional<SliceRefusal> refusal;
};

// The entries of a slice of data of shape `input` as TensorFlow reads them: bounds in range
// (forward within [0, extent], backward within [-1, extent - 1]), masked bounds at their ends,
// an ellipsis (explicit, or implied after the last entry) taken whole, a shrunk entry one
// element. Sizes of `input` may be unknown (-1), and without `begin` and `end` the sizes that
// depend on them stay unknown. Checked in TensorFlow's order.
SliceOutcome strided_slice(const SliceMasks& masks, const Shape& input, const std::optional<std::vector<int64_t>>& begin,
                           const std::optional<std::vector<int64_t>>& end, const std::vector<int64_t>& strides);

// Elements a walk from `begin` to `end` by `stride` (not 0) takes: none when it starts at or
// past its end.
int64_t slice_length(int64_t begin, int64_t end, int64_t stride);

// ---- Reshape -----------------------------------------------------------------------------------

struct ReshapeRefusal {
    enum Kind { TwoUnknown, Negative, Overflow, Mismatch };
    Kind kind;
    int64_t size = 0;  // the negative size
};

struct ReshapeOutcome {
    Shape shape;
    std::optional<ReshapeRefusal> refusal;
};

// The shape `requested` of a tensor of `count` elements takes: one -1 at most, resolved from
// the count; a count of -1 (unknown) leaves it unresolved and matches any shape.
ReshapeOutcome reshape(const std::vector<int64_t>& requested, int64_t count);

}  // namespace velkor::tf
