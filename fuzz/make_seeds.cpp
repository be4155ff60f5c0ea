// Writes the seed graphs of the compile and graph harnesses, one per op family, into a
// directory (fuzz/corpus/compile and fuzz/corpus/graph hold them as family_<name>.pb). Each is a
// small model the bundled example's configuration compiles: the input "input" [1, 10, 10, 4],
// the output "pointwise", and no other named op or constant but those the example's scale
// records cover ("depthwise", "depthwise/weights", "pointwise/weights"), so that a seed runs
// through the whole compile and the fuzzer's mutations start deep inside each family.
//
//   make_fuzz_seeds <directory>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "velkor/tf/graph_builder.h"

namespace {

using namespace velkor::tf;
using velkor::Shape;

// One seed: the ops between the input and the output.
struct Seed {
    const char* name;
    std::function<void(GraphBuilder&, const std::string& input)> body;
};

NodeBuilder ints(GraphBuilder& b, const std::string& name, const Shape& shape, const std::vector<double>& values) {
    return b.constant(name, DT_INT32, shape, values);
}

NodeBuilder weights(GraphBuilder& b, const char* name, const Shape& shape) {
    std::vector<double> values;
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>(i % 7 - 3) / 8.0);
    return b.constant(name, DT_FLOAT, shape, values);
}

NodeBuilder conv(GraphBuilder& b, const char* type, const char* name, const std::string& input, const std::string& filter,
                 std::initializer_list<int64_t> dilations = {1, 1, 1, 1}) {
    return b.op(type, name, {input, filter})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "VALID")
        .attr("data_format", "NHWC")
        .attr("dilations", std::vector<int64_t>(dilations));
}

NodeBuilder unary(GraphBuilder& b, const char* type, const char* name, const std::string& input) {
    return b.op(type, name, {input}).attr("T", DT_FLOAT);
}

NodeBuilder binary(GraphBuilder& b, const char* type, const char* name, const std::string& x, const std::string& y) {
    return b.op(type, name, {x, y}).attr("T", DT_FLOAT);
}

// Two one-input ops one after the other.
std::function<void(GraphBuilder&, const std::string&)> unary_pair(const char* first, const char* second) {
    return [first, second](GraphBuilder& b, const std::string& in) {
        unary(b, first, "depthwise", in);
        unary(b, second, "pointwise", "depthwise");
    };
}

