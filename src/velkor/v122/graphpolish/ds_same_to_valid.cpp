// SAME depthwise convolutions as an explicit Pad and a VALID convolution: the depthwise command
// pads nothing itself.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/graphpolish/split_common.h"

namespace velkor::v122::graphpolish {

namespace {

// The filter's shape as its Const declares it; nullopt when the filter is computed.
std::optional<Shape> const_filter_shape(const tf::NodeDef& node, const detail::NodeMap& nodes) {
    if (node.input_size() < 2) return std::nullopt;
    const auto it = nodes.find(node_name_from_input(node.input(1)));
    if (it == nodes.end() || it->second->op() != "Const") return std::nullopt;
    // The shape alone decides: the filter's values are not decoded for it.
    const tf::AttrValue* value = tf::find_attr(*it->second, "value");
    return value && value->has_tensor() ? tf::shape_from_proto(value->tensor().tensor_shape())
                                        : values_from_const(*it->second).shape();
}

// The configured shape of the model input that `node` reads as its data; nullopt for any other.
std::optional<Shape> input_shape(const tf::NodeDef& node, const ShapeMap& input_ops) {
    if (node.input_size() < 1) return std::nullopt;
    const tf::TensorRefView data = tf::parse_tensor_ref_view(node.input(0));
    if (data.port != 0) return std::nullopt;
    for (const auto& [name, shape] : input_ops)
        if (name == data.node)
            return std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d >= 0; }) ? std::optional(shape)
                                                                                              : std::nullopt;
    return std::nullopt;
}

// A Conv2D whose filter has one input channel runs as a depthwise command too.
bool runs_as_depthwise(const tf::NodeDef& node, const detail::NodeMap& nodes) {
    if (node.op() == "DepthwiseConv2dNative") return true;
    if (node.op() != "Conv2D") return false;
    const std::optional<Shape> filter = const_filter_shape(node, nodes);
    return filter && filter->size() == 4 && (*filter)[2] == 1;
}

// TensorFlow's SAME padding of one spatial axis: before, after. The padding becomes an int32
// Pad, so a window whose span the graph's values blow up is refused here, naming the node.
std::pair<int64_t, int64_t> same_pads(const tf::NodeDef& node, int64_t in, int64_t filter, int64_t stride,
                                      int64_t dilation) {
    if (stride < 1) error("{} ({}): its strides hold {}, which is not positive", node.name(), node.op(), stride);
    if (dilation < 1) error("{} ({}): its dilations hold {}, which is not positive", node.name(), node.op(), dilation);
    const int64_t out = ceil_div(in, stride);
    // (out - 1) * stride stays below `in`: only the window's own span can overflow.
    const std::optional<int64_t> spread = checked_mul(filter - 1, dilation);
    const std::optional<int64_t> effective = spread ? checked_add(*spread, 1) : std::nullopt;
    const std::optional<int64_t> end = effective ? checked_add((out - 1) * stride, *effective) : std::nullopt;
    if (!end || *end - in > std::numeric_limits<int32_t>::max())
        error("{} ({}): a SAME window of {} at dilation {} and stride {} pads an input of {} past a 32-bit padding",
              node.name(), node.op(), filter, dilation, stride, in);
    const int64_t total = std::max<int64_t>(*end - in, 0);
    return {total / 2, total - total / 2};
}

}  // namespace

PadNodes create_pad_node(const std::string& name, const std::string& input_name,
                         const std::vector<int64_t>& paddings) {
    PadNodes nodes;
    nodes.paddings.set_op("Const");
    nodes.paddings.set_name(name + "/paddings");
    (*nodes.paddings.mutable_attr())["dtype"] = tf::attr_type(tf::DT_INT32);
    const auto rank = static_cast<int64_t>(paddings.size() / 2);
    (*nodes.paddings.mutable_attr())["value"] =
        tf::attr_tensor(tf::Tensor::from_int64s(tf::DT_INT32, {rank, 2}, paddings));
    nodes.pad.set_op("Pad");
    nodes.pad.set_name(name);
    nodes.pad.add_input(input_name);
    nodes.pad.add_input(nodes.paddings.name());
    (*nodes.pad.mutable_attr())["T"] = tf::attr_type(tf::DT_FLOAT);
    (*nodes.pad.mutable_attr())["Tpaddings"] = tf::attr_type(tf::DT_INT32);
    return nodes;
}

