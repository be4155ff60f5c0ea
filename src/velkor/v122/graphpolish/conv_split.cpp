// Convolutions cut by output channels so that each part's weights fit the weight cache and,
// when asked, each part's work fits one command.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/logging.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/graphpolish/split_common.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::graphpolish {

using detail::input_at;
using v180::numkit::S16_SIZE;
using v180::numkit::S8_SIZE;

namespace {

// The FLOPs one command may do: a budget of one millisecond.
constexpr double one_msec_flops = 172800.0;

bool channels_first(const tf::NodeDef& conv) { return tf::get_attr_string(conv, "data_format", "NHWC") == "NCHW"; }

}  // namespace

Shape get_output_shape(const ShapeMap& input_ops, const tf::GraphDef& graph_def, const tf::NodeDef& node) {
    detail::ShapeProbe probe(graph_def, input_ops);
    return probe.shapes({node.name()}).front();
}

bool conv_has_biasadd(const tf::GraphDef& input_graph, const std::string& conv_name) {
    const detail::NodeMap input_node_map = detail::build_node_map(input_graph);
    for (const tf::NodeDef& node : input_graph.node())
        if (node.op() == "BiasAdd" && node_from_map(input_node_map, input_at(node, 0)).name() == conv_name) return true;
    return false;
}

int64_t get_conv2d_unit_out_channel(const tf::GraphDef& input_graph_def, const tf::NodeDef& node,
                                    const Shape& weights_shape, int64_t conv_cache_size, const Shape& out_shape,
                                    int64_t size, bool split_cmd) {
    if (weights_shape.size() != 4)
        error("Conv2D {} has a filter of shape {}, 4 dimensions expected", node.name(),
              shape_text(weights_shape));
    const int64_t height = weights_shape[0], width = weights_shape[1];
    const int64_t in_channels = weights_shape[2], out_channels = weights_shape[3];
    const size_t h_index = channels_first(node) ? 2 : 1;
    if (out_shape.size() <= h_index + 1)
        error("Conv2D {} has an output of shape {}", node.name(), shape_text(out_shape));
    const int64_t out_height = out_shape[h_index], out_width = out_shape[h_index + 1];

    // The cache footprint of one output channel: its filter, then its bias value.
    int64_t weights_min_size = v180::numkit::align_8B(height * width * in_channels * size);
    if (conv_has_biasadd(input_graph_def, node.name())) weights_min_size += S16_SIZE;
    weights_min_size = v180::numkit::align_4B(weights_min_size);
    if (weights_min_size == 0)
        error("Conv2D {} has a filter of shape {} without elements", node.name(),
              shape_text(weights_shape));

    // Where not even one channel fits, the cache does not limit the parts.
    const int64_t cache_size_unit_out_channel =
        conv_cache_size < weights_min_size ? out_channels : std::min(conv_cache_size / weights_min_size, out_channels);
    int64_t flops_unit_out_channel = out_channels;
    const int64_t flops = out_height * out_width * in_channels * out_channels;
    if (split_cmd && flops >= one_msec_flops)
        flops_unit_out_channel = static_cast<int64_t>(static_cast<double>(out_channels) * one_msec_flops / flops);

    const int64_t unit_out_channel = std::min(cache_size_unit_out_channel, flops_unit_out_channel);
    if (unit_out_channel == out_channels || unit_out_channel < 4) {
        if (unit_out_channel == 0 && out_channels > 0)
            error("Conv2D {}: one output channel takes {} FLOPs, more than one command may do "
                  "({}); it cannot be split to fit",
                  node.name(), out_height * out_width * in_channels, one_msec_flops);
        return unit_out_channel;
    }
    return unit_out_channel / 4 * 4;
}

void replace_matmul_ops(std::vector<std::string>& matmul_ops, const std::string& old_name,
                        const std::vector<std::string>& new_names) {
    const auto found = std::find(matmul_ops.begin(), matmul_ops.end(), old_name);
    if (found == matmul_ops.end()) error<ValueError>("'{}' is not in list", model_name(old_name));
    const auto index = matmul_ops.erase(found) - matmul_ops.begin();
    matmul_ops.insert(matmul_ops.begin() + index, new_names.begin(), new_names.end());
}

