// One small graph per v100 family compiled with `velkor run --generation v100`, its container
// run by the v100 executor on a sample and compared with the reference evaluator on the same
// sample (as binary16 delivers it); graphs with loops and tensor arrays with the flow reference,
// which runs the evaluator's kernels for everything else.
//
// Inputs are normal values of standard deviation 15 (the range of keyword features) where the op
// takes them, from a fixed seed. Each case states its bound: `roundings` binary16 roundings along
// its path, each off by at most 2^-11 of what it rounds (the op count plus the reduction length),
// over the largest value on the path, plus the error of each polynomial table it evaluates.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/flow_reference.h"
#include "support/v100_executor.h"
#include "support/v100_graphs.h"
#include "support/real_models.h"
#include "support/v100_image.h"
#include "support/v100_merged_graphs.h"
#include "support/v100_moments.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/ops.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

// Where an input's values come from: normal values around 0, or uniform ones in [lo, hi) where
// the op needs them there.
struct Spread {
    double sigma = 15;
    double lo = 0, hi = 0;
};
constexpr Spread kKeyword{};
constexpr Spread uniform(double lo, double hi) { return {0, lo, hi}; }

struct Input {
    const char* name;
    Shape shape;
    Spread spread = kKeyword;
};

// A polynomial table on the path, evaluated on the first input, and the function it stands for;
// of the default (NRE) revision unless `nre` is false.
struct Table {
    const char* name = nullptr;
    double (*f)(double) = nullptr;
    bool nre = true;
};

struct ExecutedCase {
    const char* what;
    std::vector<Input> inputs;
    std::function<void(GraphBuilder&)> build;  // reads the inputs by name, names its result "out"
    int roundings = 2;
    bool through_inputs = false;  // the path holds values as large as the inputs
    Table table = {};
    std::vector<std::string> outputs = {"out"};
    std::string settings = "";  // further configuration keys
    // The graph the reference evaluator runs, where it differs: its kernels take NHWC data only.
    std::function<void(GraphBuilder&)> reference = nullptr;
    int64_t float_size = 2;  // 4: float32 storage, rounding by 2^-24
    double tables = 0;       // table errors on the path besides `table`'s
    double magnitude = 0;    // the largest value on the path where neither outputs nor inputs hold it
    std::vector<std::string> runs = {};  // kinds of command the run must execute (V100Kinds names)
};

ExecutedCase running(ExecutedCase c, std::vector<std::string> kinds) {
    c.runs = std::move(kinds);
    return c;
}

// The record of `table` in its revision.
const v100::ops::FitRecord& fit_of(const Table& table) {
    const auto& records = table.nre ? v100::ops::OpsMaclaurinSeries::nre_fitting_params()
                                    : v100::ops::OpsMaclaurinSeries::mpw_fitting_params();
    const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == table.name; });
    if (record == records.end()) throw std::runtime_error(std::string("no table ") + table.name);
    return *record;
}

// The error of the table `fit` against `f` at x: the polynomial of the segment x lies in, x
// clamped to the table's span, in double, plus what evaluating it in float32 may add (a rounding
// of each of its terms).
double fit_error(const v100::ops::FitRecord& fit, double (*f)(double), double x) {
    const auto& span = fit.span;
    const double clamped = std::clamp(x, span[0], span[3]);
    const size_t segment = clamped < span[1] ? 0 : clamped < span[2] ? 1 : 2;
    double value = 0, terms = 0, power = 1;
    for (double c : fit.p_value[segment]) {
        value += c * power;
        terms += std::fabs(c * power);
        power *= clamped;
    }
    const double evaluation = terms * static_cast<double>(fit.para_len) * std::ldexp(1.0, -23);
    return std::fabs(value - f(x)) + evaluation;
}

// The largest error of `table` against its function at `xs`.
double table_error(const Table& table, const std::vector<double>& xs) {
    const v100::ops::FitRecord& fit = fit_of(table);
    double error = 0;
    for (double x : xs) error = std::max(error, fit_error(fit, table.f, x));
    return error;
}

// `values` as storage of `float_size` bytes holds them, converted at once (a conversion reads the
// configuration each call).
std::vector<double> in_storage(const std::vector<double>& values, int64_t float_size) {
    if (float_size == 4) {
        std::vector<double> out;
        for (double v : values) out.push_back(static_cast<float>(v));
        return out;
    }
    const std::vector<float> halves =
        v180::numkit::float16_to_float32(v180::numkit::float32_to_float16(std::span<const double>(values), "uint16"));
    return {halves.begin(), halves.end()};
}

// Binary16 values of `spread` from `seed`: what the input area holds.
std::vector<double> sample(const Shape& shape, const Spread& spread, uint64_t seed) {
    // Uniform values in [0, 1) from the generator's own bits, and normal ones by Box-Muller: the
    // same values from the same seed with any standard library.
    std::mt19937_64 random(seed);
    const auto unit = [&random] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
    std::vector<double> values(static_cast<size_t>(num_elements(shape)));
    for (double& v : values) {
        if (spread.sigma > 0) {
            const double u = 1.0 - unit(), w = unit();
            v = spread.sigma * std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * w);
        } else {
            v = spread.lo + (spread.hi - spread.lo) * unit();
        }
    }
    return in_storage(values, 2);
}

double largest(const std::vector<double>& values) {
    double m = 0;
    for (double v : values) m = std::max(m, std::fabs(v));
    return m;
}

std::optional<Container> compile_v100(const TempDir& dir, const std::string& settings) {
    dir.write("c.yaml", settings + "GENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    const CliResult result = run_velkor("run -c c.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return std::nullopt;
    return read_container(dir / "model.bin");
}

// What a comparison needs besides the compiled model: the graph, its inputs as fed, and the bound.
struct Comparison {
    const char* what;
    const GraphDef& graph;
    const std::vector<Input>& inputs;
    const std::vector<std::vector<double>>& fed;
    std::vector<std::string> outputs;
    int roundings;
    bool through_inputs;
    double table_error;
    int64_t float_size = 2;
    // Bounds of the first output's elements, one each, where its error depends on the element.
    std::vector<double> element_bounds = {};
    // The largest value on the path where neither the outputs nor the inputs hold it.
    double path_magnitude = 0;
    std::vector<std::string> runs = {};    // kinds of command the run must execute
    std::vector<std::string> absent = {};  // and those it must not
};

// Runs the container compiled in `dir` on the fed inputs and compares each output with the
// reference evaluator's.
void expect_run_matches(const Container& container, const Comparison& c) {
    const V100Image image = v100_image(container, c.float_size);
    ASSERT_EQ(image.inputs.size(), c.inputs.size());
    std::vector<std::vector<double>> fed(image.inputs.size());
    FeedList feeds;
    double input_magnitude = 0;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const auto at = std::find_if(image.inputs.begin(), image.inputs.end(),
                                     [&](const V100Tensor& t) { return t.name == c.inputs[i].name; });
        ASSERT_NE(at, image.inputs.end()) << c.inputs[i].name;
        fed[static_cast<size_t>(at - image.inputs.begin())] = c.fed[i];
        feeds.emplace_back(c.inputs[i].name, Tensor::from_doubles(DT_FLOAT, c.inputs[i].shape, c.fed[i]));
        input_magnitude = std::max(input_magnitude, largest(c.fed[i]));
    }
    V100Run run;
    try {
        run = run_v100(image, fed);
    } catch (const InterpreterFault& e) {
        FAIL() << e.what();
    }
    for (const std::string& kind : c.runs) EXPECT_EQ(run.kinds.count(kind), 1u) << kind << " in " << fmt::format("{}", run.kinds);
    for (const std::string& kind : c.absent) EXPECT_EQ(run.kinds.count(kind), 0u) << kind << " in " << fmt::format("{}", run.kinds);
    // StopGradient passes its input on, and our LogicalXor is the inequality of two truth
    // values: the evaluator knows them as Identity and NotEqual.
    GraphDef graph = c.graph;
    for (NodeDef& node : *graph.mutable_node()) {
        if (node.op() == "StopGradient") node.set_op("Identity");
        if (node.op() == "LogicalXor") node.set_op("NotEqual");
    }
    const std::vector<Tensor> wants = FlowReference(graph).run(feeds, c.outputs);
    for (size_t k = 0; k < c.outputs.size(); ++k) {
        SCOPED_TRACE(c.outputs[k]);
        const auto at = std::find_if(image.outputs.begin(), image.outputs.end(),
                                     [&](const V100Tensor& t) { return t.name == c.outputs[k]; });
        ASSERT_NE(at, image.outputs.end());
        const std::vector<double>& got = run.outputs.at(static_cast<size_t>(at - image.outputs.begin()));
        const std::vector<double> want = wants[k].to_doubles();
        ASSERT_EQ(got.size(), want.size());
        const double magnitude = std::max({largest(want), c.through_inputs ? input_magnitude : 0.0, c.path_magnitude});
        const double common = c.roundings * std::ldexp(1.0, c.float_size == 2 ? -11 : -24) * magnitude + c.table_error;
        const bool own = k == 0 && !c.element_bounds.empty();
        if (own) {
            ASSERT_EQ(c.element_bounds.size(), got.size());
        }
        const auto bound_of = [&](size_t i) { return own ? c.element_bounds[i] : common; };
        // The element that uses the largest share of its bound.
        const auto share = [&](size_t i) {
            return std::isnan(got[i]) != std::isnan(want[i]) ? INFINITY : std::fabs(got[i] - want[i]) / bound_of(i);
        };
        size_t worst = 0;
        double widest = 0;  // with bounds of their own the largest gap may lie elsewhere
        for (size_t i = 0; i < got.size(); ++i) {
            if (share(i) > share(worst)) worst = i;
            widest = std::max(widest, std::fabs(got[i] - want[i]));
        }
        const double gap = std::fabs(got[worst] - want[worst]);
        const double bound = bound_of(worst);
        const std::string largest_gap = own ? fmt::format(", largest gap {:.3g}", widest) : "";
        std::cout << fmt::format("{:<45} gap {:.3g} bound {:.3g} ({:.2f} of it){} {}\n", c.what, gap, bound, gap / bound,
                                 largest_gap, run.kinds);
        EXPECT_LE(gap, bound) << "element " << worst << ": " << got[worst] << " where the model gives " << want[worst]
                              << "; commands " << fmt::format("{}", run.kinds);
    }
}

