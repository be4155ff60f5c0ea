#include "support/flow_reference.h"

#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/cli.h"
#include "support/flow_tensor_arrays.h"
#include "velkor/common/error.h"
#include "velkor/tf/transforms.h"

namespace velkor::testing {

using tf::NodeDef;
using tf::Tensor;

namespace {

// A tensor of a run; null where it is dead, as what a branch not taken computes is.
using Value = std::shared_ptr<const Tensor>;

bool is_control_flow(const std::string& op) {
    return op == "Enter" || op == "Exit" || op == "NextIteration" || op == "Merge" || op == "Switch" || op == "LoopCond";
}

template <class... Args>
[[noreturn]] void node_error(const NodeDef& node, fmt::format_string<Args...> format, Args&&... args) {
    error("node {} ({}): {}", node.name(), node.op(), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

// One run: the values flow from the nodes that need nothing, each node runs once its inputs have
// arrived, in the frame and iteration they arrived in, and a dead input makes its outputs dead,
// as in TensorFlow's executor.
class FlowReference::Run {
public:
    Run(const FlowReference& reference, const tf::FeedList& feeds, const std::vector<std::string>& fetches);
    std::vector<Tensor> results() const;

private:
    // Where a value lives: an iteration of an instance of a frame. Frame 0 is the root, outside
    // every loop; a loop has an instance for each iteration of the frame around it.
    struct Tag {
        int frame;
        int64_t iteration;
    };
    struct Invariant {  // the value of a constant Enter, which every iteration reads
        int node;
        std::vector<Value> outputs;
        bool dead;
    };
    struct Frame {
        std::string name;
        int parent = -1;
        int64_t parent_iteration = 0;
        int64_t last_iteration = 0;  // the newest started
        int enters_due = 0;          // its Enter nodes that have not run yet
        int open_children = 0;       // instances of inner frames not done yet
        int open_nodes = 0;          // nodes some of whose inputs have arrived, but not all
        std::vector<Invariant> invariants;
        std::vector<int> dead_exits;  // of the newest iteration, passed on when the frame is done
        bool done = false;
    };
    // A node's inputs in one iteration as they arrive.
    struct Pending {
        std::vector<Value> inputs;
        int waiting = 0;  // inputs still to come; for a Merge, its control inputs only
        bool dead = false;
        int dead_data = 0;        // Merge: dead data inputs
        int taken = -1;           // Merge: the live input it passes on
        bool dead_enter = false;  // Merge: a dead value entered the loop, so the loop is dead
        bool fired = false;
    };
    struct Ready {
        int node;
        Tag tag;
        std::vector<Value> inputs;
        bool dead;
        int taken;
    };
    struct Edge {
        int node;
        int slot;  // among the consumer's data inputs; -1 for a control input
        int port;  // of the producer; -1 for a control input
    };

    const NodeDef& node(int n) const { return reference_.index_.node(n); }
    void read_feeds(const tf::FeedList& feeds);
    void read_fetches(const std::vector<std::string>& fetches);
    // The nodes the fetches need, with their consumers and what each waits for.
    void plan();
    void start();
    int child_frame(Tag tag, const std::string& name);
    void start_iteration(int frame);
    // Runs the ready nodes until none is left and no loop frame finishes.
    void drain();
    void fire(Ready ready);
    // The nodes that move values between frames and iterations.
    void run_enter(const Ready& ready, const std::vector<Value>& outputs);
    void run_exit(const Ready& ready, const std::vector<Value>& outputs);
    void run_next_iteration(const Ready& ready, const std::vector<Value>& outputs);
    std::vector<Value> compute(const Ready& ready);
    // Passes a node's outputs (all dead when `dead`) to its consumers in `tag`.
    void deliver(int n, Tag tag, const std::vector<Value>& outputs, bool dead);
    void activate(const Edge& edge, Tag tag, Value value, bool dead, bool from_enter);
    // Marks done the loop frames nothing more can reach, their dead exits passed on.
    bool finish_frames();
    std::string waiting_nodes() const;

    const FlowReference& reference_;
    std::map<std::pair<int, int>, Value> fed_;
    std::vector<std::pair<int, int>> fetches_;
    std::vector<bool> needed_, fetched_node_;
    std::vector<std::vector<Edge>> consumers_;
    std::vector<int> waiting_, data_inputs_;
    std::unordered_map<std::string, int> enters_of_frame_;
    std::vector<Frame> frames_;
    std::map<std::tuple<int, int64_t, std::string>, int> children_;
    std::map<std::tuple<int, int64_t, int>, Pending> pending_;
    std::deque<Ready> ready_;
    std::map<int, std::pair<std::vector<Value>, bool>> fetched_;  // outputs in the root frame, dead
    TensorArrays arrays_;
};

FlowReference::Run::Run(const FlowReference& reference, const tf::FeedList& feeds, const std::vector<std::string>& fetches)
    : reference_(reference) {
    read_feeds(feeds);
    read_fetches(fetches);
    plan();
    start();
    drain();
}

void FlowReference::Run::read_feeds(const tf::FeedList& feeds) {
    const auto& index = reference_.index_;
    for (const auto& [name, value] : feeds) {
        const tf::TensorRefView ref = tf::parse_tensor_ref_view(name);
        const int n = index.find(ref.node);
        if (n < 0) error("the graph has no node named {}", ref.node);
        if (ref.port < 0) error("cannot feed the control input {}", name);
        if (node(n).op() == "Placeholder" && tf::get_attr_type(node(n), "dtype", value.dtype()) != value.dtype())
            error("placeholder {} takes {}, fed {}", node(n).name(), tf::dtype_name(tf::get_attr_type(node(n), "dtype")), describe(value));
        fed_[{n, ref.port}] = std::make_shared<const Tensor>(value);
    }
}

void FlowReference::Run::read_fetches(const std::vector<std::string>& fetches) {
    for (const std::string& name : fetches) {
        const tf::TensorRefView ref = tf::parse_tensor_ref_view(name);
        const int n = reference_.index_.find(ref.node);
        if (n < 0) error("the graph has no node named {}", ref.node);
        if (ref.port < 0) error("cannot fetch the control input {}", name);
        fetches_.emplace_back(n, ref.port);
    }
}

void FlowReference::Run::plan() {
    const auto& index = reference_.index_;
    const auto size = static_cast<size_t>(index.size());
    needed_.assign(size, false);
    fetched_node_.assign(size, false);
    consumers_.assign(size, {});
    waiting_.assign(size, 0);
    data_inputs_.assign(size, 0);
    std::vector<int> stack;
    for (const auto& [n, port] : fetches_) {
        if (fed_.count({n, port})) continue;
        fetched_node_[static_cast<size_t>(n)] = true;
        stack.push_back(n);
    }
    // A fed tensor cuts the walk: what only computed it does not run.
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        if (needed_[static_cast<size_t>(n)]) continue;
        needed_[static_cast<size_t>(n)] = true;
        const auto inputs = index.inputs(n);
        for (size_t k = 0; k < inputs.size(); ++k) {
            if (inputs[k].node < 0) error("node {} has input {}, which names no node", node(n).name(), node(n).input(static_cast<int>(k)));
            if (!fed_.count({inputs[k].node, inputs[k].port})) stack.push_back(inputs[k].node);
        }
    }
    for (int n = 0; n < index.size(); ++n) {
        if (!needed_[static_cast<size_t>(n)]) continue;
        const NodeDef& current = node(n);
        const std::string& op = current.op();
        if (!is_control_flow(op) && !TensorArrays::runs(op) && !tf::has_kernel(op))
            error("node {}: op type {} cannot be evaluated", current.name(), op);
        if (op == "Enter") ++enters_of_frame_[tf::get_attr_string(current, "frame_name")];
        int slot = 0;
        for (const auto& input : index.inputs(n)) {
            const bool control = input.port < 0;
            const bool fed = !control && fed_.count({input.node, input.port});
            if (!fed) {
                consumers_[static_cast<size_t>(input.node)].push_back({n, control ? -1 : slot, input.port});
                // A Merge waits for one live data input, not for all of them.
                if (control || op != "Merge") ++waiting_[static_cast<size_t>(n)];
            }
            if (!control) ++slot;
        }
        data_inputs_[static_cast<size_t>(n)] = slot;
    }
}

void FlowReference::Run::start() {
    frames_.push_back(Frame{});
    for (int n = 0; n < reference_.index_.size(); ++n) {
        if (!needed_[static_cast<size_t>(n)] || waiting_[static_cast<size_t>(n)] > 0 || node(n).op() == "Merge") continue;
        std::vector<Value> inputs(static_cast<size_t>(data_inputs_[static_cast<size_t>(n)]));
        int slot = 0;
        for (const auto& input : reference_.index_.inputs(n))
            if (input.port >= 0) inputs[static_cast<size_t>(slot++)] = fed_.at({input.node, input.port});
        ready_.push_back({n, {0, 0}, std::move(inputs), false, -1});
    }
}

int FlowReference::Run::child_frame(Tag tag, const std::string& name) {
    const auto [it, added] = children_.try_emplace({tag.frame, tag.iteration, name}, static_cast<int>(frames_.size()));
    if (added) {
        Frame frame;
        frame.name = name;
        frame.parent = tag.frame;
        frame.parent_iteration = tag.iteration;
        frame.enters_due = enters_of_frame_.at(name);
        frames_.push_back(std::move(frame));
        ++frames_[static_cast<size_t>(tag.frame)].open_children;
    }
    return it->second;
}

void FlowReference::Run::start_iteration(int frame) {
    Frame& f = frames_[static_cast<size_t>(frame)];
    if (f.last_iteration + 1 >= reference_.max_iterations_)
        error("loop frame {}: more than {} iterations, taken for a loop that does not end", f.name, reference_.max_iterations_);
    ++f.last_iteration;
    f.dead_exits.clear();
    for (const Invariant& invariant : f.invariants)
        deliver(invariant.node, {frame, f.last_iteration}, invariant.outputs, invariant.dead);
}

void FlowReference::Run::drain() {
    do {
        while (!ready_.empty()) {
            Ready ready = std::move(ready_.front());
            ready_.pop_front();
            fire(std::move(ready));
        }
    } while (finish_frames());
}

void FlowReference::Run::fire(Ready ready) {
    const std::string& op = node(ready.node).op();
    const std::vector<Value> outputs = ready.dead ? std::vector<Value>{} : compute(ready);
    if (op == "Enter") run_enter(ready, outputs);
    else if (op == "Exit") run_exit(ready, outputs);
    else if (op == "NextIteration") run_next_iteration(ready, outputs);
    else deliver(ready.node, ready.tag, outputs, ready.dead);
}

void FlowReference::Run::run_enter(const Ready& ready, const std::vector<Value>& outputs) {
    const NodeDef& current = node(ready.node);
    const int child = child_frame(ready.tag, tf::get_attr_string(current, "frame_name"));
    Frame& f = frames_[static_cast<size_t>(child)];
    --f.enters_due;
    if (!tf::get_attr_bool(current, "is_constant", false)) return deliver(ready.node, {child, 0}, outputs, ready.dead);
    // Every iteration reads a loop invariant, those started later too.
    f.invariants.push_back({ready.node, outputs, ready.dead});
    for (int64_t i = 0; i <= f.last_iteration; ++i) deliver(ready.node, {child, i}, outputs, ready.dead);
}

void FlowReference::Run::run_exit(const Ready& ready, const std::vector<Value>& outputs) {
    if (ready.tag.frame == 0) node_error(node(ready.node), "is outside every loop");
    Frame& f = frames_[static_cast<size_t>(ready.tag.frame)];
    if (!ready.dead) return deliver(ready.node, {f.parent, f.parent_iteration}, outputs, false);
    // Every turn but the last leaves a dead exit; the last one's is passed on when the frame is
    // done, for a loop that was dead from its start.
    if (ready.tag.iteration == f.last_iteration) f.dead_exits.push_back(ready.node);
}

void FlowReference::Run::run_next_iteration(const Ready& ready, const std::vector<Value>& outputs) {
    if (ready.tag.frame == 0) node_error(node(ready.node), "is outside every loop");
    // The turn that ends the loop computes dead values, which start no further turn.
    if (ready.dead) return;
    if (ready.tag.iteration == frames_[static_cast<size_t>(ready.tag.frame)].last_iteration) start_iteration(ready.tag.frame);
    deliver(ready.node, {ready.tag.frame, ready.tag.iteration + 1}, outputs, false);
}

std::vector<Value> FlowReference::Run::compute(const Ready& ready) {
    const NodeDef& current = node(ready.node);
    const std::string& op = current.op();
    const std::vector<Value>& in = ready.inputs;
    if (op == "Merge") return {in[static_cast<size_t>(ready.taken)], std::make_shared<const Tensor>(Tensor::scalar(tf::DT_INT32, ready.taken))};
    if (op == "Switch") {
        const Tensor& pred = *in.at(1);
        if (pred.dtype() != tf::DT_BOOL || pred.rank() != 0) node_error(current, "the predicate must be a bool scalar, not {}", describe(pred));
        return pred.view<bool>()[0] ? std::vector<Value>{nullptr, in[0]} : std::vector<Value>{in[0], nullptr};
    }
    if (is_control_flow(op)) return {in.at(0)};
    std::vector<const Tensor*> inputs;
    for (const Value& value : in) inputs.push_back(value.get());
    std::vector<Tensor> outputs = TensorArrays::runs(op) ? arrays_.run(current, inputs) : tf::run_node(current, inputs);
    std::vector<Value> values;
    for (Tensor& output : outputs) values.push_back(std::make_shared<const Tensor>(std::move(output)));
    return values;
}

void FlowReference::Run::deliver(int n, Tag tag, const std::vector<Value>& outputs, bool dead) {
    const NodeDef& current = node(n);
    if (fetched_node_[static_cast<size_t>(n)]) {
        if (tag.frame != 0)
            error("node {} runs in the loop frame {}: fetch what leaves the loop through an Exit", current.name(),
                  frames_[static_cast<size_t>(tag.frame)].name);
        fetched_[n] = {outputs, dead};
    }
    const bool enter = current.op() == "Enter";
    for (const Edge& edge : consumers_[static_cast<size_t>(n)]) {
        if (edge.port < 0) {
            activate(edge, tag, nullptr, dead, enter);
            continue;
        }
        if (!dead && edge.port >= static_cast<int>(outputs.size()))
            error("node {} ({}) has no output {}", current.name(), current.op(), edge.port);
        const Value value = dead ? nullptr : outputs[static_cast<size_t>(edge.port)];
        activate(edge, tag, value, !value, enter);
    }
}

void FlowReference::Run::activate(const Edge& edge, Tag tag, Value value, bool dead, bool from_enter) {
    const int n = edge.node;
    const auto [it, added] = pending_.try_emplace({tag.frame, tag.iteration, n});
    Pending& p = it->second;
    if (added) {
        ++frames_[static_cast<size_t>(tag.frame)].open_nodes;
        p.inputs.resize(static_cast<size_t>(data_inputs_[static_cast<size_t>(n)]));
        p.waiting = waiting_[static_cast<size_t>(n)];
        int slot = 0;
        for (const auto& input : reference_.index_.inputs(n)) {
            if (input.port < 0) continue;
            if (const auto fed = fed_.find({input.node, input.port}); fed != fed_.end()) p.inputs[static_cast<size_t>(slot)] = fed->second;
            ++slot;
        }
    }
    // A Merge passes on the first live input it gets and ignores what comes after.
    if (p.fired) return;
    bool ready = false;
    if (node(n).op() == "Merge") {
        if (edge.slot < 0) {
            --p.waiting;
        } else if (!dead) {
            if (p.taken < 0) {
                p.taken = edge.slot;
                p.inputs[static_cast<size_t>(edge.slot)] = std::move(value);
            }
        } else {
            ++p.dead_data;
            p.dead_enter |= from_enter;
        }
        p.dead = p.taken < 0 && (p.dead_enter || p.dead_data == data_inputs_[static_cast<size_t>(n)]);
        ready = p.waiting == 0 && (p.taken >= 0 || p.dead);
    } else {
        if (edge.slot >= 0) p.inputs[static_cast<size_t>(edge.slot)] = std::move(value);
        p.dead |= dead;
        ready = --p.waiting == 0;
    }
    if (!ready) return;
    p.fired = true;
    --frames_[static_cast<size_t>(tag.frame)].open_nodes;
    ready_.push_back({n, tag, std::move(p.inputs), p.dead, p.taken});
}

bool FlowReference::Run::finish_frames() {
    bool finished = false;
    // Inner frames first: each instance is made after the one around it.
    for (size_t id = frames_.size(); id-- > 1;) {
        Frame& f = frames_[id];
        // A node left waiting is a fault the error of its fetch names, not a sign the loop was dead.
        if (f.done || f.enters_due > 0 || f.open_children > 0 || f.open_nodes > 0) continue;
        f.done = true;
        finished = true;
        --frames_[static_cast<size_t>(f.parent)].open_children;
        // A loop on a branch not taken is dead through: what leaves it is dead too.
        for (const int exit : f.dead_exits) deliver(exit, {f.parent, f.parent_iteration}, {}, true);
    }
    return finished;
}

std::string FlowReference::Run::waiting_nodes() const {
    std::vector<std::string> names;
    for (const auto& [key, p] : pending_) {
        if (p.fired) continue;
        const auto& [frame, iteration, n] = key;
        if (names.size() == 5) {
            names.push_back("...");
            break;
        }
        names.push_back(frame == 0 ? node(n).name()
                                   : fmt::format("{} (frame {}, iteration {})", node(n).name(), frames_[static_cast<size_t>(frame)].name, iteration));
    }
    return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

std::vector<Tensor> FlowReference::Run::results() const {
    std::vector<Tensor> results;
    for (const auto& [n, port] : fetches_) {
        const std::string name = tf::tensor_ref_text({node(n).name(), port});
        if (const auto fed = fed_.find({n, port}); fed != fed_.end()) {
            results.push_back(*fed->second);
            continue;
        }
        const auto it = fetched_.find(n);
        if (it == fetched_.end()) error("node {} was never run; waiting for inputs: {}", node(n).name(), waiting_nodes());
        const auto& [outputs, dead] = it->second;
        if (dead || (port < static_cast<int>(outputs.size()) && !outputs[static_cast<size_t>(port)]))
            error("the fetched tensor {} is dead: it is on a branch not taken", name);
        if (port >= static_cast<int>(outputs.size())) error("node {} ({}) has no output {}", node(n).name(), node(n).op(), port);
        results.push_back(*outputs[static_cast<size_t>(port)]);
    }
    return results;
}

FlowReference::FlowReference(tf::GraphDef graph, int64_t max_iterations)
    : graph_(std::move(graph)), index_(graph_), max_iterations_(max_iterations) {}

std::vector<Tensor> FlowReference::run(const tf::FeedList& feeds, const std::vector<std::string>& fetches) const {
    return Run(*this, feeds, fetches).results();
}

Tensor FlowReference::run(const tf::FeedList& feeds, const std::string& fetch) const { return run(feeds, std::vector<std::string>{fetch}).front(); }

Tensor cut_model_output(tf::GraphDef graph, const std::string& input, const Tensor& value, const std::string& output) {
    tf::GraphDef cut = tf::TransformGraph(std::move(graph), {input}, {output}, {"strip_unused_nodes", "fold_constants"},
                                          {{input, value.shape()}});
    return FlowReference(std::move(cut)).run({{input, value}}, output);
}

Tensor real_model_output(const RealModel& model, const Tensor& value, const std::string& output) {
    if (models_dir().empty()) error("the shared models folder is absent");
    return cut_model_output(tf::read_graph_def(model_path(model.file).string()), model.input, value,
                            output.empty() ? model.output : output);
}

}  // namespace velkor::testing
