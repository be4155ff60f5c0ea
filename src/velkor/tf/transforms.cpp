#include "velkor/tf/transforms.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf {

namespace {

// A node folds into a Const only while its value stays this small.
constexpr int64_t kMaxFoldedBytes = 10 << 20;

std::unordered_set<std::string> node_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string> set;
    for (const auto& name : names) set.insert(node_name_from_input(name));
    return set;
}

void require_nodes(const std::unordered_map<std::string, const NodeDef*>& nodes, const std::vector<std::string>& names,
                   const char* transform, const char* role) {
    for (const auto& name : names) {
        if (!nodes.count(node_name_from_input(name))) {
            error("{}: {} {} names no node of the graph", transform, role, name);
        }
    }
}

// Everything but the nodes: versions and the fields we keep without modelling them.
GraphDef graph_shell(const GraphDef& graph) {
    GraphDef shell;
    if (graph.has_versions()) *shell.mutable_versions() = graph.versions();
    shell.set_version(graph.version());
    shell.GetReflection()->MutableUnknownFields(&shell)->MergeFrom(graph.GetReflection()->GetUnknownFields(graph));
    return shell;
}

// The nodes the outputs reach through data and control inputs, not looking past `stops`.
std::unordered_set<std::string> reachable(const std::unordered_map<std::string, const NodeDef*>& nodes,
                                          const std::vector<std::string>& outputs, const std::unordered_set<std::string>& stops) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> pending;
    for (const auto& output : outputs) pending.push_back(node_name_from_input(output));
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second || stops.count(name)) continue;
        const auto it = nodes.find(name);
        if (it == nodes.end()) error("the graph has no node named {}, an input of a needed node", name);
        for (const auto& input : it->second->input()) pending.push_back(node_name_from_input(input));
    }
    return seen;
}

// The bytes a node's outputs will take, from its shape function on the input values; 0 where
// a size is not known beforehand.
int64_t folded_bytes(const NodeDef& node, const std::vector<Tensor>& inputs) {
    std::vector<TensorInfo> infos;
    std::vector<const Tensor*> values;
    for (const Tensor& t : inputs) {
        infos.push_back({t.dtype(), StaticShape::of(t.shape())});
        values.push_back(&t);
    }
    int64_t bytes = 0;
    const kernels::ShapeContext ctx{node, infos, values, {}};
    for (const TensorInfo& out : kernels::find_op(node.op())->shape(ctx)) {
        if (!out.shape.fully_defined()) continue;
        const auto out_bytes = checked_mul(out.shape.num_elements(), dtype_size(out.dtype));
        if (!out_bytes || *out_bytes > kMaxFoldedBytes) return kMaxFoldedBytes + 1;
        bytes += *out_bytes;
    }
    return bytes;
}

// The bytes a Const declares, from its shape alone; more than any fold keeps when the shape
// is malformed or its size does not fit in 64 bits.
int64_t declared_bytes(const NodeDef& node) {
    const AttrValue* value = find_attr(node, "value");
    if (!value || !value->has_tensor()) return 0;
    const Shape shape = shape_from_proto(value->tensor().tensor_shape());
    for (const int64_t d : shape)
        if (d < 0) return 0;  // decoding refuses it; folding leaves that to the run
    const auto count = checked_product(shape);
    const auto bytes = count ? checked_mul(*count, std::max<int64_t>(dtype_size(value->tensor().dtype()), 1)) : std::nullopt;
    return bytes ? *bytes : kMaxFoldedBytes + 1;
}

// The output type a node states for itself, if any.
DataType stated_dtype(const NodeDef& node) {
    for (const char* key : {"DstT", "out_type", "dtype", "T"}) {
        const DataType type = kernels::attr_dtype(node, key, DT_INVALID);
        if (type != DT_INVALID) return type;
    }
    return DT_FLOAT;
}

}  // namespace

