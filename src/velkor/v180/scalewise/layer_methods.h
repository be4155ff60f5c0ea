// Inside scalewise: what the layer-output methods share.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

// The runner of one layer-output call: the inputs after the first are state inputs and the
// outputs before the last state outputs; state output k feeds state input k + 1. A model with
// state inputs whose count differs from that of its state outputs is refused, naming both.
LayerRunner make_runner(tf::GraphDef graph_def, const std::vector<std::string>& in_names,
                        const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes);

std::vector<std::string> names_of(const std::vector<OpsBase*>& ops);
std::vector<std::string> layer_names_of(std::span<const std::string> group);

// An output without elements has nothing to calibrate.
inline void check_output(const tf::Tensor& output, const std::string& layer) {
    if (output.num_elements() == 0) error("layer {} has an empty output", layer);
}

// A fetched output as values, checked.
template <class F>
void values_of(const tf::Tensor& output, const std::string& layer, F&& f) {
    check_output(output, layer);
    with_values(output, f);
}

// f(j) for every j below n: f(0) on this thread, then the others on it and on helper threads,
// one for each set_work_per_helper ms that f(0)'s CPU time makes of the calls left (every
// helper when 0), four threads at most; f must allow calls for different j at once. Then the
// error of the smallest j that failed.
void parallel_for(size_t n, const std::function<void(size_t)>& f);

}  // namespace velkor::v180::scalewise
