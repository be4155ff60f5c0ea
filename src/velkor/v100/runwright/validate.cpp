// The graph's checks before any op exists: while loops that can end, predicates the device can
// decide on, tensor arrays within their bounds, reshapes to a list of extents, weights of the
// types their readers take. Each refusal names the node at fault. A value that only the ops'
// own folding finds is checked by the op, with the same rule.
#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::runwright {

namespace {

// Indices and sizes of more elements are left to the ops: the graph's check decodes no large
// constant.
constexpr int64_t kMaxDecodedElements = int64_t{1} << 16;

// The graph with the data links of each node both ways.
class GraphView {
public:
    struct Link {
        int node;  // -1 when the input names no node of the graph
        int port;
    };
    struct Reader {
        int node;
        size_t slot;  // which data input of the reader
        int port;     // which output of the read node
    };

    explicit GraphView(const tf::GraphDef& graph) : index_(graph) {
        const int n = index_.size();
        inputs_.resize(static_cast<size_t>(n));
        readers_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            for (const auto& input : index_.inputs(i)) {
                if (input.port < 0) continue;
                auto& links = inputs_[static_cast<size_t>(i)];
                if (input.node >= 0) readers_[static_cast<size_t>(input.node)].push_back({i, links.size(), input.port});
                links.push_back({input.node, input.port});
            }
    }

    int size() const { return index_.size(); }
    const tf::NodeDef& node(int i) const { return index_.node(i); }
    const std::string& name(int i) const { return node(i).name(); }
    const std::string& type(int i) const { return node(i).op(); }
    const std::vector<Link>& inputs(int i) const { return inputs_[static_cast<size_t>(i)]; }
    const std::vector<Reader>& readers(int i) const { return readers_[static_cast<size_t>(i)]; }
    // Data input `slot` of node i, none when it has no such input in the graph.
    Link input(int i, size_t slot) const { return slot < inputs(i).size() ? inputs(i)[slot] : Link{-1, 0}; }
    bool is(Link link, std::string_view type_name) const { return link.node >= 0 && type(link.node) == type_name; }
    // The node's text for a message: "x" or "x:1".
    std::string text(Link link) const { return tf::tensor_ref_text({name(link.node), link.port}); }

    // The node whose value `link` passes on unchanged through identities and loop entries.
    Link source(Link link) const {
        for (int steps = 0; link.node >= 0 && steps < size(); ++steps) {
            const std::string& t = type(link.node);
            if (t != "Identity" && t != "StopGradient" && t != "Print" && t != "Enter") break;
            link = input(link.node, 0);
        }
        return link;
    }

    // Whether Merge i closes a loop: one of its inputs comes back through a NextIteration.
    bool is_loop_head(int i) const {
        if (type(i) != "Merge") return false;
        return std::any_of(inputs(i).begin(), inputs(i).end(), [&](Link in) { return is(in, "NextIteration"); });
    }
    // Switch i of a loop: it switches a loop's Merge by a LoopCond.
    bool is_loop_switch(int i) const {
        return type(i) == "Switch" && input(i, 0).node >= 0 && is_loop_head(input(i, 0).node) &&
               is(input(i, 1), "LoopCond");
    }

private:
    tf::ConstGraphIndex index_;
    std::vector<std::vector<Link>> inputs_;
    std::vector<std::vector<Reader>> readers_;
};

// The element type of an output, where the graph tells it; DT_INVALID where it does not.
tf::DataType output_type(const GraphView& g, GraphView::Link link) {
    if (link.node < 0) return tf::DT_INVALID;
    const tf::NodeDef& node = g.node(link.node);
    static const std::unordered_set<std::string_view> truth_values{
        "Less", "LessEqual", "Greater", "GreaterEqual", "Equal", "NotEqual", "LogicalAnd", "LogicalOr",
        "LogicalXor", "LogicalNot", "All", "Any", "LoopCond"};
    if (truth_values.contains(node.op())) return tf::DT_BOOL;
    for (const char* key : {"dtype", "DstT", "out_type", "T"})
        if (const tf::AttrValue* attr = tf::find_attr(node, key); attr && attr->value_case() == tf::AttrValue::kType)
            return tf::base_dtype(attr->type());
    return tf::DT_INVALID;
}

// The Consts the checks read, each decoded once: a hostile graph may name one from many ops.
class Constants {
public:
    struct Values {
        Shape shape;
        std::vector<double> values;
    };
    explicit Constants(const GraphView& g) : g_(g) {}

