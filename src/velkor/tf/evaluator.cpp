#include "velkor/tf/evaluator.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "velkor/tf/kernels/kernel.h"
#include "velkor/tf/shape_inference.h"

namespace velkor::tf {

namespace {

std::vector<Tensor> run_entry(const kernels::OpEntry* entry, const NodeDef& node, kernels::InputList inputs) {
    if (!entry) error("node {}: op type {} cannot be evaluated", node.name(), node.op());
    if (node.op() == "Placeholder") error("placeholder {} was not fed", node.name());
    return entry->kernel(kernels::KernelContext{node, inputs});
}

}  // namespace

enum class Evaluator::NodeState : uint8_t { Pending, Running, Done };

struct Evaluator::Shared {
    explicit Shared(GraphDef g);

    GraphDef graph;
    GraphIndex index;
    std::vector<const kernels::OpEntry*> kernels;  // by node; null for an op type without one
    std::vector<bool> is_const;
    std::mutex mutex;  // guards what follows
    // Twins keep pointers to the constants: each stays where it is once decoded.
    std::vector<std::unique_ptr<Tensor>> constants;
    std::vector<Ref> steady_feeds;
    std::vector<Kept> steady;
};

Evaluator::Shared::Shared(GraphDef g) : graph(std::move(g)), index(graph) {
    for (int n = 0; n < index.size(); ++n) {
        const NodeDef& node = index.node(n);
        for (int k = 0; k < node.input_size(); ++k) {
            if (index.inputs(n)[static_cast<size_t>(k)].node < 0)
                error("node {} has input {}, which names no node", node.name(), node.input(k));
        }
        kernels.push_back(kernels::find_op(node.op()));
        is_const.push_back(node.op() == "Const");
    }
    const auto size = static_cast<size_t>(index.size());
    constants.resize(size);
    steady.resize(size);
}

Evaluator::Evaluator(GraphDef graph, bool keep_constant_reads)
    : Evaluator(std::make_shared<Shared>(std::move(graph)), keep_constant_reads) {}

Evaluator::Evaluator(std::shared_ptr<Shared> shared, bool keep_constant_reads)
    : shared_(std::move(shared)), keep_constant_reads_(keep_constant_reads) {
    const auto size = static_cast<size_t>(shared_->index.size());
    state_.assign(size, NodeState::Pending);
    values_.resize(size);
    node_fed_.assign(size, false);
    constants_.resize(size);
    steady_.resize(size);
}

Evaluator Evaluator::twin() const { return Evaluator(shared_, keep_constant_reads_); }

int Evaluator::node_index(const std::string& name) const {
    const int index = shared_->index.find(name);
    if (index < 0) error("the graph has no node named {}", name);
    return index;
}

const NodeDef& Evaluator::node(int index) const { return shared_->index.node(index); }

const Tensor& Evaluator::constant(int index) {
    const Tensor*& mine = constants_[static_cast<size_t>(index)];
    if (!mine) {
        const std::lock_guard lock(shared_->mutex);
        std::unique_ptr<Tensor>& kept = shared_->constants[static_cast<size_t>(index)];
        // The evaluator's own copy of the graph gives up the bytes, which are then held once.
        if (!kept) kept = std::make_unique<Tensor>(take_attr_tensor(shared_->index.node(index), "value"));
        mine = kept.get();
    }
    return *mine;
}

Evaluator::Kept Evaluator::kept_output(int index, const std::vector<const Tensor*>& inputs) {
    // Computed under the lock: a twin that needs the same value waits for it rather than
    // computing it again. Its inputs are constants and kept values, which nothing changes.
    const std::lock_guard lock(shared_->mutex);
    if (shared_->steady_feeds != steady_feeds_) {
        shared_->steady.assign(shared_->steady.size(), nullptr);
        shared_->steady_feeds = steady_feeds_;
    }
    Kept& kept = shared_->steady[static_cast<size_t>(index)];
    if (!kept) {
        kept = std::make_shared<const std::vector<Tensor>>(
            run_entry(shared_->kernels[static_cast<size_t>(index)], node(index), inputs));
    }
    return kept;
}

void Evaluator::plan_feeds(const FeedList& feeds) {
    const bool same = feeds.size() == feed_names_.size() &&
                      std::equal(feeds.begin(), feeds.end(), feed_names_.begin(),
                                 [](const auto& feed, const std::string& name) { return feed.first == name; });
    if (same) return;
    // Read whole before anything is replaced: a feed that names no node leaves the last plan.
    std::vector<FeedPlan> plans;
    std::vector<Ref> slots;
    for (const auto& [name, value] : feeds) {
        const TensorRefView view = parse_tensor_ref_view(name);
        if (view.port < 0) error("cannot feed the control input {}", name);
        const Ref ref{node_index(std::string(view.node)), view.port};
        // A later feed of a tensor replaces an earlier one: both read one slot.
        FeedPlan plan;
        plan.slot = static_cast<size_t>(std::find(slots.begin(), slots.end(), ref) - slots.begin());
        if (plan.slot == slots.size()) slots.push_back(ref);
        // A fed value must fit the placeholder it replaces.
        const NodeDef& fed = node(ref.node);
        if (fed.op() == "Placeholder" && ref.port == 0) {
            plan.dtype = kernels::attr_dtype(fed, "dtype", DT_INVALID);
            bool unknown_rank = false;
            if (find_attr(fed, "shape")) plan.shape = get_attr_shape(fed, "shape", &unknown_rank);
            plan.shaped = find_attr(fed, "shape") && !unknown_rank;
        }
        plans.push_back(std::move(plan));
    }
    feed_plans_ = std::move(plans);
    feed_names_.clear();
    for (const auto& feed : feeds) feed_names_.push_back(feed.first);
    fed_.clear();
    for (const Ref ref : slots) fed_.emplace_back(ref, nullptr);
    // What depends on no fed tensor is the same in every run that feeds the same tensors.
    std::sort(slots.begin(), slots.end());
    if (slots != steady_feeds_) {
        std::fill(steady_.begin(), steady_.end(), nullptr);
        steady_feeds_ = std::move(slots);
    }
}

const Tensor* Evaluator::fed_value(Ref ref) const {
    if (!node_fed_[static_cast<size_t>(ref.node)]) return nullptr;
    for (const auto& [fed, value] : fed_)
        if (fed == ref) return value;
    return nullptr;
}

const Tensor* Evaluator::lookup(Ref ref) {
    if (const Tensor* f = fed_value(ref)) return f;
    const auto n = static_cast<size_t>(ref.node);
    const std::vector<Tensor>* outputs = nullptr;
    if (steady_[n]) {
        outputs = steady_[n].get();
    } else if (constants_[n]) {
        // A constant is read where it is kept across runs, not copied in for each.
        if (ref.port != 0) error("node {} ({}) has no output {}", node(ref.node).name(), node(ref.node).op(), ref.port);
        return constants_[n];
    } else if (state_[n] == NodeState::Done) {
        outputs = &values_[n];
    } else {
        return nullptr;
    }
    if (ref.port >= static_cast<int>(outputs->size()))
        error("node {} ({}) has no output {}", node(ref.node).name(), node(ref.node).op(), ref.port);
    return &(*outputs)[static_cast<size_t>(ref.port)];
}

void Evaluator::compute(int target) {
    // Depth-first, without recursion: a node is expanded once, then run when its inputs are done.
    const GraphIndex& index = shared_->index;
    stack_.assign(1, {target, false});
    while (!stack_.empty()) {
        auto& [current, expanded] = stack_.back();
        const int n = current;
        const auto at = static_cast<size_t>(n);
        if (state_[at] == NodeState::Done || steady_[at] || constants_[at]) {
            stack_.pop_back();
            continue;
        }
        const std::span<const GraphIndex::Input> node_inputs = index.inputs(n);
        if (!expanded) {
            expanded = true;
            state_[at] = NodeState::Running;
            reached_.push_back(n);
            for (const GraphIndex::Input& input : node_inputs) {
                const Ref ref{input.node, input.port};
                if (ref.port < 0 || fed_value(ref)) continue;
                const auto in = static_cast<size_t>(ref.node);
                if (state_[in] == NodeState::Running) error("node {} depends on itself through {}", node(ref.node).name(), node(n).name());
                if (state_[in] == NodeState::Pending && !constants_[in] && !steady_[in]) stack_.emplace_back(ref.node, false);
            }
            continue;
        }
        stack_.pop_back();
        state_[at] = NodeState::Done;
        if (shared_->is_const[at]) {
            constant(n);
            continue;
        }
        // Inputs are read where they are kept; a node fed by constants alone keeps its outputs
        // for the runs after this one.
        inputs_.clear();
        bool steady = keep_constant_reads_ && node(n).op() != "Placeholder";
        for (const GraphIndex::Input& input : node_inputs) {
            const Ref ref{input.node, input.port};
            if (ref.port < 0) continue;
            inputs_.push_back(lookup(ref));
            const auto in = static_cast<size_t>(ref.node);
            steady = steady && !fed_value(ref) && (constants_[in] || steady_[in]);
        }
        if (steady) steady_[at] = kept_output(n, inputs_);
        else values_[at] = run_entry(shared_->kernels[at], node(n), inputs_);
    }
}

void Evaluator::end_run() {
    for (const int n : reached_) {
        state_[static_cast<size_t>(n)] = NodeState::Pending;
        values_[static_cast<size_t>(n)].clear();
    }
    reached_.clear();
    for (const auto& [ref, value] : fed_) node_fed_[static_cast<size_t>(ref.node)] = false;
}

std::vector<Tensor> Evaluator::run(const FeedList& feeds, const std::vector<std::string>& fetches) {
    // What a run that failed reached is forgotten before this one starts.
    end_run();
    // Fed tensors are read where the caller holds them.
    plan_feeds(feeds);
    for (size_t k = 0; k < feeds.size(); ++k) {
        const FeedPlan& plan = feed_plans_[k];
        const Tensor& value = feeds[k].second;
        const NodeDef& fed = node(fed_[plan.slot].first.node);
        if (plan.dtype != DT_INVALID && plan.dtype != value.dtype())
            error("placeholder {} takes {}, fed {}", fed.name(), dtype_name(plan.dtype), describe(value));
        if (plan.shaped && !StaticShape::of(plan.shape).compatible_with(value.shape()))
            error("placeholder {} has shape {}, fed {}", fed.name(), StaticShape::of(plan.shape).text(), describe(value));
        fed_[plan.slot].second = &value;
        node_fed_[static_cast<size_t>(fed_[plan.slot].first.node)] = true;
    }

    const bool same_fetches = fetches == fetch_names_;
    if (!same_fetches) fetch_names_.clear(), fetch_refs_.clear();
    std::vector<const Tensor*> found;
    found.reserve(fetches.size());
    for (size_t k = 0; k < fetches.size(); ++k) {
        if (!same_fetches) {
            const TensorRefView view = parse_tensor_ref_view(fetches[k]);
            if (view.port < 0) error("cannot fetch the control input {}", fetches[k]);
            fetch_refs_.push_back({node_index(std::string(view.node)), view.port});
        }
        const Ref ref = fetch_refs_[k];
        const Tensor* value = lookup(ref);
        if (!value) {
            compute(ref.node);
            value = lookup(ref);
        }
        found.push_back(value);
    }
    if (!same_fetches) fetch_names_ = fetches;
    // The values of this run end with it: each is moved out at its last fetch, not copied.
    std::vector<Tensor> results;
    results.reserve(found.size());
    for (size_t k = 0; k < found.size(); ++k) {
        const Ref ref = fetch_refs_[k];
        const bool last = std::find(found.begin() + static_cast<std::ptrdiff_t>(k) + 1, found.end(), found[k]) == found.end();
        const bool own = !fed_value(ref) && state_[static_cast<size_t>(ref.node)] == NodeState::Done && !steady_[static_cast<size_t>(ref.node)] &&
                         !constants_[static_cast<size_t>(ref.node)];
        if (last && own) results.push_back(std::move(values_[static_cast<size_t>(ref.node)][static_cast<size_t>(ref.port)]));
        else results.push_back(*found[k]);
    }
    end_run();
    return results;
}

Tensor Evaluator::run(const FeedList& feeds, const std::string& fetch) { return run(feeds, std::vector<std::string>{fetch}).front(); }

bool has_kernel(const std::string& op_type) { return kernels::find_op(op_type) != nullptr; }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs) { return run_entry(kernels::find_op(node.op()), node, inputs); }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<const Tensor*>& inputs) {
    return run_entry(kernels::find_op(node.op()), node, inputs);
}

}  // namespace velkor::tf
