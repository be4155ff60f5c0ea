#include "velkor/tf/evaluator.h"

#include <algorithm>
#include <mutex>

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

struct Evaluator::Shared {
    GraphDef graph;
    std::unordered_map<std::string, const NodeDef*> nodes;
    std::mutex mutex;  // guards what follows
    // Elements of an unordered map stay where they are as it grows: twins keep pointers to them.
    std::unordered_map<std::string, Tensor> constants;
    std::vector<std::string> steady_feeds;
    std::unordered_map<std::string, Kept> steady;
};

Evaluator::Evaluator(GraphDef graph, bool keep_constant_reads)
    : shared_(std::make_shared<Shared>()), keep_constant_reads_(keep_constant_reads) {
    shared_->graph = std::move(graph);
    shared_->nodes = map_nodes(shared_->graph);
    for (const NodeDef& node : shared_->graph.node()) {
        for (const auto& input : node.input()) {
            if (!shared_->nodes.count(node_name_from_input(input))) {
                error("node {} has input {}, which names no node", node.name(), input);
            }
        }
    }
}

const GraphDef& Evaluator::graph() const { return shared_->graph; }

const NodeDef& Evaluator::node(const std::string& name) const {
    const auto it = shared_->nodes.find(name);
    if (it == shared_->nodes.end()) error("the graph has no node named {}", name);
    return *it->second;
}

const Tensor& Evaluator::constant(const NodeDef& node) {
    auto it = constants_.find(node.name());
    if (it == constants_.end()) {
        const std::lock_guard lock(shared_->mutex);
        auto kept = shared_->constants.find(node.name());
        if (kept == shared_->constants.end())
            kept = shared_->constants.emplace(node.name(), run_node(node, std::vector<const Tensor*>{}).front()).first;
        it = constants_.emplace(node.name(), &kept->second).first;
    }
    return *it->second;
}

Evaluator::Kept Evaluator::kept_output(const NodeDef& node, const std::vector<const Tensor*>& inputs) {
    // Computed under the lock: a twin that needs the same value waits for it rather than
    // computing it again. Its inputs are constants and kept values, which nothing changes.
    const std::lock_guard lock(shared_->mutex);
    if (shared_->steady_feeds != steady_feeds_) {
        shared_->steady.clear();
        shared_->steady_feeds = steady_feeds_;
    }
    Kept& kept = shared_->steady[node.name()];
    if (!kept) kept = std::make_shared<const std::vector<Tensor>>(run_node(node, inputs));
    return kept;
}

