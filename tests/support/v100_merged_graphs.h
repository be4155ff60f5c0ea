// Sub-graphs as TensorFlow writes them, which the v100 road merges into one op each: a PReLU
// of NCHW data and a dilated convolution through SpaceToBatchND / BatchToSpaceND.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ramp.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/tensor.h"

namespace velkor::testing {

// relu(x) + alpha * -relu(-x) under `scope` (the names of a "prelu" scope), the product taken
// on x transposed to NHWC, alpha of `alpha_shape`. Returns the name of the final add.
inline std::string tf_prelu(tf::GraphBuilder& b, const std::string& scope, const std::string& x,
                            const std::vector<double>& alphas, const Shape& alpha_shape) {
    using tf::DT_FLOAT;
    const auto unary = [&](const char* type, const std::string& name, const std::string& input) {
        return std::string(b.op(type, scope + "/" + name, {input}).attr("T", DT_FLOAT));
    };
    const std::string alpha = b.constant(scope + "/alpha", DT_FLOAT, alpha_shape, alphas);
    const std::string neg = unary("Neg", "Neg", x);
    const std::string relu = unary("Relu", "Relu", neg);
    const std::string neg_1 = unary("Neg", "Neg_1", relu);
    const std::string perm = b.constant(scope + "/transpose/perm", tf::DT_INT32, {4}, {0, 2, 3, 1});
    const std::string transpose = b.op("Transpose", scope + "/transpose", {neg_1, perm}).attr("T", DT_FLOAT);
    const std::string mul = b.op("Mul", scope + "/mul", {transpose, alpha}).attr("T", DT_FLOAT);
    const std::string perm_1 = b.constant(scope + "/transpose_1/perm", tf::DT_INT32, {4}, {0, 3, 1, 2});
    const std::string transpose_1 = b.op("Transpose", scope + "/transpose_1", {mul, perm_1}).attr("T", DT_FLOAT);
    const std::string relu_1 = unary("Relu", "Relu_1", x);
    return b.op("Add", scope + "/add", {relu_1, transpose_1}).attr("T", DT_FLOAT);
}

// What one dilated convolution is made of: its filter, the block shape, the SpaceToBatchND
// paddings and BatchToSpaceND crops ([before, after] per spatial axis, flat) and the inner
// convolution's strides, and the data format (NCHW data has a block shape [1, dh, dw]).
struct TfDilatedConv {
    Shape filter;
    std::vector<double> block;
    std::vector<double> paddings;
    std::vector<double> crops;
    std::vector<int64_t> strides = {1, 1, 1, 1};
    std::string format = "NHWC";
};

// The pieces both forms share: the SpaceToBatchND they start with, their filter, and the
// BatchToSpaceND they end with, over as many axes as `c.block` has.
inline std::string dilated_ints(tf::GraphBuilder& b, const std::string& scope, const std::string& name,
                                const Shape& shape, const std::vector<double>& values) {
    return b.constant(scope + name, tf::DT_INT32, shape, values);
}

inline std::string dilated_space_to_batch(tf::GraphBuilder& b, const std::string& scope, const std::string& x,
                                          const TfDilatedConv& c) {
    const int64_t axes = static_cast<int64_t>(c.block.size());
    return b.op("SpaceToBatchND", scope + "SpaceToBatchND",
                {x, dilated_ints(b, scope, "SpaceToBatchND/block_shape", {axes}, c.block),
                 dilated_ints(b, scope, "SpaceToBatchND/paddings", {axes, 2}, c.paddings)})
        .attr("T", tf::DT_FLOAT);
}

inline std::string dilated_weights(tf::GraphBuilder& b, const std::string& scope, const TfDilatedConv& c) {
    return b.constant(scope + "weights", tf::DT_FLOAT, c.filter, ramp(tf::num_elements(c.filter), 7, 0.125));
}

inline std::string dilated_batch_to_space(tf::GraphBuilder& b, const std::string& scope, const std::string& y,
                                          const TfDilatedConv& c) {
    const int64_t axes = static_cast<int64_t>(c.block.size());
    return b.op("BatchToSpaceND", scope + "BatchToSpaceND",
                {y, dilated_ints(b, scope, "BatchToSpaceND/block_shape", {axes}, c.block),
                 dilated_ints(b, scope, "BatchToSpaceND/crops", {axes, 2}, c.crops)})
        .attr("T", tf::DT_FLOAT);
}

// x -> SpaceToBatchND -> Conv2D (VALID) -> BatchToSpaceND under `scope` (ending in "/").
// Returns the name of the BatchToSpaceND.
inline std::string tf_dilated_conv(tf::GraphBuilder& b, const std::string& scope, const std::string& x,
                                   const TfDilatedConv& c) {
    const std::string s2b = dilated_space_to_batch(b, scope, x, c);
    const std::string conv = b.op("Conv2D", scope + "Conv2D", {s2b, dilated_weights(b, scope, c)})
                                 .attr("T", tf::DT_FLOAT)
                                 .attr("strides", c.strides)
                                 .attr("padding", "VALID")
                                 .attr("data_format", c.format);
    return dilated_batch_to_space(b, scope, conv, c);
}

// The one-dimensional form on data [N, W, C] (block [d]): x -> SpaceToBatchND ->
// conv1d/ExpandDims -> conv1d/Conv2D (weight [K, C_in, C_out] through conv1d/ExpandDims_1) ->
// conv1d/Squeeze -> BatchToSpaceND under `scope`. Returns the name of the BatchToSpaceND.
inline std::string tf_dilated_conv1d(tf::GraphBuilder& b, const std::string& scope, const std::string& x,
                                     const TfDilatedConv& c) {
    using tf::DT_FLOAT;
    const std::string s2b = dilated_space_to_batch(b, scope, x, c);
    const std::string w = dilated_weights(b, scope, c);
    const std::string expand =
        b.op("ExpandDims", scope + "conv1d/ExpandDims", {s2b, dilated_ints(b, scope, "conv1d/ExpandDims/dim", {}, {1})})
            .attr("T", DT_FLOAT);
    const std::string expand_1 =
        b.op("ExpandDims", scope + "conv1d/ExpandDims_1", {w, dilated_ints(b, scope, "conv1d/ExpandDims_1/dim", {}, {0})})
            .attr("T", DT_FLOAT);
    const std::string conv = b.op("Conv2D", scope + "conv1d/Conv2D", {expand, expand_1})
                                 .attr("T", DT_FLOAT)
                                 .attr("strides", std::vector<int64_t>{1, 1, 1, 1})
                                 .attr("padding", "VALID")
                                 .attr("data_format", "NHWC");
    const std::string squeeze =
        b.op("Squeeze", scope + "conv1d/Squeeze", {conv}).attr("T", DT_FLOAT).attr("squeeze_dims", std::vector<int64_t>{1});
    return dilated_batch_to_space(b, scope, squeeze, c);
}

}  // namespace velkor::testing