void expect_executed(const ExecutedCase& c) {
    TempDir dir;
    GraphBuilder b;
    std::vector<std::vector<double>> fed;
    std::string inputs;
    uint64_t seed = 17;
    for (const Input& in : c.inputs) {
        b.placeholder(in.name, DT_FLOAT, in.shape);
        fed.push_back(sample(in.shape, in.spread, seed++));
        inputs += fmt::format("  {}: [{}]\n", in.name, fmt::join(in.shape, ", "));
    }
    GraphBuilder reference = b;
    c.build(b);
    b.write((dir / "model.pb").string());
    const auto container = compile_v100(dir, fmt::format("MODEL_FILE: model.pb\nINPUT_OPS:\n{}OUTPUT_OPS: [{}]\n{}", inputs,
                                                         fmt::join(c.outputs, ", "), c.settings));
    ASSERT_TRUE(container);
    if (c.reference) c.reference(reference);
    const double table = (c.table.name ? table_error(c.table, fed.at(0)) : 0.0) + c.tables;
    expect_run_matches(*container, {c.what, c.reference ? reference.graph() : b.graph(), c.inputs, fed, c.outputs,
                                    c.roundings, c.through_inputs, table, c.float_size, {}, c.magnitude, c.runs});
}

void expect_cases(const std::vector<ExecutedCase>& cases) {
    for (const ExecutedCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_executed(c);
    }
}

std::string constant(GraphBuilder& b, const std::string& name, const Shape& shape, double scale, uint64_t seed) {
    std::vector<double> values = sample(shape, {1.0}, seed);
    for (double& v : values) v *= scale;
    return b.constant(name, DT_FLOAT, shape, values);
}

std::string binary(GraphBuilder& b, const char* type, const std::string& name, const std::string& x, const std::string& y) {
    return b.op(type, name, {x, y}).attr("T", DT_FLOAT);
}

std::string unary(GraphBuilder& b, const char* type, const std::string& name, const std::string& x) {
    return b.op(type, name, {x}).attr("T", DT_FLOAT);
}

