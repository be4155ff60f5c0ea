// One small graph per op family compiled from the command line, run by the test interpreter on a
// sample and compared with the reference evaluator on the same sample (as float16 delivers it):
// int8 and int16 data on the default road with scale records of the sample's own ranges, and
// half-precision data on the v150 road without a scale file.
//
// Bounds: integer data within a few steps of the output's format (its largest magnitude / 127 or
// / 32767), each case saying how many; half-precision data within 1e-2 of the output's range.
#include <cmath>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/npu_check.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

struct Input {
    const char* name;
    Shape shape;
    double lo = -2, hi = 2;
};

// What a case's commands take and pass on besides their own input and output formats.
enum class Path {
    Any,          // every variant, nothing in between
    IntegerOnly,  // MAC commands (and the squared difference) take integer data only
    HalfInside,   // values pass through half precision on the way: a scratch block, a half-precision
                  // constant in the command
};

struct FamilyCase {
    const char* what;
    std::vector<Input> inputs;
    std::function<void(GraphBuilder&)> build;  // reads the inputs by name, names its result "out"
    double steps = 2;                           // the integer bound, in output steps
    Path path = Path::Any;
};

std::vector<double> values_of(const Shape& shape, uint64_t seed, double lo, double hi) {
    return half_rounded(sample_values(v180::numkit::get_shape_num(shape), seed, lo, hi));
}

NodeBuilder constant_of(GraphBuilder& b, const char* name, const Shape& shape, uint64_t seed, double lo = -1, double hi = 1) {
    return b.constant(name, DT_FLOAT, shape, sample_values(v180::numkit::get_shape_num(shape), seed, lo, hi));
}

NodeBuilder binary(GraphBuilder& b, const char* type, const std::string& a, const std::string& c) {
    return b.op(type, "out", {a, c}).attr("T", DT_FLOAT);
}

const Shape kImage = {1, 4, 4, 8};

