// The op graph builder's steps, whatever the op layer: the nodes of a GraphDef become op
// objects wrapped in decoration records, inputs are resolved to producers by output port,
// multi-output ops expand into one sub-op per port, what no output needs is dropped, the links
// are written into the ops and the list is ordered producers first. An op layer plugs in
// through a `Layer` type (below); `v122/meshweave` is the v150 instance, `v100/netweave` the
// v100 one. No op layer is included here.
//
// A Layer provides:
//   using Op;        the op base class: name(), type(), input_ops(), set_input_ops(),
//                    set_output_ops()
//   using Creator;   what makes one sub-op of a multi-output op
//   static Creator expand_factory(const Op&);          nullptr: the op is not expanded
//   static int64_t output_num(const Op&);              the outputs of an expanded op
//   static size_t first_expanded_port(const Op&);      ports below it keep their consumers
//   static size_t expanded_port_count(const Op&, size_t registered);  at least `registered`
//   static bool is_skip(const Op&);                    the op needs no run-time work
//   static bool keep_unused(const Op&);                kept although no output needs it
//   Op* make_op(const tf::NodeDef&);                   the node's op, owned by the compile
//   const Config* config() const;                      the compile's, for where a setting was given
//   std::vector<std::unique_ptr<Decoration<Layer>>> expand(Decoration<Layer>&);
//                                                      the record's expand_ops
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::kit::weavekit {

// An input as a node writes it: "x", "x:2", "^x" (a control input) or "^x:1".
struct InputRef {
    bool control = false;
    std::string node;
    int64_t port = 0;
};

// The input `text` of node `consumer`; an empty name or a port that is no number is an
// "[ERROR] " naming the node.
InputRef parse_input(const std::string& consumer, const std::string& text);
// The same, the node's name a view into `text`.
struct InputView {
    bool control = false;
    std::string_view node;
    int64_t port = 0;
};
InputView parse_input_view(const std::string& consumer, std::string_view text);
// Graph's refusals, made here rather than in its loops, which they would crowd: an input of
// `node` that no node of the graph makes; an output of OUTPUT_OPS, `ref` as read, past the
// `outputs` of its node (`config`: where OUTPUT_OPS was given, when known).
[[noreturn]] void input_not_in_graph(const std::string& node, const std::string& input);
[[noreturn]] void output_port_beyond(const Config* config, const std::string& output, const tf::TensorRef& ref, int64_t outputs);
// The record text's list of linked names, under `heading`; nothing when there are none.
void append_names(std::string& text, const char* heading, const std::vector<std::string>& names);
// The nodes' indices by name. A name given to two nodes would make every input of that name
// ambiguous: an "[ERROR] ".
class NodeIndex {
public:
    explicit NodeIndex(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes);
    // The index of the node `name`, or -1; the few nodes before `reader`, the index of the node
    // that reads it, are looked at first (tf::find_behind).
    int find(std::string_view name, int reader = 0) const;

private:
    const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes_;
    std::unordered_map<std::string_view, int> by_name_;
};

// The builder-time wrapper of one op: the node's input names, the producer record of each
// input and the consumer records of each output port. Links are written into the op object
// once the graph is final.
template <class Layer>
class Decoration {
public:
    using Op = typename Layer::Op;
    using Pair = std::pair<Decoration*, std::string_view>;  // producer record, input as written (read at once)

    Decoration(Op* raw_op, std::vector<std::string> input_ops_name)
        : raw_op_(raw_op),
          name_(raw_op->name()),
          input_ops_name_(std::move(input_ops_name)),
          skip_(Layer::is_skip(*raw_op)),
          raw_expand_factory_(Layer::expand_factory(*raw_op)) {}

    const std::string& name() const { return name_; }
    Op* raw_op() const { return raw_op_; }
    const std::vector<std::string>& input_ops_name() const { return input_ops_name_; }
    std::vector<Decoration*>& input_ops() { return input_ops_; }
    std::vector<Decoration*>& output_ops() { return output_ops_; }
    void set_output_ops(std::vector<Decoration*> ops) { output_ops_ = std::move(ops); }
    const std::vector<std::vector<Decoration*>>& output_ports() const { return output_ports_; }
    bool use() const { return use_; }
    void set_use(bool use) { use_ = use; }
    // Whether the op is expanded per output port: it names a sub-op class.
    bool need_expand() const { return raw_expand_factory_ != nullptr; }
    bool expandable() const { return need_expand(); }
    bool skip() const { return skip_; }
    // The outputs a consumer may read: those of an expanded op, else one.
    int64_t output_num() const { return need_expand() ? Layer::output_num(*raw_op_) : 1; }

    // Registers this record as a consumer of each producer, at the port its input names.
    void connect_ops(const std::vector<Pair>& input_ops_pair) {
        for (const auto& [producer, input_name] : input_ops_pair) {
            const InputView ref = parse_input_view(name_, input_name);
            // A port past the producer's outputs would read another tensor, or grow the port
            // list to the size of any number the file holds.
            const int64_t outputs = producer->output_num();
            if (ref.port >= outputs)
                error("node {} reads output {} of {}, which has {} output{}", name_, ref.port, producer->name(),
                      outputs, outputs == 1 ? "" : "s");
            input_ops_.push_back(producer);
            producer->add_output_op(this, ref.port);
        }
    }

    void add_output_op(Decoration* op, int64_t port_index) {
        reserve_port(port_index);
        output_ports_[static_cast<size_t>(port_index)].push_back(op);
        output_ops_.push_back(op);
    }

    // The expansion makes a sub-op for `port_index` although nothing reads it.
    void reserve_port(int64_t port_index) {
        while (port_index >= static_cast<int64_t>(output_ports_.size())) output_ports_.emplace_back();
    }

    // One sub-op record per expanded output port, spliced between this record and that port's
    // consumers; `extra` goes to the layer's sub-op maker. The layer may leave the lowest ports
    // unexpanded and may add ports that nothing reads yet.
    template <class... Extra>
    std::vector<std::unique_ptr<Decoration>> expand_ops(Extra&&... extra) {
        std::vector<std::unique_ptr<Decoration>> expanded;
        const size_t first = Layer::first_expanded_port(*raw_op_);
        const size_t count = Layer::expanded_port_count(*raw_op_, output_ports_.size());
        while (output_ports_.size() < count) output_ports_.emplace_back();
        for (size_t p = first; p < count; ++p) {
            std::string sub_name = p > 0 ? fmt::format("{}:{}", name_, p) : name_;
            Op* sub_op = Layer::make_sub_op(raw_expand_factory_, std::move(sub_name), *raw_op_, extra...);
            auto record = std::make_unique<Decoration>(sub_op, std::vector<std::string>{name_});
            record->insert({this}, static_cast<int64_t>(p));
            expanded.push_back(std::move(record));
        }
        return expanded;
    }

    // Takes this record out of the graph: its consumers read its one producer in every slot
    // that read it, and the producer lists them where it listed this record. The record keeps
    // its own links. A record with other than one producer is a "[BUG] ".
    void _remove() {
        if (input_ops_.size() != 1) bug("{} remove error, input_ops must be length 1", name_);
        Decoration* producer = input_ops_.front();
        // A record that reads itself would take its own place again and again.
        if (producer == this) error("graph has a cycle at {}", name_);
        for (Decoration* consumer : output_ops_)
            std::replace(consumer->input_ops_.begin(), consumer->input_ops_.end(), this, producer);
        // Each entry of this record becomes its consumers; the walk goes on behind the first
        // of them, so an entry that moves into an emptied place is not looked at.
        auto& consumers = producer->output_ops_;
        for (size_t i = 0; i < consumers.size(); ++i) {
            if (consumers[i] != this) continue;
            const auto at = consumers.erase(consumers.begin() + static_cast<std::ptrdiff_t>(i));
            consumers.insert(at, output_ops_.begin(), output_ops_.end());
        }
    }

    // Takes a record of an op that needs no run-time work out of the graph when anything reads
    // it; true when it did.
    bool simplify_skip_op() {
        if (!skip_ || output_ops_.empty()) return false;
        _remove();
        return true;
    }

    // Writes the record links into the op object.
    void set_raw_op() {
        std::vector<Op*> inputs, outputs;
        for (const Decoration* r : input_ops_) inputs.push_back(r->raw_op_);
        for (const Decoration* r : output_ops_) outputs.push_back(r->raw_op_);
        raw_op_->set_input_ops(std::move(inputs));
        raw_op_->set_output_ops(std::move(outputs));
    }

    std::string str() const {
        std::string text = fmt::format("name: {}\n", name_);
        append_names(text, "input_op_name:\n", names_of(input_ops_));
        text += "\n\n";
        append_names(text, "output_op_name:\n", names_of(output_ops_));
        return text + "\n\n";
    }

private:
    static std::vector<std::string> names_of(const std::vector<Decoration*>& records) {
        std::vector<std::string> names;
        for (const Decoration* r : records) names.push_back(r->name_);
        return names;
    }

    void insert(std::vector<Decoration*> input_ops, int64_t port_index) {
        if (input_ops.size() != 1) bug("{} insert error, input_ops must be length 1", name_);
        Decoration* producer = input_ops.front();
        input_ops_ = std::move(input_ops);
        output_ops_ = producer->output_ports_[static_cast<size_t>(port_index)];
        for (Decoration* consumer : output_ops_) {
            // The first slot that reads this port of the producer, however the port is written
            // ("s", "s:0" and "s:00" are all port 0). A control input ("^s") is registered at
            // port 0 and moves with it, so the consumer and the port's sub-op name each other.
            for (size_t i = 0; i < consumer->input_ops_.size(); ++i) {
                if (consumer->input_ops_[i] != producer) continue;
                if (parse_input_view(consumer->name_, consumer->input_ops_name_[i]).port != port_index) continue;
                consumer->input_ops_[i] = this;
                break;
            }
        }
        producer->set_output_ops({});
        producer->output_ports_[static_cast<size_t>(port_index)] = {this};
        for (const auto& port : producer->output_ports_)
            producer->output_ops_.insert(producer->output_ops_.end(), port.begin(), port.end());
    }

    Op* raw_op_;
    std::string name_;
    std::vector<std::string> input_ops_name_;
    std::vector<Decoration*> input_ops_;
    std::vector<Decoration*> output_ops_;
    std::vector<std::vector<Decoration*>> output_ports_;
    bool skip_;
    bool use_ = false;
    typename Layer::Creator raw_expand_factory_;
};

// Producers before consumers: each op after its producers (depth first, in input order, at the
// first consumer that needs them), the given order kept where it already allows. Edges from a
// "NextIteration" producer are not followed; any other cycle is an "[ERROR] " naming an op on it.
template <class Op>
std::vector<Op*> order_ops(const std::vector<Op*>& graph) {
    std::vector<Op*> placed;
    opkit::OpSet<Op> in_placed;
    opkit::OpSet<Op> on_path;
    struct Frame {
        Op* op;
        size_t next_input;
    };
    for (Op* root : graph) {
        // The placement walk, with an explicit stack: a producer is placed once all of its own
        // producers are.
        std::vector<Frame> path{{root, 0}};
        on_path.insert(root);
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next_input < frame.op->input_ops().size()) {
                Op* producer = frame.op->input_ops()[frame.next_input++];
                if (in_placed.contains(producer) || producer->type() == "NextIteration") continue;
                if (on_path.contains(producer)) error("graph has a cycle at {}", producer->name());
                path.push_back({producer, 0});
                on_path.insert(producer);
                continue;
            }
            Op* done = frame.op;
            path.pop_back();
            on_path.erase(done);
            if (!path.empty() || !in_placed.contains(done)) {
                placed.push_back(done);
                in_placed.insert(done);
            }
        }
    }
    return placed;
}

