// The op graph builder of the v100 op layer: the nodes of a GraphDef become the linked, pruned
// and ordered list of v100 op objects. The steps are weavekit's; a v100 op names its own sub-op
// class ("Split", "Unpack", "TensorArrayV3", "Switch"), the array port of a "TensorArrayV3" is
// read in place, a "Switch" always gets both branch ops, and branch ops stay although no
// output needs them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velkor/tf/graph.pb.h"
#include "velkor/v100/ops.h"
#include "velkor/kit/weavekit.h"

namespace velkor::v100::netweave {

using ops::CompileContext;
using ops::OpCreator;
using ops::OpsBase;

// What the builder's steps need of the v100 op layer: ops made through its op factory into the
// compile's context.
struct V100Layer {
    using Op = OpsBase;
    using Creator = OpCreator;

    static Creator expand_factory(const Op& op) { return op.gg_expand_factory(); }
    static int64_t output_num(const Op& op) { return op.output_num(); }
    // Port 0 of a tensor array is the array itself: its readers stay on it.
    static size_t first_expanded_port(const Op& op) { return op.type() == "TensorArrayV3" ? 1 : 0; }
    // A Switch read on one branch only still gets the other: both take part in the control flow.
    static size_t expanded_port_count(const Op& op, size_t registered) {
        return op.type() == "Switch" && registered == 1 ? 2 : registered;
    }
    static bool is_skip(const Op& op) { return op.device() == ops::Device::Skip; }
    // Branch ops are kept although no output needs them.
    static bool keep_unused(const Op& op) { return op.type() == "Switch_1"; }
    // Into the compile of `producer`.
    static Op* make_sub_op(Creator create, std::string name, const Op& producer);

    // A node type the v100 table lacks is an "[ERROR] " naming the node.
    Op* make_op(const tf::NodeDef& node);
    // The configuration the compile reads, for where its settings were given.
    const Config* config() const { return ctx.settings.config; }
    template <class Record>
    std::vector<std::unique_ptr<Record>> expand(Record& record) {
        return record.expand_ops();
    }

    CompileContext& ctx;
};

// The builder-time wrapper of one op; `expand_ops()` makes the sub-ops into the op's compile,
// `simplify_skip_op()` takes a record of an op that needs no run-time work out of the graph.
using GGOpsDecoration = kit::weavekit::Decoration<V100Layer>;

// Builds the op list in its constructor (weavekit::Graph), the ops made into `ctx`.
class GGOpsGraph : public kit::weavekit::Graph<V100Layer> {
public:
    GGOpsGraph(const google::protobuf::RepeatedPtrField<tf::NodeDef>& pb_nodes,
               std::vector<std::string> output_ops_name, CompileContext& ctx,
               const std::function<void(int node_index)>& built = nullptr)
        : Graph(pb_nodes, std::move(output_ops_name), V100Layer{ctx}, built) {}
};

}  // namespace velkor::v100::netweave