double relu_of(double x) { return std::max(x, 0.0); }
double relu6_of(double x) { return std::clamp(x, 0.0, 6.0); }
double abs_of(double x) { return std::fabs(x); }
double sigmoid_of(double x) { return 1 / (1 + std::exp(-x)); }
double tanh_of(double x) { return std::tanh(x); }
double exp_of(double x) { return std::exp(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double log_of(double x) { return std::log(x); }
double selu_of(double x) {
    return x > 0 ? 1.0507009873554805 * x : 1.0507009873554805 * 1.6732632423543772 * (std::exp(x) - 1);
}

NodeBuilder window(GraphBuilder& b, const char* type, const std::string& name, std::vector<std::string> inputs,
                   const std::vector<int64_t>& strides, const char* padding, const char* format) {
    return b.op(type, name, std::move(inputs)).attr("T", DT_FLOAT).attr("strides", strides).attr("padding", padding)
        .attr("data_format", format);
}

NodeBuilder pool(GraphBuilder& b, const char* type, const std::vector<int64_t>& ksize, const std::vector<int64_t>& strides,
                 const char* padding, const char* format) {
    return window(b, type, "out", {"x"}, strides, padding, format).attr("ksize", ksize);
}

std::string ints(GraphBuilder& b, const std::string& name, const std::vector<double>& values) {
    return b.constant(name, DT_INT32, {static_cast<int64_t>(values.size())}, values);
}

std::vector<int64_t> nhwc_of(const std::vector<int64_t>& nchw) { return {nchw[0], nchw[2], nchw[3], nchw[1]}; }

// An NCHW window op as the reference kernels compute it: x into NHWC, the op, its result back
// into NCHW as `result`. `ksize` for a pool, `filter` for a convolution.
void nchw_reference(GraphBuilder& b, const char* type, const std::string& filter, const std::vector<int64_t>& strides,
                    const char* padding, const std::vector<int64_t>& ksize = {}, const std::string& result = "out") {
    const std::string x = b.op("Transpose", "x_nhwc", {"x", ints(b, "to_nhwc", {0, 2, 3, 1})}).attr("T", DT_FLOAT);
    std::vector<std::string> inputs = {x};
    if (!filter.empty()) inputs.push_back(filter);
    auto op = window(b, type, "y", inputs, nhwc_of(strides), padding, "NHWC");
    if (!ksize.empty()) op.attr("ksize", nhwc_of(ksize));
    b.op("Transpose", result, {"y", ints(b, "to_nchw", {0, 3, 1, 2})}).attr("T", DT_FLOAT);
}

// ---- Matrix multiply --------------------------------------------------------------------------

TEST(V100Executed, MatrixMultiplyWithBiasAndActivation) {
    expect_cases({
        {"matmul, bias, relu", {{"x", {2, 40}}},
         [](GraphBuilder& b) {
             const std::string mm = binary(b, "MatMul", "mm", "x", constant(b, "w", {40, 24}, 0.2, 3));
             const std::string add = binary(b, "BiasAdd", "add", mm, constant(b, "bias", {24}, 1.0, 4));
             unary(b, "Relu", "out", add);
         },
         // Each product's weight rounded, the sum, the bias add, the relu.
         40 + 3},
        {"batch matmul, sigmoid", {{"x", {2, 3, 16}}},
         [](GraphBuilder& b) {
             const std::string mm = b.op("BatchMatMulV2", "mm", {"x", constant(b, "w", {2, 16, 5}, 0.05, 5)})
                                        .attr("T", DT_FLOAT).attr("adj_x", false).attr("adj_y", false);
             unary(b, "Sigmoid", "out", mm);
         },
         16 + 2, false, {"Sigmoid", sigmoid_of}},
        // Float32 storage: the weights, the sums and the bias add round to float32.
        {"matmul and bias add in float32", {{"x", {2, 40}}},
         [](GraphBuilder& b) {
             const std::string mm = binary(b, "MatMul", "mm", "x", constant(b, "w", {40, 24}, 0.2, 3));
             binary(b, "BiasAdd", "out", mm, constant(b, "bias", {24}, 1.0, 4));
         },
         40 + 2, false, {}, {"out"}, "FLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n", nullptr, 4},
    });
}

// ---- Element-wise arithmetic -----------------------------------------------------------------

const Shape kImage = {1, 4, 4, 8};

TEST(V100Executed, BroadcastArithmetic) {
    expect_cases({
        {"add of two tensors", {{"x", kImage}, {"y", kImage}}, [](GraphBuilder& b) { binary(b, "Add", "out", "x", "y"); }, 1},
        {"sub of a channel vector", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Sub", "out", "x", constant(b, "v", {8}, 5.0, 5)); }, 2, true},
        {"mul by a scalar", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Mul", "out", "x", b.constant("k", DT_FLOAT, {}, {0.75})); }, 2},
        {"column times row", {{"x", {6, 1}}, {"y", {1, 5}}}, [](GraphBuilder& b) { binary(b, "Mul", "out", "x", "y"); }, 1},
        {"add of a [4, 1] block to a [2, 4, 3]", {{"x", {2, 4, 3}}, {"y", {4, 1}}},
         [](GraphBuilder& b) { binary(b, "Add", "out", "x", "y"); }, 1, true},
        // A constant per channel of NCHW data behind another op: arithmetic by convolution.
        {"NCHW bias add, by convolution", {{"x", {1, 8, 4, 4}}},
         [](GraphBuilder& b) {
             const std::string r = unary(b, "Relu", "r", "x");
             const std::string add =
                 b.op("BiasAdd", "add", {r, constant(b, "bias", {8}, 5.0, 6)}).attr("T", DT_FLOAT).attr("data_format", "NCHW");
             unary(b, "Relu", "out", add);
         },
         3, true},
        {"mul by a channel constant, by convolution", {{"x", {1, 6, 4, 4}}},
         [](GraphBuilder& b) {
             const std::string r = unary(b, "Relu", "r", "x");
             const std::string mul = binary(b, "Mul", "mul", r, constant(b, "k", {1, 6, 1, 1}, 1.0, 7));
             unary(b, "Relu", "out", mul);
         },
         3},
        {"constant minus a tensor, by convolution", {{"x", {1, 6, 4, 4}}},
         [](GraphBuilder& b) {
             const std::string r = unary(b, "Relu", "r", "x");
             const std::string sub = binary(b, "Sub", "sub", constant(b, "k", {1, 6, 1, 1}, 10.0, 8), r);
             unary(b, "Relu", "out", sub);
         },
         3, true},
        // Behind the softmax chain, which hands the Sub its result in the chain's last step. The
        // exponentials are at least 1, so an error of the table moves a quotient by at most
        // itself over the row sum, once through the value and once through the sum.
        {"constant minus a softmax, by convolution", {{"x", {4, 12}, uniform(0, 3)}},
         [](GraphBuilder& b) {
             const std::string sm = unary(b, "Softmax", "sm", "x");
             binary(b, "Sub", "out", constant(b, "k", {4, 1}, 2.0, 9), sm);
         },
         16, false, {"Softmax", exp_of}},
        {"one value minus a one-row softmax", {{"x", {1, 12}, uniform(0, 3)}},
         [](GraphBuilder& b) {
             const std::string sm = unary(b, "Softmax", "sm", "x");
             binary(b, "Sub", "out", constant(b, "k", {1, 1}, 2.0, 10), sm);
         },
         16, false, {"Softmax", exp_of}},
        // A view of a model input is no input itself: its commands read the input area.
        running({"a constant plus a reshaped input, by convolution", {{"x", {4, 256}}},
                 [](GraphBuilder& b) {
                     const std::string rs =
                         b.op("Reshape", "rs", {"x", ints(b, "shape", {2, 512})}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
                     binary(b, "Add", "out", rs, b.constant("c", DT_FLOAT, {1}, {0.25}));
                 },
                 2, true},
                {"arith_by_conv"}),
        {"add n", {{"x", kImage}, {"y", kImage}},
         [](GraphBuilder& b) { b.op("AddN", "out", {"x", "y", "x"}).attr("T", DT_FLOAT).attr("N", int64_t{3}); }, 2, true},
    });
}

// ---- Activations and one-input math ----------------------------------------------------------

ExecutedCase one_input(const char* type, Spread spread, int roundings, Table table = {}) {
    return {type, {{"x", kImage, spread}}, [type](GraphBuilder& b) { unary(b, type, "out", "x"); }, roundings, false, table};
}

TEST(V100Executed, Activations) {
    expect_cases({
        one_input("Relu", kKeyword, 1, {"Relu", relu_of}),
        one_input("Relu6", kKeyword, 1, {"Relu6", relu6_of}),
        one_input("Abs", kKeyword, 1, {"Abs", abs_of}),
        one_input("Sigmoid", kKeyword, 1, {"Sigmoid", sigmoid_of}),
        one_input("Tanh", kKeyword, 1, {"Tanh", tanh_of}),
        one_input("Selu", kKeyword, 1, {"Selu", selu_of}),
        // The table covers what binary16 holds of the exponential.
        one_input("Exp", uniform(-10, 11), 1, {"Exp", exp_of}),
        one_input("Sqrt", uniform(0.01, 100), 1, {"Sqrt", sqrt_of}),
        one_input("Log", uniform(0.01, 400), 1, {"Log", log_of}),
        // The older table's Log: the MCU corrects its result in place.
        running({"Log with the older table", {{"x", kImage}},
                 [](GraphBuilder& b) { unary(b, "Log", "out", unary(b, "Abs", "abs", "x")); }, 1, false, {}, {"out"},
                 "NRE: false\n"},
                {"maclaurin", "mcu/Log_1"}),
        // On the MCU.
        one_input("Rsqrt", uniform(0.5, 100), 1),
        one_input("Reciprocal", uniform(0.5, 50), 1),
        one_input("Neg", kKeyword, 1),
        // On the NPU.
        one_input("Square", kKeyword, 1),
        {"Neg on the NPU", {{"x", kImage}},
         [](GraphBuilder& b) { binary(b, "Add", "out", unary(b, "Neg", "n", unary(b, "Relu", "r", "x")), "x"); }, 3, true},
    });
}

// With ACT_FUNC_USE_NPU false the MCU computes them.
TEST(V100Executed, ActivationsOnTheMcu) {
    const std::string mcu = "ACT_FUNC_USE_NPU: false\n";
    const auto on_mcu = [&](const char* type, Spread spread) {
        ExecutedCase c = one_input(type, spread, 1);
        c.settings = mcu;
        return c;
    };
    expect_cases({
        on_mcu("Sigmoid", kKeyword), on_mcu("Tanh", kKeyword), on_mcu("Sqrt", uniform(0, 100)), on_mcu("Log", uniform(0.01, 400)),
        {"power on the MCU", {{"x", kImage, uniform(0.5, 4)}},
         [](GraphBuilder& b) { binary(b, "Pow", "out", "x", b.constant("p", DT_FLOAT, {}, {2.5})); }, 1, false, {}, {"out"}, mcu},
    });
}

// ---- Softmax ---------------------------------------------------------------------------------

// What one write to storage may change of `v`: u of it (2^-11, or 2^-24 in float32), or half
// the smallest step below the normal range, where it flushes towards 0.
double stored_error(double v, int64_t float_size) {
    return float_size == 2 ? std::ldexp(std::fabs(v), -11) + std::ldexp(1.0, -25) : std::ldexp(std::fabs(v), -24) + std::ldexp(1.0, -150);
}

// The bound of each element of a softmax of `logits` (rows of `row` elements) on the NPU's road,
// with f = 2^-24 for the float32 arithmetic of a command. Each row's maximum m is exact; the
// difference d = x - m is computed (f) and stored; the exponential of the stored difference is
// off by the table's error T there (its clamp to the span included) and stored; the row sum S is
// added up in float32 (L f) and stored; the quotient is computed (f) and stored. With E the
// exponentials' errors and S at least 1 (the maximum's term), an element y = e / S is off by at
// most (E + y dS) / (S - dS) and the quotient's own rounding, dS = sum(E) + the sum's rounding.
std::vector<double> softmax_bounds(const std::vector<double>& logits, int64_t row, bool nre, int64_t float_size) {
    const double f = std::ldexp(1.0, -24);
    const auto rounding = [&](double v) { return stored_error(v, float_size) + f * std::fabs(v); };
    const v100::ops::FitRecord& exp_table = fit_of({"Softmax", exp_of, nre});
    std::vector<double> differences;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        const double m = *std::max_element(first, first + row);
        for (auto x = first; x != first + row; ++x) differences.push_back(*x - m);
    }
    const std::vector<double> stored = in_storage(differences, float_size);
    std::vector<double> bounds;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        std::vector<double> e, error;
        double sum = 0, sum_error = 0;
        for (size_t i = begin; i < begin + static_cast<size_t>(row); ++i) {
            const double d = differences[i], d_error = rounding(d);
            const double from_difference = std::exp(d + d_error) * d_error;
            const double table = std::max(fit_error(exp_table, exp_of, d), fit_error(exp_table, exp_of, stored[i]));
            e.push_back(std::exp(d));
            error.push_back(table + from_difference + stored_error(e.back() + table + from_difference, float_size));
            sum += e.back();
            sum_error += error.back();
        }
        const double sum_gap = sum_error + rounding(sum + sum_error) + static_cast<double>(row) * f * (sum + sum_error);
        for (size_t i = 0; i < e.size(); ++i) {
            const double y = e[i] / sum;
            const double quotient = (error[i] + y * sum_gap) / (sum - sum_gap);
            bounds.push_back(quotient + rounding(y + quotient));
        }
    }
    return bounds;
}

// The bound of a softmax the MCU computes in one routine: its float32 arithmetic and the
// rounding of each quotient.
std::vector<double> mcu_softmax_bounds(const std::vector<double>& want, int64_t float_size) {
    std::vector<double> bounds;
    for (double y : want) bounds.push_back(stored_error(y, float_size) + std::ldexp(y, -22));
    return bounds;
}

// `of` of each element x along rows of `row` elements, given the row's maximum m and the sum of
// exp(x - m) over the row.
template <typename Of>
std::vector<double> along_rows(const std::vector<double>& logits, int64_t row, Of of) {
    std::vector<double> y;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        const double m = *std::max_element(first, first + row);
        double sum = 0;
        for (auto x = first; x != first + row; ++x) sum += std::exp(*x - m);
        for (auto x = first; x != first + row; ++x) y.push_back(of(*x, m, sum));
    }
    return y;
}

std::vector<double> softmax_of(const std::vector<double>& logits, int64_t row) {
    return along_rows(logits, row, [](double x, double m, double sum) { return std::exp(x - m) / sum; });
}

struct SoftmaxCase {
    const char* what;
    Shape shape;
    std::vector<double> logits = {};  // normal ones of deviation 15 when empty
    std::string settings = "";
    int64_t float_size = 2;
    // The softmax reads a computed tensor (x times 1), not the model input: the subtraction of
    // the row maximum can then run as arithmetic by convolution.
    bool computed = false;
};

bool on_the_npu(const std::string& settings) { return settings.find("ACT_FUNC_USE_NPU: false") == std::string::npos; }

void expect_softmax(const SoftmaxCase& c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, c.shape);
    const std::string logits = c.computed ? binary(b, "Mul", "logits", "x", b.constant("one", DT_FLOAT, {}, {1.0})) : "x";
    unary(b, "Softmax", "out", logits);
    b.write((dir / "model.pb").string());
    const auto container = compile_v100(dir, fmt::format("MODEL_FILE: model.pb\nINPUT_OPS:\n  x: [{}]\nOUTPUT_OPS: [out]\n{}",
                                                         fmt::join(c.shape, ", "), c.settings));
    ASSERT_TRUE(container);
    const std::vector<double> fed = c.logits.empty() ? sample(c.shape, kKeyword, 31) : c.logits;
    const bool npu = on_the_npu(c.settings);
    const bool nre = c.settings.find("NRE: false") == std::string::npos;
    const std::vector<double> bounds =
        npu ? softmax_bounds(fed, c.shape.back(), nre, c.float_size) : mcu_softmax_bounds(softmax_of(fed, c.shape.back()), c.float_size);
    const std::vector<Input> inputs = {{"x", c.shape}};
    // Only the chain on the NPU subtracts the row maximum; the MCU's routine needs none.
    std::vector<std::string> present = {"max"}, absent = {"mcu/Softmax"};
    if (!npu) std::swap(present, absent);
    expect_run_matches(*container, {c.what, b.graph(), inputs, {fed}, {"out"}, 0, false, 0.0, c.float_size, bounds, 0,
                                    present, absent});
}

// Logits of keyword features reach far beyond the exponential's table: each row's maximum is
// subtracted first, on every setting that runs the chain.
TEST(V100Executed, Softmax) {
    const std::string float32 = "FLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n";
    const SoftmaxCase cases[] = {
        {"two equal largest logits", {1, 4}, {10.5, 10.5, 0, 0}},
        {"one row of a model input", {1, 12}},
        {"four rows of a computed tensor", {4, 12}, {}, "", 2, true},
        {"rows of a rank-3 input", {2, 3, 5}},
        {"many rows", {64, 12}, {}, "", 2, true},
        // The cases docs/roads.md names for the softmax's error: 98,304 elements in each storage and table.
        {"8192 rows", {8192, 12}, {}, "", 2, true},
        {"8192 rows, float32 storage", {8192, 12}, {}, float32, 4, true},
        {"8192 rows, the older table", {8192, 12}, {}, "NRE: false\n", 2, true},
        {"float32 storage", {4, 12}, {}, float32, 4, true},
        {"float32 storage, logits above the table", {1, 4}, {40, 30, 0, -20}, float32, 4},
        {"the older table", {4, 12}, {}, "NRE: false\n", 2, true},
        {"the 64-bit unit", {4, 12}, {}, "NPU_UNIT: NPU64\n", 2, true},
        {"the 64-bit unit with the older table", {2, 3, 5}, {}, "NPU_UNIT: NPU64\nNRE: false\n"},
        {"on the MCU", {4, 12}, {}, "ACT_FUNC_USE_NPU: false\n", 2, true},
        {"on the MCU, two equal largest logits", {1, 4}, {10.5, 10.5, 0, 0}, "ACT_FUNC_USE_NPU: false\n"},
    };
    for (const SoftmaxCase& c : cases) expect_softmax(c);
}

// ---- Log-softmax -----------------------------------------------------------------------------

// x - max - ln(sum(exp(x - max))) along rows of `row` elements.
std::vector<double> log_softmax_of(const std::vector<double>& logits, int64_t row) {
    return along_rows(logits, row, [](double x, double m, double sum) { return x - m - std::log(sum); });
}

// The bound of each element of a log-softmax on the NPU's road, binary16 storage and f = 2^-24
// for a command's float32 arithmetic. Each row's bias b is its maximum less 10; the difference
// v = x - b is computed (f) and stored; the exponential of the stored v is off by the table's
// error there and stored; the row's mean is summed (L f), divided and stored; the result v -
// ln(L mean) is computed (f on each of its three steps) and stored. With S the row sum (at least
// e^10, the maximum's term) off by dS, ln S is off by at most dS / (S - dS).
std::vector<double> log_softmax_bounds(const std::vector<double>& logits, int64_t row) {
    const double f = std::ldexp(1.0, -24);
    const auto stored = [](double v) { return from_half(to_half(v)); };
    const auto rounding = [&](double v) { return stored_error(v, 2) + f * std::fabs(v); };
    const v100::ops::FitRecord& exp_table = fit_of({"Softmax", exp_of});
    const std::vector<double> y = log_softmax_of(logits, row);
    std::vector<double> bounds;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        const double bias = *std::max_element(first, first + row) - 10;
        std::vector<double> v_error;
        double sum = 0, sum_error = 0;
        for (auto x = first; x != first + row; ++x) {
            const double v = *x - bias, d = rounding(v);
            const double table = std::max(fit_error(exp_table, exp_of, v), fit_error(exp_table, exp_of, stored(v)));
            const double e = std::exp(v), from_difference = std::exp(v + d) * d;
            v_error.push_back(d);
            sum += e;
            sum_error += table + from_difference + stored_error(e + table + from_difference, 2);
        }
        const auto l = static_cast<double>(row);
        sum_error += l * f * (sum + sum_error) + l * rounding((sum + sum_error) / l);
        const double log_sum = std::log(sum), log_error = sum_error / (sum - sum_error);
        for (int64_t i = 0; i < row; ++i) {
            const double out = y[begin + static_cast<size_t>(i)];
            const double error =
                v_error[static_cast<size_t>(i)] + log_error + f * (1 + std::fabs(log_sum) + log_error + std::fabs(out));
            bounds.push_back(error + stored_error(std::fabs(out) + error, 2));
        }
    }
    return bounds;
}

