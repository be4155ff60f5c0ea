// The small models the end-to-end tests compile, written as table rows: builders of the layers
// that recur (a convolution, a dense layer, a pool, a binary op with a constant operand), and one
// call that writes a row's model, compiles it with the row's settings and reads the result back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/container.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {

// The elements a tensor of `shape` holds.
int64_t element_count(const Shape& shape);

// A float op: `type` over `inputs`, of element type float.
tf::NodeBuilder float_op(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                         const std::vector<std::string>& inputs);

// A convolution node ("Conv2D", "DepthwiseConv2dNative") over data and filter.
tf::NodeBuilder window_op(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                          const std::vector<std::string>& inputs, const std::vector<int64_t>& strides,
                          const std::string& padding, const std::string& format);

// A pool node ("MaxPool", "AvgPool") over `input`.
tf::NodeBuilder pool_op(tf::GraphBuilder& b, const std::string& type, const std::string& name, const std::string& input,
                        const std::vector<int64_t>& ksize, const std::vector<int64_t>& strides,
                        const std::string& padding, const std::string& format);

// A convolution layer: the constant filter `weight` of `filter` shape, a sawtooth of period 7
// `step` apart, and the convolution `name` of `input` by it.
struct ConvLayer {
    std::string weight;
    Shape filter;
    double step;
    std::vector<int64_t> strides;
    std::string padding;
    std::string format;
    std::string type = "Conv2D";
};
tf::NodeBuilder conv_layer(tf::GraphBuilder& b, const std::string& name, const std::string& input, const ConvLayer& layer);

// A dense layer: the constant [in, out] matrix `weight` of `values`, and `input` times it,
// neither side transposed.
tf::NodeBuilder dense_layer(tf::GraphBuilder& b, const std::string& name, const std::string& input,
                            const std::string& weight, const Shape& shape, const std::vector<double>& values);

// A binary op of `input` and the constant `operand` of `shape`, broadcast as TensorFlow does.
tf::NodeBuilder constant_operand(tf::GraphBuilder& b, const std::string& type, const std::string& name,
                                 const std::string& input, const std::string& operand, const Shape& shape,
                                 const std::vector<double>& values);

// x [1, 8] -> MatMul "fc1" by the frozen variable "fc1/W" [8, 4] (the values 1 to 32), read
// through the Identity "fc1/W/read" as a frozen graph reads its variables.
void read_variable(tf::GraphBuilder& b);

// A row's model: what it adds to an empty graph.
using ModelBuilder = std::function<void(tf::GraphBuilder&)>;

// How a row is compiled: to the container alone, or to C source as well (which cc must accept).
enum class Emit { Container, CAndContainer };

struct ModelRun {
    CliResult cli;                       // the container's compile (with C source, what that printed)
    std::optional<Container> container;  // empty when a compile failed
};

// Writes `build`'s graph as `dir`/model.pb and compiles it with `settings` (every key but
// MODEL_FILE, OUTPUT_TYPE and OUTPUT_FILE) to the container model.bin, and with `emit` to C
// source model.c before it.
ModelRun run_model(const TempDir& dir, const ModelBuilder& build, const std::string& settings,
                   Emit emit = Emit::Container);

// The run stopped with status 1 and a message holding `message`, and left no container behind.
void expect_stopped(const TempDir& dir, const ModelRun& run, const std::string& message);

}  // namespace velkor::testing
