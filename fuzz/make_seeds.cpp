// Writes the seed graphs of the compile and graph harnesses, one per op family, into a
// directory (fuzz/corpus/compile and fuzz/corpus/graph hold them as family_<name>.pb). Each is a
// small model the bundled example's configuration compiles: the input "input" [1, 10, 10, 4],
// the output "pointwise", and no other named op or constant but those the example's scale
// records cover ("depthwise", "depthwise/weights", "pointwise/weights"), so that a seed runs
// through the whole compile and the fuzzer's mutations start deep inside each family.
//
// With --v100, the seeds of the v100 compile harness (fuzz/corpus/compile_v100 holds them as
// <name>.pb): the input "x" [1, 8] and the output "out", a while loop and a tensor array as
// TensorFlow writes them, and the hostile forms of each that the driver refuses, so that the
// mutations start on both sides of its checks; sizes, windows and counts at the edge of 64 bits;
// a Fill of 10^8 strings (fuzz/corpus/graph holds a copy, for the folding of the graph harness)
// and an op waiting on a control edge.
//
//   make_fuzz_seeds <directory>
//   make_fuzz_seeds --v100 <directory>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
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

// ---- The v100 harness: x [1, 8] -> out ----

NodeDef& node_named(GraphBuilder& b, const std::string& name) {
    for (NodeDef& n : *b.mutable_graph().mutable_node())
        if (n.name() == name) return n;
    throw std::runtime_error("no node " + name);
}

// A while loop (frame "loop") as tf.while_loop writes it: a counter from 0 while below 3, and x
// multiplied by a constant each turn; "out" reads x's exit.
void while_loop(GraphBuilder& b, const std::string& x) {
    const auto enter = [&](const std::string& name, const std::string& input, DataType type, bool constant) {
        b.op("Enter", name, {input}).attr("T", type).attr("frame_name", "loop").attr("is_constant", constant);
    };
    const std::pair<const char*, DataType> vars[] = {{"i", DT_INT32}, {"x", DT_FLOAT}};
    ints(b, "i0", {}, {0});
    enter("loop/Enter_i", "i0", DT_INT32, false);
    enter("loop/Enter_x", x, DT_FLOAT, false);
    for (const auto& [v, type] : vars)
        b.op("Merge", std::string("loop/Merge_") + v, {std::string("loop/Enter_") + v, std::string("loop/NextIteration_") + v})
            .attr("T", type).attr("N", 2);
    enter("loop/limit", ints(b, "limit", {}, {3}), DT_INT32, true);
    b.op("Less", "loop/Less", {"loop/Merge_i", "loop/limit"}).attr("T", DT_INT32);
    b.op("LoopCond", "loop/LoopCond", {"loop/Less"});
    for (const auto& [v, type] : vars) {
        const std::string s = v;
        b.op("Switch", "loop/Switch_" + s, {"loop/Merge_" + s, "loop/LoopCond"}).attr("T", type);
        b.op("Identity", "loop/Identity_" + s, {"loop/Switch_" + s + ":1"}).attr("T", type);
    }
    ints(b, "loop/one", {}, {1}).control_input("loop/Identity_i");
    b.op("Add", "loop/add", {"loop/Identity_i", "loop/one"}).attr("T", DT_INT32);
    b.constant("loop/w", DT_FLOAT, {8, 8}, {0.125}).control_input("loop/Identity_x");
    b.op("MatMul", "loop/mul", {"loop/Identity_x", "loop/w"}).attr("T", DT_FLOAT);
    b.op("NextIteration", "loop/NextIteration_i", {"loop/add"}).attr("T", DT_INT32);
    b.op("NextIteration", "loop/NextIteration_x", {"loop/mul"}).attr("T", DT_FLOAT);
    for (const auto& [v, type] : vars) b.op("Exit", std::string("loop/Exit_") + v, {std::string("loop/Switch_") + v}).attr("T", type);
    b.op("Identity", "out", {"loop/Exit_x"}).attr("T", DT_FLOAT);
}

