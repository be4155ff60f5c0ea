// The axis rule and the compile-time value of the reductions, one for every op layer.
#include <algorithm>
#include <cmath>

#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

std::vector<int64_t> reduce_axes(std::string_view name, const std::vector<double>& entries, const Shape& data_shape) {
    const auto rank = static_cast<int64_t>(data_shape.size());
    std::vector<int64_t> axes;
    for (const double entry : entries) {
        if (!std::isfinite(entry) || entry != std::trunc(entry) || entry < -rank || entry >= rank)
            error("{} Reduce axis {} is out of range for input shape {}", name, entry, shape_text(data_shape));
        const auto axis = static_cast<int64_t>(entry);
        axes.push_back(axis < 0 ? axis + rank : axis);
    }
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    return axes;
}

tf::Tensor reduce_fold(std::string_view type, const tf::Tensor& data, const std::vector<int64_t>& axes) {
    struct Row {
        std::string_view type, kernel, boolean_kernel;
    };
    // Truth values have their own kernels; the maximum and the minimum of numbers stand for or
    // and and.
    static constexpr Row kernels[] = {
        {"Sum", "Sum", "Sum"}, {"Mean", "Mean", "Mean"}, {"Prod", "Prod", "Prod"}, {"Max", "Max", "Any"},
        {"Any", "Max", "Any"}, {"Min", "Min", "All"},    {"All", "Min", "All"},
    };
    const auto* row = std::find_if(std::begin(kernels), std::end(kernels), [&](const Row& r) { return r.type == type; });
    if (row == std::end(kernels)) bug("Reduce OP type error: {}", type);
    const std::string_view kernel = data.dtype() == tf::DT_BOOL ? row->boolean_kernel : row->kernel;
    const tf::Tensor axis_tensor = tf::Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(axes.size())}, axes);
    return KernelFold("reduce_fold", std::string(kernel), {}, data.dtype()).run({data, axis_tensor}).front();
}

}  // namespace velkor::kit::opkit