    // The value of the Const that `link` passes on; none where the value is computed, or too
    // large to decode here.
    const Values* of(GraphView::Link link) {
        link = g_.source(link);
        if (!g_.is(link, "Const") || link.port != 0) return nullptr;
        const auto [at, added] = decoded_.try_emplace(link.node);
        if (added) at->second = decode(g_.node(link.node));
        return at->second ? &*at->second : nullptr;
    }

private:
    static std::optional<Values> decode(const tf::NodeDef& node) {
        const tf::AttrValue* value = tf::find_attr(node, "value");
        if (!value || value->value_case() != tf::AttrValue::kTensor) return std::nullopt;
        int64_t elements = 1;
        for (const auto& dim : value->tensor().tensor_shape().dim()) {
            if (dim.size() < 0 || dim.size() > kMaxDecodedElements) return std::nullopt;
            elements *= dim.size();
            if (elements > kMaxDecodedElements) return std::nullopt;
        }
        const tf::Tensor tensor = tf::get_attr_tensor(node, "value");
        return Values{tensor.shape(), tensor.to_doubles()};
    }

    const GraphView& g_;
    std::unordered_map<int, std::optional<Values>> decoded_;
};

// Which nodes' values can change at run time: those that read a model input (one not given
// INPUT_DATA) or a loop's Merge, directly or through any chain of data inputs.
std::vector<char> run_time_values(const GraphView& g, const ArrayMap& input_data) {
    std::vector<char> varies(static_cast<size_t>(g.size()), 0);
    std::unordered_set<std::string_view> given;
    for (const auto& [name, values] : input_data) given.insert(name);
    std::vector<int> stack;
    for (int i = 0; i < g.size(); ++i)
        if (g.is_loop_head(i) || (g.type(i) == "Placeholder" && !given.contains(g.name(i)))) stack.push_back(i);
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        if (varies[static_cast<size_t>(i)]) continue;
        varies[static_cast<size_t>(i)] = 1;
        for (const GraphView::Reader& reader : g.readers(i)) stack.push_back(reader.node);
    }
    return varies;
}

// A while loop as TensorFlow writes it: each Merge that a NextIteration closes is entered by an
// Enter and switched by a LoopCond of a condition that changes while the loop runs, and an Exit
// leaves the loop by the exit port of one of its Switches. Anything less loops for ever, or
// leaves a chain of commands that never reaches its end.
void check_while_loops(const GraphView& g, const ArrayMap& input_data) {
    for (int i = 0; i < g.size(); ++i) {
        if (g.type(i) == "NextIteration") {
            for (const GraphView::Reader& reader : g.readers(i))
                if (g.type(reader.node) != "Merge")
                    error("{} NextIteration feeds {} ({}), not the Merge at the head of a loop", g.name(i),
                          g.name(reader.node), g.type(reader.node));
        } else if (g.is_loop_head(i)) {
            const auto& inputs = g.inputs(i);
            const auto back = std::find_if(inputs.begin(), inputs.end(), [&](auto in) { return g.is(in, "NextIteration"); });
            if (std::none_of(inputs.begin(), inputs.end(), [&](auto in) { return g.is(in, "Enter"); }))
                error("{} Merge closes a loop through {}, but no Enter leads into the loop", g.name(i), g.text(*back));
            const auto& readers = g.readers(i);
            if (std::none_of(readers.begin(), readers.end(), [&](auto r) { return r.slot == 0 && g.is_loop_switch(r.node); }))
                error("{} Merge heads a loop that no Switch decides by a LoopCond: nothing would end it", g.name(i));
        } else if (g.type(i) == "Exit") {
            const GraphView::Link from = g.input(i, 0);
            if (from.node < 0 || !g.is_loop_switch(from.node) || from.port != 0)
                error("{} Exit reads {}, not the exit port of a loop's Switch", g.name(i),
                      from.node < 0 ? std::string("nothing") : g.text(from));
        }
    }
    // Each loop whose every part is in place, by the LoopCond that decides it.
    const std::vector<char> varies = run_time_values(g, input_data);
    for (int i = 0; i < g.size(); ++i) {
        if (g.type(i) != "LoopCond") continue;
        const auto& readers = g.readers(i);
        const auto switches_loop = [&](const GraphView::Reader& r) { return r.slot == 1 && g.is_loop_switch(r.node); };
        if (std::none_of(readers.begin(), readers.end(), switches_loop)) continue;
        const GraphView::Link condition = g.input(i, 0);
        if (condition.node < 0 || !varies[static_cast<size_t>(condition.node)])
            error("{} LoopCond reads {}, which is known at compile time: its loop would never end or never run", g.name(i),
                  condition.node < 0 ? std::string("nothing") : g.text(condition));
        const bool left = std::any_of(readers.begin(), readers.end(), [&](const GraphView::Reader& r) {
            if (!switches_loop(r)) return false;
            const auto& outs = g.readers(r.node);
            return std::any_of(outs.begin(), outs.end(), [&](auto out) { return out.port == 0 && g.type(out.node) == "Exit"; });
        });
        if (!left) error("{} LoopCond decides a loop that no Exit leaves", g.name(i));
    }
}

