// The op graph builder: the nodes of a GraphDef become the linked, pruned and ordered list of
// op objects a compile works on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velkor/tf/graph.pb.h"
#include "velkor/v150/layerset.h"

namespace velkor::v122::meshweave {

using v150::layerset::OpArena;
using v150::layerset::OpCreator;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;
using v150::layerset::RefManager;

// The builder-time wrapper of one op: the node's input names, the producer record of each
// input and the consumer records of each output port; multi-output ops expand into one
// sub-op per port. Links are written into the op object once the graph is final.
class GGOpsDecoration {
public:
    using Pair = std::pair<GGOpsDecoration*, std::string>;  // producer record, input as written

    // Op types expanded per output port.
    static const std::vector<std::string> EXPAND_OPS;

    GGOpsDecoration(OpsBase* raw_op, std::vector<std::string> input_ops_name);

    const std::string& name() const { return name_; }
    OpsBase* raw_op() const { return raw_op_; }
    const std::vector<std::string>& input_ops_name() const { return input_ops_name_; }
    std::vector<GGOpsDecoration*>& input_ops() { return input_ops_; }
    std::vector<GGOpsDecoration*>& output_ops() { return output_ops_; }
    void set_output_ops(std::vector<GGOpsDecoration*> ops) { output_ops_ = std::move(ops); }
    const std::vector<std::vector<GGOpsDecoration*>>& output_ports() const { return output_ports_; }
    bool use() const { return use_; }
    void set_use(bool use) { use_ = use; }
    bool expandable() const { return raw_expand_factory_ != nullptr; }
    // The outputs the op has: one per part of an expanded op ("num_split"), else one.
    int64_t output_num() const;

    // Registers this record as a consumer of each producer, at the port its input names.
    void connect_ops(const std::vector<Pair>& input_ops_pair);
    void add_output_op(GGOpsDecoration* op, int64_t port_index);
    // One sub-op record per output port, spliced between this record and that port's
    // consumers; the sub-ops go into `arena`.
    std::vector<std::unique_ptr<GGOpsDecoration>> expand_ops(OpContext& ctx, OpArena& arena);
    // Writes the record links into the op object.
    void set_raw_op();

    std::string str() const;

private:
    void insert(std::vector<GGOpsDecoration*> input_ops, int64_t port_index);

    OpsBase* raw_op_;
    std::string name_;
    std::vector<std::string> input_ops_name_;
    std::vector<GGOpsDecoration*> input_ops_;
    std::vector<GGOpsDecoration*> output_ops_;
    std::vector<std::vector<GGOpsDecoration*>> output_ports_;
    bool use_ = false;
    OpCreator raw_expand_factory_ = nullptr;
};

// Builds the op list in its constructor: one op per node through the op factory (into
// `arena`), links by output port, "Split" expanded per port, ops no output needs dropped,
// producers placed before their consumers. The ops share the attribute maps of the nodes: the
// graph must outlive them. `built`, when given, is called with each node's index as soon as its
// op is made.
class GGOpsGraph {
public:
    GGOpsGraph(const google::protobuf::RepeatedPtrField<tf::NodeDef>& pb_nodes,
               std::vector<std::string> output_ops_name, OpContext& ctx, OpArena& arena,
               const std::function<void(int node_index)>& built = nullptr);

    // The finished list, handed over to the caller.
    std::vector<OpsBase*>& ops() { return graph_; }

private:
    const google::protobuf::RepeatedPtrField<tf::NodeDef>* pb_nodes_;
    std::vector<std::unique_ptr<GGOpsDecoration>> records_;  // every record made, kept or not
    std::vector<GGOpsDecoration*> gg_graph_;
    std::vector<OpsBase*> graph_;
    std::vector<std::string> output_ops_name_;
};

// Producers before consumers: each op after its producers (depth first, in input order, at
// the first consumer that needs them), the given order kept where it already allows. Edges
// from a "NextIteration" producer are not followed; any other cycle is an Error naming an op
// on it.
std::vector<OpsBase*> order_ops(const std::vector<OpsBase*>& graph);

}  // namespace velkor::v122::meshweave
