// The reference evaluator of the graph stand-in: imports a GraphDef, takes tensors fed by name
// and computes any node output with kernels that follow TensorFlow 1.x semantics.
#pragma once

#include <memory>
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
    Evaluator twin() const { return *this; }

    // Computes the fetched tensors ("node" or "node:port"). A fed tensor replaces the output it
    // names, so the nodes that only fed it are not run. Error naming the node for an op type
    // without a kernel, a placeholder that was not fed, a feed of the wrong type or shape, or a
    // kernel failure. Control inputs order nothing here: every kernel is free of side effects.
    std::vector<Tensor> run(const FeedList& feeds, const std::vector<std::string>& fetches);
    Tensor run(const FeedList& feeds, const std::string& fetch);

    const GraphDef& graph() const;

private:
    struct Shared;
    using Kept = std::shared_ptr<const std::vector<Tensor>>;

    Evaluator(const Evaluator&) = default;
    const NodeDef& node(const std::string& name) const;
    const Tensor& constant(const NodeDef& node);
    Kept kept_output(const NodeDef& node, const std::vector<const Tensor*>& inputs);

    // What twins share; its maps are read through the two below, so that a run takes the lock
    // only for a value this evaluator has not met yet.
    std::shared_ptr<Shared> shared_;
    std::unordered_map<std::string, const Tensor*> constants_;  // decoded Const values
    // Outputs of the nodes that read constants alone (a weight's Identity), computed once for
    // runs that feed the tensors named in steady_feeds_.
    std::unordered_map<std::string, Kept> steady_;
    std::vector<std::string> steady_feeds_;
    bool keep_constant_reads_ = false;
};

// Whether the evaluator has a kernel for an op type.
bool has_kernel(const std::string& op_type);

// Runs one node on given input values (its data inputs, in order) and returns its outputs.
// Error naming the node when the op type has no kernel or the kernel refuses the inputs.
std::vector<Tensor> run_node(const NodeDef& node, const std::vector<Tensor>& inputs);
std::vector<Tensor> run_node(const NodeDef& node, const std::vector<const Tensor*>& inputs);

}  // namespace velkor::tf
