// What the MatMul rewrite and the weight-splitting passes share: the name map, the shape probe,
// the output graph's frame and the construction of a split chain.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velkor/tf/evaluator.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish::detail {

using NodeMap = NodeViewMap;

// Name -> node, the names viewed in the graph's nodes; ValueError "Duplicate node names detected for <name>" on a repeated name.
NodeMap build_node_map(const tf::GraphDef& graph);
// Input `index` of `node`; Error naming the node when it has fewer inputs.
const std::string& input_at(const tf::NodeDef& node, int index);
// References to each node from the inputs of all nodes (data and control, any port); a node
// named in `outputs` counts one more, since the caller reads it.
std::map<std::string, int> count_consumers(const tf::GraphDef& graph, const std::vector<std::string>& outputs = {});
// "'name' (op)": how log lines show a node (never its attribute values).
std::string describe_node(const tf::NodeDef& node);
// Notes that the weight of `node` is `weights_op`, which is not a Const: `node` stays as it is.
void log_weights_not_const(const tf::NodeDef& node, const tf::NodeDef& weights_op);
// Notes that the chain ending in `last` stays whole, since `shared` also feeds other nodes.
void log_shared(const tf::NodeDef& last, const tf::NodeDef& shared);

// The graph with every field of `input` but its nodes: the version record and the function
// library survive a rewrite.
tf::GraphDef empty_like(const tf::GraphDef& input);
// Error naming the first name that two nodes of a rewritten graph share.
void check_unique_names(const tf::GraphDef& graph, const std::string& pass);

// Shapes of tensors ("node" or "node:port") of one graph: static where fully known, otherwise
// measured by a run of the graph on zeros fed for `input_ops` (one evaluator for the probe).
class ShapeProbe {
public:
    ShapeProbe(const tf::GraphDef& graph, const ShapeMap& input_ops);
    std::vector<Shape> shapes(const std::vector<std::string>& tensors);
    // The static shape, known or not.
    tf::StaticShape static_shape(const std::string& tensor) const;

private:
    const tf::GraphDef& graph_;
    const ShapeMap& input_ops_;
    NodeMap nodes_;
    tf::ShapeInfoMap infos_;
    std::unique_ptr<tf::Evaluator> evaluator_;
};

// One chain cut by output channels: `chain` runs from the node that reads the weight (Conv2D
// or MatMul) to the last node, whose name the joining ConcatV2 takes; `bias_op`, when set,
// feeds input 1 of chain[1].
struct ChainSplit {
    std::vector<const tf::NodeDef*> chain;
    const tf::NodeDef* weights_op = nullptr;
    tf::Tensor weights;
    int weights_axis = 0;  // the weight's output-channel axis
    const tf::NodeDef* bias_op = nullptr;
    tf::Tensor bias;
    int64_t out_channels = 0;
    int64_t unit_out_channel = 0;
    int64_t concat_axis = 0;
};

struct ChainParts {
    std::vector<std::string> outputs;       // part names of the last node, in part order
    std::vector<std::string> weight_nodes;  // part names of chain[0], in part order
};

// Appends to `new_ops`, per part, the weight Const, the copies of the chain's nodes (with the
// bias Const before the copy that reads it), then the axis Const and the ConcatV2.
ChainParts build_split_chain(const ChainSplit& split, std::vector<tf::NodeDef>& new_ops);

// Every node of `input` not in `nodes_to_skip`, in order, then `new_ops`; names checked.
tf::GraphDef assemble(const tf::GraphDef& input, const std::set<std::string>& nodes_to_skip,
                      std::vector<tf::NodeDef>& new_ops, const std::string& pass);

}  // namespace velkor::v122::graphpolish::detail
