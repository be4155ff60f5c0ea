// The reference evaluator of the graph stand-in: imports a GraphDef, takes tensors fed by name
// and computes any node output with kernels that follow TensorFlow 1.x semantics.
#pragma once

#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velkor/tf/graph.h"
#include "velkor/tf/tensor.h"

namespace velkor::tf {

// "node" or "node:port" -> value.
using FeedList = std::vector<std::pair<std::string, Tensor>>;

class Evaluator {
public:
    // Imports the graph: Error on duplicate node names or an input that names no node.
    // `keep_constant_reads`: the outputs of nodes that read constants alone (a weight's
    // Identity) are kept from run to run, for an evaluator that runs many samples; one that
    // runs once or twice drops them with each run, so they never add to its memory.
    explicit Evaluator(GraphDef graph, bool keep_constant_reads = false);
    Evaluator(Evaluator&&) = default;

    // An evaluator of the same graph for another thread: the two share the imported graph, the
    // decoded constants and the values kept across runs, so each is decoded or computed once.
    // Not to be made while this one runs.
    Evaluator twin() const;

    // Computes the fetched tensors ("node" or "node:port"). A fed tensor replaces the output it
    // names, so the nodes that only fed it are not run. Error naming the node for an op type
    // without a kernel, a placeholder that was not fed, a feed of the wrong type or shape, or a
    // kernel failure. Control inputs order nothing here: every kernel is free of side effects.
    std::vector<Tensor> run(const FeedList& feeds, const std::vector<std::string>& fetches);
    Tensor run(const FeedList& feeds, const std::string& fetch);

    // A sample of a batch: its fetched tensors, or the error its run met.
    struct Outcome {
        std::vector<Tensor> outputs;
        std::exception_ptr error;
    };
    // Runs every feed list of `batch` as `run` would, node by node over the samples, so that an
    // op that can (a dense layer) computes them together, with the values it gives each alone. A
    // sample's error ends its own run only; it is the error `run` gives that sample.
    std::vector<Outcome> run_batch(std::span<const FeedList> batch, const std::vector<std::string>& fetches);
    // A fetched tensor of the batch's sample `sample`, fetch number `fetch`.
    using FetchVisit = std::function<void(size_t sample, size_t fetch, const Tensor& value)>;
    // As run_batch, but each fetched tensor goes to `visit` as soon as the run has it and is let
    // go after its last reader, so that a sample's fetched tensors are not all held at once; the
    // outcomes carry no outputs. A sample whose visit throws runs on without more visits: its
    // error is its run's own where it has one, else the visit's.
    std::vector<Outcome> run_batch(std::span<const FeedList> batch, const std::vector<std::string>& fetches,
                                   const FetchVisit& visit);

private:
    struct Shared;
    enum class NodeState : uint8_t;  // of a node in a run
    using Kept = std::shared_ptr<const std::vector<Tensor>>;
    // A tensor by the position of its node in the graph.
    struct Ref {
        int node;
        int port;
        auto operator<=>(const Ref&) const = default;
    };
    // A feed as the runs that name the same tensors read it: its slot among the fed tensors,
    // and what a placeholder accepts (DT_INVALID: any type; unknown rank: any shape).
    struct FeedPlan {
        size_t slot = 0;
        DataType dtype = DT_INVALID;
        bool shaped = false;
        Shape shape;
    };

    // A sample's own part of a run: its fed tensors by slot, its values by node, its fetched
    // tensors as found, and the error that ended it.
    struct Lane {
        std::vector<const Tensor*> fed;
        std::vector<std::vector<Tensor>> values;
        std::vector<const Tensor*> found;
        std::vector<const Tensor*> inputs;
        std::exception_ptr error;
        std::exception_ptr visit_error;  // of the first visit that threw
    };
    // What a run does, in order, for every sample: run a node on the sample's values, run one
    // the same for every sample (a constant, or a node that reads only those) once for all, run
    // one that may compute the samples together, find a fetched tensor, or fail as reading the
    // fetches did.
    struct Step {
        enum class Kind : uint8_t { Node, Shared, Batch, Fetch, Fail } kind;
        int index;
        bool together() const { return kind == Kind::Shared || kind == Kind::Batch || kind == Kind::Fail; }
    };

