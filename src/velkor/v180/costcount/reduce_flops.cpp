// FLOPs of reductions and pools. The mean's and the average pool's division is not counted.
#include <algorithm>
#include <functional>

#include "velkor/v180/costcount/flops_util.h"

namespace velkor::v180::costcount {

namespace {

// The reduced axes: one integer stands for a list of one.
std::vector<int64_t> reduction_axes(const FlopsAttrs& attrs) {
    const FlopsAttrValue& axis = detail::attr_at(attrs, "axis");
    if (const auto* one = std::get_if<int64_t>(&axis)) return {*one};
    if (const auto* list = std::get_if<std::vector<int64_t>>(&axis)) return *list;
    bug("FLOPs attribute axis is neither an integer nor a list");
}

// One reduced axis: (shape - 1) along it, times every other dimension, which stays.
int64_t reduce_step(Shape& shape, int64_t axis) {
    int64_t count = 1;
    Shape reduced;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (static_cast<int64_t>(i) == axis) {
            count *= shape[i] - 1;
        } else {
            count *= shape[i];
            reduced.push_back(shape[i]);
        }
    }
    shape = std::move(reduced);
    return count;
}

}  // namespace

// Axes are taken highest first, so removing one never moves an axis still to be reduced.
// Axes outside the rank and repeated axes are counted as they come, never refused.
int64_t flops_reduce(const Shape& input_shape, const Shape&, const FlopsAttrs& attrs) {
    std::vector<int64_t> axes = reduction_axes(attrs);
    const auto rank = static_cast<int64_t>(input_shape.size());
    for (int64_t& axis : axes)
        if (axis < 0) axis += rank;
    std::sort(axes.begin(), axes.end(), std::greater<>());
    Shape shape = input_shape;
    int64_t total_flops = 0;
    for (int64_t axis : axes) total_flops += reduce_step(shape, axis);
    return total_flops;
}

int64_t flops_sum(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    return flops_reduce(detail::shape_at(input_shapes, 0), out_shape, attrs);
}

// Strides and padding enter only through the output shape.
int64_t flops_pool(const Shape&, const Shape& out_shape, const FlopsAttrs& attrs) {
    detail::attr_at(attrs, "data_format");
    const auto* ksize = std::get_if<std::vector<int64_t>>(&detail::attr_at(attrs, "ksize"));
    if (!ksize) bug("FLOPs attribute ksize is not a list");
    const bool nhwc = detail::channels_last(attrs);
    const int64_t window_height = detail::dim_at(*ksize, nhwc ? 1 : 2, "ksize");
    const int64_t window_width = detail::dim_at(*ksize, nhwc ? 2 : 3, "ksize");
    detail::dim_at(out_shape, 3, "output shape");
    return out_shape[0] * out_shape[1] * out_shape[2] * out_shape[3] * window_height * window_width;
}

int64_t flops_maxpool(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    return flops_pool(detail::shape_at(input_shapes, 0), out_shape, attrs);
}

}  // namespace velkor::v180::costcount