// The bound of the MCU's routine, x - 9 - ln(sum(exp(x - 9))) in float32: the difference's
// rounding carried through the exponential (f |x - 9| of a term), the sum's (L f), the
// logarithm's and the two subtractions', then the stored result.
std::vector<double> mcu_log_softmax_bounds(const std::vector<double>& logits, int64_t row) {
    const double f = std::ldexp(1.0, -24);
    const std::vector<double> y = log_softmax_of(logits, row);
    std::vector<double> bounds;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        double widest = 0, sum = 0;
        for (auto x = first; x != first + row; ++x) {
            widest = std::max(widest, std::fabs(*x - 9));
            sum += std::exp(*x - 9);
        }
        // Each term's exponential off by f |x - 9| and its own rounding, the sum by L f, the logarithm rounded.
        const double log_error = f * (widest + 2 + static_cast<double>(row)) + f * std::fabs(std::log(sum));
        for (int64_t i = 0; i < row; ++i) {
            const double x = *(first + i), out = y[begin + static_cast<size_t>(i)];
            const double error = log_error + f * (std::fabs(x - 9) + std::fabs(out));
            bounds.push_back(error + stored_error(std::fabs(out) + error, 2));
        }
    }
    return bounds;
}

struct LogSoftmaxCase {
    const char* what;
    Shape shape;
    bool pair;  // a Softmax read by a Log, else a LogSoftmax
    bool npu;   // ACT_FUNC_USE_NPU
};

// With NRE and the 64-bit unit both forms run as the log-softmax ops: on the NPU a pre-pass of
// the row maxima, whose MCU step hands the row subtractions their biases, and the main op; on
// the MCU one routine.
TEST(V100Executed, LogSoftmax) {
    const LogSoftmaxCase cases[] = {
        {"LogSoftmax on the NPU", {4, 12}, false, true},
        {"Softmax and Log on the NPU", {2, 3, 5}, true, true},
        {"LogSoftmax of one row on the NPU", {12}, false, true},
        {"LogSoftmax on the MCU", {4, 12}, false, false},
        {"Softmax and Log on the MCU", {2, 3, 5}, true, false},
    };
    for (const LogSoftmaxCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GraphBuilder b;
        b.placeholder("x", DT_FLOAT, c.shape);
        GraphBuilder reference = b;
        if (c.pair)
            unary(b, "Log", "out", unary(b, "Softmax", "sm", "x"));
        else
            unary(b, "LogSoftmax", "out", "x");
        unary(reference, "LogSoftmax", "out", "x");
        b.write((dir / "model.pb").string());
        const auto container =
            compile_v100(dir, fmt::format("MODEL_FILE: model.pb\nINPUT_OPS:\n  x: [{}]\nOUTPUT_OPS: [out]\nNPU_UNIT: NPU64\n{}",
                                          fmt::join(c.shape, ", "), c.npu ? "" : "ACT_FUNC_USE_NPU: false\n"));
        ASSERT_TRUE(container);
        const std::vector<double> fed = sample(c.shape, kKeyword, 37);
        const std::vector<Input> inputs = {{"x", c.shape}};
        const int64_t row = c.shape.back();
        const std::vector<std::string> runs =
            c.npu ? std::vector<std::string>{"down_sample_max", "mcu/SoftmaxAndLogBefore", "subscalar", "maclaurin", "mean",
                                             "mcu/SoftmaxAndLog"}
                  : std::vector<std::string>{"mcu/SoftmaxAndLogMcu"};
        expect_run_matches(*container, {c.what, reference.graph(), inputs, {fed}, {"out"}, 0, false, 0.0, 2,
                                        c.npu ? log_softmax_bounds(fed, row) : mcu_log_softmax_bounds(fed, row), 0, runs});
    }
}

// ---- Convolutions and pools ------------------------------------------------------------------

std::string filter(GraphBuilder& b, const Shape& shape, double scale) { return constant(b, "w", shape, scale, 9); }

// Bound: the rounded weights of one output's reduction and the result.
ExecutedCase nchw_convolution(const char* what, const char* type, const Shape& x, const Shape& f,
                              const std::vector<int64_t>& strides, const char* padding) {
    const int roundings = static_cast<int>(f[0] * f[1] * (std::string(type) == "Conv2D" ? f[2] : 1)) + 1;
    return {what, {{"x", x}},
            [=](GraphBuilder& b) { window(b, type, "out", {"x", filter(b, f, 0.2)}, strides, padding, "NCHW"); }, roundings,
            false, {}, {"out"}, "",
            [=](GraphBuilder& b) { nchw_reference(b, type, filter(b, f, 0.2), strides, padding); }};
}

// An NCHW convolution of x, 3x3 SAME, then an Add of a constant [C, 1, 1] and a Relu: one
// convolution-plus-add command. Bound: the convolution's roundings, the add's and the Relu's.
ExecutedCase nchw_convolution_plus_channels(const char* what, const char* type, const Shape& x, const Shape& f) {
    const int64_t channels = std::string(type) == "Conv2D" ? f[3] : f[2] * f[3];
    const int roundings = static_cast<int>(f[0] * f[1] * (std::string(type) == "Conv2D" ? f[2] : 1)) + 3;
    const auto add_relu = [=](GraphBuilder& b) {
        binary(b, "Add", "add", "conv", constant(b, "bias", {channels, 1, 1}, 5.0, 11));
        unary(b, "Relu", "out", "add");
    };
    return {what, {{"x", x}},
            [=](GraphBuilder& b) {
                window(b, type, "conv", {"x", filter(b, f, 0.2)}, {1, 1, 1, 1}, "SAME", "NCHW");
                add_relu(b);
            },
            roundings, true, {}, {"out"}, "",
            [=](GraphBuilder& b) {
                nchw_reference(b, type, filter(b, f, 0.2), {1, 1, 1, 1}, "SAME", {}, "conv");
                add_relu(b);
            }};
}

ExecutedCase nchw_pool(const char* what, const char* type, const Shape& x, const std::vector<int64_t>& ksize,
                       const std::vector<int64_t>& strides, const char* padding, int roundings) {
    return {what, {{"x", x}}, [=](GraphBuilder& b) { pool(b, type, ksize, strides, padding, "NCHW"); }, roundings, true,
            {}, {"out"}, "", [=](GraphBuilder& b) { nchw_reference(b, type, "", strides, padding, ksize); }};
}

