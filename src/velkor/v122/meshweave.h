// The op graph builder of the v150 op layer: the nodes of a GraphDef become the linked, pruned
// and ordered list of op objects a compile works on. The steps are weavekit's; "Split" ops
// expand into one "SubSplit" per used output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velkor/tf/graph.pb.h"
#include "velkor/kit/weavekit.h"
#include "velkor/v150/layerset.h"

namespace velkor::v122::meshweave {

using v150::layerset::OpArena;
using v150::layerset::OpCreator;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;

// What the builder's steps need of the v150 op layer: ops made through its op factory with the
// compile's op context, into the compile's arena.
struct V150Layer {
    using Op = OpsBase;
    using Creator = OpCreator;

    // Op types expanded per output port.
    static const std::vector<std::string> EXPAND_OPS;

    static Creator expand_factory(const Op& op);
    // One part per "num_split".
    static int64_t output_num(const Op& op);
    static size_t first_expanded_port(const Op&) { return 0; }
    static size_t expanded_port_count(const Op&, size_t registered) { return registered; }
    static bool is_skip(const Op&) { return false; }
    static bool keep_unused(const Op&) { return false; }
    static Op* make_sub_op(Creator create, std::string name, const Op& producer, OpContext& ctx, OpArena& arena);

    // A node type the op factory lacks is a TypeError.
    Op* make_op(const tf::NodeDef& node);
    // The configuration the compile reads, for where its settings were given.
    const Config* config() const { return ctx.settings().config; }
    template <class Record>
    std::vector<std::unique_ptr<Record>> expand(Record& record) {
        return record.expand_ops(ctx, arena);
    }

    OpContext& ctx;
    OpArena& arena;
};

// The builder-time wrapper of one op; `expand_ops(ctx, arena)` makes the sub-ops of a
// "Split" into `arena`.
using GGOpsDecoration = kit::weavekit::Decoration<V150Layer>;

// Builds the op list in its constructor (kit::weavekit::Graph), the ops made into `arena`.
class GGOpsGraph : public kit::weavekit::Graph<V150Layer> {
public:
    GGOpsGraph(const google::protobuf::RepeatedPtrField<tf::NodeDef>& pb_nodes,
               std::vector<std::string> output_ops_name, OpContext& ctx, OpArena& arena,
               const std::function<void(int node_index)>& built = nullptr)
        : Graph(pb_nodes, std::move(output_ops_name), V150Layer{ctx, arena}, built) {}
};

// Producers before consumers (kit::weavekit::order_ops).
inline std::vector<OpsBase*> order_ops(const std::vector<OpsBase*>& graph) { return kit::weavekit::order_ops(graph); }

}  // namespace velkor::v122::meshweave