std::vector<FamilyCase> family_cases() {
    return {
        // Fully-connected: a constant weight with its bias, and a run-time right operand of several blocks.
        {"fc, constant weight and bias", {{"x", {2, 40}}},
         [](GraphBuilder& b) {
             b.op("MatMul", "mm", {"x", constant_of(b, "w", {40, 24}, 3)}).attr("T", DT_FLOAT);
             b.op("BiasAdd", "out", {"mm", constant_of(b, "bias", {24}, 4)}).attr("T", DT_FLOAT);
         },
         3, Path::IntegerOnly},
        {"fc, run-time right operand", {{"x", {2, 20}}, {"y", {20, 40}}},
         [](GraphBuilder& b) { b.op("MatMul", "out", {"x", "y"}).attr("T", DT_FLOAT); }, 3, Path::IntegerOnly},
        {"conv2d, same padding, bias", {{"x", {1, 8, 8, 4}}},
         [](GraphBuilder& b) {
             b.op("Conv2D", "conv", {"x", constant_of(b, "filter", {3, 3, 4, 6}, 5)})
                 .attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME").attr("data_format", "NHWC");
             b.op("BiasAdd", "out", {"conv", constant_of(b, "bias", {6}, 6)}).attr("T", DT_FLOAT);
         },
         3, Path::IntegerOnly},
        {"conv2d, valid, stride 2", {{"x", {1, 9, 9, 3}}},
         [](GraphBuilder& b) {
             b.op("Conv2D", "out", {"x", constant_of(b, "filter", {3, 3, 3, 5}, 7)})
                 .attr("T", DT_FLOAT).attr("strides", {1, 2, 2, 1}).attr("padding", "VALID").attr("data_format", "NHWC");
         },
         3, Path::IntegerOnly},
        {"depthwise, multiplier 2", {{"x", {1, 9, 9, 4}}},
         [](GraphBuilder& b) {
             b.op("DepthwiseConv2dNative", "out", {"x", constant_of(b, "filter", {3, 3, 4, 2}, 8)})
                 .attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID").attr("data_format", "NHWC");
         },
         3, Path::IntegerOnly},
        // Element-wise: two tensors, a vector per channel, a scalar, reversed operands, powers.
        {"add of two tensors", {{"x", kImage}, {"y", kImage}}, [](GraphBuilder& b) { binary(b, "Add", "x", "y"); }},
        {"sub of a channel vector", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Sub", "x", constant_of(b, "v", {8}, 9)); }},
        {"mul by a scalar", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Mul", "x", b.constant("k", DT_FLOAT, {}, {0.75})); }},
        {"div by a tensor", {{"x", kImage}, {"y", kImage, 0.5, 2}}, [](GraphBuilder& b) { binary(b, "RealDiv", "x", "y"); }},
        {"scalar minus tensor", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Sub", b.constant("one", DT_FLOAT, {}, {1.0}), "x"); }},
        {"scalar over tensor", {{"x", kImage, 0.5, 2}},
         [](GraphBuilder& b) { binary(b, "RealDiv", b.constant("two", DT_FLOAT, {}, {2.0}), "x"); }},
        {"vector minus tensor", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Sub", constant_of(b, "v", {8}, 10), "x"); }},
        {"bias add", {{"x", kImage}}, [](GraphBuilder& b) { binary(b, "BiasAdd", "x", constant_of(b, "v", {8}, 11)); }},
        {"power", {{"x", kImage, 0.25, 2}},
         [](GraphBuilder& b) { binary(b, "Pow", "x", b.constant("p", DT_FLOAT, {}, {2.0})); }},
        {"squared difference", {{"x", kImage}, {"y", kImage}},
         [](GraphBuilder& b) { binary(b, "SquaredDifference", "x", "y"); }, 3, Path::IntegerOnly},
        // On the MCU, which takes half-precision data.
        {"maximum of two tensors", {{"x", kImage}, {"y", kImage}},
         [](GraphBuilder& b) { binary(b, "Maximum", "x", "y"); }, 2, Path::HalfInside},
        {"minimum with a value", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Minimum", b.constant("cap", DT_FLOAT, {}, {0.5}), "x"); }, 2, Path::HalfInside},
        {"mul by a column, expanded", {{"x", {1, 2, 4, 8}}},
         // The expansion is a matrix product, which takes integer data only.
         [](GraphBuilder& b) { binary(b, "Mul", "x", constant_of(b, "col", {2, 1, 1}, 12)); }, 2, Path::IntegerOnly},
        // One-input ops.
        {"relu", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Relu", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"relu6", {{"x", kImage, -8, 8}}, [](GraphBuilder& b) { b.op("Relu6", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"sigmoid", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Sigmoid", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"tanh", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Tanh", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"selu", {{"x", kImage}},  // its constants are half precision in the command
         [](GraphBuilder& b) { b.op("Selu", "out", {"x"}).attr("T", DT_FLOAT); }, 2, Path::HalfInside},
        {"exp", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Exp", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"log", {{"x", kImage, 0.25, 4}}, [](GraphBuilder& b) { b.op("Log", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"sqrt", {{"x", kImage, 0.25, 4}}, [](GraphBuilder& b) { b.op("Sqrt", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"square", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Square", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"reciprocal", {{"x", kImage, 0.5, 2}},
         [](GraphBuilder& b) { b.op("Reciprocal", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"neg", {{"x", kImage}}, [](GraphBuilder& b) { b.op("Neg", "out", {"x"}).attr("T", DT_FLOAT); }},
        {"rsqrt", {{"x", kImage, 0.5, 4}},
         [](GraphBuilder& b) { b.op("Rsqrt", "out", {"x"}).attr("T", DT_FLOAT); }, 2, Path::HalfInside},
        {"abs", {{"x", kImage}},
         [](GraphBuilder& b) { b.op("Abs", "out", {"x"}).attr("T", DT_FLOAT); }, 2, Path::HalfInside},
        // A batch norm that no convolution takes in: the batch-norm command.
        {"batch norm", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("FusedBatchNorm", "out",
                  {"x", constant_of(b, "gamma", {8}, 13, 0.5, 1.5), constant_of(b, "beta", {8}, 14),
                   constant_of(b, "mean", {8}, 15), constant_of(b, "var", {8}, 16, 0.5, 2)})
                 .attr("T", DT_FLOAT).attr("epsilon", 0.001).attr("is_training", false);
         }},
        // Pools and reductions.
        {"max pool", {{"x", {1, 8, 8, 4}}},
         [](GraphBuilder& b) {
             b.op("MaxPool", "out", {"x"}).attr("T", DT_FLOAT).attr("ksize", {1, 2, 2, 1}).attr("strides", {1, 2, 2, 1})
                 .attr("padding", "VALID");
         }},
        {"average pool", {{"x", {1, 8, 8, 4}}},
         [](GraphBuilder& b) {
             b.op("AvgPool", "out", {"x"}).attr("T", DT_FLOAT).attr("ksize", {1, 4, 2, 1}).attr("strides", {1, 4, 2, 1})
                 .attr("padding", "VALID");
         }},
        {"sum over height and width, two passes", {{"x", {1, 8, 8, 100}}},
         [](GraphBuilder& b) {
             b.op("Sum", "out", {"x", b.constant("axes", DT_INT32, {2}, {1, 2})}).attr("T", DT_FLOAT)
                 .attr("Tidx", DT_INT32).attr("keep_dims", false);
         },
         2, Path::HalfInside},
        {"mean over channels", {{"x", {1, 4, 200}}},
         [](GraphBuilder& b) {
             b.op("Mean", "out", {"x", b.constant("axes", DT_INT32, {1}, {2})}).attr("T", DT_FLOAT)
                 .attr("Tidx", DT_INT32).attr("keep_dims", true);
         },
         2, Path::HalfInside},
        // Data movement.
        {"concat on channels", {{"x", kImage}, {"y", {1, 4, 4, 3}}},
         [](GraphBuilder& b) {
             b.op("ConcatV2", "out", {"x", "y", b.constant("axis", DT_INT32, {}, {3})}).attr("T", DT_FLOAT)
                 .attr("N", 2).attr("Tidx", DT_INT32);
         }},
        {"slice", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("Slice", "out", {"x", b.constant("begin", DT_INT32, {4}, {0, 1, 0, 2}),
                                   b.constant("size", DT_INT32, {4}, {1, 2, 4, 5})})
                 .attr("T", DT_FLOAT).attr("Index", DT_INT32);
         }},
        {"split, then the difference of its parts", {{"x", kImage}},
         [](GraphBuilder& b) {
             auto split = b.op("Split", "split", {b.constant("dim", DT_INT32, {}, {3}), "x"})
                              .attr("T", DT_FLOAT).attr("num_split", 2);
             binary(b, "Sub", split.output(0), split.output(1));
         }},
        {"pad", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("Pad", "out", {"x", b.constant("paddings", DT_INT32, {4, 2}, {0, 0, 1, 2, 2, 0, 0, 0})})
                 .attr("T", DT_FLOAT).attr("Tpaddings", DT_INT32);
         }},
        {"transpose, channels first", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("Transpose", "out", {"x", b.constant("perm", DT_INT32, {4}, {0, 3, 1, 2})}).attr("T", DT_FLOAT)
                 .attr("Tperm", DT_INT32);
         }},
    };
}

struct Variant {
    const char* name;
    std::optional<Format> format;  // none: half precision on the v150 road
};
const Variant kVariants[] = {{"int8", Format::Int8}, {"int16", Format::Int16}, {"fp16", std::nullopt}};

// Compiles `c` in `variant`, runs it in the interpreter and compares its output with the model's
// on the inputs as the commands read them.
void expect_family_case(const FamilyCase& c, const Variant& variant) {
    TempDir dir;
    GraphBuilder b;
    std::vector<Feed> feeds;
    std::string inputs;
    uint64_t seed = 101;
    for (const Input& in : c.inputs) {
        b.placeholder(in.name, DT_FLOAT, in.shape);
        feeds.push_back({in.name, in.shape, values_of(in.shape, seed++, in.lo, in.hi)});
        inputs += fmt::format("  {}: [{}]\n", in.name, fmt::join(in.shape, ", "));
    }
    c.build(b);
    b.write((dir / "model.pb").string());
    std::string settings = "MODEL_FILE: model.pb\nINPUT_OPS:\n" + inputs + "OUTPUT_OPS: [out]\n";
    std::vector<Feed> as_read = feeds;
    if (variant.format) {
        const auto records = reference_scales(b.graph(), {feeds}, {"out"}, *variant.format);
        v180::ops::write_scale_file((dir / "scales.json").string(), records);
        settings += "SCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: " +
                    std::string(*variant.format == Format::Int8 ? "true" : "false") + "\n";
        as_read = as_converted(feeds, records);
    } else {
        settings += "GENERATION: v150\nSCALE_FILE: none.json\n";
    }
    const std::optional<Run> run = compile_and_run(dir, settings, feeds);
    ASSERT_TRUE(run);
    const std::vector<double> want = reference_outputs(b.graph(), as_read, {"out"})[0];
    const double range = largest_magnitude(want);
    double bound = 1e-2 * range;
    if (variant.format) {
        bound = c.steps * range / static_cast<double>(v180::numkit::format_row(*variant.format).max);
        if (c.path == Path::HalfInside) bound += 2e-3 * range;
    }
    const Gap gap = largest_gap(run->outputs[0], want);
    std::cout << fmt::format("{:<45} {:<6} gap {:.3g} bound {:.3g} ({:.2f} of it)\n", c.what, variant.name,
                             gap.largest, bound, gap.largest / bound);
    EXPECT_LE(gap.largest, bound) << "element " << gap.at << ": " << run->outputs[0][gap.at] << " where the model gives "
                                  << want[gap.at];
}

TEST(InterpretedFamilies, EveryFamilyComputesWhatTheModelComputes) {
    for (const FamilyCase& c : family_cases())
        for (const Variant& variant : kVariants) {
            if (c.path == Path::IntegerOnly && !variant.format) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + variant.name);
            expect_family_case(c, variant);
        }
}

}  // namespace
}  // namespace velkor::testing