// A Conv2DBackpropInput of NCHW data x into `out` channels first, on the 64-bit unit; the
// reference kernel takes NHWC. Bound: the rounded weights of one output's reduction over the
// zero-inserted planes and the result.
ExecutedCase transposed_convolution(const char* what, const Shape& x, const Shape& out, const Shape& f, int64_t stride,
                                    const char* padding) {
    const auto build = [=](GraphBuilder& b, bool nhwc) {
        const Shape sizes = nhwc ? nhwc_of(out) : out;
        const std::string size = b.constant("sizes", DT_INT32, {4}, std::vector<double>(sizes.begin(), sizes.end()));
        const std::vector<int64_t> strides = {1, 1, stride, stride};
        const std::string data =
            nhwc ? b.op("Transpose", "x_nhwc", {"x", ints(b, "to_nhwc", {0, 2, 3, 1})}).attr("T", DT_FLOAT).name() : "x";
        window(b, "Conv2DBackpropInput", nhwc ? "y" : "out", {size, filter(b, f, 0.2), data}, nhwc ? nhwc_of(strides) : strides,
               padding, nhwc ? "NHWC" : "NCHW");
        if (nhwc) b.op("Transpose", "out", {"y", ints(b, "to_nchw", {0, 3, 1, 2})}).attr("T", DT_FLOAT);
    };
    return running({what, {{"x", x}}, [=](GraphBuilder& b) { build(b, false); },
                    static_cast<int>(f[0] * f[1] * f[3]) + 1, false, {}, {"out"}, "NPU_UNIT: NPU64\n",
                    [=](GraphBuilder& b) { build(b, true); }},
                   {"mcu/Conv2DBackpropInput", "conv2d"});
}

TEST(V100Executed, Convolutions) {
    expect_cases({
        // Three channels in through the MCU's padded layout, six out through its NHWC layout.
        {"NHWC 3x3 SAME, 3 to 6 channels", {{"x", {1, 8, 8, 3}}},
         [](GraphBuilder& b) { window(b, "Conv2D", "out", {"x", filter(b, {3, 3, 3, 6}, 0.2)}, {1, 1, 1, 1}, "SAME", "NHWC"); },
         27 + 1},
        // Five channels in and out: one matrix multiply per tap over flagged rows.
        {"NHWC 3x3 SAME, 5 to 6 channels", {{"x", {1, 6, 6, 5}}},
         [](GraphBuilder& b) { window(b, "Conv2D", "out", {"x", filter(b, {3, 3, 5, 6}, 0.2)}, {1, 1, 1, 1}, "SAME", "NHWC"); },
         45 + 9},
        {"NHWC 3x3 VALID, stride 2", {{"x", {1, 9, 9, 5}}},
         [](GraphBuilder& b) { window(b, "Conv2D", "out", {"x", filter(b, {3, 3, 5, 6}, 0.2)}, {1, 2, 2, 1}, "VALID", "NHWC"); },
         45 + 9},
        nchw_convolution("NCHW 3x3 SAME", "Conv2D", {1, 4, 8, 8}, {3, 3, 4, 6}, {1, 1, 1, 1}, "SAME"),
        nchw_convolution("NCHW 2x2 VALID, stride 2", "Conv2D", {1, 3, 8, 8}, {2, 2, 3, 4}, {1, 1, 2, 2}, "VALID"),
        {"NHWC 1x1", {{"x", {1, 6, 6, 8}}},
         [](GraphBuilder& b) { window(b, "Conv2D", "out", {"x", filter(b, {1, 1, 8, 12}, 0.2)}, {1, 1, 1, 1}, "SAME", "NHWC"); },
         8 + 1},
        nchw_convolution("NCHW 1x1", "Conv2D", {1, 8, 6, 6}, {1, 1, 8, 12}, {1, 1, 1, 1}, "VALID"),
        nchw_convolution("NCHW depthwise 3x3 SAME, multiplier 2", "DepthwiseConv2dNative", {1, 3, 8, 8}, {3, 3, 3, 2},
                         {1, 1, 1, 1}, "SAME"),
        // An Add of a constant [C, 1, 1] behind an NCHW convolution: one convolution-plus-add command.
        nchw_convolution_plus_channels("NCHW convolution plus a channel constant", "Conv2D", {1, 3, 8, 8}, {3, 3, 3, 4}),
        running(nchw_convolution_plus_channels("NCHW depthwise convolution plus a channel constant", "DepthwiseConv2dNative",
                                               {1, 4, 8, 8}, {3, 3, 4, 1}),
                {"depthwise_conv2d_add"}),
        // A constant that widens the result to two batches stays an add of its own.
        {"NCHW convolution plus a constant of two batches", {{"x", {1, 3, 8, 8}}},
         [](GraphBuilder& b) {
             window(b, "Conv2D", "conv", {"x", filter(b, {3, 3, 3, 4}, 0.2)}, {1, 1, 1, 1}, "SAME", "NCHW");
             binary(b, "Add", "out", "conv", constant(b, "k", {2, 1, 1, 1}, 5.0, 12));
         },
         27 + 2, true, {}, {"out"}, "",
         [](GraphBuilder& b) {
             nchw_reference(b, "Conv2D", filter(b, {3, 3, 3, 4}, 0.2), {1, 1, 1, 1}, "SAME", {}, "conv");
             binary(b, "Add", "out", "conv", constant(b, "k", {2, 1, 1, 1}, 5.0, 12));
         }},
        // SAME at stride 2 pads the forward convolution by one, behind the data.
        transposed_convolution("transposed 3x3 SAME, stride 2", {1, 3, 4, 4}, {1, 4, 8, 8}, {3, 3, 4, 3}, 2, "SAME"),
        transposed_convolution("transposed 5x5 VALID, stride 2", {1, 2, 3, 3}, {1, 3, 10, 10}, {5, 5, 3, 2}, 2, "VALID"),
    });
}