// Builds the op list in its constructor: one op per node (through the layer, which owns it),
// links by output port, multi-output ops expanded, ops no output needs dropped, producers placed
// before their consumers. The ops share the attribute maps of the nodes: the graph must outlive
// them. `built`, when given, is called with each node's index as soon as its op is made.
template <class Layer>
class Graph {
public:
    using Op = typename Layer::Op;
    using Record = Decoration<Layer>;

    Graph(const google::protobuf::RepeatedPtrField<tf::NodeDef>& pb_nodes, std::vector<std::string> output_ops_name,
          Layer layer, const std::function<void(int node_index)>& built = nullptr)
        : pb_nodes_(&pb_nodes), output_ops_name_(std::move(output_ops_name)) {
        // 1-2. One op and one record per node, the record at its node's index. The names are
        // viewed in the nodes, which outlive the builder.
        const NodeIndex by_name(*pb_nodes_);
        for (int index = 0; index < pb_nodes_->size(); ++index) {
            const tf::NodeDef& node = (*pb_nodes_)[index];
            Op* op = layer.make_op(node);
            std::vector<std::string> input_names(node.input().begin(), node.input().end());
            records_.push_back(std::make_unique<Record>(op, std::move(input_names)));
            gg_graph_.push_back(records_.back().get());
            if (built) built(index);
        }

        // 3. Connect every input to its producer.
        for (int index = 0; index < static_cast<int>(gg_graph_.size()); ++index) {
            Record* record = gg_graph_[static_cast<size_t>(index)];
            std::vector<typename Record::Pair> pairs;
            for (const std::string& input : record->input_ops_name()) {
                const int producer = by_name.find(parse_input_view(record->name(), input).node, index);
                if (producer < 0) input_not_in_graph(record->name(), input);
                pairs.emplace_back(gg_graph_[static_cast<size_t>(producer)], input);
            }
            record->connect_ops(pairs);
        }

        // 3b. An output that names a port of a multi-output op ("y:1", or "y" for port 0) is that
        // port's sub-op, which the expansion must make although nothing in the graph reads it.
        for (const std::string& output : output_ops_name_) {
            const tf::TensorRef ref =
                by_name.find(output) >= 0 ? tf::TensorRef{output, 0} : tf::parse_tensor_ref(output);
            const int found = by_name.find(ref.node);
            if (found < 0 || ref.port < 0) continue;
            Record* record = gg_graph_[static_cast<size_t>(found)];
            const int64_t outputs = record->output_num();
            if (ref.port >= outputs) output_port_beyond(layer.config(), output, ref, outputs);
            if (record->need_expand()) record->reserve_port(ref.port);
        }

        // 4. Expand multi-output ops; their sub-ops stand right behind them.
        std::vector<Record*> expanded_graph;
        for (Record* record : gg_graph_) {
            expanded_graph.push_back(record);
            if (!record->need_expand()) continue;
            for (auto& sub : layer.expand(*record)) {
                expanded_graph.push_back(sub.get());
                records_.push_back(std::move(sub));
            }
        }
        gg_graph_ = std::move(expanded_graph);

        // 5. Mark what the outputs need.
        std::vector<Record*> stack;
        const std::unordered_set<std::string_view> outputs(output_ops_name_.begin(), output_ops_name_.end());
        for (Record* record : gg_graph_)
            if (outputs.contains(record->name())) stack.push_back(record);
        while (!stack.empty()) {
            Record* record = stack.back();
            stack.pop_back();
            if (record->use()) continue;
            record->set_use(true);
            stack.insert(stack.end(), record->input_ops().begin(), record->input_ops().end());
        }

        // 6. Prune the rest, unlinking it from its producers; the layer may keep some.
        std::vector<Record*> kept;
        for (Record* record : gg_graph_) {
            if (record->use() || Layer::keep_unused(*record->raw_op())) {
                kept.push_back(record);
                continue;
            }
            for (Record* producer : record->input_ops()) {
                auto& consumers = producer->output_ops();
                consumers.erase(std::remove(consumers.begin(), consumers.end(), record), consumers.end());
            }
        }
        gg_graph_ = std::move(kept);

        // 7. Link the op objects.
        for (Record* record : gg_graph_) {
            record->set_raw_op();
            graph_.push_back(record->raw_op());
        }

        // 8. Order.
        graph_ = order_ops(graph_);
    }

    // The finished list, handed over to the caller.
    std::vector<Op*>& ops() { return graph_; }

private:
    const google::protobuf::RepeatedPtrField<tf::NodeDef>* pb_nodes_;
    std::vector<std::unique_ptr<Record>> records_;  // every record made, kept or not
    std::vector<Record*> gg_graph_;
    std::vector<Op*> graph_;
    std::vector<std::string> output_ops_name_;
};

}  // namespace velkor::kit::weavekit
