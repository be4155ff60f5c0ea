// One small graph per v100 family compiled with `velkor run --generation v100`, its container
// run by the v100 executor on a sample and compared with the reference evaluator on the same
// sample (as binary16 delivers it).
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
#include "support/real_models.h"
#include "support/v100_image.h"
#include "support/v100_merged_graphs.h"
#include "support/v100_moments.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/ops.h"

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
};

// The largest error of `table` against its function at `xs`: the polynomial of the segment each
// x lies in, x clamped to the table's span, in double, plus what evaluating it in float32 may add
// (a rounding of each of its terms).
double table_error(const Table& table, const std::vector<double>& xs) {
    const auto& records = table.nre ? v100::ops::OpsMaclaurinSeries::nre_fitting_params()
                                    : v100::ops::OpsMaclaurinSeries::mpw_fitting_params();
    const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.name == table.name; });
    if (record == records.end()) throw std::runtime_error(std::string("no table ") + table.name);
    const auto& span = record->span;
    double error = 0;
    for (double x : xs) {
        const double clamped = std::clamp(x, span[0], span[3]);
        const size_t segment = clamped < span[1] ? 0 : clamped < span[2] ? 1 : 2;
        double value = 0, terms = 0, power = 1;
        for (double c : record->p_value[segment]) {
            value += c * power;
            terms += std::fabs(c * power);
            power *= clamped;
        }
        const double evaluation = terms * static_cast<double>(record->para_len) * std::ldexp(1.0, -23);
        error = std::max(error, std::fabs(value - table.f(x)) + evaluation);
    }
    return error;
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
        v = from_half(to_half(v));
    }
    return values;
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
        const double magnitude = std::max(largest(want), c.through_inputs ? input_magnitude : 0.0);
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
        for (size_t i = 0; i < got.size(); ++i)
            if (share(i) > share(worst)) worst = i;
        const double gap = std::fabs(got[worst] - want[worst]);
        const double bound = bound_of(worst);
        std::cout << fmt::format("{:<45} gap {:.3g} bound {:.3g} ({:.2f} of it) {}\n", c.what, gap, bound, gap / bound, run.kinds);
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
    const double table = c.table.name ? table_error(c.table, fed.at(0)) : 0.0;
    expect_run_matches(*container, {c.what, c.reference ? reference.graph() : b.graph(), c.inputs, fed, c.outputs,
                                    c.roundings, c.through_inputs, table, c.float_size});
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
    const auto stored = [&](double v) { return float_size == 2 ? from_half(to_half(v)) : static_cast<double>(static_cast<float>(v)); };
    const auto rounding = [&](double v) { return stored_error(v, float_size) + f * std::fabs(v); };
    const Table exp_table{"Softmax", exp_of, nre};
    std::vector<double> bounds;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        const double m = *std::max_element(first, first + row);
        std::vector<double> e, error;
        double sum = 0, sum_error = 0;
        for (auto x = first; x != first + row; ++x) {
            const double d = *x - m, d_error = rounding(d);
            const double from_difference = std::exp(d + d_error) * d_error;
            const double table = table_error(exp_table, {d, stored(d)});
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

std::vector<double> softmax_of(const std::vector<double>& logits, int64_t row) {
    std::vector<double> y;
    for (size_t begin = 0; begin < logits.size(); begin += static_cast<size_t>(row)) {
        const auto first = logits.begin() + static_cast<std::ptrdiff_t>(begin);
        const double m = *std::max_element(first, first + row);
        double sum = 0;
        for (auto x = first; x != first + row; ++x) sum += std::exp(*x - m);
        for (auto x = first; x != first + row; ++x) y.push_back(std::exp(*x - m) / sum);
    }
    return y;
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
    expect_run_matches(*container, {c.what, b.graph(), inputs, {fed}, {"out"}, 0, false, 0.0, c.float_size, bounds});
    // Only the chain on the NPU subtracts the row maximum; the MCU's routine needs none.
    const V100Run run = run_v100(v100_image(*container, c.float_size), {fed});
    EXPECT_EQ(run.kinds.count("max"), npu ? 1u : 0u) << fmt::format("{}", run.kinds);
    EXPECT_EQ(run.kinds.count("mcu/Softmax"), npu ? 0u : 1u) << fmt::format("{}", run.kinds);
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

ExecutedCase nchw_pool(const char* what, const char* type, const Shape& x, const std::vector<int64_t>& ksize,
                       const std::vector<int64_t>& strides, const char* padding, int roundings) {
    return {what, {{"x", x}}, [=](GraphBuilder& b) { pool(b, type, ksize, strides, padding, "NCHW"); }, roundings, true,
            {}, {"out"}, "", [=](GraphBuilder& b) { nchw_reference(b, type, "", strides, padding, ksize); }};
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
        {"NCHW convolution plus a channel constant", {{"x", {1, 3, 8, 8}}},
         [](GraphBuilder& b) {
             window(b, "Conv2D", "conv", {"x", filter(b, {3, 3, 3, 4}, 0.2)}, {1, 1, 1, 1}, "SAME", "NCHW");
             binary(b, "Add", "add", "conv", constant(b, "bias", {4, 1, 1}, 5.0, 11));
             unary(b, "Relu", "out", "add");
         },
         27 + 3, true, {}, {"out"}, "",
         [](GraphBuilder& b) {
             nchw_reference(b, "Conv2D", filter(b, {3, 3, 3, 4}, 0.2), {1, 1, 1, 1}, "SAME", {}, "conv");
             binary(b, "Add", "add", "conv", constant(b, "bias", {4, 1, 1}, 5.0, 11));
             unary(b, "Relu", "out", "add");
         }},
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

// ---- A real model ----------------------------------------------------------------------------

// DNN_S up to its last Add before the softmax: three dense layers with their ReLUs and the final one.
TEST(V100Executed, DnnS) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    const GraphDef graph = read_graph_def((models_dir() / DNN_S.file).string());
    const std::vector<Input> inputs = {{DNN_S.input, DNN_S.shape}};
    const std::vector<std::vector<double>> fed = {sample(DNN_S.shape, kKeyword, 29)};
    const auto container = compile_v100(dir, fmt::format("MODEL_FILE: {}\nINPUT_OPS:\n  {}: [{}]\nOUTPUT_OPS: [{}]\n",
                                                         (models_dir() / DNN_S.file).string(), DNN_S.input,
                                                         fmt::join(DNN_S.shape, ", "), DNN_S.output));
    ASSERT_TRUE(container);
    // Four layers of rounded weights, reductions of 250 and 144 elements, bias adds and ReLUs.
    expect_run_matches(*container, {"DNN_S", graph, inputs, fed, {DNN_S.output}, 250 + 3 * 144 + 8, false, 0.0});
}

// DNN_S up to its softmax on feature-like inputs, whose logits reach far beyond the exponential's
// table. The softmax of the executed logits x' is bounded as above; the logits' own error D (at
// most the bound of the test above, here measured on the same commands compiled up to the last
// Add) moves each element of the model's softmax by a factor within exp(+-2 D).
TEST(V100Executed, DnnSToItsSoftmax) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    const std::string model = (models_dir() / DNN_S.file).string();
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
        std::vector<double> bounds = softmax_bounds(executed, static_cast<int64_t>(executed.size()), true, 2);
        const std::vector<double> y = softmax_of(exact, static_cast<int64_t>(exact.size()));
        for (size_t i = 0; i < bounds.size(); ++i) bounds[i] += y[i] * std::expm1(2 * logit_gap);
        const std::string what = fmt::format("DNN_S to its softmax, sample {}", seed);
        expect_run_matches(*softmax, {what.c_str(), graph, inputs, {fed}, {"labels_softmax"}, 0, false, 0.0, 2, bounds});
    }
}

}  // namespace
}  // namespace velkor::testing