namespace {

// The chains, named by their nodes from the convolution on.
enum class Chain { Conv2D, Conv2DBiasAdd, Conv2DBiasAddRelu };

const std::vector<std::string>& chain_ops(Chain chain) {
    static const std::vector<std::string> conv = {"Conv2D"}, bias = {"Conv2D", "BiasAdd"},
                                          relu = {"Conv2D", "BiasAdd", "Relu"};
    return chain == Chain::Conv2D ? conv : chain == Chain::Conv2DBiasAdd ? bias : relu;
}

// The chain that ends in `node`, convolution first; empty when the op types do not match.
std::vector<const tf::NodeDef*> match_chain(const tf::NodeDef& node, const std::vector<std::string>& ops,
                                            const detail::NodeMap& input_node_map) {
    std::vector<const tf::NodeDef*> chain = {&node};
    for (size_t k = ops.size() - 1; k-- > 0;) {
        const tf::NodeDef& producer = node_from_map(input_node_map, input_at(*chain.back(), 0));
        if (producer.op() != ops[k]) return {};
        chain.push_back(&producer);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

void log_not_const(const tf::NodeDef& conv_node, const tf::NodeDef* biasadd_node, const tf::NodeDef& conv_weight_op,
                   const tf::NodeDef* bias_weight_op) {
    if (biasadd_node)
        tf::logging::info(fmt::format("Didn't find expected conv Constant input to '{}', or bias Constant input to '{}', "
                                      "found {} and {} instead. Maybe because freeze_graph wasn't run first?",
                                      model_name(conv_node.name()), model_name(biasadd_node->name()), detail::describe_node(conv_weight_op),
                                      detail::describe_node(*bias_weight_op)));
    else
        detail::log_weights_not_const(conv_node, conv_weight_op);
}

// A node the chain would remove that something outside the chain still reads, or null.
const tf::NodeDef* shared_node(const std::vector<const tf::NodeDef*>& removed, const std::map<std::string, int>& consumers) {
    for (const tf::NodeDef* node : removed)
        if (consumers.at(node->name()) > 1) return node;
    return nullptr;
}

tf::GraphDef split_conv_chains(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                               const std::vector<std::string>& output_ops, SplitInfo& split_info, Chain kind,
                               const char* pass) {
    const detail::NodeMap input_node_map = detail::build_node_map(input_graph_def);
    const std::map<std::string, int> consumers = detail::count_consumers(input_graph_def, output_ops);
    const std::vector<std::string>& ops = chain_ops(kind);
    // One probe serves every chain of the pass; built when a chain first needs a shape.
    std::optional<detail::ShapeProbe> probe;
    std::set<std::string> nodes_to_skip;
    std::vector<tf::NodeDef> new_ops;

    for (const tf::NodeDef& node : input_graph_def.node()) {
        if (node.op() != ops.back()) continue;
        const std::vector<const tf::NodeDef*> chain = match_chain(node, ops, input_node_map);
        if (chain.empty()) continue;
        const tf::NodeDef& conv_node = *chain[0];
        const tf::NodeDef* biasadd_node = chain.size() > 1 ? chain[1] : nullptr;

        if (!probe) probe.emplace(input_graph_def, input_ops);
        const Shape out_shape = probe->shapes({node.name()}).front();
        const tf::NodeDef* bias_weight_op = biasadd_node ? &node_from_map(input_node_map, input_at(*biasadd_node, 1)) : nullptr;
        const tf::NodeDef& conv_weight_op = node_from_map(input_node_map, input_at(conv_node, 1));
        if ((bias_weight_op && bias_weight_op->op() != "Const") || conv_weight_op.op() != "Const") {
            log_not_const(conv_node, biasadd_node, conv_weight_op, bias_weight_op);
            continue;
        }
        // Every node the cut removes but the last must feed the chain alone.
        std::vector<const tf::NodeDef*> removed(chain.begin(), chain.end() - 1);
        removed.push_back(&conv_weight_op);
        if (bias_weight_op) removed.push_back(bias_weight_op);
        if (const tf::NodeDef* shared = shared_node(removed, consumers)) {
            detail::log_shared(node, *shared);
            continue;
        }

        const tf::Tensor bias_weight = bias_weight_op ? values_from_const(*bias_weight_op) : tf::Tensor();
        const tf::Tensor conv_weight = values_from_const(conv_weight_op);
        if (conv_weight.rank() != 4)
            error("Conv2D {} has a filter of shape {}, 4 dimensions expected", conv_node.name(),
                  shape_text(conv_weight.shape()));
        const int64_t out_channels = conv_weight.shape()[3];
        if (bias_weight_op && bias_weight.shape() != Shape{out_channels})
            error("BiasAdd {} adds a bias of shape {} to {} output channels", biasadd_node->name(),
                  shape_text(bias_weight.shape()), out_channels);

        const bool is_matmul = std::count(split_info.matmul_ops.begin(), split_info.matmul_ops.end(), conv_node.name()) > 0;
        const bool compress = is_matmul ? split_info.matmul_compress : split_info.conv2d_compress;
        const int64_t unit_out_channel =
            get_conv2d_unit_out_channel(input_graph_def, conv_node, conv_weight.shape(), split_info.conv_cache_size,
                                        out_shape, compress ? S8_SIZE : S16_SIZE, split_info.split_cmd);
        if (unit_out_channel > out_channels)
            bug("conv2d unit_out_channel:{}, out_channel: {}", unit_out_channel, out_channels);
        if (unit_out_channel == out_channels) continue;

        for (const tf::NodeDef* removed_node : removed) nodes_to_skip.insert(removed_node->name());
        nodes_to_skip.insert(node.name());
        const detail::ChainSplit split{chain,         &conv_weight_op, conv_weight,      3,
                                       bias_weight_op, bias_weight,    out_channels,     unit_out_channel,
                                       channels_first(conv_node) ? 1 : 3};
        const detail::ChainParts parts = detail::build_split_chain(split, new_ops);
        if (is_matmul) replace_matmul_ops(split_info.matmul_ops, conv_node.name(), parts.weight_nodes);
        split_info.groups.push_back(parts.outputs);
    }
    return detail::assemble(input_graph_def, nodes_to_skip, new_ops, pass);
}

}  // namespace

tf::GraphDef split_conv2d_biasadd_relu(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                                       const std::vector<std::string>& output_ops, SplitInfo& split_info) {
    return split_conv_chains(input_graph_def, input_ops, output_ops, split_info, Chain::Conv2DBiasAddRelu,
                             "splitting Conv2D-BiasAdd-Relu chains");
}

tf::GraphDef split_conv2d_biasadd(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                                  const std::vector<std::string>& output_ops, SplitInfo& split_info) {
    return split_conv_chains(input_graph_def, input_ops, output_ops, split_info, Chain::Conv2DBiasAdd,
                             "splitting Conv2D-BiasAdd chains");
}

tf::GraphDef split_conv2d(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                          const std::vector<std::string>& output_ops, SplitInfo& split_info) {
    return split_conv_chains(input_graph_def, input_ops, output_ops, split_info, Chain::Conv2D, "splitting Conv2D nodes");
}

}  // namespace velkor::v122::graphpolish
