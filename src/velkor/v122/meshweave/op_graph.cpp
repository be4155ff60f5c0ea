#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/meshweave.h"

namespace velkor::v122::meshweave {

using v150::layerset::AttrMap;
using v150::layerset::OpsFactory;
using v150::layerset::OpsSubSplit;

namespace {

// An input as a node writes it: "x", "x:2", "^x" (a control input) or "^x:1".
struct InputRef {
    bool control = false;
    std::string node;
    int64_t port = 0;
};

InputRef parse_input(const std::string& consumer, const std::string& text) {
    if (text.empty() || text == "^") error("node {} has an empty input name", consumer);
    InputRef ref;
    std::string rest = text;
    if (rest[0] == '^') {
        ref.control = true;
        rest.erase(0, 1);
    }
    auto colon = rest.find(':');
    ref.node = rest.substr(0, colon);
    if (colon == std::string::npos) return ref;
    const char* first = rest.data() + colon + 1;
    const char* last = rest.data() + rest.size();
    auto [end, ec] = std::from_chars(first, last, ref.port);
    if (ec != std::errc() || end != last || first == last || ref.port < 0)
        error<ValueError>("node {} reads \"{}\": the output port is not a number", consumer, text);
    return ref;
}

std::unique_ptr<OpsBase> create_sub_split(std::string name, AttrMap attrs, OpContext& ctx) {
    return std::make_unique<OpsSubSplit>(std::move(name), std::move(attrs), ctx);
}

void append_names(std::string& text, const char* heading, const std::vector<GGOpsDecoration*>& records) {
    if (records.empty()) return;
    text += heading;
    for (const GGOpsDecoration* r : records) text += fmt::format("\t{} ", r->name());
}

}  // namespace

const std::vector<std::string> GGOpsDecoration::EXPAND_OPS = {"Split"};

GGOpsDecoration::GGOpsDecoration(OpsBase* raw_op, std::vector<std::string> input_ops_name)
    : raw_op_(raw_op), name_(raw_op->name()), input_ops_name_(std::move(input_ops_name)) {
    if (std::find(EXPAND_OPS.begin(), EXPAND_OPS.end(), raw_op->type()) != EXPAND_OPS.end())
        raw_expand_factory_ = &create_sub_split;
}

void GGOpsDecoration::connect_ops(const std::vector<Pair>& input_ops_pair) {
    for (const auto& [producer, input_name] : input_ops_pair) {
        const InputRef ref = parse_input(name_, input_name);
        // A port past the producer's outputs would read another tensor, or grow the port list
        // to the size of any number the file holds.
        if (ref.port >= producer->output_num())
            error("node {} reads output {} of {}, which has {} output{}", name_, ref.port,
                  producer->name(), producer->output_num(), producer->output_num() == 1 ? "" : "s");
        input_ops_.push_back(producer);
        producer->add_output_op(this, ref.port);
    }
}

int64_t GGOpsDecoration::output_num() const {
    if (!expandable()) return 1;
    const auto it = raw_op_->attrs().find("num_split");
    if (it == raw_op_->attrs().end() || it->second.value_case() != tf::AttrValue::kI || it->second.i() < 1) return 1;
    return it->second.i();
}

void GGOpsDecoration::add_output_op(GGOpsDecoration* op, int64_t port_index) {
    while (port_index >= static_cast<int64_t>(output_ports_.size())) output_ports_.emplace_back();
    output_ports_[static_cast<size_t>(port_index)].push_back(op);
    output_ops_.push_back(op);
}

std::vector<std::unique_ptr<GGOpsDecoration>> GGOpsDecoration::expand_ops(OpContext& ctx, OpArena& arena) {
    std::vector<std::unique_ptr<GGOpsDecoration>> expanded;
    const size_t ports = output_ports_.size();
    for (size_t p = 0; p < ports; ++p) {
        std::string sub_name = p > 0 ? fmt::format("{}:{}", name_, p) : name_;
        OpsBase* sub_op = arena.adopt(raw_expand_factory_(sub_name, AttrMap{}, ctx));
        auto record = std::make_unique<GGOpsDecoration>(sub_op, std::vector<std::string>{name_});
        record->insert({this}, static_cast<int64_t>(p));
        expanded.push_back(std::move(record));
    }
    return expanded;
}

void GGOpsDecoration::insert(std::vector<GGOpsDecoration*> input_ops, int64_t port_index) {
    if (input_ops.size() != 1) bug("{} insert error, input_ops must be length 1", name_);
    GGOpsDecoration* producer = input_ops.front();
    input_ops_ = std::move(input_ops);
    output_ops_ = producer->output_ports_[static_cast<size_t>(port_index)];
    for (GGOpsDecoration* consumer : output_ops_) {
        // The first slot that reads this port of the producer, however the port is written
        // ("s", "s:0" and "s:00" are all port 0). A control input ("^s") is registered at port 0
        // and moves with it, so the consumer and the port's sub-op name each other.
        for (size_t i = 0; i < consumer->input_ops_.size(); ++i) {
            if (consumer->input_ops_[i] != producer) continue;
            InputRef ref = parse_input(consumer->name_, consumer->input_ops_name_[i]);
            if (ref.port != port_index) continue;
            consumer->input_ops_[i] = this;
            break;
        }
    }
    producer->set_output_ops({});
    producer->output_ports_[static_cast<size_t>(port_index)] = {this};
    for (const auto& port : producer->output_ports_)
        producer->output_ops_.insert(producer->output_ops_.end(), port.begin(), port.end());
}

void GGOpsDecoration::set_raw_op() {
    std::vector<OpsBase*> inputs, outputs;
    for (const GGOpsDecoration* r : input_ops_) inputs.push_back(r->raw_op_);
    for (const GGOpsDecoration* r : output_ops_) outputs.push_back(r->raw_op_);
    raw_op_->set_input_ops(std::move(inputs));
    raw_op_->set_output_ops(std::move(outputs));
}

std::string GGOpsDecoration::str() const {
    std::string text = fmt::format("name: {}\n", name_);
    append_names(text, "input_op_name:\n", input_ops_);
    text += "\n\n";
    append_names(text, "output_op_name:\n", output_ops_);
    return text + "\n\n";
}

GGOpsGraph::GGOpsGraph(const google::protobuf::RepeatedPtrField<tf::NodeDef>& pb_nodes,
                       std::vector<std::string> output_ops_name, OpContext& ctx, OpArena& arena,
                       const std::function<void(int node_index)>& built)
    : pb_nodes_(&pb_nodes), output_ops_name_(std::move(output_ops_name)) {
    // 1-2. One op and one record per node. A name given twice would make every input of that
    // name ambiguous.
    std::unordered_map<std::string, GGOpsDecoration*> by_name;
    for (const tf::NodeDef& node : *pb_nodes_)
        if (!by_name.emplace(node.name(), nullptr).second)
            error("graph has more than one node named {}", node.name());
    for (int index = 0; index < pb_nodes_->size(); ++index) {
        const tf::NodeDef& node = (*pb_nodes_)[index];
        OpCreator create = OpsFactory::get_op_by_type(node.op());
        if (!create) error<TypeError>("{} is not supported! (node {})", node.op(), node.name());
        OpsBase* op = arena.adopt(create(node.name(), AttrMap::shared(node.attr()), ctx));
        std::vector<std::string> input_names(node.input().begin(), node.input().end());
        records_.push_back(std::make_unique<GGOpsDecoration>(op, std::move(input_names)));
        gg_graph_.push_back(records_.back().get());
        by_name[node.name()] = gg_graph_.back();
        if (built) built(index);
    }

    // 3. Connect every input to its producer.
    for (GGOpsDecoration* record : gg_graph_) {
        std::vector<GGOpsDecoration::Pair> pairs;
        for (const std::string& input : record->input_ops_name()) {
            auto it = by_name.find(parse_input(record->name(), input).node);
            if (it == by_name.end())
                error("node {} reads \"{}\", which is not in the graph", record->name(), input);
            pairs.emplace_back(it->second, input);
        }
        record->connect_ops(pairs);
    }

    // 4. Expand multi-output ops; their sub-ops stand right behind them.
    std::vector<GGOpsDecoration*> expanded_graph;
    for (GGOpsDecoration* record : gg_graph_) {
        expanded_graph.push_back(record);
        if (!record->expandable()) continue;
        for (auto& sub : record->expand_ops(ctx, arena)) {
            expanded_graph.push_back(sub.get());
            records_.push_back(std::move(sub));
        }
    }
    gg_graph_ = std::move(expanded_graph);

    // 5. Mark what the outputs need.
    std::vector<GGOpsDecoration*> stack;
    for (GGOpsDecoration* record : gg_graph_)
        if (std::find(output_ops_name_.begin(), output_ops_name_.end(), record->name()) != output_ops_name_.end())
            stack.push_back(record);
    while (!stack.empty()) {
        GGOpsDecoration* record = stack.back();
        stack.pop_back();
        if (record->use()) continue;
        record->set_use(true);
        stack.insert(stack.end(), record->input_ops().begin(), record->input_ops().end());
    }

    // 6. Prune the rest, unlinking it from its producers.
    std::vector<GGOpsDecoration*> kept;
    for (GGOpsDecoration* record : gg_graph_) {
        if (record->use()) {
            kept.push_back(record);
            continue;
        }
        for (GGOpsDecoration* producer : record->input_ops()) {
            auto& consumers = producer->output_ops();
            consumers.erase(std::remove(consumers.begin(), consumers.end(), record), consumers.end());
        }
    }
    gg_graph_ = std::move(kept);

    // 7. Link the op objects.
    for (GGOpsDecoration* record : gg_graph_) {
        record->set_raw_op();
        graph_.push_back(record->raw_op());
    }

    // 8. Order.
    graph_ = order_ops(graph_);
}

std::vector<OpsBase*> order_ops(const std::vector<OpsBase*>& graph) {
    std::vector<OpsBase*> placed;
    std::unordered_set<const OpsBase*> in_placed;
    std::unordered_set<const OpsBase*> on_path;
    struct Frame {
        OpsBase* op;
        size_t next_input;
    };
    auto place = [&](OpsBase* op) {
        placed.push_back(op);
        in_placed.insert(op);
    };
    for (OpsBase* root : graph) {
        // The placement walk, with an explicit stack: a producer is placed once all of its own
        // producers are.
        std::vector<Frame> path{{root, 0}};
        on_path.insert(root);
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next_input < frame.op->input_ops().size()) {
                OpsBase* producer = frame.op->input_ops()[frame.next_input++];
                if (in_placed.count(producer) || producer->type() == "NextIteration") continue;
                if (on_path.count(producer))
                    error("graph has a cycle at {}", producer->name());
                path.push_back({producer, 0});
                on_path.insert(producer);
                continue;
            }
            OpsBase* done = frame.op;
            path.pop_back();
            on_path.erase(done);
            if (!path.empty() || !in_placed.count(done)) place(done);
        }
    }
    return placed;
}

}  // namespace velkor::v122::meshweave
