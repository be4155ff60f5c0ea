#include "velkor/v122/graphpolish/split_common.h"

#include <set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/logging.h"

namespace velkor::v122::graphpolish::detail {

NodeMap build_node_map(const tf::GraphDef& graph) {
    NodeMap node_map;
    node_map.reserve(static_cast<size_t>(graph.node_size()));
    for (const tf::NodeDef& node : graph.node())
        if (!node_map.emplace(node.name(), &node).second)
            error<ValueError>("Duplicate node names detected for {}", node.name());
    return node_map;
}

const std::string& input_at(const tf::NodeDef& node, int index) {
    if (index >= node.input_size())
        error("{} node {} has {} inputs, input {} is needed", node.op(), node.name(),
              node.input_size(), index);
    return node.input(index);
}

std::map<std::string, int> count_consumers(const tf::GraphDef& graph, const std::vector<std::string>& outputs) {
    std::map<std::string, int> consumers;
    for (const tf::NodeDef& node : graph.node())
        for (const std::string& input : node.input()) ++consumers[node_name_from_input(input)];
    for (const std::string& output : outputs) ++consumers[node_name_from_input(output)];
    return consumers;
}

std::string describe_node(const tf::NodeDef& node) {
    return fmt::format("'{}' ({})", model_name(node.name()), model_name(node.op()));
}

void log_weights_not_const(const tf::NodeDef& node, const tf::NodeDef& weights_op) {
    tf::logging::info(fmt::format("Didn't find expected conv Constant input to '{}', found {} instead. Maybe because "
                                  "freeze_graph wasn't run first?",
                                  model_name(node.name()), describe_node(weights_op)));
}

void log_shared(const tf::NodeDef& last, const tf::NodeDef& shared) {
    tf::logging::info(fmt::format("Not splitting '{}': {} also feeds other nodes", model_name(last.name()), describe_node(shared)));
}

tf::GraphDef empty_like(const tf::GraphDef& input) {
    // Field by field: a copy of the whole graph would copy every weight only to drop it.
    tf::GraphDef graph;
    graph.set_version(input.version());
    if (input.has_versions()) *graph.mutable_versions() = input.versions();
    graph.set_library(input.library());
    graph.set_debug_info(input.debug_info());
    return graph;
}

void check_unique_names(const tf::GraphDef& graph, const std::string& pass) {
    std::set<std::string> names;
    for (const tf::NodeDef& node : graph.node())
        if (!names.insert(node.name()).second)
            error("{} would give two nodes the name {}", pass, node.name());
}

// ---------------------------------------------------------------------------------------------

ShapeProbe::ShapeProbe(const tf::GraphDef& graph, const ShapeMap& input_ops)
    : graph_(graph), input_ops_(input_ops), nodes_(build_node_map(graph)) {
    for (const auto& [name, shape] : input_ops)
        if (!nodes_.count(name)) error("input {} is not a node of the graph", name);
    infos_ = tf::infer_shapes(graph, input_ops);
}

tf::StaticShape ShapeProbe::static_shape(const std::string& tensor) const {
    const tf::TensorRef ref = tf::parse_tensor_ref(tensor);
    const auto it = infos_.find(ref.node);
    if (it == infos_.end()) error("the graph has no node named {}", ref.node);
    if (ref.port < 0 || ref.port >= static_cast<int>(it->second.size())) return tf::StaticShape::unknown();
    return it->second[ref.port].shape;
}

std::vector<Shape> ShapeProbe::shapes(const std::vector<std::string>& tensors) {
    std::vector<Shape> result;
    for (const std::string& tensor : tensors) {
        const tf::StaticShape shape = static_shape(tensor);
        if (!shape.fully_defined()) break;
        result.push_back(shape.dims);
    }
    if (result.size() == tensors.size()) return result;

    if (!evaluator_) evaluator_ = std::make_unique<tf::Evaluator>(graph_);
    tf::FeedList feeds;
    for (const auto& [name, shape] : input_ops_) {
        const tf::DataType dtype = tf::get_attr_type(*nodes_.at(name), "dtype", tf::DT_FLOAT);
        feeds.emplace_back(name, tf::Tensor(dtype, shape));
    }
    result.clear();
    for (const tf::Tensor& value : evaluator_->run(feeds, tensors)) result.push_back(value.shape());
    return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The elements of `tensor` whose index along `axis` lies in [begin, end).
tf::Tensor slice_axis(const tf::Tensor& tensor, int axis, int64_t begin, int64_t end) {
    const Shape& shape = tensor.shape();
    int64_t outer = 1, inner = tf::dtype_size(tensor.dtype());
    for (int d = 0; d < axis; ++d) outer *= shape[d];
    for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    Shape part_shape = shape;
    part_shape[axis] = end - begin;
    tf::Tensor part(tensor.dtype(), part_shape);
    const std::string& from = tensor.bytes();
    std::string& to = part.mutable_bytes();
    const int64_t row = shape[axis] * inner, part_row = (end - begin) * inner;
    for (int64_t o = 0; o < outer; ++o) from.copy(to.data() + o * part_row, part_row, o * row + begin * inner);
    return part;
}

// A part of a weight Const: its dtype attribute copied, the part's values.
tf::NodeDef part_const(const tf::NodeDef& weights_op, int64_t i, const tf::Tensor& value) {
    tf::NodeDef node;
    node.set_op("Const");
    node.set_name(fmt::format("{}_{}", weights_op.name(), i));
    const tf::AttrValue* dtype = tf::find_attr(weights_op, "dtype");
    (*node.mutable_attr())["dtype"] = dtype ? *dtype : tf::attr_type(value.dtype());
    (*node.mutable_attr())["value"] = tf::attr_tensor(value);
    return node;
}

tf::NodeDef part_copy(const tf::NodeDef& node, int64_t i) {
    tf::NodeDef copy = node;
    copy.set_name(fmt::format("{}_split{}", node.name(), i));
    return copy;
}

}  // namespace

ChainParts build_split_chain(const ChainSplit& split, std::vector<tf::NodeDef>& new_ops) {
    const int64_t unit = split.unit_out_channel;
    const int64_t split_nums = (split.out_channels + unit - 1) / unit;
    ChainParts parts;
    for (int64_t i = 0; i < split_nums; ++i) {
        const int64_t begin = i * unit;
        const int64_t end = i == split_nums - 1 ? split.out_channels : begin + unit;

        tf::NodeDef weights = part_const(*split.weights_op, i, slice_axis(split.weights, split.weights_axis, begin, end));
        tf::NodeDef head = part_copy(*split.chain[0], i);
        *head.mutable_input(1) = weights.name();
        std::string previous = head.name();
        parts.weight_nodes.push_back(head.name());
        new_ops.push_back(std::move(weights));
        new_ops.push_back(std::move(head));

        for (size_t k = 1; k < split.chain.size(); ++k) {
            tf::NodeDef copy = part_copy(*split.chain[k], i);
            *copy.mutable_input(0) = previous;
            if (k == 1 && split.bias_op) {
                tf::NodeDef bias = part_const(*split.bias_op, i, slice_axis(split.bias, 0, begin, end));
                *copy.mutable_input(1) = bias.name();
                new_ops.push_back(std::move(bias));
            }
            previous = copy.name();
            new_ops.push_back(std::move(copy));
        }
        parts.outputs.push_back(previous);
    }

    const tf::NodeDef& last = *split.chain.back();
    tf::NodeDef axis;
    axis.set_op("Const");
    axis.set_name(last.name() + "/concat/axis");
    (*axis.mutable_attr())["dtype"] = tf::attr_type(tf::DT_INT32);
    (*axis.mutable_attr())["value"] = tf::attr_tensor(tf::Tensor::scalar(tf::DT_INT32, split.concat_axis));

    tf::NodeDef concat;
    concat.set_op("ConcatV2");
    concat.set_name(last.name());
    for (const std::string& output : parts.outputs) concat.add_input(output);
    concat.add_input(axis.name());
    (*concat.mutable_attr())["N"] = tf::attr_int(split_nums);
    (*concat.mutable_attr())["T"] = tf::attr_type(tf::get_attr_type(last, "T", tf::DT_FLOAT));
    (*concat.mutable_attr())["Tidx"] = tf::attr_type(tf::DT_INT32);
    new_ops.push_back(std::move(axis));
    new_ops.push_back(std::move(concat));
    return parts;
}

tf::GraphDef assemble(const tf::GraphDef& input, const std::set<std::string>& nodes_to_skip,
                      std::vector<tf::NodeDef>& new_ops, const std::string& pass) {
    tf::GraphDef result = empty_like(input);
    for (const tf::NodeDef& node : input.node())
        if (!nodes_to_skip.count(node.name())) *result.add_node() = node;
    for (tf::NodeDef& node : new_ops) *result.add_node() = std::move(node);
    check_unique_names(result, pass);
    return result;
}

}  // namespace velkor::v122::graphpolish::detail
