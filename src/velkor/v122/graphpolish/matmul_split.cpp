// Fully-connected weights cut into parts of 32 output channels.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/graphpolish/split_common.h"

namespace velkor::v122::graphpolish {

namespace {

// Layers of fewer weights stay whole.
constexpr int64_t min_split_weights = 17280;
constexpr int64_t chip_unit_channel = 32;

}  // namespace

int64_t get_matmul_unit_out_channel(const Shape& weights_shape) {
    const int64_t in_channels = weights_shape.at(0), out_channels = weights_shape.at(1);
    if (in_channels * out_channels < min_split_weights) return out_channels;
    return std::min(chip_unit_channel, out_channels);
}

tf::GraphDef split_matmul(const tf::GraphDef& input_graph_def, const ShapeMap&, const std::vector<std::string>& output_ops,
                          SplitInfo& split_info) {
    const detail::NodeMap input_node_map = detail::build_node_map(input_graph_def);
    const std::map<std::string, int> consumers = detail::count_consumers(input_graph_def, output_ops);
    std::set<std::string> nodes_to_skip;
    std::vector<tf::NodeDef> new_ops;

    for (const tf::NodeDef& node : input_graph_def.node()) {
        if (node.op() != "MatMul") continue;
        const tf::NodeDef& weights_op = node_from_map(input_node_map, detail::input_at(node, 1));
        if (weights_op.op() != "Const") {
            detail::log_weights_not_const(node, weights_op);
            continue;
        }
        if (consumers.at(weights_op.name()) > 1) {
            detail::log_shared(node, weights_op);
            continue;
        }
        const tf::Tensor weights = values_from_const(weights_op);
        if (weights.rank() != 2)
            error("MatMul {} has a weight of shape {}, 2 dimensions expected", node.name(),
                  shape_text(weights.shape()));
        // A transposed weight holds its output channels along axis 0.
        const int out_axis = tf::get_attr_bool(node, "transpose_b", false) ? 0 : 1;
        const int64_t in_channels = weights.shape()[1 - out_axis], out_channels = weights.shape()[out_axis];

        const int64_t unit_out_channel = get_matmul_unit_out_channel({in_channels, out_channels});
        if (unit_out_channel > out_channels)
            bug("matmul unit_out_channel:{}, out_channel: {}", unit_out_channel, out_channels);
        if (unit_out_channel == out_channels) continue;

        nodes_to_skip.insert(node.name());
        nodes_to_skip.insert(weights_op.name());
        const detail::ChainSplit split{{&node}, &weights_op, weights, out_axis, nullptr, {}, out_channels,
                                       unit_out_channel, 1};
        split_info.groups.push_back(detail::build_split_chain(split, new_ops).outputs);
    }
    return detail::assemble(input_graph_def, nodes_to_skip, new_ops, "splitting MatMul weights");
}

tf::GraphDef split_matmul(const tf::GraphDef& input_graph_def) {
    SplitInfo split_info;
    return split_matmul(input_graph_def, {}, {}, split_info);
}

}  // namespace velkor::v122::graphpolish