std::vector<Tensor> Evaluator::run(const FeedList& feeds, const std::vector<std::string>& fetches) {
    // Fed tensors are read where the caller holds them; a later feed of a tensor replaces an
    // earlier one. Runs feed a few tensors and look them up for every input of every node they
    // run, so a scan of a short list beats hashing a formatted key.
    struct Fed {
        TensorRef ref;
        const Tensor* value;
    };
    std::vector<Fed> fed;
    fed.reserve(feeds.size());
    const auto fed_value = [&fed](const TensorRef& ref) -> const Tensor* {
        for (const Fed& f : fed)
            if (f.ref.port == ref.port && f.ref.node == ref.node) return f.value;
        return nullptr;
    };
    for (const auto& [name, value] : feeds) {
        TensorRef ref = parse_tensor_ref(name);
        if (ref.port < 0) error("cannot feed the control input {}", name);
        check_feed(node(ref.node), ref, value);
        const auto same = std::find_if(fed.begin(), fed.end(), [&](const Fed& f) { return f.ref == ref; });
        if (same != fed.end()) same->value = &value;
        else fed.push_back({std::move(ref), &value});
    }
    // What depends on no fed tensor is the same in every run that feeds the same tensors.
    std::vector<std::string> fed_keys;
    for (const Fed& f : fed) fed_keys.push_back(feed_key(f.ref));
    std::sort(fed_keys.begin(), fed_keys.end());
    if (fed_keys != steady_feeds_) {
        steady_.clear();
        steady_feeds_ = std::move(fed_keys);
    }

    enum class State { Pending, Running, Done };
    std::unordered_map<std::string, State> state;
    std::unordered_map<std::string, std::vector<Tensor>> values;
    auto lookup = [&](const TensorRef& ref) -> const Tensor* {
        if (const Tensor* f = fed_value(ref)) return f;
        const std::vector<Tensor>* outputs = nullptr;
        if (const auto v = values.find(ref.node); v != values.end()) outputs = &v->second;
        else if (const auto k = steady_.find(ref.node); k != steady_.end()) outputs = k->second.get();
        if (!outputs) {
            // A constant is read where it is kept across runs, not copied in for each.
            if (state[ref.node] != State::Done) return nullptr;
            const auto c = constants_.find(ref.node);
            if (c == constants_.end()) return nullptr;
            if (ref.port != 0) error("node {} ({}) has no output {}", ref.node, node(ref.node).op(), ref.port);
            return c->second;
        }
        if (ref.port >= static_cast<int>(outputs->size())) {
            error("node {} ({}) has no output {}", ref.node, node(ref.node).op(), ref.port);
        }
        return &(*outputs)[ref.port];
    };

    // Depth-first, without recursion: a node is expanded once, then run when its inputs are done.
    std::vector<const Tensor*> inputs;
    auto compute = [&](const std::string& target) {
        std::vector<std::pair<const NodeDef*, bool>> stack = {{&node(target), false}};
        while (!stack.empty()) {
            auto& [n, expanded] = stack.back();
            const NodeDef* current = n;
            State& current_state = state[current->name()];
            if (current_state == State::Done || steady_.count(current->name())) {
                current_state = State::Done;
                stack.pop_back();
                continue;
            }
            if (!expanded) {
                expanded = true;
                current_state = State::Running;
                for (const auto& input : current->input()) {
                    const TensorRef ref = parse_tensor_ref(input);
                    if (ref.port < 0 || fed_value(ref)) continue;
                    const State s = state[ref.node];
                    if (s == State::Running) {
                        error("node {} depends on itself through {}", ref.node, current->name());
                    }
                    if (s == State::Pending) stack.emplace_back(&node(ref.node), false);
                }
                continue;
            }
            // Inputs are read where they are kept; a node fed by constants alone keeps its
            // outputs for the runs after this one.
            inputs.clear();
            bool steady = keep_constant_reads_ && current->op() != "Placeholder";
            for (const auto& input : current->input()) {
                const TensorRef ref = parse_tensor_ref(input);
                if (ref.port < 0) continue;
                inputs.push_back(lookup(ref));
                steady = steady && !fed_value(ref) && (constants_.count(ref.node) || steady_.count(ref.node));
            }
            if (current->op() == "Const") constant(*current);
            else if (steady) steady_[current->name()] = kept_output(*current, inputs);
            else values[current->name()] = run_node(*current, inputs);
            state[current->name()] = State::Done;
            stack.pop_back();
        }
    };

    std::vector<TensorRef> fetched;
    std::vector<const Tensor*> found;
    fetched.reserve(fetches.size());
    found.reserve(fetches.size());
    for (const auto& fetch : fetches) {
        const TensorRef& ref = fetched.emplace_back(parse_tensor_ref(fetch));
        if (ref.port < 0) error("cannot fetch the control input {}", fetch);
        const Tensor* value = lookup(ref);
        if (!value) {
            compute(ref.node);
            value = lookup(ref);
        }
        found.push_back(value);
    }
    // The values of this run end with it: each is moved out at its last fetch, not copied.
    std::vector<Tensor> results;
    results.reserve(found.size());
    for (size_t k = 0; k < found.size(); ++k) {
        const TensorRef& ref = fetched[k];
        const auto own = values.find(ref.node);
        const bool last = std::find(found.begin() + static_cast<std::ptrdiff_t>(k) + 1, found.end(), found[k]) == found.end();
        if (last && !fed_value(ref) && own != values.end()) results.push_back(std::move(own->second[ref.port]));
        else results.push_back(*found[k]);
    }
    return results;
}

Tensor Evaluator::run(const FeedList& feeds, const std::string& fetch) { return run(feeds, std::vector<std::string>{fetch}).front(); }

bool has_kernel(const std::string& op_type) { return kernels::find_op(op_type) != nullptr; }

namespace {

std::vector<Tensor> run_kernel(const NodeDef& node, kernels::InputList inputs) {
    const kernels::OpEntry* entry = kernels::find_op(node.op());
    if (!entry) error("node {}: op type {} cannot be evaluated", node.name(), node.op());
    if (node.op() == "Placeholder") error("placeholder {} was not fed", node.name());
    return entry->kernel(kernels::KernelContext{node, inputs});
}

}  // namespace

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs) { return run_kernel(node, inputs); }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<const Tensor*>& inputs) {
    return run_kernel(node, inputs);
}

}  // namespace velkor::tf
