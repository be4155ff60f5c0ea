// GraphDef clean-up passes that run before the op list is built.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velkor/common/config.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/tf/tensor.h"

namespace velkor::v122::graphpolish {

// The producing node's name of an input reference ("^a", "a:1" and "a" all give "a").
std::string node_name_from_input(const std::string& node_name);

// The node a reference names; ValueError "No node named '<name>' found in map." when none.
const tf::NodeDef& node_from_map(const std::map<std::string, const tf::NodeDef*>& node_map, const std::string& name);
// Names viewed in the nodes of a graph that outlives the map: a pass over a graph looks its
// nodes up without copying every name.
using NodeViewMap = std::unordered_map<std::string_view, const tf::NodeDef*>;
const tf::NodeDef& node_from_map(const NodeViewMap& node_map, const std::string& name);

// The value of a Const node; ValueError "Node named '<name>' should be a Const op for
// values_from_const." for any other op.
tf::Tensor values_from_const(const tf::NodeDef& node_def);

// Whether a batch norm applies its gamma factor.
bool scale_after_normalization(const tf::NodeDef& node);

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
// The epsilon of a batch norm of `op_type` with node attributes `attrs`. A fused batch norm
// written without the attribute runs with its op's default, so a fold uses that value too; the
// global-normalization op has none.
double variance_epsilon(const std::string& op_type, const google::protobuf::Map<std::string, tf::AttrValue>& attrs);

struct FoldedGraph {
    tf::GraphDef graph_def;                 // nodes only
    std::vector<std::string> fused_bn_ops;  // the folded batch norms, in graph order
};

// Folds each batch norm fed straight by a Conv2D or DepthwiseConv2dNative with a constant filter
// into scaled weights, an offset constant "<conv>_bn_offset" and a BiasAdd under the batch
// norm's name. Batch norms in `exclude_fuse_bn_ops` stay; one that does not fit stays with its
// reason in the info log. A fold never changes what another node or a name of `output_ops`
// reads: a batch norm whose convolution or other outputs are read elsewhere stays, and a filter
// read elsewhere is scaled as a copy, each with an "[INFO] " line on standard output.
FoldedGraph _fold_conv2d_batch_norms(const tf::GraphDef& input_graph_def,
                                     const std::vector<std::string>& exclude_fuse_bn_ops,
                                     const std::vector<std::string>& output_ops = {});
// The same for batch norms behind a convolution and its BiasAdd with a constant bias, which the
// new bias absorbs.
FoldedGraph _fold_conv2d_biasadd_batch_norms(const tf::GraphDef& input_graph_def,
                                             const std::vector<std::string>& exclude_fuse_bn_ops,
                                             const std::vector<std::string>& output_ops = {});
// Both folds in turn; prints "FUSED_BN_OPS:", the folded names and a line of 40 hyphens when it
// folded any.
tf::GraphDef fold_batch_norms(const tf::GraphDef& input_graph_def, const std::vector<std::string>& exclude_fuse_bn_ops,
                              const std::vector<std::string>& output_ops = {});
// Whether `name` is one the folds give the offset constant they make ("<conv>_bn_offset", or
// with "_N" behind where the graph had the name): a scale file with records of such names was
// calibrated with FUSE_BN.
bool is_folded_bn_offset(std::string_view name);

// Drops CheckNumerics nodes (their readers read the checked tensor) and splices out Identity
// nodes that carry no control input; nodes named in `protected_nodes` stay, and so does an
// Identity of another output than the first for the control edges that wait on it. Returns a
// graph holding only nodes, moved from `input_graph` (pass it with std::move to copy none).
tf::GraphDef remove_training_nodes(tf::GraphDef input_graph, const std::vector<std::string>& protected_nodes = {});

// Refuses, naming the node, a fused batch norm in training mode ("is_training" true, or missing:
// TensorFlow's default is true). Such a node normalises with the statistics of each batch, while
// the compile folds the stored mean and variance, which only an inference graph uses.
void check_inference_batch_norms(const tf::GraphDef& graph);

// ---------------------------------------------------------------------------------------------
// Fully-connected layers as 1x1 convolutions, and weight splitting by output channels.
//
// Each rewrite returns a new graph and never changes its input: the nodes it leaves alone are
// copied in their order, the version record and the function library come along, and a node it
// replaces keeps its name on the node that now yields the same value, so consumers are not
// rewritten. A rewrite that would give two nodes one name fails with an Error naming it. Nodes
// left as they were are noted through tf::logging (by name; constant values never reach the log).

// Node builders for the MatMul rewrite: float32 data, int32 shapes, indices and axes.
struct ReshapeNodes {
    tf::NodeDef shape;    // Const `shape_name`
    tf::NodeDef reshape;  // Reshape `reshape_name` of the reference `name` (port kept)
};
ReshapeNodes create_reshape_node(const std::string& name, const std::string& shape_name, const std::string& reshape_name,
                                 const Shape& shape);
// Conv2D "<name>_conv2d": NHWC, VALID, unit strides and dilations.
tf::NodeDef create_conv2d_node(const std::string& name, const std::string& input_name, const std::string& weight_name);
// Const "<name>_begin", "<name>_end", "<name>_strides", then StridedSlice `name` (all masks 0).
std::vector<tf::NodeDef> create_strided_slice_node(const std::string& name, const std::string& input_name,
                                                   const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                                                   const std::vector<int64_t>& strides);
struct ConcatNodes {
    tf::NodeDef concat;  // ConcatV2 `name` over `inputs`, then the axis
    tf::NodeDef axis;    // Const "<name>_axis", an int32 scalar
};
ConcatNodes create_concat_node(const std::string& name, const std::vector<std::string>& inputs, int64_t axis);

struct PadNodes {
    tf::NodeDef paddings;  // Const "<name>/paddings", int32 [rank, 2]
    tf::NodeDef pad;       // Pad `name` of `input_name`
};
// `paddings` holds before, after for each dimension in turn.
PadNodes create_pad_node(const std::string& name, const std::string& input_name, const std::vector<int64_t>& paddings);

struct MatMulToConv2D {
    tf::GraphDef graph;
    std::vector<std::string> matmul_op_names;  // the created Conv2D nodes, in creation order
};
// Replaces every MatMul and BatchMatMulV2 by a reshape to NHWC, 1x1 convolutions and a reshape
// back to the product's shape (batched products: one convolution per batch, joined on axis 0).
// Shapes are the static ones where fully known, else measured by one run on zeros fed for
// `input_ops`. A transposed operand, a type other than float32 or an unsupported rank is an
// Error naming the product.
MatMulToConv2D matmul_to_conv2d(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops);

// What the weight-splitting passes share; the caller owns it and may read the lists after each
// pass. `matmul_ops` names the Conv2D nodes that stand for fully-connected layers (as
// matmul_to_conv2d returns them); `groups` receives, per split layer, the names of the nodes
// that the joining ConcatV2 reads, in part order.
struct SplitInfo {
    int64_t conv_cache_size = 0;  // bytes of the weight cache one part may fill
    bool split_cmd = false;       // also bound a part's work by one command's FLOPs budget
    bool matmul_compress = false; // 8-bit weights for the convolutions in matmul_ops
    bool conv2d_compress = false; // 8-bit weights for every other convolution
    std::vector<std::string> matmul_ops;
    std::vector<std::vector<std::string>> groups;
};

// Output channels per part of a MatMul weight [in_channels, out_channels]: all of them below
// 17280 weights, else 32 (or fewer when the layer has fewer).
int64_t get_matmul_unit_out_channel(const Shape& weights_shape);
// Cuts the Const weight of each large MatMul into parts of 32 output channels (MatMul parts
// joined by a ConcatV2 on axis 1); a transposed weight is cut along its output channels all the
// same. A weight that is not a Const, or that feeds other nodes too (a node named in
// `output_ops` counts as read), leaves the layer whole. `input_ops` is not consulted.
tf::GraphDef split_matmul(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                          const std::vector<std::string>& output_ops, SplitInfo& split_info);
// For a caller that holds nothing but the graph: the same rewrite with a record of its own.
tf::GraphDef split_matmul(const tf::GraphDef& input_graph_def);

// Output channels per part of a convolution: as many as the weight cache holds and, with
// `split_cmd`, as one command's budget of 172800 FLOPs allows; rounded down to a multiple of 4
// from 4 up. Equal to the filter's output channels when neither limits it. An Error naming the
// node when not one channel fits the budget, or when the filter has no elements.
int64_t get_conv2d_unit_out_channel(const tf::GraphDef& input_graph_def, const tf::NodeDef& node,
                                    const Shape& weights_shape, int64_t conv_cache_size, const Shape& out_shape,
                                    int64_t size, bool split_cmd);
// Replaces the first `old_name` of `matmul_ops` by `new_names`, in place; ValueError when absent.
void replace_matmul_ops(std::vector<std::string>& matmul_ops, const std::string& old_name,
                        const std::vector<std::string>& new_names);

// The shape of output 0 of `node`, static where fully known, else measured by one run on zeros
// fed for `input_ops`.
Shape get_output_shape(const ShapeMap& input_ops, const tf::GraphDef& graph_def, const tf::NodeDef& node);
// Whether a BiasAdd reads the node `conv_name` as its first input.
bool conv_has_biasadd(const tf::GraphDef& input_graph, const std::string& conv_name);

// Cut Conv2D-BiasAdd-Relu, Conv2D-BiasAdd and lone Conv2D chains with Const filter and bias by
// output channels, so that each part fits the cache (and the command budget); a ConcatV2 on
// the channel axis of the convolution's layout joins the parts under the last node's name. A
// chain whose inner nodes or weights feed other nodes (or are named in `output_ops`) stays whole.
// The shapes come from `input_ops` as get_output_shape measures them.
tf::GraphDef split_conv2d_biasadd_relu(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                                       const std::vector<std::string>& output_ops, SplitInfo& split_info);
tf::GraphDef split_conv2d_biasadd(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                                  const std::vector<std::string>& output_ops, SplitInfo& split_info);
tf::GraphDef split_conv2d(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops,
                          const std::vector<std::string>& output_ops, SplitInfo& split_info);

// The least and the most weight-cache bytes the model's convolutions need: the largest
// per-channel Conv2D figure or depthwise filter, and the largest whole Conv2D filter (Conv2D
// figures doubled with `parallel_weight_conv`). `input_ops` is not read.
struct WeightCacheNeed {
    int64_t min_size = 0;
    int64_t max_size = 0;
};
WeightCacheNeed get_weight_max_min_size(const tf::GraphDef& input_graph, const ShapeMap& input_ops, bool conv2d_compress,
                                        bool parallel_weight_conv);
// Whether the weights go into a cache of `max_cache_size` bytes; prints a warning when the cache
// is too small and the recommended size (USE_DATA_CACHE: the least size only).
bool global_use_cache(int64_t min_size, int64_t max_size, int64_t max_cache_size);

// SAME depthwise convolutions, and Conv2D whose filter has one input channel (which runs as a
// depthwise command), become a Pad "<conv>/same_pad" of TensorFlow's SAME amounts and a VALID
// convolution under the old name; a SAME that pads nothing just turns VALID. NHWC only; shapes
// measured as get_output_shape does, with `input_ops`.
tf::GraphDef split_ds_conv2d_same_to_valid(tf::GraphDef graph, const ShapeMap& input_ops);

// ---------------------------------------------------------------------------------------------
// Model loading: the one reading of a model file that every compile driver starts from.

// What a setting that names nodes names, so that a name of a node of another kind is told.
enum class NodeKind {
    Any,               // any node the compile keeps
    MacWeight,         // input 1 of a Conv2D, MatMul or BatchMatMulV2: the weights pruned, plotted and compressed
    Conv2DWeight,      // input 1 of a Conv2D
    BatchNorm,         // a batch norm the folding knows
    Mean,              // a Mean reduction
};

// One setting that names nodes, as configured.
struct NamedSetting {
    std::string key;
    std::vector<std::string> names;
    NodeKind kind = NodeKind::Any;
    // The configuration whose key it is, whose entry i names[i] is, for messages; none: the names
    // are shown without a place.
    const Config* config = nullptr;
};

// What a driver asks of the loader.
struct ModelReading {
    ShapeMap input_ops;                   // the configured inputs, in configured order
    std::vector<std::string> output_ops;  // the configured outputs
    // The file's bytes as the graph parser takes them (a decryption); unset: as stored.
    std::function<std::string(std::string)> decode;
    // Further checks of the graph as parsed, run once its configured inputs and outputs are found.
    std::function<void(const tf::GraphDef&)> check;
    bool digest = true;  // whether the model's MD5 is computed
    // Checked against the graph once it is cut (see check_named_settings).
    std::vector<NamedSetting> named_settings;
    // The configuration the inputs and outputs are named by, for messages: where each was given.
    const Config* config = nullptr;
};

// The model as the driver goes on with it.
struct LoadedModel {
    tf::GraphDef graph_def;                     // stripped to the outputs, constants folded, training nodes gone
    std::vector<std::string> sorted_input_ops;  // the configured inputs in the file's node order
    std::string md5;                            // of the bytes parsed, 32 lower-case hex digits; empty unless digested
};

// Every configured input, then every configured output, names a node of `graph_def`; the
// first that does not is an Error. An output may name a port of a node as TensorFlow does,
// "y:1", written as TensorFlow writes it ("y" for port 0).
void check_input_config(const tf::GraphDef& graph_def, const ShapeMap& input_ops);
void check_output_config(const tf::GraphDef& graph_def, const std::vector<std::string>& output_ops);

// What TensorFlow checks as it imports a graph: the types, ranks and shapes every node takes,
// the inputs at their configured shapes; Error naming the first node that does not fit.
void check_graph_types(const tf::GraphDef& graph_def, const ShapeMap& input_ops);

// The nodes of a model file that the settings' names need to be told apart: which of those
// names the file holds, and every Identity of the file by the node it reads.
struct FileNames {
    std::unordered_set<std::string> present;
    std::unordered_multimap<std::string, std::string> readers;  // read node -> Identity reading it
};
FileNames file_names(const tf::GraphDef& file, const std::vector<NamedSetting>& settings);

// Each name of `settings` against `used`, the graph the compile goes on with: a name of no node
// of the file is an Error naming the key and the name, as is a constant that a node of the kind
// reads through Identities (the Error says the name to write); a name of a node the compile
// does not use, or of another kind, gets one "[WARN] " line, and the compile goes on.
void check_named_settings(const std::vector<NamedSetting>& settings, const FileNames& file, const tf::GraphDef& used);

// Reads `path` (an unreadable file is an Error naming MODEL_FILE), parses it,
// checks the configured names, strips the graph to the configured outputs and folds its
// constants, refuses a cycle and an input that feeds no output, and removes the training
// nodes, the configured outputs protected.
LoadedModel load_model(const std::string& path, const ModelReading& reading);
// The MD5 of `bytes` in lower-case hex, as load_model records a model's.
std::string md5_hex(std::string_view bytes);

}  // namespace velkor::v122::graphpolish