const Seed kSeeds[] = {
    {"fc", [](GraphBuilder& b, const std::string& in) {
         b.op("Reshape", "depthwise", {in, ints(b, "shape", {2}, {1, 400})}).attr("T", DT_FLOAT);
         binary(b, "MatMul", "pointwise", "depthwise", weights(b, "pointwise/weights", {400, 8}))
             .attr("transpose_a", false).attr("transpose_b", false);
     }},
    {"fc_bias", [](GraphBuilder& b, const std::string& in) {
         b.op("Reshape", "depthwise", {in, ints(b, "shape", {2}, {1, 400})}).attr("T", DT_FLOAT);
         binary(b, "MatMul", "mm", "depthwise", weights(b, "pointwise/weights", {400, 8}));
         binary(b, "BiasAdd", "pointwise", "mm", weights(b, "depthwise/weights", {8})).attr("data_format", "NHWC");
     }},
    {"add_sub", [](GraphBuilder& b, const std::string& in) {
         binary(b, "Add", "depthwise", in, weights(b, "depthwise/weights", {4}));
         binary(b, "Sub", "pointwise", "depthwise", in);
     }},
    {"mul_div", [](GraphBuilder& b, const std::string& in) {
         binary(b, "Mul", "depthwise", in, weights(b, "depthwise/weights", {4}));
         binary(b, "RealDiv", "pointwise", "depthwise", b.constant("pointwise/weights", DT_FLOAT, {}, {2.0}));
     }},
    {"max_min", [](GraphBuilder& b, const std::string& in) {
         binary(b, "Maximum", "depthwise", in, b.constant("depthwise/weights", DT_FLOAT, {}, {-1.0}));
         binary(b, "Minimum", "pointwise", "depthwise", in);
     }},
    {"squared_difference_pow", [](GraphBuilder& b, const std::string& in) {
         binary(b, "SquaredDifference", "depthwise", in, in);
         binary(b, "Pow", "pointwise", "depthwise", b.constant("pointwise/weights", DT_FLOAT, {}, {2.0}));
     }},
    {"relu_relu6", unary_pair("Relu", "Relu6")},
    {"selu_sigmoid", unary_pair("Selu", "Sigmoid")},
    {"tanh_exp", unary_pair("Tanh", "Exp")},
    {"square_sqrt", unary_pair("Square", "Sqrt")},
    {"reciprocal_log", unary_pair("Reciprocal", "Log")},
    {"neg_abs", unary_pair("Neg", "Abs")},
    {"abs_rsqrt", unary_pair("Abs", "Rsqrt")},
    {"pools", [](GraphBuilder& b, const std::string& in) {
         for (const auto& [type, name, input, k] : {std::tuple{"MaxPool", "depthwise", in, 2}, {"AvgPool", "pointwise", "depthwise", 5}})
             b.op(type, name, {input})
                 .attr("T", DT_FLOAT)
                 .attr("ksize", {1, k, k, 1})
                 .attr("strides", {1, k, k, 1})
                 .attr("padding", "VALID")
                 .attr("data_format", "NHWC");
     }},
    {"reductions", [](GraphBuilder& b, const std::string& in) {
         b.op("Mean", "depthwise", {in, ints(b, "depthwise/weights", {2}, {1, 2})}).attr("T", DT_FLOAT).attr("keep_dims", true);
         b.op("Sum", "pointwise", {"depthwise", ints(b, "pointwise/weights", {1}, {3})}).attr("T", DT_FLOAT).attr("keep_dims", true);
     }},
    {"concat_slice", [](GraphBuilder& b, const std::string& in) {
         b.op("ConcatV2", "depthwise", {in, in, ints(b, "axis", {}, {3})}).attr("T", DT_FLOAT).attr("N", 2);
         b.op("Slice", "pointwise", {"depthwise", ints(b, "begin", {4}, {0, 1, 1, 2}), ints(b, "size", {4}, {1, 8, 8, 4})})
             .attr("T", DT_FLOAT);
     }},
    {"split_pack", [](GraphBuilder& b, const std::string& in) {
         b.op("Split", "depthwise", {ints(b, "axis", {}, {3}), in}).attr("T", DT_FLOAT).attr("num_split", 2);
         b.op("Pack", "pointwise", {"depthwise", "depthwise"}).attr("T", DT_FLOAT).attr("N", 2).attr("axis", 0);
     }},
    {"strided_slice_pad", [](GraphBuilder& b, const std::string& in) {
         b.op("StridedSlice", "depthwise",
              {in, ints(b, "begin", {4}, {0, 1, 0, 0}), ints(b, "end", {4}, {1, 9, 10, 4}), ints(b, "strides", {4}, {1, 1, 1, 1})})
             .attr("T", DT_FLOAT).attr("Index", DT_INT32);
         b.op("Pad", "pointwise", {"depthwise", ints(b, "pads", {4, 2}, {0, 0, 1, 1, 0, 2, 0, 0})}).attr("T", DT_FLOAT);
     }},
    {"transpose_views", [](GraphBuilder& b, const std::string& in) {
         b.op("Transpose", "depthwise", {in, ints(b, "perm", {4}, {0, 2, 1, 3})}).attr("T", DT_FLOAT);
         auto expanded = b.op("ExpandDims", "expanded", {"depthwise", ints(b, "dim", {}, {0})}).attr("T", DT_FLOAT);
         b.op("Squeeze", "pointwise", {expanded}).attr("T", DT_FLOAT).attr("squeeze_dims", {0});
     }},
    {"batch_norm", [](GraphBuilder& b, const std::string& in) {
         unary(b, "Relu", "depthwise", in);
         b.op("FusedBatchNorm", "pointwise",
              {"depthwise", weights(b, "depthwise/weights", {4}), weights(b, "pointwise/weights", {4}),
               b.constant("mean", DT_FLOAT, {4}, {0.25}), b.constant("variance", DT_FLOAT, {4}, {2.0})})
             .attr("T", DT_FLOAT).attr("epsilon", 0.001).attr("is_training", false).attr("data_format", "NHWC");
     }},
    {"dilated_chain", [](GraphBuilder& b, const std::string& in) {
         auto s2b = b.op("SpaceToBatchND", "s2b", {in, ints(b, "block", {2}, {2, 2}), ints(b, "paddings", {2, 2}, {2, 2, 2, 2})})
                        .attr("T", DT_FLOAT);
         conv(b, "Conv2D", "depthwise", s2b, weights(b, "depthwise/weights", {3, 3, 4, 4}));
         b.op("BatchToSpaceND", "pointwise", {"depthwise", ints(b, "block2", {2}, {2, 2}), ints(b, "crops", {2, 2}, {0, 0, 0, 0})})
             .attr("T", DT_FLOAT);
     }},
    {"depthwise_bias", [](GraphBuilder& b, const std::string& in) {
         conv(b, "DepthwiseConv2dNative", "dw", in, weights(b, "depthwise/weights", {3, 3, 4, 1}));
         binary(b, "BiasAdd", "depthwise", "dw", weights(b, "pointwise/weights", {4})).attr("data_format", "NHWC");
         unary(b, "Relu", "pointwise", "depthwise");
     }},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const Seed& seed : kSeeds) {
        GraphBuilder b;
        seed.body(b, b.placeholder("input", DT_FLOAT, Shape{1, 10, 10, 4}));
        b.write((dir / ("family_" + std::string(seed.name) + ".pb")).string());
        std::cout << seed.name << "\n";
    }
    return 0;
}
