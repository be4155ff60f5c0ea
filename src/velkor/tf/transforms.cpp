#include "velkor/tf/transforms.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf {

namespace {

// A node folds into a Const only while its value stays this small.
constexpr int64_t kMaxFoldedBytes = 10 << 20;

using NodeMap = std::unordered_map<std::string, NodeDef*>;

std::unordered_set<std::string> node_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string> set;
    for (const auto& name : names) set.insert(node_name_from_input(name));
    return set;
}

void require_nodes(const NodeMap& nodes, const std::vector<std::string>& names, const char* transform, const char* role) {
    for (const auto& name : names) {
        if (!nodes.count(node_name_from_input(name))) {
            throw Error(fmt::format("[ERROR] {}: {} {} names no node of the graph", transform, role, name));
        }
    }
}

// The nodes the outputs reach through data and control inputs, not looking past `stops`.
std::unordered_set<std::string> reachable(const NodeMap& nodes, const std::vector<std::string>& outputs,
                                          const std::unordered_set<std::string>& stops) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> pending;
    for (const auto& output : outputs) pending.push_back(node_name_from_input(output));
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second || stops.count(name)) continue;
        const auto it = nodes.find(name);
        if (it == nodes.end()) throw Error(fmt::format("[ERROR] the graph has no node named {}, an input of a needed node", name));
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
        if (out.shape.fully_defined()) bytes += out.shape.num_elements() * dtype_size(out.dtype);
    }
    return bytes;
}

// The output type a node states for itself, if any.
DataType stated_dtype(const NodeDef& node) {
    for (const char* key : {"DstT", "out_type", "dtype", "T"}) {
        const DataType type = kernels::attr_dtype(node, key, DT_INVALID);
        if (type != DT_INVALID) return type;
    }
    return DT_FLOAT;
}

// The values a fold works with: Consts decoded when first read, and the folded nodes' results.
class FoldValues {
public:
    explicit FoldValues(const NodeMap& nodes) : nodes_(nodes) {}

    // The value of a Const or of a folded node. A Const's raw bytes are taken out of its node
    // rather than copied; a Const that stays gets them back (give_back).
    Tensor& value(const TensorRef& ref) {
        auto it = values_.find(ref.node);
        if (it == values_.end()) {
            NodeDef& node = *nodes_.at(ref.node);
            VELKOR_ASSERT(node.op() == "Const", fmt::format("[BUG] fold_constants has no value of {}", ref.node));
            const AttrValue* attr = find_attr(node, "value");
            const bool raw = attr && attr->has_tensor() && !attr->tensor().tensor_content().empty();
            std::vector<Tensor> value;
            value.push_back(take_attr_tensor(node, "value"));
            if (raw && attr->tensor().tensor_content().empty()) taken_.insert(ref.node);
            it = values_.emplace(ref.node, std::move(value)).first;
        }
        if (ref.port >= static_cast<int>(it->second.size())) {
            throw Error(fmt::format("[ERROR] fold_constants: node {} has no output {}", ref.node, ref.port));
        }
        return it->second[ref.port];
    }

    void set(const std::string& node, std::vector<Tensor> value) { values_[node] = std::move(value); }
    std::vector<Tensor>& at(const std::string& node) { return values_.at(node); }
    // A value nothing will read again, and no Const will hold.
    void release(const std::string& node) { values_.erase(node); }

    void give_back(NodeDef& node) {
        if (!taken_.count(node.name())) return;
        const auto it = values_.find(node.name());
        VELKOR_ASSERT(it != values_.end(), fmt::format("[BUG] fold_constants released the bytes of {}, which stays", node.name()));
        node.mutable_attr()->at("value").mutable_tensor()->set_tensor_content(std::move(it->second.front().mutable_bytes()));
    }

private:
    const NodeMap& nodes_;
    std::unordered_map<std::string, std::vector<Tensor>> values_;
    std::unordered_set<std::string> taken_;
};

}  // namespace