TEST(V100Executed, Pools) {
    expect_cases({
        {"NHWC max pool 3x3 SAME, stride 2", {{"x", {1, 9, 9, 4}}},
         [](GraphBuilder& b) { pool(b, "MaxPool", {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME", "NHWC"); }, 1},
        nchw_pool("NCHW max pool 2x2 VALID", "MaxPool", {1, 4, 8, 8}, {1, 1, 2, 2}, {1, 1, 2, 2}, "VALID", 1),
        // The average counts the samples of the input under the window only.
        nchw_pool("NCHW average pool 3x3 SAME", "AvgPool", {1, 2, 7, 7}, {1, 1, 3, 3}, {1, 1, 1, 1}, "SAME", 9 + 2),
        {"NHWC average pool 2x2 VALID", {{"x", {1, 6, 6, 3}}},
         [](GraphBuilder& b) { pool(b, "AvgPool", {1, 2, 2, 1}, {1, 2, 2, 1}, "VALID", "NHWC"); }, 4 + 2, true},
    });
}

// ---- Reductions ------------------------------------------------------------------------------

ExecutedCase reduction(const char* what, const char* type, const Shape& shape, const std::vector<double>& axes,
                       bool keep_dims, int roundings) {
    return {what, {{"x", shape}},
            [=](GraphBuilder& b) {
                b.op(type, "out", {"x", ints(b, "axes", axes)}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32)
                    .attr("keep_dims", keep_dims);
            },
            roundings, true};
}

TEST(V100Executed, Reductions) {
    expect_cases({
        reduction("sum over height and width", "Sum", {1, 8, 8, 12}, {1, 2}, false, 64 + 2),
        reduction("mean over the last axis", "Mean", {4, 200}, {1}, true, 200 + 2),
        reduction("max over the first axis", "Max", {6, 20}, {0}, false, 1),
        reduction("min over everything", "Min", {5, 30}, {0, 1}, false, 1),
    });
}

// ---- Slices, concatenation, split, transpose -------------------------------------------------

TEST(V100Executed, SlicesConcatSplitTranspose) {
    expect_cases({
        {"slice", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("Slice", "out", {"x", ints(b, "begin", {0, 1, 0, 2}), ints(b, "size", {1, 2, 4, 5})})
                 .attr("T", DT_FLOAT).attr("Index", DT_INT32);
         },
         1},
        {"strided slice, stride 2 and a shrunk axis", {{"x", {2, 6, 5}}},
         [](GraphBuilder& b) {
             b.op("StridedSlice", "out", {"x", ints(b, "begin", {1, 0, 1}), ints(b, "end", {2, 6, 5}), ints(b, "strides", {1, 2, 1})})
                 .attr("T", DT_FLOAT).attr("Index", DT_INT32).attr("begin_mask", int64_t{0}).attr("end_mask", int64_t{0})
                 .attr("ellipsis_mask", int64_t{0}).attr("new_axis_mask", int64_t{0}).attr("shrink_axis_mask", int64_t{1});
         },
         1},
        {"concat on channels", {{"x", kImage}, {"y", {1, 4, 4, 3}}},
         [](GraphBuilder& b) {
             b.op("ConcatV2", "out", {"x", "y", b.constant("axis", DT_INT32, {}, {3})}).attr("T", DT_FLOAT).attr("N", int64_t{2})
                 .attr("Tidx", DT_INT32);
         },
         1},
        // Columns of equal shape side by side: staged and transposed by the MCU.
        {"concat of columns", {{"x", {6, 1}}, {"y", {6, 1}}, {"z", {6, 1}}},
         [](GraphBuilder& b) {
             b.op("ConcatV2", "out", {"x", "y", "z", b.constant("axis", DT_INT32, {}, {1})}).attr("T", DT_FLOAT)
                 .attr("N", int64_t{3}).attr("Tidx", DT_INT32);
         },
         1},
        {"split, then the difference of its parts", {{"x", kImage}},
         [](GraphBuilder& b) {
             auto split = b.op("Split", "split", {b.constant("dim", DT_INT32, {}, {3}), "x"}).attr("T", DT_FLOAT)
                              .attr("num_split", int64_t{2});
             binary(b, "Sub", "out", split.output(0), split.output(1));
         },
         1, true},
        // Ports of one op as model outputs, the second first: each its part of the split's buffer.
        {"the ports of a split as outputs", {{"x", {2, 4}}},
         [](GraphBuilder& b) {
             b.op("Split", "y", {b.constant("dim", DT_INT32, {}, {1}), "x"}).attr("T", DT_FLOAT).attr("num_split", int64_t{2});
         },
         1, true, {}, {"y:1", "y"}},
        {"transpose, channels first", {{"x", kImage}},
         [](GraphBuilder& b) {
             b.op("Transpose", "out", {"x", ints(b, "perm", {0, 3, 1, 2})}).attr("T", DT_FLOAT).attr("Tperm", DT_INT32);
         },
         1},
        {"transpose of three axes", {{"x", {2, 3, 4}}},
         [](GraphBuilder& b) {
             b.op("Transpose", "out", {"x", ints(b, "perm", {2, 0, 1})}).attr("T", DT_FLOAT).attr("Tperm", DT_INT32);
         },
         1},
        // Views: no command of their own, their readers read the viewed block.
        {"reshape, expand dims, squeeze", {{"x", {2, 6}}},
         [](GraphBuilder& b) {
             const std::string r = unary(b, "Relu", "r", "x");
             const std::string reshaped =
                 b.op("Reshape", "reshaped", {r, ints(b, "shape", {3, 4})}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
             const std::string expanded = b.op("ExpandDims", "expanded", {reshaped, b.constant("dim", DT_INT32, {}, {0})})
                                              .attr("T", DT_FLOAT).attr("Tdim", DT_INT32);
             const std::string squeezed =
                 b.op("Squeeze", "squeezed", {expanded}).attr("T", DT_FLOAT).attr("squeeze_dims", std::vector<int64_t>{0});
             binary(b, "Sub", "out", squeezed, constant(b, "v", {4}, 3.0, 12));
         },
         2, true},
        {"pack and unpack", {{"x", {3, 4}}, {"y", {3, 4}}},
         [](GraphBuilder& b) {
             auto pack = b.op("Pack", "pack", {"x", "y"}).attr("T", DT_FLOAT).attr("N", int64_t{2}).attr("axis", int64_t{1});
             auto unpack = b.op("Unpack", "unpack", {pack}).attr("T", DT_FLOAT).attr("num", int64_t{3}).attr("axis", int64_t{0});
             binary(b, "Add", "out", unpack.output(0), unpack.output(2));
         },
         1, true},
    });
}

// ---- Data movement ---------------------------------------------------------------------------

TEST(V100Executed, DataMovement) {
    expect_cases({
        {"tile", {{"x", {2, 3}}},
         [](GraphBuilder& b) { b.op("Tile", "out", {"x", ints(b, "m", {1, 3})}).attr("T", DT_FLOAT).attr("Tmultiples", DT_INT32); },
         1},
        {"reverse", {{"x", {3, 5}}},
         [](GraphBuilder& b) { b.op("ReverseV2", "out", {"x", ints(b, "axis", {1})}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32); },
         1},
        {"pad", {{"x", {1, 3, 5, 6}}},
         [](GraphBuilder& b) {
             b.op("Pad", "out", {"x", b.constant("paddings", DT_INT32, {4, 2}, {0, 0, 0, 0, 1, 2, 2, 0})})
                 .attr("T", DT_FLOAT).attr("Tpaddings", DT_INT32);
         },
         1},
        {"select by a run-time predicate", {{"p", {1}}, {"x", {1, 6}}, {"y", {1, 6}}},
         [](GraphBuilder& b) {
             const std::string cond = binary(b, "Less", "cond", "p", b.constant("zero", DT_FLOAT, {1}, {0.0}));
             b.op("Select", "out", {cond, "x", "y"}).attr("T", DT_FLOAT);
         },
         1},
        {"gather rows", {{"x", {5, 4}}},
         [](GraphBuilder& b) {
             b.op("GatherV2", "out", {"x", ints(b, "rows", {3, 0, 3}), b.constant("axis", DT_INT32, {}, {0})})
                 .attr("Tparams", DT_FLOAT).attr("Tindices", DT_INT32).attr("Taxis", DT_INT32);
         },
         1},
    });
}

// ---- Comparisons and division ----------------------------------------------------------------

TEST(V100Executed, ComparisonsAndDivision) {
    const auto two = [](const char* type) {
        return ExecutedCase{type, {{"x", kImage}, {"y", {8}}}, [type](GraphBuilder& b) { binary(b, type, "out", "x", "y"); }, 1};
    };
    expect_cases({
        two("Less"), two("GreaterEqual"), two("Maximum"), two("Minimum"), two("SquaredDifference"),
        {"equal and logical and", {{"x", {2, 6}}},
         [](GraphBuilder& b) {
             const std::string rounded = unary(b, "Relu", "r", "x");
             const std::string zero = b.constant("zero", DT_FLOAT, {}, {0.0});
             const std::string eq = binary(b, "Equal", "eq", rounded, zero);
             const std::string le = binary(b, "LessEqual", "le", "x", b.constant("ten", DT_FLOAT, {}, {-10.0}));
             b.op("LogicalAnd", "out", {eq, le});
         },
         1},
        {"logical or, xor and not", {{"x", {2, 6}}, {"y", {2, 6}}},
         [](GraphBuilder& b) {
             const std::string zero = b.constant("zero", DT_FLOAT, {}, {0.0});
             const std::string a = binary(b, "Less", "a", "x", zero), c = binary(b, "Less", "c", "y", zero);
             const std::string either = b.op("LogicalOr", "or", {a, c});
             const std::string one = b.op("LogicalXor", "xor", {a, c});
             b.op("LogicalAnd", "out", {either, b.op("LogicalNot", "not", {one})});
         },
         1},
        {"floor division and modulo", {{"x", kImage}, {"y", kImage, uniform(0.5, 10)}},
         [](GraphBuilder& b) {
             binary(b, "FloorDiv", "out", "x", "y");
             binary(b, "FloorMod", "mod", "x", "y");
         },
         // A quotient near an integer may floor either way after the inputs' rounding: none is.
         1, true, {}, {"out", "mod"}, "NPU_UNIT: NPU64\n"},
        {"division of two tensors", {{"x", kImage}, {"y", kImage, uniform(0.5, 20)}},
         [](GraphBuilder& b) { binary(b, "RealDiv", "out", "x", "y"); }, 1},
        // A dividend of the common area over one element: a multiplication by the reciprocal.
        {"division by one element", {{"x", kImage}},
         [](GraphBuilder& b) {
             const std::string q = binary(b, "RealDiv", "q", unary(b, "Relu", "r", "x"), b.constant("d", DT_FLOAT, {}, {3.0}));
             unary(b, "Relu", "out", q);
         },
         4},
        {"division by a channel constant", {{"x", {1, 6, 4, 4}}},
         [](GraphBuilder& b) {
             const std::string q = binary(b, "RealDiv", "q", unary(b, "Relu", "r", "x"), constant(b, "d", {1, 6, 1, 1}, 3.0, 10));
             unary(b, "Relu", "out", q);
         },
         4},
        {"power", {{"x", kImage, uniform(0.5, 4)}},
         [](GraphBuilder& b) { binary(b, "Pow", "out", "x", b.constant("p", DT_FLOAT, {}, {3.0})); }, 4},
    });
}

// ---- Merged ops ------------------------------------------------------------------------------

TEST(V100Executed, MergedOps) {
    expect_cases({
        // The results read by an op each.
        {"moments", {{"x", kImage}},
         [](GraphBuilder& b) {
             add_moments_nodes(b, "moments/", "x", {1, 2}, 16);
             const std::string one = b.constant("one", DT_FLOAT, {}, {1.0});
             binary(b, "Mul", "out", "moments/normalize/mean", one);
             binary(b, "Mul", "var", "moments/normalize/variance", one);
         },
         // The square of each value, the sum of 16 of them, the difference of two, the product.
         16 + 5, true, {}, {"out", "var"}},
        // Read as model outputs through views, the results keep the sub-graph apart.
        {"moments behind Identities", {{"x", kImage}},
         [](GraphBuilder& b) {
             add_moments_nodes(b, "moments/", "x", {1, 2}, 16);
             unary(b, "Identity", "out", "moments/normalize/mean");
             unary(b, "Identity", "var", "moments/normalize/variance");
         },
         16 + 4, true, {}, {"out", "var"}},
        {"PReLU", {{"x", {1, 3, 4, 4}}},
         [](GraphBuilder& b) { tf_prelu(b, "net/prelu1", "x", {0.25, -0.5, 2.0}, {3}); }, 2, false, {}, {"net/prelu1/add"}},
        // Read through an Identity, which views the merged op's result.
        {"PReLU behind an Identity", {{"x", {1, 3, 4, 4}}},
         [](GraphBuilder& b) { unary(b, "Identity", "out", tf_prelu(b, "net/prelu1", "x", {0.25, -0.5, 2.0}, {3})); }, 2},
        {"dilated convolution", {{"x", {1, 12, 12, 4}}},
         [](GraphBuilder& b) {
             unary(b, "Identity", "out",
                   tf_dilated_conv(b, "conv2d_1/convolution/", "x", {{3, 3, 4, 8}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}}));
         },
         36 + 9, true},
    });
}

// ---- Control flow ----------------------------------------------------------------------------

// The largest error of `table` over [lo, hi] (finely sampled, its clamp outside the span
// included): what one evaluation may add wherever a loop's values go.
double table_error_over(const Table& table, double lo, double hi) {
    std::vector<double> xs;
    for (double x = lo; x <= hi; x += 1.0 / 1024) xs.push_back(x);
    return table_error(table, xs);
}

// A graph with a while loop, tensor arrays or both, compared with the flow reference. Its bound:
// `roundings` per turn over `turns` turns on the largest value of the path (the inputs', the
// outputs' or `magnitude`), and `tables`, the sum of one error of each polynomial table a turn
// evaluates, every turn.
ExecutedCase looped(const char* what, std::vector<Input> inputs, std::function<void(GraphBuilder&)> build,
                    std::vector<std::string> outputs, int turns, int roundings, double tables = 0, double magnitude = 0) {
    return {what, std::move(inputs), std::move(build), turns * roundings, true, {}, std::move(outputs), "", nullptr, 2,
            turns * tables, magnitude};
}

std::vector<double> scaled_sample(const Shape& shape, double scale, uint64_t seed) {
    std::vector<double> values = sample(shape, {1.0}, seed);
    for (double& v : values) v *= scale;
    return values;
}

// A constant of the recurrent loop's body: in its frame through a control input.
std::string rnn_constant(GraphBuilder& b, const std::string& name, const Shape& shape, const std::vector<double>& values) {
    return b.constant("rnn/while/" + name, DT_FLOAT, shape, values).input("^rnn/while/Identity");
}

// The largest sum of magnitudes down a column of the [rows, cols] matrix `m`: how much a
// product by it may grow the largest element of a row.
double column_norm(const std::vector<double>& m, int64_t rows, int64_t cols) {
    double norm = 0;
    for (int64_t j = 0; j < cols; ++j) {
        double sum = 0;
        for (int64_t i = 0; i < rows; ++i) sum += std::fabs(m[static_cast<size_t>(i * cols + j)]);
        norm = std::max(norm, sum);
    }
    return norm;
}

RecurrentFront the_input() {
    return [](GraphBuilder&) { return std::string("x"); };
}

TEST(V100Executed, TensorArraysAndLoops) {
    const auto running_sum = [](GraphBuilder& b, const std::string& row, const std::vector<std::string>& states) {
        return std::vector<std::string>{binary(b, "Add", "rnn/while/sum", row, states.at(0))};
    };
    // h' = tanh(row W + h U + bias), U small enough that an error of h shrinks from turn to turn;
    // its values stay within |row| |W| + |U| + |bias| (|h| is at most 1).
    const std::vector<double> w = scaled_sample({4, 5}, 0.05, 51), u = scaled_sample({5, 5}, 0.1, 52),
                              bias = scaled_sample({5}, 1.0, 53);
    const auto tanh_cell = [&](GraphBuilder& b, const std::string& row, const std::vector<std::string>& states) {
        const std::string xw = binary(b, "MatMul", "rnn/while/xw", row, rnn_constant(b, "w", {4, 5}, w));
        const std::string hu = binary(b, "MatMul", "rnn/while/hu", states.at(0), rnn_constant(b, "u", {5, 5}, u));
        const std::string sum = binary(b, "Add", "rnn/while/sum", xw, hu);
        const std::string biased = binary(b, "BiasAdd", "rnn/while/biased", sum, rnn_constant(b, "bias", {5}, bias));
        return std::vector<std::string>{unary(b, "Tanh", "rnn/while/h", biased)};
    };
    const double tanh_path = largest(sample({6, 1, 4}, Spread{1.0}, 17)) * column_norm(w, 4, 5) + column_norm(u, 5, 5) + largest(bias);
    // A counter from 0 to 7 and a state h' = h / 2 + x, x entering the loop from outside.
    const auto halving_loop = [](GraphBuilder& b) {
        b.constant("i0", DT_INT32, {}, {0});
        const auto cond = [](const LoopTurn& t) {
            t.constant("limit", DT_INT32, {}, {7});
            return t.b.op("Less", t.prefix + "/less", {t.values[0], t.prefix + "/limit"}).attr("T", DT_INT32).name();
        };
        const auto body = [](const LoopTurn& t) {
            t.constant("one", DT_INT32, {}, {1});
            const std::string next = t.b.op("Add", t.prefix + "/next", {t.values[0], t.prefix + "/one"}).attr("T", DT_INT32);
            t.constant("half", DT_FLOAT, {}, {0.5});
            const std::string halved = binary(t.b, "Mul", t.prefix + "/halved", t.values[1], t.prefix + "/half");
            return std::vector<std::string>{next, binary(t.b, "Add", t.prefix + "/h", halved, t.outer("x", "x", DT_FLOAT))};
        };
        const auto exits = while_loop(b, "loop", {{"i0", DT_INT32}, {"h0", DT_FLOAT}}, cond, body);
        b.op("Identity", "turns", {exits[0]}).attr("T", DT_INT32);
        unary(b, "Identity", "out", exits[1]);
    };
    const double tanh_error = table_error_over({"Tanh", tanh_of}, -60, 60);
    expect_cases({
        // Each row scattered into an array, read by the counter, added to the state, written to
        // the output array, which is gathered after the loop: one rounding per turn.
        looped("running sums through tensor arrays", {{"x", {5, 1, 4}}},
               [&](GraphBuilder& b) { recurrent_loop_graph(b, 5, 4, 4, 1, running_sum, the_input(), 0); }, {"out", "state"}, 5, 1),
        // Per turn: the products' weights and sums (4 + 5), the add, the bias add, the tanh.
        looped("a tanh cell through tensor arrays", {{"x", {6, 1, 4}, Spread{1.0}}},
               [&](GraphBuilder& b) { recurrent_loop_graph(b, 6, 4, 5, 1, tanh_cell, the_input(), 0); }, {"out", "state"}, 6,
               4 + 5 + 3, tanh_error, tanh_path),
        // Per turn: the product and the sum; the state's past errors halve every turn.
        looped("a counter and a halving state", {{"x", {1, 6}}, {"h0", {1, 6}}}, halving_loop, {"turns", "out"}, 7, 2),
    });
}

// ---- A real model ----------------------------------------------------------------------------

// DNN_S's logits: four layers of rounded weights, reductions of 250 and 144 elements, bias adds
// and ReLUs.
constexpr int kDnnSRoundings = 250 + 3 * 144 + 8;

// DNN_S up to its last Add before the softmax: three dense layers with their ReLUs and the final one.
TEST(V100Executed, DnnS) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    const GraphDef graph = read_graph_def(model_path(DNN_S.file).string());
    const std::vector<Input> inputs = {{DNN_S.input, DNN_S.shape}};
    const std::vector<std::vector<double>> fed = {sample(DNN_S.shape, kKeyword, 29)};
    const auto container = compile_v100(dir, fmt::format("MODEL_FILE: {}\nINPUT_OPS:\n  {}: [{}]\nOUTPUT_OPS: [{}]\n",
                                                         model_path(DNN_S.file).string(), DNN_S.input,
                                                         fmt::join(DNN_S.shape, ", "), DNN_S.output));
    ASSERT_TRUE(container);
    expect_run_matches(*container, {"DNN_S", graph, inputs, fed, {DNN_S.output}, kDnnSRoundings, false, 0.0});
}

// DNN_S up to its softmax on feature-like inputs, whose logits reach far beyond the exponential's
// table. The softmax of the executed logits x' is bounded as above; the logits' own error D
// (measured on the same commands compiled up to the last Add, and held to the bound of the test
// above) moves each element of the model's softmax by a factor within exp(+-2 D).
TEST(V100Executed, DnnSToItsSoftmax) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    const std::string model = model_path(DNN_S.file).string();
    const auto compiled = [&](const TempDir& dir, const std::string& output) {
        return compile_v100(dir, fmt::format("MODEL_FILE: {}\nINPUT_OPS:\n  {}: [{}]\nOUTPUT_OPS: [{}]\n", model, DNN_S.input,
                                             fmt::join(DNN_S.shape, ", "), output));
    };
    TempDir logits_dir, softmax_dir;
    const auto logits = compiled(logits_dir, DNN_S.output), softmax = compiled(softmax_dir, "labels_softmax");
    ASSERT_TRUE(logits && softmax);
    const GraphDef graph = read_graph_def(model);
    const std::vector<Input> inputs = {{DNN_S.input, DNN_S.shape}};
    for (uint64_t seed = 100; seed < 120; ++seed) {
        const std::vector<double> fed = sample(DNN_S.shape, kKeyword, seed);
        const std::vector<double> executed = run_v100(v100_image(*logits), {fed}).outputs.at(0);
        const std::vector<double> exact = FlowReference(graph).run({{DNN_S.input, Tensor::from_doubles(DT_FLOAT, DNN_S.shape, fed)}},
                                                                   DNN_S.output).to_doubles();
        ASSERT_EQ(executed.size(), exact.size());
        double logit_gap = 0;
        for (size_t i = 0; i < exact.size(); ++i) logit_gap = std::max(logit_gap, std::fabs(executed[i] - exact[i]));
        EXPECT_LE(logit_gap, kDnnSRoundings * std::ldexp(largest(exact), -11)) << "logits of sample " << seed;
        std::vector<double> bounds = softmax_bounds(executed, static_cast<int64_t>(executed.size()), true, 2);
        const std::vector<double> y = softmax_of(exact, static_cast<int64_t>(exact.size()));
        for (size_t i = 0; i < bounds.size(); ++i) bounds[i] += y[i] * std::expm1(2 * logit_gap);
        const std::string what = fmt::format("DNN_S to its softmax, sample {}", seed);
        expect_run_matches(*softmax, {what.c_str(), graph, inputs, {fed}, {"labels_softmax"}, 0, false, 0.0, 2, bounds});
    }
}

// Values of one tensor on the host, in double, with the error budget of each element.
struct Bounded {
    std::vector<double> v, e;
};

// What the image computes of the LSTM_S cell, step by step in double, with each step's error
// budget to first order: the rounding of each stored weight and of each result (stored_error),
// float32 sums (2^-24 for each term), the tables' errors where a sigmoid or a tanh is evaluated,
// and its inputs' errors through its slope (at most 1/4 for a sigmoid, 1 for a tanh) or, for a
// product by a matrix, the largest of them: a budget, which takes a reduction to pass its inputs'
// errors on without adding them up. Worst-case sums through the cell's weights (column sums of
// 13 to 21) grow without bound over the turns, where the image's errors do not.
class LstmBound {
public:
    explicit LstmBound(double sigmoid_table, double tanh_table) : sigmoid_table_(sigmoid_table), tanh_table_(tanh_table) {}

    // z [1, rows] times the [rows, cols] matrix m, plus `bias` (none when empty).
    Bounded product(const Bounded& z, const std::vector<double>& m, int64_t cols, const std::vector<double>& bias) const {
        const auto rows = static_cast<int64_t>(z.v.size());
        Bounded out{std::vector<double>(static_cast<size_t>(cols)), std::vector<double>(static_cast<size_t>(cols))};
        for (int64_t j = 0; j < cols; ++j) {
            double sum = 0, terms = 0, carried = 0;
            for (int64_t k = 0; k < rows; ++k) {
                const double w = m[static_cast<size_t>(k * cols + j)];
                sum += z.v[static_cast<size_t>(k)] * w;
                terms += std::fabs(z.v[static_cast<size_t>(k)] * w);
                carried = std::max(carried, z.e[static_cast<size_t>(k)]);
            }
            double error = carried + (u_ + static_cast<double>(rows) * f_) * terms + stored_error(sum, 2);
            if (!bias.empty()) {
                const double b = bias[static_cast<size_t>(j)];
                error += u_ * std::fabs(b) + stored_error(sum + b, 2);
                sum += b;
            }
            out.v[static_cast<size_t>(j)] = sum;
            out.e[static_cast<size_t>(j)] = error;
        }
        return out;
    }
    // Element-wise: a + b, a * b, a * a constant vector, a + a constant.
    Bounded add(const Bounded& a, const Bounded& b) const {
        return map2(a, b, [](double x, double y) { return x + y; }, [](double, double, double ex, double ey) { return ex + ey; });
    }
    Bounded mul(const Bounded& a, const Bounded& b) const {
        return map2(a, b, [](double x, double y) { return x * y; },
                    [](double x, double y, double ex, double ey) { return std::fabs(x) * ey + std::fabs(y) * ex + ex * ey; });
    }
    Bounded scaled(const Bounded& a, const std::vector<double>& w) const {
        Bounded c{w, std::vector<double>(w.size())};
        for (size_t i = 0; i < w.size(); ++i) c.e[i] = u_ * std::fabs(w[i]);
        return mul(a, c);
    }
    Bounded plus(const Bounded& a, double k) const {
        return add(a, {std::vector<double>(a.v.size(), k), std::vector<double>(a.v.size(), stored_error(k, 2))});
    }
    Bounded sigmoid(const Bounded& a) const { return activation(a, sigmoid_of, 0.25, sigmoid_table_); }
    Bounded tanh(const Bounded& a) const { return activation(a, tanh_of, 1.0, tanh_table_); }

private:
    template <class F, class E>
    Bounded map2(const Bounded& a, const Bounded& b, F value, E error) const {
        Bounded out;
        for (size_t i = 0; i < a.v.size(); ++i) {
            const double v = value(a.v[i], b.v[i]);
            out.v.push_back(v);
            out.e.push_back(error(a.v[i], b.v[i], a.e[i], b.e[i]) + f_ * std::fabs(v) + stored_error(v, 2));
        }
        return out;
    }
    Bounded activation(const Bounded& a, double (*fn)(double), double slope, double table) const {
        Bounded out;
        for (size_t i = 0; i < a.v.size(); ++i) {
            out.v.push_back(fn(a.v[i]));
            out.e.push_back(slope * a.e[i] + table + stored_error(1.0, 2));
        }
        return out;
    }

    double sigmoid_table_, tanh_table_;
    const double u_ = std::ldexp(1.0, -11), f_ = std::ldexp(1.0, -24);
};

// LSTM_S on feature-like inputs: 25 turns of an LSTM cell with peepholes and a projection, its
// time steps read from a tensor array, then a dense layer and the softmax. The logits' bound is
// an error budget: what each turn adds by its roundings and its tables (LstmBound, along the
// values the cell takes, which the host computes from the model's weights and checks against
// the flow reference), summed over the turns as if no turn grew the errors it is handed, then
// the dense layer's. The softmax is bounded as DNN_S's.
TEST(V100Executed, LstmS) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    const std::string model = model_path(LSTM_S.file).string();
    const GraphDef graph = read_graph_def(model);
    const FlowReference reference(graph);
    const auto weights = [&](const std::string& name) { return reference.run({}, name).to_doubles(); };
    const std::string cell = "lstm/rnn/lstm_cell/";
    const std::vector<double> kernel = weights(cell + "kernel/read"), bias = weights(cell + "bias/read");
    const std::vector<double> projection = weights(cell + "projection/kernel/read");
    const std::vector<double> w_f = weights(cell + "w_f_diag/read"), w_i = weights(cell + "w_i_diag/read"),
                              w_o = weights(cell + "w_o_diag/read");
    const auto nodes = map_nodes(graph);
    const std::vector<double> dense = weights(nodes.at("Output-Layer/MatMul")->input(1));
    const std::vector<double> dense_bias = weights(nodes.at("Output-Layer/add")->input(1));
    // A constant of the loop: read from its node.
    const double forget_bias = get_attr_tensor(*nodes.at("LSTM-Layer/lstm/rnn/while/rnn/lstm_cell/add/y"), "value").to_doubles().at(0);
    const int64_t units = static_cast<int64_t>(w_f.size()), projected = static_cast<int64_t>(projection.size()) / units;
    const int64_t in = LSTM_S.shape.back(), turns = LSTM_S.shape[1];
    const auto classes = static_cast<int64_t>(dense_bias.size());
    const LstmBound bound(table_error_over({"Sigmoid", sigmoid_of}, -60, 60), table_error_over({"Tanh", tanh_of}, -60, 60));

    TempDir logits_dir, softmax_dir;
    const auto compiled = [&](const TempDir& dir, const std::string& output) {
        return compile_v100(dir, fmt::format("MODEL_FILE: {}\nINPUT_OPS:\n  {}: [{}]\nOUTPUT_OPS: [{}]\n", model, LSTM_S.input,
                                             fmt::join(LSTM_S.shape, ", "), output));
    };
    const auto logits_image = compiled(logits_dir, "Output-Layer/add"), softmax_image = compiled(softmax_dir, LSTM_S.output);
    ASSERT_TRUE(logits_image && softmax_image);
    const std::vector<Input> inputs = {{LSTM_S.input, LSTM_S.shape}};
    for (uint64_t seed : {200, 201}) {
        const std::vector<double> fed = sample(LSTM_S.shape, kKeyword, seed);
        // Each turn starts from exact values: what it adds is its own error, summed over the turns.
        const auto exact = [](std::vector<double> v) { return Bounded{v, std::vector<double>(v.size())}; };
        Bounded c = exact(std::vector<double>(static_cast<size_t>(units))), m = exact(std::vector<double>(static_cast<size_t>(projected)));
        double budget = 0;
        for (int64_t t = 0; t < turns; ++t) {
            Bounded z = exact(std::vector<double>(fed.begin() + t * in, fed.begin() + (t + 1) * in));
            z.v.insert(z.v.end(), m.v.begin(), m.v.end());
            z.e.resize(z.v.size());
            const Bounded gates = bound.product(z, kernel, 4 * units, bias);
            const auto part = [&](int64_t k) {
                const auto from = static_cast<std::ptrdiff_t>(k * units), to = static_cast<std::ptrdiff_t>((k + 1) * units);
                return Bounded{{gates.v.begin() + from, gates.v.begin() + to}, {gates.e.begin() + from, gates.e.begin() + to}};
            };
            const Bounded forget = bound.sigmoid(bound.add(bound.plus(part(2), forget_bias), bound.scaled(c, w_f)));
            const Bounded input = bound.sigmoid(bound.add(part(0), bound.scaled(c, w_i)));
            const Bounded next_c = bound.add(bound.mul(c, forget), bound.mul(input, bound.tanh(part(1))));
            const Bounded out = bound.sigmoid(bound.add(part(3), bound.scaled(next_c, w_o)));
            const Bounded next_m = bound.product(bound.mul(out, bound.tanh(next_c)), projection, projected, {});
            budget += std::max(largest(next_c.e), largest(next_m.e));
            c = exact(next_c.v);
            m = exact(next_m.v);
        }
        m.e.assign(m.v.size(), budget);
        const Bounded logits = bound.product(m, dense, classes, dense_bias);
        const Tensor fed_tensor = Tensor::from_doubles(DT_FLOAT, LSTM_S.shape, fed);
        // The host's cell is the model's.
        const std::vector<double> want = real_model_output(LSTM_S, fed_tensor, "Output-Layer/add").to_doubles();
        for (int64_t j = 0; j < classes; ++j) ASSERT_NEAR(logits.v[static_cast<size_t>(j)], want[static_cast<size_t>(j)], 1e-3);

        const std::string what = fmt::format("LSTM_S logits, sample {}", seed);
        expect_run_matches(*logits_image, {what.c_str(), graph, inputs, {fed}, {"Output-Layer/add"}, 0, false, 0.0, 2, logits.e});
        const std::vector<double> executed = run_v100(v100_image(*logits_image), {fed}).outputs.at(0);
        double logit_gap = 0;
        for (size_t j = 0; j < want.size(); ++j) logit_gap = std::max(logit_gap, std::fabs(executed[j] - want[j]));
        std::vector<double> bounds = softmax_bounds(executed, classes, true, 2);
        const std::vector<double> y = softmax_of(want, classes);
        for (size_t j = 0; j < bounds.size(); ++j) bounds[j] += y[j] * std::expm1(2 * logit_gap);
        const std::string softmax_what = fmt::format("LSTM_S to its softmax, sample {}", seed);
        expect_run_matches(*softmax_image, {softmax_what.c_str(), graph, inputs, {fed}, {LSTM_S.output}, 0, false, 0.0, 2, bounds});
    }
}

}  // namespace
}  // namespace velkor::testing