// A predicate is one truth value: TensorFlow takes no other type. Its shape is the op's to
// check, once shapes are known: a predicate known at compile time decides by its first value.
void check_predicates(const GraphView& g) {
    for (int i = 0; i < g.size(); ++i) {
        const bool is_switch = g.type(i) == "Switch";
        if (!is_switch && g.type(i) != "LoopCond") continue;
        const GraphView::Link predicate = g.input(i, is_switch ? 1 : 0);
        const tf::DataType type = output_type(g, predicate);
        if (type != tf::DT_INVALID && type != tf::DT_BOOL)
            error("{} {} predicate {} is {}: a predicate must be a scalar bool", g.name(i), g.type(i), g.text(predicate),
                  tf::dtype_name(type));
    }
}

// A tensor array of a size the graph holds as a constant: the size itself, every index the graph
// holds as a constant, and, where every write names its element so, every element read.
void check_tensor_arrays(const GraphView& g, int64_t float_size) {
    struct Array {
        std::optional<int64_t> count;
        std::vector<int> writers, readers;
    };
    std::map<int, Array> arrays;  // in the graph's order, so the first fault found is the first one
    Constants constants(g);
    for (int i = 0; i < g.size(); ++i) {
        if (g.type(i) != "TensorArrayV3") continue;
        Array& array = arrays[i];
        const GraphView::Link size = g.input(i, 0);
        if (const Constants::Values* value = constants.of(size))
            array.count = ops::tensor_array_count(g.name(i), g.name(size.node), value->shape, value->values, float_size);
    }
    for (int i = 0; i < g.size(); ++i) {
        const std::string& type = g.type(i);
        const bool writes = type == "TensorArrayWriteV3" || type == "TensorArrayScatterV3";
        if (!writes && type != "TensorArrayReadV3" && type != "TensorArrayGatherV3") continue;
        const GraphView::Link handle = g.source(g.input(i, 0));
        if (!g.is(handle, "TensorArrayV3") || handle.port != 0) continue;
        Array& array = arrays[handle.node];
        (writes ? array.writers : array.readers).push_back(i);
    }
    for (const auto& entry : arrays) {
        const int at = entry.first;
        const Array& array = entry.second;
        if (!array.count) continue;
        const auto indices = [&](int op) -> const std::vector<double>* {
            const Constants::Values* value = constants.of(g.input(op, 1));
            if (!value) return nullptr;
            ops::check_element_indices(g.name(op), g.type(op), value->values, *array.count, g.name(at));
            return &value->values;
        };
        std::vector<double> written;
        bool all_named = !array.writers.empty();
        for (int op : array.writers) {
            const std::vector<double>* values = indices(op);
            if (values) written.insert(written.end(), values->begin(), values->end());
            all_named &= values != nullptr;
        }
        std::sort(written.begin(), written.end());
        written.erase(std::unique(written.begin(), written.end()), written.end());
        for (int op : array.readers) {
            const std::vector<double>* values = indices(op);
            if (!values || !all_named) continue;
            for (double element : *values)
                if (!std::binary_search(written.begin(), written.end(), element))
                    error("{} {} reads element {} of tensor array {}, which no write sets: its writes set {}", g.name(op),
                          g.type(op), element, g.name(at), fmt::join(written, ", "));
        }
    }
}

// TensorFlow's typing of what each op reads, which the other roads check as they import the
// graph, as far as the constants show it: a weight of another type than its reader's attribute
// names, and the shape of a Reshape, a list of integer extents (TensorFlow 1.x takes a scalar as
// a list of one). The other index operands this road reads as numbers of any type.
void check_constant_inputs(const GraphView& g) {
    std::vector<tf::TensorInfo> infos;
    for (int i = 0; i < g.size(); ++i) {
        infos.assign(g.inputs(i).size(), tf::TensorInfo{});
        bool any = false;
        for (size_t k = 0; k < infos.size(); ++k) {
            const GraphView::Link from = g.source(g.input(i, k));
            if (!g.is(from, "Const") || from.port != 0) continue;
            const tf::AttrValue* value = tf::find_attr(g.node(from.node), "value");
            if (!value || value->value_case() != tf::AttrValue::kTensor) continue;
            Shape dims;
            for (const auto& dim : value->tensor().tensor_shape().dim()) dims.push_back(dim.size());
            infos[k] = {tf::base_dtype(value->tensor().dtype()), tf::StaticShape::of(dims)};
            any = true;
        }
        if (any) tf::check_input_types(g.node(i), infos, g.type(i) == "Reshape");
    }
}

}  // namespace

void OpsManager::validate_graph(const ArrayMap& input_data) const {
    const GraphView g(graph_def_);
    check_while_loops(g, input_data);
    check_predicates(g);
    check_tensor_arrays(g, ctx_->settings.FLOAT_SIZE);
    check_constant_inputs(g);
}

}  // namespace velkor::v100::runwright
