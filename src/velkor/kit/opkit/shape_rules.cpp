#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"
#include "velkor/tf/shape_rules.h"

namespace velkor::kit::opkit {

int64_t strided_len(const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                    const std::vector<int64_t>& stride, size_t x) {
    const int64_t s = stride.at(x);
    if (!(s != 0)) bug("slice stride 0");
    return tf::slice_length(begin.at(x), end.at(x), s);
}

DenseSlice dense_slice(std::string_view op_name, const SliceMasks& masks, const Shape& data_shape,
                       const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                       const std::vector<int64_t>& stride) {
    tf::SliceOutcome outcome = tf::strided_slice(masks, data_shape, begin, end, stride);
    if (outcome.refusal) {
        const tf::SliceRefusal& r = *outcome.refusal;
        // A shrunk axis takes one element forward: a negative stride is the fault, not its index.
        if (r.kind == tf::SliceRefusal::ShrinkStride) error("{} Only stride 1 allowed on non-range indexing", op_name);
        std::string why;
        switch (r.kind) {
            case tf::SliceRefusal::Lengths:
                why = fmt::format("begin, end and strides must hold one equal number of entries, fewer than {}",
                                  tf::kMaxSliceEntries);
                break;
            case tf::SliceRefusal::Ellipses: why = "a slice holds one ellipsis at most"; break;
            case tf::SliceRefusal::PastRank:
                why = fmt::format("entry {} lies beyond the data's {} dimensions", r.entry, r.dim);
                break;
            case tf::SliceRefusal::ZeroStride: why = fmt::format("stride of entry {} is 0", r.entry); break;
            case tf::SliceRefusal::ShrinkStride:  // refused above
            case tf::SliceRefusal::ShrinkIndex:
                why = fmt::format("index {} of entry {} is out of range", r.index, r.entry);
                break;
        }
        error("{} StridedSlice begin {} end {} strides {} on data of shape {}: {}", op_name, shape_text(begin),
              shape_text(end), shape_text(stride), shape_text(data_shape), why);
    }
    DenseSlice dense = std::move(outcome.dense);
    // A dimension that keeps at most one element is read the same with any stride.
    for (size_t x = 0; x < dense.begin.size(); ++x) {
        const int64_t len = strided_len(dense.begin, dense.end, dense.stride, x);
        if (len > 1) continue;
        dense.begin[x] = std::clamp<int64_t>(dense.begin[x], 0, data_shape[x]);
        dense.end[x] = dense.begin[x] + len;
        dense.stride[x] = 1;
    }
    return dense;
}

Shape reshape_shape(const Shape& in_shape, const std::vector<int64_t>& target, std::string_view op_name) {
    // True element counts: a dimension of 0 holds nothing, and a count is never unknown here.
    const auto count = checked_product(in_shape);
    tf::ReshapeOutcome outcome = count && *count >= 0 ? tf::reshape(target, *count) : tf::ReshapeOutcome{};
    if (!count || *count < 0 || outcome.refusal)
        error("{} Reshape shape size error, in shape: {}, reshape: {}", op_name, shape_text(in_shape), shape_text(target));
    return std::move(outcome.shape);
}

}  // namespace velkor::kit::opkit