GraphDef strip_unused_nodes(const GraphDef& graph, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const ShapeMap& input_shapes) {
    const auto nodes = map_nodes(graph);
    require_nodes(nodes, inputs, "strip_unused_nodes", "input");
    require_nodes(nodes, outputs, "strip_unused_nodes", "output");
    const auto input_set = node_names(inputs);
    const auto needed = reachable(nodes, outputs, input_set);
    std::unordered_map<std::string, Shape> shapes;
    for (const auto& [name, shape] : input_shapes) shapes[node_name_from_input(name)] = shape;

    GraphDef out = graph_shell(graph);
    for (const NodeDef& node : graph.node()) {
        if (!needed.count(node.name())) continue;
        if (!input_set.count(node.name()) || node.op() == "Placeholder") {
            *out.add_node() = node;
            continue;
        }
        NodeDef* placeholder = out.add_node();
        placeholder->set_name(node.name());
        placeholder->set_op("Placeholder");
        (*placeholder->mutable_attr())["dtype"] = attr_type(stated_dtype(node));
        if (const auto s = shapes.find(node.name()); s != shapes.end()) (*placeholder->mutable_attr())["shape"] = attr_shape(s->second);
    }
    return out;
}

GraphDef fold_constants(const GraphDef& graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const auto nodes = map_nodes(graph);
    // An input that an earlier transform dropped (no output needs it) holds nothing back.
    require_nodes(nodes, outputs, "fold_constants", "output");
    const auto input_set = node_names(inputs);
    const auto needed = reachable(nodes, outputs, input_set);

    // Needed nodes in dependency order (Kahn); nodes on a cycle never come out and never fold.
    std::unordered_map<std::string, int> waiting;
    std::unordered_map<std::string, std::vector<const NodeDef*>> consumers;
    for (const NodeDef& node : graph.node()) {
        if (!needed.count(node.name())) continue;
        int count = 0;
        for (const auto& input : node.input()) {
            const std::string from = node_name_from_input(input);
            if (!needed.count(from)) continue;
            consumers[from].push_back(&node);
            ++count;
        }
        waiting[node.name()] = count;
    }
    std::deque<const NodeDef*> ready;
    for (const NodeDef& node : graph.node()) {
        if (needed.count(node.name()) && waiting[node.name()] == 0) ready.push_back(&node);
    }

    // Constant nodes and, for the folded ones, their values (Consts are decoded on demand).
    std::unordered_set<std::string> constant;
    std::unordered_map<std::string, std::vector<Tensor>> values;
    auto value_of = [&](const TensorRef& ref) -> const Tensor& {
        auto it = values.find(ref.node);
        if (it == values.end()) it = values.emplace(ref.node, run_node(*nodes.at(ref.node), {})).first;
        if (ref.port >= static_cast<int>(it->second.size())) {
            error("fold_constants: node {} has no output {}", ref.node, ref.port);
        }
        return it->second[ref.port];
    };

    while (!ready.empty()) {
        const NodeDef* node = ready.front();
        ready.pop_front();
        for (const NodeDef* consumer : consumers[node->name()]) {
            if (--waiting[consumer->name()] == 0) ready.push_back(consumer);
        }
        if (input_set.count(node->name())) continue;
        bool inputs_constant = true;
        for (const auto& input : node->input()) inputs_constant &= constant.count(node_name_from_input(input)) > 0;
        if (!inputs_constant) continue;
        if (node->op() == "Const") {
            constant.insert(node->name());
            continue;
        }
        // Only ops with a kernel fold: every kernel is free of side effects, and an op type
        // without one is never guessed. Placeholders stay, even with a default.
        if (!has_kernel(node->op()) || node->op() == "Placeholder" || node->op() == "PlaceholderWithDefault") continue;
        // A constant too big to keep folded is never decoded for folding either.
        bool small_inputs = true;
        for (const auto& input : node->input()) {
            const NodeDef& producer = *nodes.at(node_name_from_input(input));
            small_inputs &= producer.op() != "Const" || declared_bytes(producer) <= kMaxFoldedBytes;
        }
        if (!small_inputs) continue;
        std::vector<Tensor> in;
        for (const auto& input : node->input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (ref.port >= 0) in.push_back(value_of(ref));
        }
        std::vector<Tensor> result;
        try {
            // A result too big to keep is known from its shape before it is computed.
            if (folded_bytes(*node, in) > kMaxFoldedBytes) continue;
            result = run_node(*node, in);
        } catch (const Error&) {
            continue;  // it fails at run time as well; folding leaves that to the run
        }
        bool small = true;
        for (const Tensor& t : result) {
            small &= (t.dtype() == DT_STRING ? 0 : static_cast<int64_t>(t.bytes().size())) <= kMaxFoldedBytes;
        }
        if (!small) continue;
        values[node->name()] = std::move(result);
        constant.insert(node->name());
    }

    // Which outputs of folded nodes are still read by nodes that stay.
    auto folded = [&](const std::string& name) { return constant.count(name) && nodes.at(name)->op() != "Const"; };
    std::unordered_map<std::string, std::vector<int>> kept_ports;  // folded node -> ports read
    for (const auto& name : needed) {
        if (folded(name)) continue;
        for (const auto& input : nodes.at(name)->input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (!folded(ref.node)) continue;
            const int port = ref.port < 0 ? 0 : ref.port;
            const size_t outputs = values.at(ref.node).size();
            if (static_cast<size_t>(port) >= outputs)
                error("node {} reads output {} of {}, which has {} output{}", name, port, ref.node,
                      outputs, outputs == 1 ? "" : "s");
            kept_ports[ref.node].push_back(port);
        }
    }
    for (const auto& output : outputs) {
        const TensorRef ref = parse_tensor_ref(output);
        if (!folded(ref.node)) continue;
        // A Const has one output: a node read by an output name at another port stays as it is.
        if (ref.port > 0) constant.erase(ref.node);
        else kept_ports[ref.node].push_back(0);
    }
    auto port_name = [&](const std::string& node, int port) {
        std::string name = fmt::format("{}/_port_{}", node, port);
        while (nodes.count(name)) name += "_";
        return port == 0 ? node : name;
    };
    auto make_const = [&](GraphDef& out, const std::string& name, const Tensor& value) {
        NodeDef* c = out.add_node();
        c->set_name(name);
        c->set_op("Const");
        (*c->mutable_attr())["dtype"] = attr_type(value.dtype());
        (*c->mutable_attr())["value"] = attr_tensor(value);
    };

    GraphDef folded_graph = graph_shell(graph);
    for (const NodeDef& node : graph.node()) {
        if (!needed.count(node.name())) continue;
        if (folded(node.name())) {
            const auto ports = kept_ports.find(node.name());
            if (ports == kept_ports.end()) continue;
            std::unordered_set<int> done;
            for (const int port : ports->second) {
                if (done.insert(port).second) make_const(folded_graph, port_name(node.name(), port), values.at(node.name()).at(port));
            }
            continue;
        }
        NodeDef* copy = folded_graph.add_node();
        *copy = node;
        for (auto& input : *copy->mutable_input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (ref.port > 0 && folded(ref.node)) input = port_name(ref.node, ref.port);
        }
    }

    // Drop what no output reads any more; the inputs stay.
    const auto folded_nodes = map_nodes(folded_graph);
    const auto used = reachable(folded_nodes, outputs, input_set);
    GraphDef out = graph_shell(graph);
    for (const NodeDef& node : folded_graph.node()) {
        if (used.count(node.name()) || input_set.count(node.name())) *out.add_node() = node;
    }
    return out;
}

GraphDef TransformGraph(const GraphDef& graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& transforms, const ShapeMap& input_shapes) {
    GraphDef current = graph;
    for (const auto& transform : transforms) {
        if (transform == "strip_unused_nodes") current = strip_unused_nodes(current, inputs, outputs, input_shapes);
        else if (transform == "fold_constants") current = fold_constants(current, inputs, outputs);
        else error("unknown graph transform {}", transform);
    }
    return current;
}

}  // namespace velkor::tf
