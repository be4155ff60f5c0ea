#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

int64_t strided_len(const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                    const std::vector<int64_t>& stride, size_t x) {
    const int64_t s = stride.at(x);
    if (!(s != 0)) bug("slice stride 0");
    const int64_t interval = end.at(x) - begin.at(x);
    if (interval == 0 || (interval < 0) != (s < 0)) return 0;
    return interval / s + (interval % s != 0 ? 1 : 0);
}

DenseSlice dense_slice(std::string_view op_name, const SliceMasks& masks, const Shape& data_shape,
                       const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                       const std::vector<int64_t>& stride) {
    const auto refuse = [&](const std::string& why) {
        return Error(fmt::format("[ERROR] {} StridedSlice begin {} end {} strides {} on data of shape {}: {}", op_name,
                                 shape_text(begin), shape_text(end), shape_text(stride), shape_text(data_shape), why));
    };
    const auto data_dim = static_cast<int64_t>(data_shape.size());
    int64_t stride_dim = static_cast<int64_t>(stride.size());
    // One bit per entry, and one more for the ellipsis implied after the last.
    if (begin.size() != stride.size() || end.size() != stride.size() || stride_dim >= 63)
        throw refuse("begin, end and strides must hold one equal number of entries, fewer than 63");
    if (masks.ellipsis & (masks.ellipsis - 1)) throw refuse("a slice holds one ellipsis at most");
    int64_t ellipsis_mask = masks.ellipsis;
    int64_t new_axes_after_ellipsis = 0;
    bool ellipsis_seen = false;
    for (int64_t i = 0; i < stride_dim; ++i) {
        const int64_t mask = int64_t{1} << i;
        if (ellipsis_seen && (mask & masks.new_axis)) ++new_axes_after_ellipsis;
        if (mask & ellipsis_mask) ellipsis_seen = true;
    }
    if (!ellipsis_seen) {
        ellipsis_mask |= int64_t{1} << stride_dim;
        ++stride_dim;
    }

    DenseSlice dense;
    dense.begin.assign(static_cast<size_t>(data_dim), 0);
    dense.end.assign(static_cast<size_t>(data_dim), 0);
    dense.stride.assign(static_cast<size_t>(data_dim), 1);
    int64_t k = 0;
    for (int64_t index = 0; index < stride_dim; ++index) {
        const int64_t mask = int64_t{1} << index;
        if (mask & ellipsis_mask) {
            const int64_t to_index = std::min(data_dim - (stride_dim - index) + 1 + new_axes_after_ellipsis, data_dim);
            for (; k < to_index; ++k) {
                dense.end[static_cast<size_t>(k)] = data_shape[static_cast<size_t>(k)];
                dense.fshape_indices.push_back(k);
            }
            continue;
        }
        if (mask & masks.new_axis) {
            dense.fshape_indices.push_back(DenseSlice::NEW_AXIS);
            continue;
        }
        if (k == data_dim) throw refuse(fmt::format("entry {} lies beyond the data's {} dimensions", index, data_dim));
        const auto i = static_cast<size_t>(index);
        const auto kk = static_cast<size_t>(k);
        const int64_t d = data_shape[kk];
        const int64_t s = stride[i];
        if (s == 0) throw refuse(fmt::format("stride of entry {} is 0", index));
        if (mask & masks.shrink) {
            const int64_t at = begin[i] < 0 ? d + begin[i] : begin[i];
            if (s < 0 || at < 0 || at >= d) throw refuse(fmt::format("index {} of entry {} is out of range", begin[i], index));
            dense.begin[kk] = at;
            dense.end[kk] = at + 1;
            dense.fshape_indices.push_back(DenseSlice::SHRUNK);
        } else {
            // Bounds in range: [0, d] going forward, [-1, d - 1] going backward.
            const int64_t lo = s > 0 ? 0 : -1;
            const int64_t hi = s > 0 ? d : d - 1;
            const auto bound = [&](int64_t x, bool masked, bool is_begin) {
                if (masked) return (s > 0) == is_begin ? lo : hi;
                return std::clamp(x < 0 ? d + x : x, lo, hi);
            };
            dense.begin[kk] = bound(begin[i], mask & masks.begin, true);
            dense.end[kk] = bound(end[i], mask & masks.end, false);
            dense.stride[kk] = s;
            dense.fshape_indices.push_back(k);
        }
        ++k;
    }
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
    const auto refuse = [&] {
        return Error(fmt::format("[ERROR] {} Reshape shape size error, in shape: {}, reshape: {}", op_name,
                                 shape_text(in_shape), shape_text(target)));
    };
    // True element counts: a dimension of 0 holds nothing.
    const auto count = checked_product(in_shape);
    if (!count) throw refuse();
    int64_t known = 1;
    int64_t inferred = 0;
    for (int64_t d : target) {
        if (d == -1) {
            ++inferred;
            continue;
        }
        if (d < 0) throw refuse();
        const auto product = checked_mul(known, d);
        if (!product) throw refuse();
        known = *product;
    }
    if (inferred > 1) throw refuse();
    if (inferred == 0) {
        if (known != *count) throw refuse();
        return target;
    }
    if (known == 0 || *count % known != 0) throw refuse();
    Shape shape = target;
    for (int64_t& d : shape)
        if (d == -1) d = *count / known;
    return shape;
}

}  // namespace velkor::kit::opkit