GraphDef strip_unused_nodes(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const ShapeMap& input_shapes) {
    const auto nodes = map_mutable_nodes(graph);
    require_nodes(nodes, inputs, "strip_unused_nodes", "input");
    require_nodes(nodes, outputs, "strip_unused_nodes", "output");
    const auto input_set = node_names(inputs);
    const auto needed = reachable(nodes, outputs, input_set);
    std::unordered_map<std::string, Shape> shapes;
    for (const auto& [name, shape] : input_shapes) shapes[node_name_from_input(name)] = shape;

    keep_nodes(graph, [&](NodeDef& node) {
        if (!needed.count(node.name())) return false;
        if (!input_set.count(node.name()) || node.op() == "Placeholder") return true;
        NodeDef placeholder;
        placeholder.set_name(node.name());
        placeholder.set_op("Placeholder");
        (*placeholder.mutable_attr())["dtype"] = attr_type(stated_dtype(node));
        if (const auto s = shapes.find(node.name()); s != shapes.end()) (*placeholder.mutable_attr())["shape"] = attr_shape(s->second);
        node = std::move(placeholder);
        return true;
    });
    return graph;
}

GraphDef fold_constants(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    const auto nodes = map_mutable_nodes(graph);
    // An input that an earlier transform dropped (no output needs it) holds nothing back.
    require_nodes(nodes, outputs, "fold_constants", "output");
    const auto input_set = node_names(inputs);
    const auto needed = reachable(nodes, outputs, input_set);
    // A Const has one output: a node an output reads at another port stays as it is, though
    // its value may fold into its readers.
    std::unordered_set<std::string> output_nodes, pinned;
    for (const auto& output : outputs) {
        const TensorRef ref = parse_tensor_ref(output);
        output_nodes.insert(ref.node);
        if (ref.port > 0) pinned.insert(ref.node);
    }

    // Needed nodes in dependency order (Kahn); nodes on a cycle never come out and never fold.
    std::unordered_map<std::string, int> waiting;
    std::unordered_map<std::string, std::vector<NodeDef*>> consumers;
    for (NodeDef& node : *graph.mutable_node()) {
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
    std::deque<NodeDef*> ready;
    for (NodeDef& node : *graph.mutable_node()) {
        if (needed.count(node.name()) && waiting[node.name()] == 0) ready.push_back(&node);
    }

    // Readers still to come of each node, and whether one seen stays in the graph (and so
    // needs the node, or a Const of its value). A value goes once every reader has been seen,
    // none stays and no output names it.
    struct Readers {
        size_t pending = 0;
        bool kept = false;
    };
    std::unordered_map<std::string, Readers> readers;
    for (const auto& [name, list] : consumers) readers[name].pending = list.size();
    // An Identity that folds hands its input on unchanged: when it is that value's last reader
    // and the value is held for no one else, the value moves instead of being copied.
    auto passes_on = [&](const NodeDef& node, size_t data_inputs) {
        if (node.op() != "Identity" || data_inputs != 1 || node.input_size() != 1 || pinned.count(node.name())) return false;
        const std::string from = node_name_from_input(node.input(0));
        const Readers& r = readers.at(from);
        return r.pending == 1 && !r.kept && !output_nodes.count(from);
    };
    std::unordered_set<std::string> constant;
    FoldValues values(nodes);
    auto try_fold = [&](const NodeDef& node) -> bool {
        if (input_set.count(node.name())) return false;
        for (const auto& input : node.input())
            if (!constant.count(node_name_from_input(input))) return false;
        if (node.op() == "Const") return true;
        // Only ops with a kernel fold: every kernel is free of side effects, and an op type
        // without one is never guessed. Placeholders stay, even with a default.
        if (!has_kernel(node.op()) || node.op() == "Placeholder" || node.op() == "PlaceholderWithDefault") return false;
        // The input values are lent to the kernel, not copied, and come back whatever it does.
        std::vector<Tensor*> lenders;
        std::vector<Tensor> in;
        for (const auto& input : node.input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (ref.port < 0) continue;
            Tensor& source = values.value(ref);
            const auto lent = std::find(lenders.begin(), lenders.end(), &source);
            if (lent == lenders.end()) {
                in.push_back(std::move(source));
                lenders.push_back(&source);
            } else {
                // A value read twice is lent once and copied for the second reading.
                Tensor copy = in[static_cast<size_t>(lent - lenders.begin())];
                in.push_back(std::move(copy));
                lenders.push_back(nullptr);
            }
        }
        struct GiveBack {
            std::vector<Tensor*>& lenders;
            std::vector<Tensor>& in;
            ~GiveBack() {
                for (size_t i = 0; i < lenders.size(); ++i)
                    if (lenders[i]) *lenders[i] = std::move(in[i]);
            }
        } give_back{lenders, in};
        std::vector<Tensor> result;
        try {
            // A result too big to keep is known from its shape before it is computed.
            if (folded_bytes(node, in) > kMaxFoldedBytes) return false;
            if (passes_on(node, in.size()) && lenders[0] && static_cast<int64_t>(in[0].bytes().size()) <= kMaxFoldedBytes) {
                result.push_back(std::move(in[0]));  // the lender has no other reader: nothing to give back
                lenders[0] = nullptr;
            } else {
                result = run_node(node, in);
            }
        } catch (const Error&) {
            return false;  // it fails at run time as well; folding leaves that to the run
        }
        for (const Tensor& t : result)
            if ((t.dtype() == DT_STRING ? 0 : static_cast<int64_t>(t.bytes().size())) > kMaxFoldedBytes) return false;
        values.set(node.name(), std::move(result));
        return true;
    };

    std::unordered_set<std::string> constant_folded;  // constant nodes a Const of their value replaces
    while (!ready.empty()) {
        NodeDef* node = ready.front();
        ready.pop_front();
        for (NodeDef* consumer : consumers[node->name()]) {
            if (--waiting[consumer->name()] == 0) ready.push_back(consumer);
        }
        const bool is_constant = try_fold(*node);
        if (is_constant) constant.insert(node->name());
        const bool stays = !is_constant || node->op() == "Const" || pinned.count(node->name());
        if (!stays) constant_folded.insert(node->name());
        for (const auto& input : node->input()) {
            const std::string from = node_name_from_input(input);
            if (!needed.count(from)) continue;
            Readers& r = readers[from];
            r.kept |= stays;
            if (--r.pending == 0 && !r.kept && !output_nodes.count(from)) values.release(from);
        }
    }
    auto folded = [&](const std::string& name) { return constant_folded.count(name) > 0; };

    // Which outputs of folded nodes are still read by nodes that stay.
    std::unordered_map<std::string, std::vector<int>> kept_ports;  // folded node -> ports read
    for (const auto& name : needed) {
        if (folded(name)) continue;
        for (const auto& input : nodes.at(name)->input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (folded(ref.node)) kept_ports[ref.node].push_back(ref.port < 0 ? 0 : ref.port);
        }
    }
    for (const auto& output : outputs) {
        const TensorRef ref = parse_tensor_ref(output);
        if (folded(ref.node)) kept_ports[ref.node].push_back(0);
    }
    auto port_name = [&](const std::string& node, int port) {
        std::string name = fmt::format("{}/_port_{}", node, port);
        while (nodes.count(name)) name += "_";
        return port == 0 ? node : name;
    };

    // Folded nodes give way, in their place, to Consts of the values still read.
    auto& field = *graph.mutable_node();
    std::vector<NodeDef*> taken(static_cast<size_t>(field.size()));
    field.ExtractSubrange(0, field.size(), taken.data());
    for (NodeDef* raw : taken) {
        std::unique_ptr<NodeDef> node(raw);
        if (!needed.count(node->name())) continue;
        if (!folded(node->name())) {
            for (auto& input : *node->mutable_input()) {
                const TensorRef ref = parse_tensor_ref(input);
                if (ref.port > 0 && folded(ref.node)) input = port_name(ref.node, ref.port);
            }
            field.AddAllocated(node.release());
            continue;
        }
        const auto ports = kept_ports.find(node->name());
        if (ports == kept_ports.end()) continue;
        std::unordered_set<int> done;
        for (const int port : ports->second) {
            if (!done.insert(port).second) continue;
            Tensor& value = values.at(node->name()).at(port);
            NodeDef* c = field.Add();
            c->set_name(port_name(node->name(), port));
            c->set_op("Const");
            (*c->mutable_attr())["dtype"] = attr_type(value.dtype());
            *(*c->mutable_attr())["value"].mutable_tensor() = make_tensor_proto(std::move(value));
        }
    }

    // Drop what no output reads any more; the inputs stay.
    const auto used = reachable(map_mutable_nodes(graph), outputs, input_set);
    keep_nodes(graph, [&](NodeDef& node) {
        if (!used.count(node.name()) && !input_set.count(node.name())) return false;
        values.give_back(node);
        return true;
    });
    return graph;
}

GraphDef TransformGraph(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& transforms, const ShapeMap& input_shapes) {
    for (const auto& transform : transforms) {
        if (transform == "strip_unused_nodes") graph = strip_unused_nodes(std::move(graph), inputs, outputs, input_shapes);
        else if (transform == "fold_constants") graph = fold_constants(std::move(graph), inputs, outputs);
        else throw Error(fmt::format("[ERROR] unknown graph transform {}", transform));
    }
    return graph;
}

}  // namespace velkor::tf
