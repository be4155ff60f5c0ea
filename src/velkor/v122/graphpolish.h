// GraphDef clean-up passes that run before the op list is built.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "velkor/tf/graph.pb.h"
#include "velkor/tf/tensor.h"

namespace velkor::v122::graphpolish {

// The producing node's name of an input reference ("^a", "a:1" and "a" all give "a").
std::string node_name_from_input(const std::string& node_name);

// The node a reference names; ValueError "No node named '<name>' found in map." when none.
const tf::NodeDef& node_from_map(const std::map<std::string, const tf::NodeDef*>& node_map, const std::string& name);

// Whether a batch norm applies its gamma factor.
bool scale_after_normalization(const tf::NodeDef& node);

// The value of a Const node; ValueError "Node named '<name>' should be a Const op for
// values_from_const." for any other node.
tf::Tensor values_from_const(const tf::NodeDef& node_def);

// ---- Batch-norm folding -------------------------------------------------------------------

// Batch-norm type -> the role of each of its five inputs, for the fold into a plain convolution
// (`INPUT_ORDER_0`: data role "conv_op") and into a convolution and its bias add
// (`INPUT_ORDER_1`: data role "biasadd_op"); the other roles are "mean_op", "var_op", "beta_op"
// and "gamma_op".
using BatchNormRoles = std::array<std::string, 5>;
extern const std::map<std::string, BatchNormRoles> INPUT_ORDER_0;
extern const std::map<std::string, BatchNormRoles> INPUT_ORDER_1;
// Batch-norm type -> the attribute that holds its variance epsilon.
extern const std::map<std::string, std::string> EPSILON_ATTR;

struct FoldedGraph {
    tf::GraphDef graph_def;                 // nodes only
    std::vector<std::string> fused_bn_ops;  // the folded batch norms, in graph order
};

// Folds each batch norm fed straight by a Conv2D or DepthwiseConv2dNative with a constant filter
// into scaled weights, an offset constant "<conv>_bn_offset" and a BiasAdd under the batch
// norm's name. Batch norms in `exclude_fuse_bn_ops` stay; one that does not fit stays with its
// reason in the info log; one whose convolution or other outputs something else reads stays
// with an "[INFO] " line on standard output.
FoldedGraph _fold_conv2d_batch_norms(const tf::GraphDef& input_graph_def,
                                     const std::vector<std::string>& exclude_fuse_bn_ops);
// The same for batch norms behind a convolution and its BiasAdd with a constant bias, which the
// new bias absorbs.
FoldedGraph _fold_conv2d_biasadd_batch_norms(const tf::GraphDef& input_graph_def,
                                             const std::vector<std::string>& exclude_fuse_bn_ops);
// Both folds in turn; prints "FUSED_BN_OPS:", the folded names and a line of 40 hyphens when it
// folded any.
tf::GraphDef fold_batch_norms(const tf::GraphDef& input_graph_def, const std::vector<std::string>& exclude_fuse_bn_ops);

// Drops CheckNumerics nodes (their readers read the checked tensor) and splices out Identity
// nodes that carry no control input; nodes named in `protected_nodes` stay. Returns a new graph
// holding only nodes.
tf::GraphDef remove_training_nodes(const tf::GraphDef& input_graph, const std::vector<std::string>& protected_nodes = {});

}  // namespace velkor::v122::graphpolish