    Evaluator(std::shared_ptr<Shared> shared, bool keep_constant_reads);
    int node_index(const std::string& name) const;
    const NodeDef& node(int index) const;
    const Tensor& constant(int index);
    Kept kept_output(int index, const std::vector<const Tensor*>& inputs);
    // Reads the names of the feeds and the fetches again when they differ from the last run's.
    void plan_feeds(const FeedList& feeds);
    // The slot of a fed tensor; -1 when it is not fed.
    int fed_slot(Ref ref) const;
    const Tensor* lookup(Ref ref, const Lane& lane);
    // The steps that compute `fetches`, with the nodes in the order a depth-first walk runs them.
    void plan_steps(const std::vector<std::string>& fetches);
    void schedule(int target);
    std::vector<Outcome> run_lanes(std::span<const FeedList> batch, const std::vector<std::string>& fetches,
                                   const FetchVisit* visit);
    // A step of one sample.
    void run_lane_step(size_t step, Lane& lane);
    // A fetch step of one sample that visits the tensor, then lets it go where nothing reads it later.
    void visit_fetch(size_t step, Lane& lane);
    // A node step's kernel on the sample's gathered inputs, whose values are then let go where
    // this step reads them last.
    void compute(size_t step, Lane& lane);
    // A step run once for all the samples still running.
    void run_together(size_t step, size_t lanes);
    void gather(int n, const Lane& lane, std::vector<const Tensor*>& inputs);
    void release_inputs(size_t step, Lane& lane);
    // Forgets the values and states of the nodes the last run reached.
    void end_run();

    // What twins share; its tables are read through the two below, so that a run takes the lock
    // only for a value this evaluator has not met yet.
    std::shared_ptr<Shared> shared_;
    std::vector<const Tensor*> constants_;  // by node: decoded Const values
    // By node: outputs of the nodes that read constants alone (a weight's Identity), computed
    // once for runs that feed the tensors in steady_feeds_ (sorted).
    std::vector<Kept> steady_;
    std::vector<Ref> steady_feeds_;
    // Whether the shared values were last made for steady_feeds_, as of the shared version seen:
    // runs of thousands of feeds compare the lists only when either side changed them.
    bool steady_synced_ = false;
    uint64_t steady_version_seen_ = 0;
    bool keep_constant_reads_ = false;

    // Runs name the same feeds and fetches again and again: their names are read once.
    std::vector<std::string> feed_names_, fetch_names_;
    std::vector<FeedPlan> feed_plans_;
    std::vector<Ref> fetch_refs_;
    // The tensors fed in this run, one per slot; by node, whether a port of it is fed; the slot
    // of each fed tensor, by its node and port (slot_key).
    std::vector<Ref> fed_;
    std::vector<bool> node_fed_;
    std::unordered_map<uint64_t, int> fed_slots_;
    // A run's states by node, the nodes it reached, its steps and its samples; kept from run to
    // run so that a run allocates none of them.
    std::vector<NodeState> state_;
    std::vector<bool> planned_shared_;  // by node: planned as a Shared step in this run
    // By node: the last step that reads its values (INT_MAX for a fetched one, unless the run
    // visits its fetches), after which a sample's values of it are let go.
    std::vector<int> last_use_;
    std::vector<int> reached_;
    std::vector<std::pair<int, bool>> stack_;
    std::vector<Step> steps_;
    std::exception_ptr fetch_error_;  // of a Fail step
    std::vector<Lane> lanes_;
    const FetchVisit* visit_ = nullptr;  // of the run under way, if it visits its fetches
    size_t used_lanes_ = 0;
    std::vector<const Tensor*> inputs_;
    std::vector<size_t> batch_lanes_;
    // A sample's fetches by tensor, and whether each is its tensor's last, for handing them over.
    std::vector<std::pair<const Tensor*, size_t>> by_tensor_;
    std::vector<bool> last_fetch_;
};

// Whether the evaluator has a kernel for an op type.
bool has_kernel(const std::string& op_type);

// Runs one node on given input values (its data inputs, in order) and returns its outputs.
// Error naming the node when the op type has no kernel or the kernel refuses the inputs.
std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs);
std::vector<Tensor> run_node(const NodeDef& node, const std::vector<const Tensor*>& inputs);

}  // namespace velkor::tf
