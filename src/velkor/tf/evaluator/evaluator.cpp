#include "velkor/tf/evaluator.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/tf/kernels.h"
#include "velkor/tf/shape_inference.h"

namespace velkor::tf {

namespace {

uint64_t slot_key(int node, int port) { return uint64_t{static_cast<uint32_t>(node)} << 32 | static_cast<uint32_t>(port); }

std::vector<Tensor> run_entry(const kernels::OpEntry* entry, const NodeDef& node, kernels::InputList inputs) {
    if (!entry) error("node {}: op type {} cannot be evaluated", node.name(), node.op());
    if (node.op() == "Placeholder") error("placeholder {} was not fed", node.name());
    try {
        return entry->kernel(kernels::KernelContext{node, inputs});
    } catch (const Error& e) {
        // A failure below the kernel's own checks (a tensor too large to make) names the node too.
        kernels::rethrow_naming(node, e);
    }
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
    uint64_t steady_version = 0;  // counts the changes of steady_feeds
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
    planned_shared_.assign(size, false);
    last_use_.assign(size, -1);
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
    if (!steady_synced_ || shared_->steady_version != steady_version_seen_) {
        if (shared_->steady_feeds != steady_feeds_) {
            shared_->steady.assign(shared_->steady.size(), nullptr);
            shared_->steady_feeds = steady_feeds_;
            ++shared_->steady_version;
        }
        steady_version_seen_ = shared_->steady_version;
        steady_synced_ = true;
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
    std::unordered_map<uint64_t, int> slot_of;
    for (const auto& [name, value] : feeds) {
        const TensorRefView view = parse_tensor_ref_view(name);
        if (view.port < 0) error("cannot feed the control input {}", name);
        const Ref ref{node_index(std::string(view.node)), view.port};
        // A later feed of a tensor replaces an earlier one: both read one slot.
        FeedPlan plan;
        const auto [slot, fresh] = slot_of.emplace(slot_key(ref.node, ref.port), static_cast<int>(slots.size()));
        plan.slot = static_cast<size_t>(slot->second);
        if (fresh) slots.push_back(ref);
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
    fed_ = slots;
    fed_slots_ = std::move(slot_of);
    // What depends on no fed tensor is the same in every run that feeds the same tensors.
    std::sort(slots.begin(), slots.end());
    if (slots != steady_feeds_) {
        std::fill(steady_.begin(), steady_.end(), nullptr);
        steady_feeds_ = std::move(slots);
        steady_synced_ = false;
    }
}

int Evaluator::fed_slot(Ref ref) const {
    if (!node_fed_[static_cast<size_t>(ref.node)]) return -1;
    const auto it = fed_slots_.find(slot_key(ref.node, ref.port));
    return it == fed_slots_.end() ? -1 : it->second;
}

const Tensor* Evaluator::lookup(Ref ref, const Lane& lane) {
    if (const int slot = fed_slot(ref); slot >= 0) return lane.fed[static_cast<size_t>(slot)];
    const auto n = static_cast<size_t>(ref.node);
    const std::vector<Tensor>* outputs = nullptr;
    if (steady_[n]) {
        outputs = steady_[n].get();
    } else if (constants_[n]) {
        // A constant is read where it is kept across runs, not copied in for each.
        if (ref.port != 0) error("node {} ({}) has no output {}", node(ref.node).name(), node(ref.node).op(), ref.port);
        return constants_[n];
    } else if (state_[n] == NodeState::Done) {
        outputs = &lane.values[n];
    } else {
        return nullptr;
    }
    if (ref.port >= static_cast<int>(outputs->size()))
        error("node {} ({}) has no output {}", node(ref.node).name(), node(ref.node).op(), ref.port);
    return &(*outputs)[static_cast<size_t>(ref.port)];
}

void Evaluator::schedule(int target) {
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
        if (!expanded) {
            expanded = true;
            state_[at] = NodeState::Running;
            reached_.push_back(n);
            for (const GraphIndex::Input& input : index.inputs(n)) {
                const Ref ref{input.node, input.port};
                if (ref.port < 0 || fed_slot(ref) >= 0) continue;
                const auto in = static_cast<size_t>(ref.node);
                if (state_[in] == NodeState::Running) error("node {} depends on itself through {}", node(ref.node).name(), node(n).name());
                if (state_[in] == NodeState::Pending && !constants_[in] && !steady_[in]) stack_.emplace_back(ref.node, false);
            }
            continue;
        }
        stack_.pop_back();
        state_[at] = NodeState::Done;
        // A node fed by constants alone keeps its outputs for the runs after this one: the same
        // for every sample, computed once.
        bool shared = shared_->is_const[at] || (keep_constant_reads_ && node(n).op() != "Placeholder");
        for (const GraphIndex::Input& input : index.inputs(n)) {
            const auto in = static_cast<size_t>(input.node);
            if (input.port >= 0 && !shared_->is_const[at])
                shared = shared && fed_slot({input.node, input.port}) < 0 && (constants_[in] || steady_[in] || planned_shared_[in]);
        }
        planned_shared_[at] = shared;
        const kernels::OpEntry* entry = shared_->kernels[at];
        const Step::Kind kind = shared ? Step::Kind::Shared : entry && entry->batch_kernel ? Step::Kind::Batch : Step::Kind::Node;
        steps_.push_back({kind, n});
    }
}

void Evaluator::plan_steps(const std::vector<std::string>& fetches) {
    steps_.clear();
    const bool same_fetches = fetches == fetch_names_;
    if (!same_fetches) fetch_names_.clear(), fetch_refs_.clear();
    try {
        for (size_t k = 0; k < fetches.size(); ++k) {
            if (!same_fetches) {
                const TensorRefView view = parse_tensor_ref_view(fetches[k]);
                if (view.port < 0) error("cannot fetch the control input {}", fetches[k]);
                fetch_refs_.push_back({node_index(std::string(view.node)), view.port});
            }
            const Ref ref = fetch_refs_[k];
            const auto n = static_cast<size_t>(ref.node);
            if (fed_slot(ref) < 0 && !steady_[n] && !constants_[n] && state_[n] != NodeState::Done) schedule(ref.node);
            steps_.push_back({Step::Kind::Fetch, static_cast<int>(k)});
        }
        if (!same_fetches) fetch_names_ = fetches;
    } catch (...) {
        // The samples meet it where a run would: after the steps before it.
        fetch_error_ = std::current_exception();
        steps_.push_back({Step::Kind::Fail, 0});
    }
    // What the steps read is let go after the last of them, but for what is fetched: that is
    // held to the end of the run, unless the run visits it at its fetch step.
    std::fill(last_use_.begin(), last_use_.end(), -1);
    for (size_t k = 0; k < steps_.size(); ++k) {
        if (steps_[k].kind == Step::Kind::Fail) continue;
        if (steps_[k].kind == Step::Kind::Fetch) {
            if (visit_) last_use_[static_cast<size_t>(fetch_refs_[static_cast<size_t>(steps_[k].index)].node)] = static_cast<int>(k);
            continue;
        }
        for (const GraphIndex::Input& input : shared_->index.inputs(steps_[k].index))
            if (input.port >= 0) last_use_[static_cast<size_t>(input.node)] = static_cast<int>(k);
    }
    if (!visit_)
        for (const Ref ref : fetch_refs_) last_use_[static_cast<size_t>(ref.node)] = std::numeric_limits<int>::max();
}

void Evaluator::gather(int n, const Lane& lane, std::vector<const Tensor*>& inputs) {
    // Inputs are read where they are kept.
    inputs.clear();
    for (const GraphIndex::Input& input : shared_->index.inputs(n))
        if (input.port >= 0) inputs.push_back(lookup({input.node, input.port}, lane));
}

void Evaluator::release_inputs(size_t step, Lane& lane) {
    // A sample's values are held no longer than they are read: a batch holds several samples'.
    for (const GraphIndex::Input& input : shared_->index.inputs(steps_[step].index)) {
        const auto in = static_cast<size_t>(input.node);
        if (input.port >= 0 && last_use_[in] == static_cast<int>(step)) lane.values[in].clear();
    }
}

void Evaluator::run_lane_step(size_t step, Lane& lane) {
    const Step& s = steps_[step];
    try {
        if (s.kind == Step::Kind::Fetch) {
            if (visit_) visit_fetch(step, lane);
            else lane.found.push_back(lookup(fetch_refs_[static_cast<size_t>(s.index)], lane));
        } else {
            gather(s.index, lane, lane.inputs);
            compute(step, lane);
        }
    } catch (...) {
        lane.error = std::current_exception();
    }
}

void Evaluator::visit_fetch(size_t step, Lane& lane) {
    const auto fetch = static_cast<size_t>(steps_[step].index);
    const Ref ref = fetch_refs_[fetch];
    const Tensor* value = lookup(ref, lane);
    if (!lane.visit_error) {
        try {
            (*visit_)(static_cast<size_t>(&lane - lanes_.data()), fetch, *value);
        } catch (...) {
            lane.visit_error = std::current_exception();
        }
    }
    const auto n = static_cast<size_t>(ref.node);
    if (last_use_[n] == static_cast<int>(step)) lane.values[n].clear();
}

void Evaluator::compute(size_t step, Lane& lane) {
    const int n = steps_[step].index;
    lane.values[static_cast<size_t>(n)] = run_entry(shared_->kernels[static_cast<size_t>(n)], node(n), lane.inputs);
    release_inputs(step, lane);
}

void Evaluator::run_together(size_t index, size_t lanes) {
    const Step& step = steps_[index];
    const int n = step.index;
    const auto at = static_cast<size_t>(n);
    if (step.kind == Step::Kind::Batch) {
        batch_lanes_.clear();
        for (size_t l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            if (lane.error) continue;
            try {
                gather(n, lane, lane.inputs);
                batch_lanes_.push_back(l);
            } catch (...) {
                lane.error = std::current_exception();
            }
        }
        if (batch_lanes_.size() > 1) {
            std::vector<kernels::InputList> inputs;
            std::vector<std::vector<Tensor>*> outputs;
            for (const size_t l : batch_lanes_) {
                inputs.emplace_back(lanes_[l].inputs);
                outputs.push_back(&lanes_[l].values[at]);
            }
            // A batch kernel that throws leaves the samples to the kernel, which names each
            // sample's error as a run of it alone would.
            bool done = false;
            try {
                done = shared_->kernels[at]->batch_kernel(node(n), inputs, outputs);
            } catch (...) {
            }
            if (done) {
                for (const size_t l : batch_lanes_) release_inputs(index, lanes_[l]);
                return;
            }
        }
        for (const size_t l : batch_lanes_) {
            try {
                compute(index, lanes_[l]);
            } catch (...) {
                lanes_[l].error = std::current_exception();
            }
        }
        return;
    }
    // The samples meet a shared step's error, or the fetches', where each would alone.
    try {
        if (step.kind == Step::Kind::Fail) std::rethrow_exception(fetch_error_);
        if (shared_->is_const[at]) {
            constant(n);
        } else {
            gather(n, lanes_.front(), inputs_);
            steady_[at] = kept_output(n, inputs_);
        }
    } catch (...) {
        for (size_t l = 0; l < lanes; ++l)
            if (!lanes_[l].error) lanes_[l].error = std::current_exception();
    }
}

void Evaluator::end_run() {
    for (const int n : reached_) {
        state_[static_cast<size_t>(n)] = NodeState::Pending;
        planned_shared_[static_cast<size_t>(n)] = false;
        for (size_t l = 0; l < used_lanes_; ++l) lanes_[l].values[static_cast<size_t>(n)].clear();
    }
    reached_.clear();
    for (size_t l = 0; l < used_lanes_; ++l) {
        lanes_[l].found.clear();
        lanes_[l].error = nullptr;
        lanes_[l].visit_error = nullptr;
    }
    used_lanes_ = 0;
    for (const Ref ref : fed_) node_fed_[static_cast<size_t>(ref.node)] = false;
    fetch_error_ = nullptr;
}

std::vector<Evaluator::Outcome> Evaluator::run_batch(std::span<const FeedList> batch, const std::vector<std::string>& fetches) {
    return run_lanes(batch, fetches, nullptr);
}

std::vector<Evaluator::Outcome> Evaluator::run_batch(std::span<const FeedList> batch, const std::vector<std::string>& fetches,
                                                     const FetchVisit& visit) {
    return run_lanes(batch, fetches, &visit);
}

std::vector<Evaluator::Outcome> Evaluator::run_lanes(std::span<const FeedList> batch, const std::vector<std::string>& fetches,
                                                     const FetchVisit* visit) {
    std::vector<Outcome> outcomes(batch.size());
    if (batch.empty()) return outcomes;
    // Samples that feed other tensors than the first cannot share its steps: each runs alone.
    for (const FeedList& feeds : batch.subspan(1)) {
        const bool same = feeds.size() == batch[0].size() &&
                          std::equal(feeds.begin(), feeds.end(), batch[0].begin(), [](const auto& a, const auto& b) { return a.first == b.first; });
        if (same) continue;
        for (size_t s = 0; s < batch.size(); ++s) {
            // Each alone is the first of its batch: its visits name it by its place in this one.
            const FetchVisit alone = [&](size_t, size_t fetch, const Tensor& value) { (*visit)(s, fetch, value); };
            outcomes[s] = std::move(run_lanes(batch.subspan(s, 1), fetches, visit ? &alone : nullptr).front());
        }
        return outcomes;
    }
    // What a run that failed reached is forgotten before this one starts.
    end_run();
    visit_ = visit;
    struct Unset {
        const FetchVisit*& visit;
        ~Unset() { visit = nullptr; }
    } unset{visit_};
    const size_t lanes = batch.size();
    const auto nodes = static_cast<size_t>(shared_->index.size());
    if (lanes_.size() < lanes) lanes_.resize(lanes);
    used_lanes_ = lanes;
    for (size_t l = 0; l < lanes; ++l) lanes_[l].values.resize(nodes);
    bool any = false;
    try {
        plan_feeds(batch[0]);
        for (const Ref ref : fed_) node_fed_[static_cast<size_t>(ref.node)] = true;
        // Fed tensors are read where the caller holds them.
        for (size_t l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            lane.fed.assign(fed_.size(), nullptr);
            try {
                for (size_t k = 0; k < batch[l].size(); ++k) {
                    const FeedPlan& plan = feed_plans_[k];
                    const Tensor& value = batch[l][k].second;
                    const NodeDef& fed = node(fed_[plan.slot].node);
                    if (plan.dtype != DT_INVALID && plan.dtype != value.dtype())
                        error("placeholder {} takes {}, fed {}", fed.name(), dtype_name(plan.dtype), describe(value));
                    if (plan.shaped && !StaticShape::of(plan.shape).compatible_with(value.shape()))
                        error("placeholder {} has shape {}, fed {}", fed.name(), StaticShape::of(plan.shape).text(), describe(value));
                    lane.fed[plan.slot] = &value;
                }
                any = true;
            } catch (...) {
                lane.error = std::current_exception();
            }
        }
    } catch (...) {
        for (size_t l = 0; l < lanes; ++l) lanes_[l].error = std::current_exception();
    }

    if (any) {
        plan_steps(fetches);
        // Between the steps run for all the samples together, each sample runs its own steps
        // through before the next starts, so that its values are still at hand in the cache.
        for (size_t i = 0; i < steps_.size();) {
            if (steps_[i].together()) {
                run_together(i++, lanes);
                continue;
            }
            size_t next = i;
            while (next < steps_.size() && !steps_[next].together()) ++next;
            for (size_t l = 0; l < lanes; ++l) {
                Lane& lane = lanes_[l];
                for (size_t k = i; k < next && !lane.error; ++k) run_lane_step(k, lane);
            }
            i = next;
        }
    }

    // The values of this run end with it: each is moved out at its last fetch, not copied.
    for (size_t l = 0; l < lanes; ++l) {
        Lane& lane = lanes_[l];
        Outcome& outcome = outcomes[l];
        if (lane.error || visit_) {
            outcome.error = lane.error ? lane.error : lane.visit_error;
            continue;
        }
        const std::vector<const Tensor*>& found = lane.found;
        outcome.outputs.reserve(found.size());
        // Which fetch is the last of its tensor, from the fetches sorted by tensor: thousands of
        // them are not each compared with every later one.
        by_tensor_.clear();
        for (size_t k = 0; k < found.size(); ++k) by_tensor_.emplace_back(found[k], k);
        std::sort(by_tensor_.begin(), by_tensor_.end(), [](const auto& a, const auto& b) {
            return std::less<const Tensor*>()(a.first, b.first) || (a.first == b.first && a.second < b.second);
        });
        last_fetch_.assign(found.size(), false);
        for (size_t i = 0; i < by_tensor_.size(); ++i)
            if (i + 1 == by_tensor_.size() || by_tensor_[i + 1].first != by_tensor_[i].first) last_fetch_[by_tensor_[i].second] = true;
        for (size_t k = 0; k < found.size(); ++k) {
            const Ref ref = fetch_refs_[k];
            const auto n = static_cast<size_t>(ref.node);
            const bool last = last_fetch_[k];
            const bool own = fed_slot(ref) < 0 && state_[n] == NodeState::Done && !steady_[n] && !constants_[n];
            if (last && own) outcome.outputs.push_back(std::move(lane.values[n][static_cast<size_t>(ref.port)]));
            else outcome.outputs.push_back(*found[k]);
        }
    }
    end_run();
    return outcomes;
}

std::vector<Tensor> Evaluator::run(const FeedList& feeds, const std::vector<std::string>& fetches) {
    Outcome outcome = std::move(run_batch(std::span(&feeds, 1), fetches).front());
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(outcome.outputs);
}

Tensor Evaluator::run(const FeedList& feeds, const std::string& fetch) { return run(feeds, std::vector<std::string>{fetch}).front(); }

bool has_kernel(const std::string& op_type) { return kernels::find_op(op_type) != nullptr; }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs) { return run_entry(kernels::find_op(node.op()), node, inputs); }

std::vector<Tensor> run_node(const NodeDef& node, const std::vector<const Tensor*>& inputs) {
    return run_entry(kernels::find_op(node.op()), node, inputs);
}

}  // namespace velkor::tf
