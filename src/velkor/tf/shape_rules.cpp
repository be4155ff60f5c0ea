#include "velkor/tf/shape_rules.h"

#include <algorithm>

#include "velkor/common/checked.h"

namespace velkor::tf {

namespace slice_rule {

// The entries spread over the input's dimensions: what each dimension takes from the entry
// that names it, or the whole dimension where an ellipsis covers it.
struct Spread {
    DenseSlice dense;
    SliceMasks masks;               // per input dimension: begin, end and shrink
    std::vector<int64_t> entry_of;  // the entry behind each input dimension, -1 under an ellipsis
};

std::optional<SliceRefusal> check_entries(const SliceMasks& masks, const std::optional<std::vector<int64_t>>& begin,
                                          const std::optional<std::vector<int64_t>>& end, const std::vector<int64_t>& strides) {
    const auto entries = static_cast<int64_t>(strides.size());
    if ((begin && static_cast<int64_t>(begin->size()) != entries) ||
        (end && static_cast<int64_t>(end->size()) != entries) || entries >= kMaxSliceEntries)
        return SliceRefusal{SliceRefusal::Lengths};
    if (masks.ellipsis & (masks.ellipsis - 1)) return SliceRefusal{SliceRefusal::Ellipses};
    return std::nullopt;
}

// An ellipsis, explicit or implied after the last entry, covers the dimensions no other entry
// names; a new axis names none.
std::optional<SliceRefusal> spread(const SliceMasks& masks, int64_t dims, const std::optional<std::vector<int64_t>>& begin,
                                   const std::optional<std::vector<int64_t>>& end, const std::vector<int64_t>& strides,
                                   Spread& out) {
    int64_t entries = static_cast<int64_t>(strides.size());
    int64_t ellipsis = masks.ellipsis;
    int64_t new_axes_after_ellipsis = 0;
    bool ellipsis_seen = false;
    for (int64_t i = 0; i < entries; ++i) {
        if (ellipsis_seen && ((int64_t{1} << i) & masks.new_axis)) ++new_axes_after_ellipsis;
        if ((int64_t{1} << i) & ellipsis) ellipsis_seen = true;
    }
    if (!ellipsis_seen) {
        ellipsis |= int64_t{1} << entries;
        ++entries;
    }

    DenseSlice& dense = out.dense;
    dense.begin.assign(static_cast<size_t>(dims), 0);
    dense.end.assign(static_cast<size_t>(dims), 0);
    dense.stride.assign(static_cast<size_t>(dims), 1);
    out.entry_of.assign(static_cast<size_t>(dims), -1);
    int64_t full = 0;
    for (int64_t i = 0; i < entries; ++i) {
        const int64_t bit = int64_t{1} << i;
        if (bit & ellipsis) {
            const int64_t next = std::min(dims - (entries - i) + 1 + new_axes_after_ellipsis, dims);
            for (; full < next; ++full) {
                out.masks.begin |= int64_t{1} << full;
                out.masks.end |= int64_t{1} << full;
                dense.fshape_indices.push_back(full);
            }
        } else if (bit & masks.new_axis) {
            dense.fshape_indices.push_back(DenseSlice::NEW_AXIS);
        } else {
            if (full == dims) return SliceRefusal{SliceRefusal::PastRank, i, dims};
            const auto at = static_cast<size_t>(full);
            if (begin) dense.begin[at] = (*begin)[static_cast<size_t>(i)];
            if (end) dense.end[at] = (*end)[static_cast<size_t>(i)];
            dense.stride[at] = strides[static_cast<size_t>(i)];
            out.entry_of[at] = i;
            if (masks.begin & bit) out.masks.begin |= int64_t{1} << full;
            if (masks.end & bit) out.masks.end |= int64_t{1} << full;
            if (masks.shrink & bit) {
                dense.fshape_indices.push_back(DenseSlice::SHRUNK);
                out.masks.shrink |= int64_t{1} << full;
            } else {
                dense.fshape_indices.push_back(full);
            }
            ++full;
        }
    }
    return std::nullopt;
}

// Bounds of dimension `i` brought in range and the elements it takes; bounds that are not
// known leave the size unknown but where masks or a shrink fix it.
std::optional<SliceRefusal> bound_dimension(Spread& s, size_t i, int64_t dim, bool known_bounds) {
    DenseSlice& dense = s.dense;
    const int64_t stride = dense.stride[i];
    const SliceRefusal at{SliceRefusal::ZeroStride, s.entry_of[i], static_cast<int64_t>(i), dense.begin[i]};
    if (stride == 0) return at;
    const bool shrink = s.masks.shrink & (int64_t{1} << i);
    if (shrink && stride <= 0) return SliceRefusal{SliceRefusal::ShrinkStride, at.entry, at.dim, at.index};
    const bool masked_begin = s.masks.begin & (int64_t{1} << i);
    const bool masked_end = s.masks.end & (int64_t{1} << i);
    if (dim == -1) {
        dense.processing.push_back(shrink ? 1 : -1);
        return std::nullopt;
    }
    // Valid positions: [0, dim] going forward, [-1, dim - 1] going backward.
    const int64_t lo = stride > 0 ? 0 : -1;
    const int64_t hi = stride > 0 ? dim : dim - 1;
    const auto canonical = [&](int64_t x, bool masked, bool is_begin) {
        if (masked) return (stride > 0) == is_begin ? lo : hi;
        return std::clamp(x < 0 ? dim + x : x, lo, hi);
    };
    int64_t size = -1;
    if (known_bounds) {
        if (shrink) {
            const int64_t fwd = dense.begin[i] < 0 ? dim + dense.begin[i] : dense.begin[i];
            if (fwd < 0 || fwd >= dim) return SliceRefusal{SliceRefusal::ShrinkIndex, at.entry, at.dim, at.index};
            dense.begin[i] = fwd;
            dense.end[i] = fwd + 1;
        } else {
            dense.begin[i] = canonical(dense.begin[i], masked_begin, true);
            dense.end[i] = canonical(dense.end[i], masked_end, false);
        }
        size = slice_length(dense.begin[i], dense.end[i], stride);
    } else if (shrink) {
        size = 1;
    } else if (masked_begin && masked_end) {
        size = slice_length(0, stride < 0 ? -dim : dim, stride);
    }
    dense.processing.push_back(size);
    return std::nullopt;
}

}  // namespace slice_rule

int64_t slice_length(int64_t begin, int64_t end, int64_t stride) {
    const int64_t interval = end - begin;
    if (interval == 0 || ((interval < 0) != (stride < 0))) return 0;
    return interval / stride + (interval % stride != 0 ? 1 : 0);
}

Shape DenseSlice::final_shape() const {
    Shape shape;
    for (const int64_t g : fshape_indices) {
        if (g >= 0) shape.push_back(processing[static_cast<size_t>(g)]);
        else if (g == NEW_AXIS) shape.push_back(1);
    }
    return shape;
}

SliceOutcome strided_slice(const SliceMasks& masks, const Shape& input, const std::optional<std::vector<int64_t>>& begin,
                           const std::optional<std::vector<int64_t>>& end, const std::vector<int64_t>& strides) {
    SliceOutcome outcome;
    outcome.refusal = slice_rule::check_entries(masks, begin, end, strides);
    if (outcome.refusal) return outcome;
    slice_rule::Spread spread;
    outcome.refusal = slice_rule::spread(masks, static_cast<int64_t>(input.size()), begin, end, strides, spread);
    if (outcome.refusal) return outcome;
    for (size_t i = 0; i < input.size(); ++i) {
        outcome.refusal = slice_rule::bound_dimension(spread, i, input[i], begin && end);
        if (outcome.refusal) return outcome;
    }
    outcome.dense = std::move(spread.dense);
    return outcome;
}

ReshapeOutcome reshape(const std::vector<int64_t>& requested, int64_t count) {
    ReshapeOutcome outcome{requested, std::nullopt};
    Shape& shape = outcome.shape;
    int64_t known = 1;
    int unknown_at = -1;
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == -1) {
            if (unknown_at >= 0) return {{}, ReshapeRefusal{ReshapeRefusal::TwoUnknown}};
            unknown_at = static_cast<int>(k);
        } else if (shape[k] < 0) {
            return {{}, ReshapeRefusal{ReshapeRefusal::Negative, shape[k]}};
        } else {
            const auto product = checked_mul(known, shape[k]);
            if (!product) return {{}, ReshapeRefusal{ReshapeRefusal::Overflow}};
            known = *product;
        }
    }
    if (count < 0) return outcome;
    if (unknown_at >= 0) {
        if (known == 0 || count % known != 0) return {{}, ReshapeRefusal{ReshapeRefusal::Mismatch}};
        shape[static_cast<size_t>(unknown_at)] = count / known;
    } else if (known != count) {
        return {{}, ReshapeRefusal{ReshapeRefusal::Mismatch}};
    }
    return outcome;
}

}  // namespace velkor::tf
