#include "velkor/v120/binpoint/layer_runs.h"

#include <iostream>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v120::binpoint {

void for_each_group(const std::vector<std::string>& layers,
                    const std::function<void(size_t start, std::span<const std::string> group)>& run_group) {
    const std::span<const std::string> all(layers);
    for (size_t i = 0; i < layers.size(); i += layers_group_num) {
        const auto group = all.subspan(i, std::min(layers_group_num, layers.size() - i));
        std::cout << fmt::format("Run layers: ({}-{})/({}) ...", i, i + group.size(), layers.size()) << std::endl;
        run_group(i, group);
    }
}

std::vector<tf::Tensor> zero_states(const tf::GraphDef& graph_def, std::span<const std::string> state_in_names,
                                    std::span<const Shape> state_shapes) {
    std::vector<tf::Tensor> states = v180::scalewise::init_state({state_shapes.begin(), state_shapes.end()});
    const auto nodes = tf::map_nodes(graph_def);
    for (size_t k = 0; k < states.size() && k < state_in_names.size(); ++k) {
        // The zeros are doubles; a session feeds them as the element type its input takes.
        const auto node = nodes.find(tf::parse_tensor_ref(state_in_names[k]).node);
        const tf::DataType dtype =
            node != nodes.end() ? tf::get_attr_type(*node->second, "dtype", tf::DT_FLOAT) : tf::DT_FLOAT;
        if (dtype != states[k].dtype())
            states[k] = tf::Tensor::from_doubles(dtype, states[k].shape(), states[k].to_doubles());
    }
    return states;
}

void run_samples(tf::Evaluator& evaluator, const Samples& samples, const std::vector<std::string>& in_names,
                 const std::vector<std::string>& layer_names, const std::vector<std::string>& state_names,
                 std::vector<tf::Tensor> states, const std::function<void(size_t j, const tf::Tensor& output)>& visit) {
    std::vector<std::string> fetches = layer_names;
    fetches.insert(fetches.end(), state_names.begin(), state_names.end());
    tf::FeedList feeds;
    for (const Sample& sample : samples) {
        // Inputs and values are paired from the first until either list ends.
        feeds.clear();
        const size_t fed = std::min(in_names.size(), sample.size() + states.size());
        for (size_t k = 0; k < fed; ++k)
            feeds.emplace_back(in_names[k], k < sample.size() ? sample[k] : std::move(states[k - sample.size()]));
        std::vector<tf::Tensor> out_data = evaluator.run(feeds, fetches);
        states.assign(std::make_move_iterator(out_data.begin() + static_cast<std::ptrdiff_t>(layer_names.size())),
                      std::make_move_iterator(out_data.end()));
        for (size_t j = 0; j < layer_names.size(); ++j) visit(j, out_data[j]);
    }
}

std::string record_name(const std::string& tensor_name) { return tensor_name.substr(0, tensor_name.find(':')); }

}  // namespace velkor::v120::binpoint
