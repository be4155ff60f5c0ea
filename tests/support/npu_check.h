// Comparing what a compiled model computes, run by the test interpreter, with what the model
// itself computes, run by the reference evaluator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/container.h"
#include "support/npu_interpreter.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {

// Values of one model input, float32, row-major.
struct Feed {
    std::string name;
    Shape shape;
    std::vector<double> values;
};

// `count` values in [lo, hi) from a linear congruential sequence started at `seed`.
std::vector<double> sample_values(int64_t count, uint64_t seed, double lo = -2, double hi = 2);

// `values` as a float16 input delivers them to the NPU: each rounded to half precision.
std::vector<double> half_rounded(std::vector<double> values);

// `feeds` as the commands read them once the input conversions have run: each value of an input
// whose record is int8 or int16 becomes its code times its step; a half-precision input is read as
// fed. An input without a record is a test failure.
std::vector<Feed> as_converted(std::vector<Feed> feeds, const std::vector<v180::numkit::ScaleRecord>& records);

// The outputs `fetches` of `graph` by the reference evaluator fed with `feeds`.
std::vector<std::vector<double>> reference_outputs(const tf::GraphDef& graph, const std::vector<Feed>& feeds,
                                                   const std::vector<std::string>& fetches);

// A scale record, in `format`, of every tensor the compile of `graph` from `feeds` to `fetches`
// reads: the largest magnitude it takes over `samples` (each a full set of feeds) by the
// reference evaluator, a constant's over its value, divided by the format's largest code (a
// tensor that is 0 throughout takes a bound of 1). Every output of a multi-output node is named
// "<node>:<port>" as well. A batch norm is computed as data times multiplier plus addend in the
// places of its scale and offset, which take the records of those.
std::vector<v180::numkit::ScaleRecord> reference_scales(const tf::GraphDef& graph,
                                                        const std::vector<std::vector<Feed>>& samples,
                                                        const std::vector<std::string>& fetches,
                                                        v180::numkit::Format format);

// Compiles `settings` (every key but OUTPUT_TYPE and OUTPUT_FILE) in `dir` to a container and runs
// it in the interpreter on `feeds`, matched to the container's inputs by name. Empty, with the
// compile's failure recorded, when the compile fails.
std::optional<Run> compile_and_run(const TempDir& dir, const std::string& settings, const std::vector<Feed>& feeds,
                                   const BoundaryFormats& formats = {});

// The largest |got - want| and the first element that reaches it; a NaN on one side and not the
// other is an infinite gap.
struct Gap {
    double largest = 0;
    size_t at = 0;
};
Gap largest_gap(const std::vector<double>& got, const std::vector<double>& want);

// The largest magnitude of `values`.
double largest_magnitude(const std::vector<double>& values);

}  // namespace velkor::testing
