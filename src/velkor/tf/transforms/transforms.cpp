#include "velkor/tf/transforms.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/shown.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/kernels.h"

namespace velkor::tf {

namespace {

// A node folds into a Const only while its value stays this small.
constexpr int64_t kMaxFoldedBytes = 10 << 20;

void require_nodes(const GraphIndex& index, const std::vector<std::string>& names, const char* transform, const char* role) {
    for (const auto& name : names) {
        if (index.find_tensor(name) < 0) {
            error("{}: {} {} names no node of the graph", transform, role, name);
        }
    }
}

// The nodes the tensors `names` are of, marked; names of no node mark nothing.
std::vector<char> mark(const GraphIndex& index, const std::vector<std::string>& names) {
    std::vector<char> marked(static_cast<size_t>(index.size()));
    for (const auto& name : names)
        if (const int i = index.find_tensor(name); i >= 0) marked[static_cast<size_t>(i)] = 1;
    return marked;
}

// Named by its reader: an empty input name says nothing by itself.
[[noreturn]] void no_node(const GraphIndex& index, int reader, size_t input) {
    const NodeDef& node = index.node(reader);
    error("node {} ({}): the graph has no node named \"{}\", which its input {} reads", model_name(node.name()),
          model_name(node.op()), model_name(node_name_from_input(node.input(static_cast<int>(input)))), input);
}

// The nodes the outputs reach through data and control inputs, not looking past `stops`.
std::vector<char> reachable(const GraphIndex& index, const std::vector<std::string>& outputs, const std::vector<char>& stops) {
    std::vector<char> seen(static_cast<size_t>(index.size()));
    std::vector<int> pending;
    for (const auto& output : outputs) pending.push_back(index.find_tensor(output));
    while (!pending.empty()) {
        const int i = pending.back();
        pending.pop_back();
        if (seen[static_cast<size_t>(i)]) continue;
        seen[static_cast<size_t>(i)] = 1;
        if (stops[static_cast<size_t>(i)]) continue;
        const auto inputs = index.inputs(i);
        for (size_t k = 0; k < inputs.size(); ++k) {
            if (inputs[k].node < 0) no_node(index, i, k);
            pending.push_back(inputs[k].node);
        }
    }
    return seen;
}

// Bytes an element of `dtype` takes in a folded value: a string costs its handle at least, so a
// value of many empty strings is no smaller than one of numbers.
int64_t element_bytes(DataType dtype) {
    return dtype == DT_STRING ? static_cast<int64_t>(sizeof(std::string)) : std::max<int64_t>(dtype_size(dtype), 1);
}

int64_t value_bytes(const Tensor& t) {
    if (t.dtype() != DT_STRING) return static_cast<int64_t>(t.bytes().size());
    int64_t bytes = 0;
    for (const std::string& s : t.strings()) bytes += element_bytes(DT_STRING) + static_cast<int64_t>(s.size());
    return bytes;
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
        const auto out_bytes = checked_mul(out.shape.num_elements(), element_bytes(out.dtype));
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
    const auto bytes = count ? checked_mul(*count, element_bytes(value->tensor().dtype())) : std::nullopt;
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

// The values a fold works with, by node: Consts decoded when first read, and the folded nodes'
// results.
class FoldValues {
public:
    explicit FoldValues(const GraphIndex& index)
        : index_(index),
          values_(static_cast<size_t>(index.size())),
          known_(static_cast<size_t>(index.size())),
          taken_(static_cast<size_t>(index.size())) {}

    // Output `port` of a Const or of a folded node. A Const's raw bytes are taken out of its
    // node rather than copied; a Const that stays gets them back (give_back).
    Tensor& value(int node, int port) {
        auto& value = values_[static_cast<size_t>(node)];
        NodeDef& def = index_.node(node);
        if (!known_[static_cast<size_t>(node)]) {
            if (def.op() != "Const") bug("fold_constants has no value of {}", def.name());
            known_[static_cast<size_t>(node)] = 1;
            const AttrValue* attr = find_attr(def, "value");
            const bool raw = attr && attr->has_tensor() && !attr->tensor().tensor_content().empty();
            value.push_back(take_attr_tensor(def, "value"));
            taken_[static_cast<size_t>(node)] = raw && attr->tensor().tensor_content().empty();
        }
        if (port >= static_cast<int>(value.size())) {
            error("fold_constants: node {} has no output {}", def.name(), port);
        }
        return value[static_cast<size_t>(port)];
    }

    void set(int node, std::vector<Tensor> value) {
        values_[static_cast<size_t>(node)] = std::move(value);
        known_[static_cast<size_t>(node)] = 1;
    }
    // Outputs of a folded node.
    size_t count(int node) const { return values_[static_cast<size_t>(node)].size(); }
    // A value nothing will read again and no Const will hold.
    void release(int node) { std::vector<Tensor>().swap(values_[static_cast<size_t>(node)]); }
    const Tensor& peek(int node, int port) const { return values_[static_cast<size_t>(node)].at(static_cast<size_t>(port)); }
    // The value of a folded node, taken out.
    Tensor take(int node, int port) { return std::move(values_[static_cast<size_t>(node)].at(static_cast<size_t>(port))); }
    // The value of a folded node for its Const.
    TensorProto take_proto(int node, int port) {
        return make_tensor_proto(std::move(values_[static_cast<size_t>(node)].at(static_cast<size_t>(port))));
    }

    void give_back(int node) {
        if (!taken_[static_cast<size_t>(node)]) return;
        NodeDef& def = index_.node(node);
        auto& value = values_[static_cast<size_t>(node)];
        if (value.empty()) bug("fold_constants released the bytes of {}, which stays", def.name());
        def.mutable_attr()->at("value").mutable_tensor()->set_tensor_content(std::move(value.front().mutable_bytes()));
    }

private:
    const GraphIndex& index_;
    std::vector<std::vector<Tensor>> values_;
    std::vector<char> known_, taken_;
};

// One fold of a graph's constants, as its steps: link each needed node to its readers, fold
// the nodes in dependency order, walk what stays from the outputs, and rebuild the graph with
// Consts in place of the folded nodes.
class ConstantFolder {
public:
    ConstantFolder(GraphDef& graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs)
        : graph_(graph), index_(graph), n_(static_cast<size_t>(index_.size())), outputs_(outputs), values_(index_) {
        // An input that an earlier transform dropped (no output needs it) holds nothing back.
        require_nodes(index_, outputs, "fold_constants", "output");
        is_input_ = mark(index_, inputs);
        needed_ = reachable(index_, outputs, is_input_);
        is_output_ = mark(index_, outputs);
        // A Const has one output: a node an output reads at another port stays as it is, though
        // its value may fold into its readers.
        pinned_.resize(n_);
        for (const auto& output : outputs)
            if (parse_tensor_ref_view(output).port > 0) pinned_[static_cast<size_t>(index_.find_tensor(output))] = 1;
    }

    // Readers of each needed node (one per input edge), and how many inputs each still waits for.
    void link_readers() {
        first_reader_.assign(n_ + 1, 0);
        waiting_.assign(n_, 0);
        for (int i = 0; i < index_.size(); ++i) {
            if (!needed_[static_cast<size_t>(i)]) continue;
            for (const auto& input : index_.inputs(i)) {
                if (input.node < 0 || !needed_[static_cast<size_t>(input.node)]) continue;
                ++first_reader_[static_cast<size_t>(input.node) + 1];
                ++waiting_[static_cast<size_t>(i)];
            }
        }
        for (size_t i = 0; i < n_; ++i) first_reader_[i + 1] += first_reader_[i];
        readers_.assign(first_reader_.back(), 0);
        std::vector<size_t> next(first_reader_.begin(), first_reader_.end() - 1);
        for (int i = 0; i < index_.size(); ++i) {
            if (!needed_[static_cast<size_t>(i)]) continue;
            for (const auto& input : index_.inputs(i))
                if (input.node >= 0 && needed_[static_cast<size_t>(input.node)]) readers_[next[static_cast<size_t>(input.node)]++] = i;
        }
        pending_.resize(n_);
        for (size_t i = 0; i < n_; ++i) pending_[i].readers = first_reader_[i + 1] - first_reader_[i];
    }

    // Needed nodes in dependency order (Kahn); nodes on a cycle never come out and never fold.
    void fold_in_order() {
        std::deque<int> ready;
        for (int i = 0; i < index_.size(); ++i)
            if (needed_[static_cast<size_t>(i)] && waiting_[static_cast<size_t>(i)] == 0) ready.push_back(i);
        constant_.assign(n_, 0);
        folded_.assign(n_, 0);
        passed_from_.assign(n_, -1);
        while (!ready.empty()) {
            const int i = ready.front();
            ready.pop_front();
            for (size_t r = first_reader_[static_cast<size_t>(i)]; r < first_reader_[static_cast<size_t>(i) + 1]; ++r)
                if (--waiting_[static_cast<size_t>(readers_[r])] == 0) ready.push_back(readers_[r]);
            const bool is_constant = try_fold(i);
            constant_[static_cast<size_t>(i)] = is_constant;
            const bool stays = !is_constant || index_.node(i).op() == "Const" || pinned_[static_cast<size_t>(i)];
            folded_[static_cast<size_t>(i)] = !stays;
            release_inputs(i, stays);
        }
    }

    // What stays, walked from the outputs through the graph as it will be: a folded node is a
    // Const without inputs for each of its outputs still read.
    void walk_from_outputs() {
        used_.assign(n_, 0);
        ports_.assign(n_, {});
        struct Step {
            int node, port, reader;  // reader -1: an output
        };
        std::vector<Step> walk;
        for (const auto& output : outputs_) walk.push_back({index_.find_tensor(output), parse_tensor_ref_view(output).port, -1});
        while (!walk.empty()) {
            const auto [i, port, reader] = walk.back();
            walk.pop_back();
            const auto at = static_cast<size_t>(i);
            if (folded_[at]) {
                const int p = std::max(port, 0);
                const size_t count = values_.count(i);
                if (reader >= 0 && static_cast<size_t>(p) >= count)
                    error("node {} reads output {} of {}, which has {} output{}", index_.node(reader).name(), p,
                          index_.node(i).name(), count, count == 1 ? "" : "s");
                if (std::find(ports_[at].begin(), ports_[at].end(), p) == ports_[at].end()) ports_[at].push_back(p);
                continue;
            }
            if (used_[at]) continue;
            used_[at] = 1;
            if (is_input_[at]) continue;
            const auto node_inputs = index_.inputs(i);
            for (size_t k = 0; k < node_inputs.size(); ++k) {
                if (node_inputs[k].node < 0) no_node(index_, i, k);
                walk.push_back({node_inputs[k].node, node_inputs[k].port, i});
            }
        }
    }

    // The nodes that stay, in their order, the folded ones as Consts in their place. The nodes
    // that go are freed last, and renamed last: the index refers to their names.
    void rebuild_graph() {
        auto& field = *graph_.mutable_node();
        std::vector<NodeDef*> all(n_);
        field.ExtractSubrange(0, field.size(), all.data());
        // A folded node that passed a Const's value on unchanged, the Const going, takes that
        // Const's node over: no node is made for it and the Const's is not freed.
        std::vector<int> taken_over(n_, -1);  // of such a Const, the folded node
        for (size_t i = 0; i < n_; ++i) {
            const int c = passed_from_[i];
            if (c < 0 || !folded_[i] || ports_[i] != std::vector<int>{0}) continue;
            const auto at = static_cast<size_t>(c);
            if (used_[at] || (needed_[at] && is_input_[at]) || taken_over[at] >= 0) continue;
            if (can_stand_for(*all[at], values_.peek(static_cast<int>(i), 0))) taken_over[at] = static_cast<int>(i);
        }
        std::vector<int> takes(n_, -1);
        for (size_t c = 0; c < n_; ++c)
            if (taken_over[c] >= 0) takes[static_cast<size_t>(taken_over[c])] = static_cast<int>(c);
        std::vector<std::unique_ptr<NodeDef>> gone;
        std::vector<std::pair<NodeDef*, int>> renamed;
        for (size_t i = 0; i < n_; ++i) {
            if (taken_over[i] >= 0) continue;  // placed where its folded node stands
            std::unique_ptr<NodeDef> node(all[i]);
            if (folded_[i] && takes[i] >= 0) {
                NodeDef* c = all[static_cast<size_t>(takes[i])];
                stand_for(*c, values_.take(static_cast<int>(i), 0));
                field.AddAllocated(c);
                renamed.emplace_back(c, static_cast<int>(i));
            } else if (folded_[i]) {
                add_folded_consts(field, static_cast<int>(i));
            } else if (used_[i] || (needed_[i] && is_input_[i])) {
                values_.give_back(static_cast<int>(i));
                rename_folded_inputs(*node, static_cast<int>(i));
                field.AddAllocated(node.release());
                continue;
            }
            gone.push_back(std::move(node));
        }
        for (const auto& [node, i] : renamed) node->set_name(port_name(i, 0));
    }

private:
    // Per node: readers not seen yet, and whether one seen stays in the graph (and so needs the
    // node, or a Const of its value). A value goes once every reader has been seen, none stays
    // and no output names it.
    struct Pending {
        size_t readers = 0;
        bool kept = false;
    };

    void release_inputs(int i, bool stays) {
        for (const auto& input : index_.inputs(i)) {
            if (input.node < 0 || !needed_[static_cast<size_t>(input.node)]) continue;
            Pending& p = pending_[static_cast<size_t>(input.node)];
            p.kept |= stays;
            if (--p.readers == 0 && !p.kept && !is_output_[static_cast<size_t>(input.node)]) values_.release(input.node);
        }
    }

    // An Identity that folds hands its input on unchanged: when it is that value's last reader
    // and the value is held for no one else, the value moves instead of being copied.
    bool passes_on(int i) const {
        const NodeDef& node = index_.node(i);
        if (node.op() != "Identity" || node.input_size() != 1 || pinned_[static_cast<size_t>(i)]) return false;
        const auto from = static_cast<size_t>(index_.inputs(i)[0].node);
        return index_.inputs(i)[0].port >= 0 && pending_[from].readers == 1 && !pending_[from].kept && !is_output_[from];
    }

    // Whether node i is constant: a Const, or a node with a kernel whose inputs are all
    // constant, folded here when its value stays small.
    bool try_fold(int i) {
        const NodeDef& node = index_.node(i);
        if (is_input_[static_cast<size_t>(i)]) return false;
        for (const auto& input : index_.inputs(i))
            if (input.node < 0 || !constant_[static_cast<size_t>(input.node)]) return false;
        if (node.op() == "Const") return true;
        // Only ops with a kernel fold: every kernel is free of side effects, and an op type
        // without one is never guessed. Placeholders stay, even with a default.
        if (!has_kernel(node.op()) || node.op() == "Placeholder" || node.op() == "PlaceholderWithDefault") return false;
        // A constant too big to keep folded is never decoded for folding either.
        for (const auto& input : index_.inputs(i)) {
            const NodeDef& producer = index_.node(input.node);
            if (producer.op() == "Const" && declared_bytes(producer) > kMaxFoldedBytes) return false;
        }
        std::optional<std::vector<Tensor>> result = run_on_lent_inputs(i, node);
        if (!result) return false;
        for (const Tensor& t : *result)
            if (value_bytes(t) > kMaxFoldedBytes) return false;
        values_.set(i, std::move(*result));
        return true;
    }

    // The node run on its input values, which are lent to the kernel, not copied, and come back
    // whatever it does; none where it is too big to keep or fails.
    std::optional<std::vector<Tensor>> run_on_lent_inputs(int i, const NodeDef& node) {
        std::vector<Tensor*> lenders;
        std::vector<Tensor> in;
        for (const auto& input : index_.inputs(i)) {
            if (input.port < 0) continue;
            Tensor& source = values_.value(input.node, input.port);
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
                for (size_t k = 0; k < lenders.size(); ++k)
                    if (lenders[k]) *lenders[k] = std::move(in[k]);
            }
        } give_back{lenders, in};
        std::vector<Tensor> result;
        try {
            // A result too big to keep is known from its shape before it is computed.
            if (folded_bytes(node, in) > kMaxFoldedBytes) return std::nullopt;
            if (passes_on(i) && value_bytes(in[0]) <= kMaxFoldedBytes) {
                result.push_back(std::move(in[0]));  // its lender has no other reader: nothing to give back
                lenders[0] = nullptr;
                passed_from_[static_cast<size_t>(i)] = index_.inputs(i)[0].node;
            } else {
                result = run_node(node, in);
            }
        } catch (const kernels::ValueFault&) {
            throw;  // constants the node refuses: no run of the model gets past it
        } catch (const Error&) {
            return std::nullopt;  // it fails at run time as well; folding leaves that to the run
        }
        return result;
    }

    // The name of the Const that holds output `port` of folded node `node`.
    std::string port_name(int node, int port) const {
        const std::string& name = index_.node(node).name();
        if (port == 0) return name;
        std::string port_node = fmt::format("{}/_port_{}", name, port);
        while (index_.find(port_node) >= 0) port_node += "_";
        return port_node;
    }

    // Whether Const `c`, whose raw bytes a folded node took over unchanged as `value`, stands for
    // that node as the Const add_folded_consts makes would: its tensor has no other form of its
    // values, and make_tensor_proto writes the value as raw bytes too.
    static bool can_stand_for(const NodeDef& c, const Tensor& value) {
        if (!encodes_as_content(value.dtype(), value.num_elements())) return false;
        const auto it = c.attr().find("value");
        if (it == c.attr().end() || !it->second.has_tensor()) return false;
        const TensorProto& t = it->second.tensor();
        return t.dtype() == value.dtype() && t.tensor_content().empty() && t.half_val_size() == 0 &&
               t.float_val_size() == 0 && t.double_val_size() == 0 && t.int_val_size() == 0 && t.string_val_size() == 0 &&
               t.scomplex_val_size() == 0 && t.int64_val_size() == 0 && t.bool_val_size() == 0 &&
               t.dcomplex_val_size() == 0 && t.uint32_val_size() == 0 && t.uint64_val_size() == 0;
    }

    // Const `c` made the Const of `value`: its bytes back, no inputs, no device, the attributes
    // "dtype" and "value" alone, its shape written as make_tensor_proto writes one.
    static void stand_for(NodeDef& c, Tensor value) {
        c.clear_input();
        c.clear_device();
        auto& attrs = *c.mutable_attr();
        if (attrs.size() != 2 || !attrs.count("dtype"))
            for (auto it = attrs.begin(); it != attrs.end();)
                it = it->first == "value" ? std::next(it) : attrs.erase(it);
        AttrValue& dtype = attrs["dtype"];
        if (dtype.value_case() != AttrValue::kType || dtype.type() != value.dtype()) dtype = attr_type(value.dtype());
        TensorProto& t = *attrs["value"].mutable_tensor();
        t.clear_version_number();
        t.mutable_tensor_shape()->clear_unknown_rank();
        for (auto& dim : *t.mutable_tensor_shape()->mutable_dim()) dim.clear_name();
        t.set_tensor_content(std::move(value.mutable_bytes()));
    }

    void add_folded_consts(google::protobuf::RepeatedPtrField<NodeDef>& field, int i) {
        auto& read = ports_[static_cast<size_t>(i)];
        std::sort(read.begin(), read.end());
        for (const int port : read) {
            TensorProto value = values_.take_proto(i, port);
            NodeDef* c = field.Add();
            c->set_name(port_name(i, port));
            c->set_op("Const");
            (*c->mutable_attr())["dtype"] = attr_type(value.dtype());
            *(*c->mutable_attr())["value"].mutable_tensor() = std::move(value);
        }
    }

    // A node that stays reads another output than the first of a folded node from its own Const.
    void rename_folded_inputs(NodeDef& node, int i) const {
        const auto node_inputs = index_.inputs(i);
        for (size_t k = 0; k < node_inputs.size(); ++k) {
            const auto& input = node_inputs[k];
            if (input.port > 0 && input.node >= 0 && folded_[static_cast<size_t>(input.node)])
                *node.mutable_input(static_cast<int>(k)) = port_name(input.node, input.port);
        }
    }

    GraphDef& graph_;
    const GraphIndex index_;
    const size_t n_;
    const std::vector<std::string>& outputs_;
    std::vector<char> is_input_, needed_, is_output_, pinned_;
    std::vector<size_t> first_reader_;
    std::vector<int> waiting_, readers_;
    std::vector<Pending> pending_;
    FoldValues values_;
    std::vector<char> constant_;
    std::vector<char> folded_;  // constant nodes that a Const of their value replaces
    std::vector<int> passed_from_;  // of a folded node that passed a value on unchanged, its lender
    std::vector<char> used_;
    std::vector<std::vector<int>> ports_;  // of folded nodes, the outputs read
};

}  // namespace

GraphDef strip_unused_nodes(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const ShapeMap& input_shapes) {
    std::vector<char> is_input, needed;
    {
        const GraphIndex index(graph);
        require_nodes(index, inputs, "strip_unused_nodes", "input");
        require_nodes(index, outputs, "strip_unused_nodes", "output");
        is_input = mark(index, inputs);
        needed = reachable(index, outputs, is_input);
    }
    std::unordered_map<std::string, Shape> shapes;
    for (const auto& [name, shape] : input_shapes) shapes[node_name_from_input(name)] = shape;

    size_t at = 0;  // keep_nodes visits the nodes in their order
    keep_nodes(graph, [&](NodeDef& node) {
        const size_t i = at++;
        if (!needed[i]) return false;
        if (!is_input[i] || node.op() == "Placeholder") return true;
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
    ConstantFolder folder(graph, inputs, outputs);
    folder.link_readers();
    folder.fold_in_order();
    folder.walk_from_outputs();
    folder.rebuild_graph();
    return graph;
}

GraphDef TransformGraph(GraphDef graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& transforms, const ShapeMap& input_shapes) {
    for (const auto& transform : transforms) {
        if (transform == "strip_unused_nodes") graph = strip_unused_nodes(std::move(graph), inputs, outputs, input_shapes);
        else if (transform == "fold_constants") graph = fold_constants(std::move(graph), inputs, outputs);
        else error("unknown graph transform {}", transform);
    }
    return graph;
}

}  // namespace velkor::tf
