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
#include "support/v100_executor.h"
#include "support/v100_image.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"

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

struct ExecutedCase {
    const char* what;
    std::vector<Input> inputs;
    std::function<void(GraphBuilder&)> build;  // reads the inputs by name, names its result "out"
    int roundings = 2;
    double table_error = 0;     // of the polynomial tables on the path, absolute
    bool through_inputs = false;  // the path holds values as large as the inputs
};

// Binary16 values of `spread` from `seed`: what the input area holds.
std::vector<double> sample(const Shape& shape, const Spread& spread, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(static_cast<size_t>(num_elements(shape)));
    for (double& v : values) {
        if (spread.sigma > 0) {
            // Box-Muller: the same values from the same seed with any standard library.
            const double u = 1.0 - unit(random), w = unit(random);
            v = spread.sigma * std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * w);
        } else {
            v = spread.lo + (spread.hi - spread.lo) * unit(random);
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
    dir.write("c.yaml", settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    const CliResult result = run_velkor("run -c c.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return std::nullopt;
    return read_container(dir / "model.bin");
}

void expect_executed(const ExecutedCase& c) {
    TempDir dir;
    GraphBuilder b;
    FeedList feeds;
    std::vector<std::vector<double>> fed;
    std::string inputs;
    double input_magnitude = 0;
    uint64_t seed = 17;
    for (const Input& in : c.inputs) {
        b.placeholder(in.name, DT_FLOAT, in.shape);
        fed.push_back(sample(in.shape, in.spread, seed++));
        input_magnitude = std::max(input_magnitude, largest(fed.back()));
        feeds.emplace_back(in.name, Tensor::from_doubles(DT_FLOAT, in.shape, fed.back()));
        inputs += fmt::format("  {}: [{}]\n", in.name, fmt::join(in.shape, ", "));
    }
    c.build(b);
    b.write((dir / "model.pb").string());
    const auto container =
        compile_v100(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n" + inputs + "OUTPUT_OPS: [out]\n");
    ASSERT_TRUE(container);
    const V100Image image = v100_image(*container);
    ASSERT_EQ(image.inputs.size(), c.inputs.size());
    V100Run run;
    try {
        run = run_v100(image, fed);
    } catch (const InterpreterFault& e) {
        FAIL() << e.what();
    }
    const std::vector<double> want = Evaluator(b.graph()).run(feeds, "out").to_doubles();
    const std::vector<double>& got = run.outputs.at(0);
    ASSERT_EQ(got.size(), want.size());
    const double magnitude = std::max(largest(want), c.through_inputs ? input_magnitude : 0.0);
    const double bound = c.roundings * std::ldexp(1.0, -11) * magnitude + c.table_error;
    size_t worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (std::fabs(got[i] - want[i]) > std::fabs(got[worst] - want[worst]) || std::isnan(got[i]) != std::isnan(want[i]))
            worst = i;
    std::cout << fmt::format("{:<40} gap {:.3g} bound {:.3g} ({:.2f} of it) {}\n", c.what, std::fabs(got[worst] - want[worst]),
                             bound, std::fabs(got[worst] - want[worst]) / bound, run.kinds);
    EXPECT_LE(std::fabs(got[worst] - want[worst]), bound)
        << "element " << worst << ": " << got[worst] << " where the model gives " << want[worst] << "; commands "
        << fmt::format("{}", run.kinds);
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

// ---- Matrix multiply --------------------------------------------------------------------------

TEST(V100Executed, MatrixMultiplyWithBiasAndActivation) {
    const ExecutedCase cases[] = {
        {"matmul, bias, relu", {{"x", {2, 40}}},
         [](GraphBuilder& b) {
             const std::string mm = binary(b, "MatMul", "mm", "x", constant(b, "w", {40, 24}, 0.2, 3));
             const std::string add = binary(b, "BiasAdd", "add", mm, constant(b, "bias", {24}, 1.0, 4));
             unary(b, "Relu", "out", add);
         },
         // Each product's weight rounded, the sum, the bias add, the relu.
         40 + 3},
    };
    for (const ExecutedCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_executed(c);
    }
}

}  // namespace
}  // namespace velkor::testing
