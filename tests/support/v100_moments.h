// The nodes TensorFlow writes for tf.nn.moments(x, axes) with its shift, the data's mean, for
// graphs of the v100 road.
#pragma once

#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"

namespace velkor::testing {

// Under `scope` (ending in "/"): x -> scope + "mean" (Mean, kept dims) -> StopGradient -> the
// fifteen ops of the sub-graph, whose results are scope + "normalize/mean" and
// scope + "normalize/variance", of the shape of x without the reduced axes.
inline void add_moments_nodes(tf::GraphBuilder& b, const std::string& scope, const std::string& x,
                              const std::vector<double>& axes, double count) {
    using tf::DT_FLOAT;
    using tf::DT_INT32;
    const auto ints = [&](const std::string& name) {
        return b.constant(scope + name, DT_INT32, {static_cast<int64_t>(axes.size())}, axes);
    };
    const auto reduce = [&](const char* type, const std::string& name, const std::string& data, const std::string& ri,
                            bool keep) {
        return b.op(type, scope + name, {data, ri}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", keep);
    };
    auto shift = reduce("Mean", "mean", x, ints("mean/reduction_indices"), true);
    auto stop = b.op("StopGradient", scope + "StopGradient", {shift}).attr("T", DT_FLOAT);
    const std::string ss = "sufficient_statistics/";
    auto sub = b.op("Sub", scope + ss + "Sub", {x, stop}).attr("T", DT_FLOAT);
    auto sq = b.op("SquaredDifference", scope + ss + "SquaredDifference", {x, stop}).attr("T", DT_FLOAT);
    auto n = b.constant(scope + ss + "Const", DT_FLOAT, {}, {count});
    auto mean_ss = reduce("Sum", ss + "mean_ss", sub, ints(ss + "mean_ss/reduction_indices"), false);
    auto var_ss = reduce("Sum", ss + "var_ss", sq, ints(ss + "var_ss/reduction_indices"), false);
    auto shape = b.op("Shape", scope + "Shape", {mean_ss}).attr("T", DT_FLOAT).attr("out_type", DT_INT32);
    auto reshape = b.op("Reshape", scope + "Reshape", {stop, shape}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
    auto divisor = b.op("Reciprocal", scope + "normalize/divisor", {n}).attr("T", DT_FLOAT);
    auto shifted = b.op("Mul", scope + "normalize/shifted_mean", {mean_ss, divisor}).attr("T", DT_FLOAT);
    auto mul = b.op("Mul", scope + "normalize/Mul", {var_ss, divisor}).attr("T", DT_FLOAT);
    auto square = b.op("Square", scope + "normalize/Square", {shifted}).attr("T", DT_FLOAT);
    b.op("Add", scope + "normalize/mean", {shifted, reshape}).attr("T", DT_FLOAT);
    b.op("Sub", scope + "normalize/variance", {mul, square}).attr("T", DT_FLOAT);
}

}  // namespace velkor::testing
