#include "velkor/tf/evaluator.h"

#include <fmt/format.h>

#include "velkor/tf/kernels/kernel.h"
#include "velkor/tf/shape_inference.h"

namespace velkor::tf {

namespace {

std::string feed_key(const TensorRef& ref) { return fmt::format("{}:{}", ref.node, ref.port); }

// A fed value must fit the placeholder it replaces.
void check_feed(const NodeDef& node, const TensorRef& ref, const Tensor& value) {
    if (node.op() != "Placeholder" || ref.port != 0) return;
    const DataType dtype = kernels::attr_dtype(node, "dtype", value.dtype());
    if (dtype != value.dtype()) {
        error("placeholder {} takes {}, fed {}", node.name(), dtype_name(dtype), describe(value));
    }
    if (!find_attr(node, "shape")) return;
    bool unknown_rank = false;
    const Shape shape = get_attr_shape(node, "shape", &unknown_rank);
    if (!unknown_rank && !StaticShape::of(shape).compatible_with(value.shape())) {
        error("placeholder {} has shape {}, fed {}", node.name(),
              StaticShape::of(shape).text(), describe(value));
    }
}

}  // namespace

Evaluator::Evaluator(GraphDef graph) : graph_(std::move(graph)) {
    nodes_ = map_nodes(graph_);
    for (const NodeDef& node : graph_.node()) {
        for (const auto& input : node.input()) {
            if (!nodes_.count(node_name_from_input(input))) {
                error("node {} has input {}, which names no node", node.name(), input);
            }
        }
    }
}

const NodeDef& Evaluator::node(const std::string& name) const {
    const auto it = nodes_.find(name);
    if (it == nodes_.end()) error("the graph has no node named {}", name);
    return *it->second;
}

const Tensor& Evaluator::constant(const NodeDef& node) {
    auto it = constants_.find(node.name());
    if (it == constants_.end()) it = constants_.emplace(node.name(), run_node(node, {}).front()).first;
    return it->second;
}

std::vector<Tensor> Evaluator::run(const FeedList& feeds, const std::vector<std::string>& fetches) {
    std::unordered_map<std::string, Tensor> fed;
    for (const auto& [name, value] : feeds) {
        const TensorRef ref = parse_tensor_ref(name);
        if (ref.port < 0) error("cannot feed the control input {}", name);
        check_feed(node(ref.node), ref, value);
        fed[feed_key(ref)] = value;
    }

    enum class State { Pending, Running, Done };
    std::unordered_map<std::string, State> state;
    std::unordered_map<std::string, std::vector<Tensor>> values;
    auto lookup = [&](const TensorRef& ref) -> const Tensor* {
        if (const auto f = fed.find(feed_key(ref)); f != fed.end()) return &f->second;
        const auto v = values.find(ref.node);
        if (v == values.end()) {
            // A constant is read where it is kept across runs, not copied in for each.
            if (state[ref.node] != State::Done) return nullptr;
            const auto c = constants_.find(ref.node);
            if (c == constants_.end()) return nullptr;
            if (ref.port != 0) error("node {} ({}) has no output {}", ref.node, node(ref.node).op(), ref.port);
            return &c->second;
        }
        if (ref.port >= static_cast<int>(v->second.size())) {
            error("node {} ({}) has no output {}", ref.node, node(ref.node).op(), ref.port);
        }
        return &v->second[ref.port];
    };

    // Depth-first, without recursion: a node is expanded once, then run when its inputs are done.
    auto compute = [&](const std::string& target) {
        std::vector<std::pair<const NodeDef*, bool>> stack = {{&node(target), false}};
        while (!stack.empty()) {
            auto& [n, expanded] = stack.back();
            const NodeDef* current = n;
            if (state[current->name()] == State::Done) {
                stack.pop_back();
                continue;
            }
            if (!expanded) {
                expanded = true;
                state[current->name()] = State::Running;
                for (const auto& input : current->input()) {
                    const TensorRef ref = parse_tensor_ref(input);
                    if (ref.port < 0 || fed.count(feed_key(ref))) continue;
                    const State s = state[ref.node];
                    if (s == State::Running) {
                        error("node {} depends on itself through {}", ref.node, current->name());
                    }
                    if (s == State::Pending) stack.emplace_back(&node(ref.node), false);
                }
                continue;
            }
            std::vector<Tensor> inputs;
            for (const auto& input : current->input()) {
                const TensorRef ref = parse_tensor_ref(input);
                if (ref.port >= 0) inputs.push_back(*lookup(ref));
            }
            if (current->op() == "Const") constant(*current);
            else values[current->name()] = run_node(*current, inputs);
            state[current->name()] = State::Done;
            stack.pop_back();
        }
    };

    std::vector<Tensor> results;
    for (const auto& fetch : fetches) {
        const TensorRef ref = parse_tensor_ref(fetch);
        if (ref.port < 0) error("cannot fetch the control input {}", fetch);
        if (!lookup(ref)) compute(ref.node);
        results.push_back(*lookup(ref));
    }
    return results;
}

Tensor Evaluator::run(const FeedList& feeds, const std::string& fetch) { return run(feeds, std::vector<std::string>{fetch}).front(); }

bool has_kernel(const std::string& op_type) { return kernels::find_op(op_type) != nullptr; }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs) {
    const kernels::OpEntry* entry = kernels::find_op(node.op());
    if (!entry) error("node {}: op type {} cannot be evaluated", node.name(), node.op());
    if (node.op() == "Placeholder") error("placeholder {} was not fed", node.name());
    return entry->kernel(kernels::KernelContext{node, inputs});
}

}  // namespace velkor::tf
