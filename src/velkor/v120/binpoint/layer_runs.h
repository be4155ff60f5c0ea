// Inside binpoint: the layer-run loop that both layer-output methods share.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "velkor/tf/evaluator.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

// Layers whose outputs one evaluator run fetches.
constexpr size_t layers_group_num = 50;

// Cuts `layers` into groups of layers_group_num, announcing each ("Run layers: ...") before
// `run_group` measures it; `start` is the group's first position in `layers`.
void for_each_group(const std::vector<std::string>& layers,
                    const std::function<void(size_t start, std::span<const std::string> group)>& run_group);

// The state inputs' start values: zeros of their shapes, in the element type each input takes.
std::vector<tf::Tensor> zero_states(const tf::GraphDef& graph_def, std::span<const std::string> state_in_names,
                                    std::span<const Shape> state_shapes);

// Runs the samples in order, one evaluator run each, fetching `layer_names` then `state_names`.
// Input k is fed feature k of the sample, then the state values: `states` at the first sample,
// the fetched state outputs of the sample before at every later one. `visit` sees layer j's
// output of every sample.
void run_samples(tf::Evaluator& evaluator, const Samples& samples, const std::vector<std::string>& in_names,
                 const std::vector<std::string>& layer_names, const std::vector<std::string>& state_names,
                 std::vector<tf::Tensor> states, const std::function<void(size_t j, const tf::Tensor& output)>& visit);

// Every element of a fetched tensor as a span of float or double, without a copy for the two
// floating types.
template <class F>
void with_values(const tf::Tensor& tensor, F&& f) {
    if (tensor.dtype() == tf::DT_FLOAT) return f(tensor.view<float>());
    if (tensor.dtype() == tf::DT_DOUBLE) return f(tensor.view<double>());
    const std::vector<double> widened = tensor.to_doubles();
    f(std::span<const double>(widened));
}

// The record name of a tensor name: the part before its first ":".
std::string record_name(const std::string& tensor_name);

}  // namespace velkor::v120::binpoint
