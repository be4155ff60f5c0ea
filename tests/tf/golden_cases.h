// Small graphs whose outputs were computed by an independent engine with TensorFlow's op
// semantics (TensorFlow.js); golden/kernels.json holds its numbers and golden/regenerate.sh
// remakes them. Each graph reads one float placeholder "x", filled by golden_input().
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"

namespace velkor::tf::golden {

// The reference runner's deterministic input: s = (s * 1103515245 + 12345) mod 2^31 in double
// arithmetic, x = s / 2^31 * 4 - 2, rounded to float.
inline std::vector<double> golden_input(double seed, int64_t count) {
    std::vector<double> values(static_cast<size_t>(count));
    for (auto& v : values) {
        seed = std::fmod(seed * 1103515245.0 + 12345.0, 2147483648.0);
        v = static_cast<float>(seed / 2147483648.0 * 4 - 2);
    }
    return values;
}

constexpr double kInputSeed = 7;

struct GoldenCase {
    std::string name;
    Shape input_shape;
    std::function<void(GraphBuilder&)> build;  // adds everything after "x"
    std::vector<std::string> fetches;
};

inline NodeBuilder weights(GraphBuilder& b, const std::string& name, const Shape& shape, double seed) {
    return b.constant(name, DT_FLOAT, shape, golden_input(seed, num_elements(shape)));
}

inline NodeBuilder ints(GraphBuilder& b, const std::string& name, const std::vector<double>& values) {
    return b.constant(name, DT_INT32, {static_cast<int64_t>(values.size())}, values);
}

inline NodeBuilder conv(GraphBuilder& b, const std::string& type, const std::string& name, const std::string& filter,
                        std::vector<int64_t> strides, const char* padding, std::vector<int64_t> dilations) {
    return b.op(type, name, {"x", filter})
        .attr("T", DT_FLOAT)
        .attr("strides", strides)
        .attr("padding", padding)
        .attr("dilations", dilations)
        .attr("data_format", "NHWC");
}

inline NodeBuilder pool(GraphBuilder& b, const std::string& type, const std::string& name, std::vector<int64_t> ksize,
                        std::vector<int64_t> strides, const char* padding) {
    return b.op(type, name, {"x"}).attr("T", DT_FLOAT).attr("ksize", ksize).attr("strides", strides).attr("padding", padding).attr(
        "data_format", "NHWC");
}

inline NodeBuilder strided_slice(GraphBuilder& b, const std::string& name, const std::vector<double>& begin,
                                 const std::vector<double>& end, const std::vector<double>& strides, int begin_mask,
                                 int end_mask, int ellipsis_mask, int new_axis_mask, int shrink_axis_mask) {
    ints(b, name + "/begin", begin);
    ints(b, name + "/end", end);
    ints(b, name + "/strides", strides);
    return b.op("StridedSlice", name, {"x", name + "/begin", name + "/end", name + "/strides"})
        .attr("T", DT_FLOAT)
        .attr("Index", DT_INT32)
        .attr("begin_mask", begin_mask)
        .attr("end_mask", end_mask)
        .attr("ellipsis_mask", ellipsis_mask)
        .attr("new_axis_mask", new_axis_mask)
        .attr("shrink_axis_mask", shrink_axis_mask);
}

inline NodeBuilder binary(GraphBuilder& b, const std::string& type, const std::string& name, const std::string& lhs,
                          const std::string& rhs) {
    return b.op(type, name, {lhs, rhs}).attr("T", DT_FLOAT);
}

inline NodeBuilder unary(GraphBuilder& b, const std::string& type, const std::string& name) {
    return b.op(type, name, {"x"}).attr("T", DT_FLOAT);
}

// An inference FusedBatchNormV3 of `input`, with the case's nodes "scale", "offset", "mean" and
// "variance".
inline NodeBuilder inference_batch_norm(GraphBuilder& b, const std::string& name, const std::string& input) {
    return b.op("FusedBatchNormV3", name, {input, "scale", "offset", "mean", "variance"})
        .attr("T", DT_FLOAT)
        .attr("U", DT_FLOAT)
        .attr("epsilon", 0.001)
        .attr("is_training", false)
        .attr("data_format", "NHWC");
}

inline NodeBuilder reduce(GraphBuilder& b, const std::string& type, const std::string& name, const std::vector<double>& axes,
                          bool keep_dims) {
    ints(b, name + "/axes", axes);
    return b.op(type, name, {"x", name + "/axes"}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", keep_dims);
}

inline std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> cases;
    // Convolutions: SAME with an odd pad total (6 -> 3 with a 3x3 window at stride 2 pads 0/1),
    // an even one (5 -> 5 with 3x3 at stride 1 pads 1/1), an asymmetric 4x4 window, VALID and
    // dilations.
    cases.push_back({"conv_same_odd_total", {1, 6, 6, 2}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 3, 2, 3}, 11);
                         conv(b, "Conv2D", "y", "w", {1, 2, 2, 1}, "SAME", {1, 1, 1, 1});
                     }, {"y"}});
    cases.push_back({"conv_same_even_total", {1, 5, 5, 2}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 3, 2, 2}, 12);
                         conv(b, "Conv2D", "y", "w", {1, 1, 1, 1}, "SAME", {1, 1, 1, 1});
                     }, {"y"}});
    cases.push_back({"conv_same_asymmetric_window", {2, 7, 6, 1}, [](GraphBuilder& b) {
                         weights(b, "w", {4, 2, 1, 2}, 13);
                         conv(b, "Conv2D", "y", "w", {1, 1, 2, 1}, "SAME", {1, 1, 1, 1});
                     }, {"y"}});
    cases.push_back({"conv_valid_strided", {1, 7, 8, 3}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 2, 3, 4}, 14);
                         conv(b, "Conv2D", "y", "w", {1, 2, 3, 1}, "VALID", {1, 1, 1, 1});
                     }, {"y"}});
    cases.push_back({"conv_dilated_same", {1, 9, 9, 2}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 3, 2, 2}, 15);
                         conv(b, "Conv2D", "y", "w", {1, 1, 1, 1}, "SAME", {1, 2, 3, 1});
                     }, {"y"}});
    cases.push_back({"conv_dilated_valid", {1, 9, 8, 1}, [](GraphBuilder& b) {
                         weights(b, "w", {2, 3, 1, 2}, 16);
                         conv(b, "Conv2D", "y", "w", {1, 1, 1, 1}, "VALID", {1, 3, 2, 1});
                     }, {"y"}});
    cases.push_back({"depthwise_same_multiplier", {1, 6, 5, 3}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 3, 3, 2}, 17);
                         conv(b, "DepthwiseConv2dNative", "y", "w", {1, 2, 2, 1}, "SAME", {1, 1, 1, 1});
                     }, {"y"}});
    // Enough channels for the vector loops' full steps, and a tail after them.
    cases.push_back({"depthwise_wide_same", {1, 5, 4, 21}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 3, 21, 1}, 19);
                         conv(b, "DepthwiseConv2dNative", "y", "w", {1, 1, 1, 1}, "SAME", {1, 1, 1, 1});
                     }, {"y"}});
    cases.push_back({"depthwise_dilated_valid", {1, 8, 8, 2}, [](GraphBuilder& b) {
                         weights(b, "w", {3, 2, 2, 1}, 18);
                         conv(b, "DepthwiseConv2dNative", "y", "w", {1, 1, 1, 1}, "VALID", {1, 2, 2, 1});
                     }, {"y"}});
    // Pooling: SAME never pools the padding; the average counts the elements inside.
    cases.push_back({"max_pool_same", {1, 5, 6, 2}, [](GraphBuilder& b) { pool(b, "MaxPool", "y", {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME"); }, {"y"}});
    cases.push_back({"avg_pool_same", {1, 5, 6, 2}, [](GraphBuilder& b) { pool(b, "AvgPool", "y", {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME"); }, {"y"}});
    cases.push_back({"avg_pool_valid", {2, 6, 5, 1}, [](GraphBuilder& b) { pool(b, "AvgPool", "y", {1, 2, 3, 1}, {1, 2, 1, 1}, "VALID"); }, {"y"}});
    // StridedSlice: every mask.
    cases.push_back({"strided_slice_masks", {4, 5, 6}, [](GraphBuilder& b) {
                         strided_slice(b, "y", {1, -1, 0}, {-1, 0, 5}, {1, -2, 2}, 0, 0, 0, 0, 0);  // negative stride
                         strided_slice(b, "y2", {0, 3, 1}, {0, 5, 0}, {1, 1, 1}, 1, 5, 0, 0, 0);    // begin and end masks
                         strided_slice(b, "y3", {1, 2}, {2, 4}, {1, 1}, 0, 0, 0, 0, 1);             // shrink axis 0
                         strided_slice(b, "y4", {0, 1}, {0, 3}, {1, 1}, 0, 0, 1, 0, 0);             // ellipsis first
                         strided_slice(b, "y5", {0, 2, 0}, {0, 3, 0}, {1, 1, 1}, 0, 4, 0, 1, 0);    // new axis
                         strided_slice(b, "y6", {-1, 0}, {0, 0}, {1, 1}, 0, 2, 2, 0, 1);            // shrink + ellipsis
                         strided_slice(b, "y7", {0, 0, 0}, {0, 0, 0}, {-1, 1, -3}, 7, 7, 0, 0, 0);  // reversed, masked
                     }, {"y", "y2", "y3", "y4", "y5", "y6", "y7"}});
    cases.push_back({"slice_and_split", {3, 4, 6}, [](GraphBuilder& b) {
                         ints(b, "begin", {1, 0, 2});
                         ints(b, "size", {-1, 3, 2});
                         b.op("Slice", "y", {"x", "begin", "size"}).attr("T", DT_FLOAT).attr("Index", DT_INT32);
                         b.constant("axis", DT_INT32, {}, {2});
                         b.op("Split", "s", {"axis", "x"}).attr("T", DT_FLOAT).attr("num_split", 3);
                         ints(b, "sizes", {1, -1, 2});
                         b.op("SplitV", "v", {"x", "sizes", "axis"}).attr("T", DT_FLOAT).attr("Tlen", DT_INT32).attr("num_split", 3);
                     }, {"y", "s:1", "s:2", "v:0", "v:1"}});
    // Broadcasting and the element-wise arithmetic.
    cases.push_back({"broadcast_arithmetic", {2, 1, 3}, [](GraphBuilder& b) {
                         weights(b, "c", {4, 1}, 21);
                         binary(b, "AddV2", "y", "x", "c");
                         binary(b, "Mul", "y2", "c", "x");
                         binary(b, "Sub", "y3", "x", "c");
                         binary(b, "RealDiv", "y4", "x", "c");
                         binary(b, "Maximum", "y5", "x", "c");
                         binary(b, "Minimum", "y6", "x", "c");
                         binary(b, "SquaredDifference", "y7", "x", "c");
                     }, {"y", "y2", "y3", "y4", "y5", "y6", "y7"}});
    cases.push_back({"floor_division_floats", {2, 6}, [](GraphBuilder& b) {
                         b.constant("d", DT_FLOAT, {6}, {0.7, -0.7, 1.5, -1.5, 0.3, -2.5});
                         binary(b, "FloorDiv", "y", "x", "d");
                         binary(b, "FloorMod", "y2", "x", "d");
                         b.constant("p", DT_FLOAT, {}, {3});
                         binary(b, "Pow", "y3", "x", "p");
                     }, {"y", "y2", "y3"}});
    cases.push_back({"activations", {3, 7}, [](GraphBuilder& b) {
                         unary(b, "Selu", "y");
                         unary(b, "Sigmoid", "y2");
                         unary(b, "Tanh", "y3");
                         unary(b, "Softmax", "y4");
                         unary(b, "Relu6", "y5");
                         unary(b, "Exp", "y6");
                         unary(b, "Abs", "y7");
                         unary(b, "Neg", "y8");
                         unary(b, "Square", "y9");
                         unary(b, "Reciprocal", "y10");
                         unary(b, "Relu", "y11");
                     }, {"y", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "y9", "y10", "y11"}});
    cases.push_back({"positive_functions", {2, 5}, [](GraphBuilder& b) {
                         unary(b, "Abs", "a");
                         b.op("Sqrt", "y", {"a"}).attr("T", DT_FLOAT);
                         b.op("Rsqrt", "y2", {"a"}).attr("T", DT_FLOAT);
                         b.op("Log", "y3", {"a"}).attr("T", DT_FLOAT);
                     }, {"y", "y2", "y3"}});
    cases.push_back({"reductions", {2, 3, 4}, [](GraphBuilder& b) {
                         reduce(b, "Sum", "y", {1}, false);
                         reduce(b, "Mean", "y2", {0, 2}, true);
                         reduce(b, "Max", "y3", {-1}, false);
                         reduce(b, "Min", "y4", {0, 1, 2}, false);
                         reduce(b, "Prod", "y5", {2}, true);
                     }, {"y", "y2", "y3", "y4", "y5"}});
    cases.push_back({"fused_batch_norm", {2, 3, 2, 4}, [](GraphBuilder& b) {
                         b.constant("scale", DT_FLOAT, {4}, {0.5, 1.5, -1.0, 2.0});
                         b.constant("offset", DT_FLOAT, {4}, {0.1, -0.2, 0.3, 0.0});
                         b.constant("mean", DT_FLOAT, {4}, {0.2, -0.5, 1.0, 0.0});
                         b.constant("variance", DT_FLOAT, {4}, {1.0, 0.25, 4.0, 0.01});
                         inference_batch_norm(b, "y", "x");
                     }, {"y"}});
    // The per-channel kernels with enough channels for the vector loops' full steps and a tail.
    cases.push_back({"channel_ops_wide", {1, 2, 3, 21}, [](GraphBuilder& b) {
                         weights(b, "bias", {21}, 35);
                         b.op("BiasAdd", "y", {"x", "bias"}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
                         weights(b, "scale", {21}, 36);
                         weights(b, "offset", {21}, 37);
                         weights(b, "mean", {21}, 38);
                         weights(b, "spread", {21}, 39);
                         b.op("Square", "variance", {"spread"}).attr("T", DT_FLOAT);
                         inference_batch_norm(b, "y2", "y");
                         b.op("Relu", "y3", {"y2"}).attr("T", DT_FLOAT);
                     }, {"y", "y2", "y3"}});
    cases.push_back({"matrix_products", {2, 3, 4}, [](GraphBuilder& b) {
                         weights(b, "m", {4, 5}, 31);
                         weights(b, "k", {5, 4}, 32);
                         weights(b, "bm", {1, 4, 2}, 33);
                         ints(b, "shape", {6, 4});
                         b.op("Reshape", "x2", {"x", "shape"}).attr("T", DT_FLOAT);
                         b.op("MatMul", "y", {"x2", "m"}).attr("T", DT_FLOAT);
                         b.op("MatMul", "y2", {"x2", "k"}).attr("T", DT_FLOAT).attr("transpose_b", true);
                         b.op("MatMul", "y3", {"m", "x2"}).attr("T", DT_FLOAT).attr("transpose_a", true).attr("transpose_b", true);
                         b.op("BatchMatMulV2", "y4", {"x", "bm"}).attr("T", DT_FLOAT);
                         b.op("BatchMatMulV2", "y5", {"x", "x"}).attr("T", DT_FLOAT).attr("adj_y", true);
                         weights(b, "bias", {4}, 34);
                         b.op("BiasAdd", "y6", {"x", "bias"}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
                     }, {"y", "y2", "y3", "y4", "y5", "y6"}});
    cases.push_back({"space_to_batch", {1, 5, 4, 2}, [](GraphBuilder& b) {
                         ints(b, "block", {2, 3});
                         b.constant("pads", DT_INT32, {2, 2}, {1, 0, 1, 1});
                         b.op("SpaceToBatchND", "y", {"x", "block", "pads"}).attr("T", DT_FLOAT);
                         b.constant("crops", DT_INT32, {2, 2}, {0, 1, 2, 0});
                         b.op("BatchToSpaceND", "y2", {"y", "block", "crops"}).attr("T", DT_FLOAT);
                     }, {"y", "y2"}});
    cases.push_back({"layout_ops", {2, 3, 4}, [](GraphBuilder& b) {
                         ints(b, "perm", {2, 0, 1});
                         b.op("Transpose", "y", {"x", "perm"}).attr("T", DT_FLOAT).attr("Tperm", DT_INT32);
                         b.constant("pads", DT_INT32, {3, 2}, {1, 0, 0, 2, 1, 1});
                         b.op("Pad", "y2", {"x", "pads"}).attr("T", DT_FLOAT);
                         ints(b, "multiples", {1, 2, 3});
                         b.op("Tile", "y3", {"x", "multiples"}).attr("T", DT_FLOAT);
                         ints(b, "indices", {2, 0, 2});
                         b.constant("axis1", DT_INT32, {}, {1});
                         b.op("GatherV2", "y4", {"x", "indices", "axis1"}).attr("Tparams", DT_FLOAT).attr("Tindices", DT_INT32).attr("Taxis", DT_INT32);
                         b.constant("axis_last", DT_INT32, {}, {-1});
                         weights(b, "c", {2, 3, 1}, 41);
                         b.op("ConcatV2", "y5", {"x", "c", "axis_last"}).attr("T", DT_FLOAT).attr("N", 2);
                         b.op("Pack", "y6", {"x", "x"}).attr("T", DT_FLOAT).attr("N", 2).attr("axis", 2);
                         b.op("Unpack", "u", {"x"}).attr("T", DT_FLOAT).attr("num", 3).attr("axis", 1);
                         b.constant("dim", DT_INT32, {}, {-2});
                         b.op("ExpandDims", "y7", {"x", "dim"}).attr("T", DT_FLOAT).attr("Tdim", DT_INT32);
                     }, {"y", "y2", "y3", "y4", "y5", "y6", "u:2", "y7"}});
    cases.push_back({"generated_values", {2, 3}, [](GraphBuilder& b) {
                         b.constant("start", DT_FLOAT, {}, {0.5});
                         b.constant("limit", DT_FLOAT, {}, {2});
                         b.constant("delta", DT_FLOAT, {}, {0.5});
                         b.op("Range", "r", {"start", "limit", "delta"}).attr("Tidx", DT_FLOAT);
                         binary(b, "AddV2", "y", "x", "r");
                         ints(b, "dims", {2, 3});
                         b.constant("value", DT_FLOAT, {}, {-1.5});
                         b.op("Fill", "f", {"dims", "value"}).attr("T", DT_FLOAT);
                         binary(b, "Mul", "y2", "x", "f");
                         b.op("Cast", "y3", {"y2"}).attr("SrcT", DT_FLOAT).attr("DstT", DT_INT32);
                         b.op("Shape", "y4", {"x"}).attr("T", DT_FLOAT).attr("out_type", DT_INT32);
                         b.op("Size", "y5", {"x"}).attr("T", DT_FLOAT).attr("out_type", DT_INT32);
                         b.op("Rank", "y6", {"x"}).attr("T", DT_FLOAT);
                     }, {"y", "y2", "y3", "y4", "y5", "y6"}});
    return cases;
}

}  // namespace velkor::tf::golden