// A tensor array of `size` elements: x written at `write`, then read at `read` into "out".
std::function<void(GraphBuilder&, const std::string&)> tensor_array(double size, double write, double read) {
    return [=](GraphBuilder& b, const std::string& x) {
        b.op("TensorArrayV3", "ta", {ints(b, "n", {}, {size})}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
        b.op("TensorArrayWriteV3", "w", {"ta", ints(b, "i", {}, {write}), x, "ta:1"}).attr("T", DT_FLOAT);
        b.op("TensorArrayReadV3", "out", {"ta", ints(b, "r", {}, {read}), "w"}).attr("dtype", DT_FLOAT);
    };
}

// An int64 constant of `values`, of shape `shape` (a vector of them by default).
std::string int64s(GraphBuilder& b, const std::string& name, const std::vector<int64_t>& values, std::optional<Shape> shape = {}) {
    return b.constant(name, Tensor::from_int64s(DT_INT64, shape ? *shape : Shape{static_cast<int64_t>(values.size())}, values));
}

constexpr int64_t k2e40 = int64_t{1} << 40, k2e62 = int64_t{1} << 62;

const Seed kV100Seeds[] = {
    {"while_loop", while_loop},
    {"loop_switched_without_loop_cond", [](GraphBuilder& b, const std::string& x) {
         while_loop(b, x);
         for (const char* sw : {"loop/Switch_i", "loop/Switch_x"}) node_named(b, sw).set_input(1, "loop/Less");
     }},
    {"loop_without_enter", [](GraphBuilder& b, const std::string& x) {
         while_loop(b, x);
         node_named(b, "loop/Merge_x").set_input(0, x);
     }},
    {"loop_of_a_constant_condition", [](GraphBuilder& b, const std::string& x) {
         while_loop(b, x);
         node_named(b, "loop/LoopCond").set_input(0, b.constant("go", DT_BOOL, {2}, {1, 0}));
     }},
    {"loop_without_exit", [](GraphBuilder& b, const std::string& x) {
         while_loop(b, x);
         node_named(b, "out").set_input(0, "loop/Identity_x");
     }},
    {"switch_by_floats", [](GraphBuilder& b, const std::string& x) {
         b.op("Switch", "sw", {x, x}).attr("T", DT_FLOAT);
         b.op("Relu", "f", {"sw"}).attr("T", DT_FLOAT);
         b.op("Neg", "t", {"sw:1"}).attr("T", DT_FLOAT);
         b.op("Merge", "out", {"f", "t"}).attr("T", DT_FLOAT).attr("N", 2);
     }},
    {"tensor_array", tensor_array(2, 1, 1)},
    {"tensor_array_read_unwritten", tensor_array(2, 0, 1)},
    {"tensor_array_empty", tensor_array(0, 0, 0)},
    {"reshape_by_a_matrix", [](GraphBuilder& b, const std::string& x) {
         b.op("Reshape", "r", {x, ints(b, "shape", {1, 2}, {8, 1})}).attr("T", DT_FLOAT);
         unary(b, "Relu", "out", "r");
     }},
    {"tensor_array_written_out_of_range", tensor_array(2, 5, 0)},
    {"switch_by_a_vector", [](GraphBuilder& b, const std::string& x) {
         b.op("Less", "pred", {x, b.constant("zero", DT_FLOAT, {}, {0})}).attr("T", DT_FLOAT);
         b.op("Switch", "sw", {x, "pred"}).attr("T", DT_FLOAT);
         unary(b, "Relu", "f", "sw");
         unary(b, "Neg", "t", "sw:1");
         b.op("Merge", "out", {"f", "t"}).attr("T", DT_FLOAT).attr("N", 2);
     }},
    {"pad_by_2e40", [](GraphBuilder& b, const std::string& x) {
         b.op("Pad", "out", {x, int64s(b, "paddings", {0, 0, 0, k2e40}, Shape{2, 2})}).attr("T", DT_FLOAT);
     }},
    {"pad_by_a_float_past_64_bits", [](GraphBuilder& b, const std::string& x) {
         b.op("Pad", "out", {x, b.constant("paddings", DT_FLOAT, {2, 2}, {0, 0, 0, 1e30})}).attr("T", DT_FLOAT);
     }},
    {"pool_window_of_2e40", [](GraphBuilder& b, const std::string& x) {
         b.op("Reshape", "r", {x, ints(b, "shape", {4}, {1, 1, 2, 4})}).attr("T", DT_FLOAT);
         b.op("MaxPool", "out", {"r"})
             .attr("T", DT_FLOAT)
             .attr("ksize", {1, 1, k2e40, k2e40})
             .attr("strides", {1, 1, 1, 1})
             .attr("padding", "SAME")
             .attr("data_format", "NCHW");
     }},
    {"tile_by_2e62", [](GraphBuilder& b, const std::string& x) {
         b.op("Tile", "out", {x, int64s(b, "multiples", {1, k2e62})}).attr("T", DT_FLOAT);
     }},
    {"tile_by_a_float_past_64_bits", [](GraphBuilder& b, const std::string& x) {
         b.op("Tile", "out", {x, b.constant("multiples", DT_FLOAT, {2}, {1, 1e30})}).attr("T", DT_FLOAT);
     }},
    // 0 and 2^30 below 2^31 - 1: the step past them overflows 32 bits.
    {"range_of_int32_steps_past_2e31", [](GraphBuilder& b, const std::string& x) {
         b.op("Range", "range", {ints(b, "start", {}, {0}), ints(b, "limit", {}, {2147483647}), ints(b, "delta", {}, {1073741824})})
             .attr("Tidx", DT_INT32);
         b.op("Cast", "f", {"range"}).attr("SrcT", DT_INT32).attr("DstT", DT_FLOAT);
         b.op("Add", "out", {x, "f"}).attr("T", DT_FLOAT);
     }},
    // A graph of a few hundred bytes whose fold would take gigabytes.
    {"fill_of_1e8_strings", [](GraphBuilder& b, const std::string&) {
         b.op("Fill", "fill", {int64s(b, "dims", std::vector<int64_t>(8, 10)), b.constant("value", Tensor::from_strings({}, {""}))})
             .attr("T", DT_STRING)
             .attr("index_type", DT_INT64);
         b.op("Identity", "out", {"fill"}).attr("T", DT_STRING);
     }},
    {"control_input", [](GraphBuilder& b, const std::string& x) {
         const std::string c = b.constant("c", DT_FLOAT, {}, {1});
         unary(b, "Relu", "out", x).control_input(c);
     }},
};

}  // namespace

int main(int argc, char** argv) {
    const bool v100 = argc == 3 && std::string(argv[1]) == "--v100";
    if (argc != 2 && !v100) {
        std::cerr << "usage: make_fuzz_seeds [--v100] <directory>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[argc - 1];
    std::filesystem::create_directories(dir);
    for (const Seed& seed : v100 ? std::span<const Seed>(kV100Seeds) : std::span<const Seed>(kSeeds)) {
        GraphBuilder b;
        if (v100) seed.body(b, b.placeholder("x", DT_FLOAT, Shape{1, 8}));
        else seed.body(b, b.placeholder("input", DT_FLOAT, Shape{1, 10, 10, 4}));
        b.write((dir / ((v100 ? "" : "family_") + std::string(seed.name) + ".pb")).string());
        std::cout << seed.name << "\n";
    }
    return 0;
}