tf::GraphDef split_ds_conv2d_same_to_valid(tf::GraphDef graph, const ShapeMap& input_ops) {
    const detail::NodeMap nodes = detail::build_node_map(graph);
    std::vector<const tf::NodeDef*> targets;
    for (const tf::NodeDef& node : graph.node())
        if (tf::get_attr_string(node, "padding", "") == "SAME" &&
            tf::get_attr_string(node, "data_format", "NHWC") == "NHWC" && runs_as_depthwise(node, nodes))
            targets.push_back(&node);
    if (targets.empty()) return graph;

    // At stride 1 SAME pads the window's span less one whatever the input's size: only a
    // strided target that reads no model input, or one whose filter is computed, needs the
    // shapes of the whole graph.
    struct Target {
        std::vector<int64_t> strides, dilations;
        std::optional<Shape> filter, data;
        bool probed() const { return !filter || (!data && (strides[1] != 1 || strides[2] != 1)); }
    };
    std::vector<Target> plans;
    std::vector<std::string> operands;
    for (const tf::NodeDef* node : targets) {
        Target& plan = plans.emplace_back(Target{tf::get_attr_ints(*node, "strides", {1, 1, 1, 1}),
                                         tf::get_attr_ints(*node, "dilations", {1, 1, 1, 1}),
                                         const_filter_shape(*node, nodes), input_shape(*node, input_ops)});
        if (plan.strides.size() != 4 || plan.dilations.size() != 4)
            error("{} ({}) needs four strides and four dilations", node->name(), node->op());
        if (!plan.probed()) continue;
        operands.push_back(detail::input_at(*node, 0));
        operands.push_back(detail::input_at(*node, 1));
    }
    if (!operands.empty()) {
        detail::ShapeProbe probe(graph, input_ops);
        const std::vector<Shape> shapes = probe.shapes(operands);
        size_t at = 0;
        for (Target& plan : plans) {
            if (!plan.probed()) continue;
            plan.data = shapes[at++];
            plan.filter = shapes[at++];
        }
    }

    // The nodes move over: the weights they hold are never copied.
    tf::GraphDef result = detail::empty_like(graph);
    size_t next = 0;
    for (tf::NodeDef& node : *graph.mutable_node()) {
        if (next == targets.size() || targets[next] != &node) {
            *result.add_node() = std::move(node);
            continue;
        }
        const Target& plan = plans[next++];
        const Shape& filter = *plan.filter;
        if ((plan.data && plan.data->size() != 4) || filter.size() != 4)
            error("{} ({}) reads data of shape {} with a filter of shape {}: 4 dimensions expected", node.name(),
                  node.op(), plan.data ? shape_text(*plan.data) : std::string("unknown"), shape_text(filter));
        // At stride 1 the input's size drops out of the padding.
        const int64_t height = plan.data ? (*plan.data)[1] : 1, width = plan.data ? (*plan.data)[2] : 1;
        const auto [top, bottom] = same_pads(node, height, filter[0], plan.strides[1], plan.dilations[1]);
        const auto [left, right] = same_pads(node, width, filter[1], plan.strides[2], plan.dilations[2]);
        tf::NodeDef conv = std::move(node);
        (*conv.mutable_attr())["padding"] = tf::attr_string("VALID");
        if (top + bottom + left + right > 0) {
            PadNodes pad = create_pad_node(conv.name() + "/same_pad", conv.input(0),
                                           {0, 0, top, bottom, left, right, 0, 0});
            if (nodes.count(pad.pad.name()) || nodes.count(pad.paddings.name()))
                error("{} ({}): its padding cannot be named {}, which the graph already has", conv.name(), conv.op(),
                      pad.pad.name());
            conv.set_input(0, pad.pad.name());
            *result.add_node() = std::move(pad.paddings);
            *result.add_node() = std::move(pad.pad);
        }
        *result.add_node() = std::move(conv);
    }
    return result;
}

}  // namespace velkor::v122::graphpolish
