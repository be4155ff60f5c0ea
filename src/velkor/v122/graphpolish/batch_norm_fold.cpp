// Batch-norm folding: a batch norm behind a convolution (directly or through its bias add)
// becomes scaled convolution weights and a bias add under the batch norm's name.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/logging.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

namespace {
const BatchNormRoles kGlobalRoles0 = {"conv_op", "mean_op", "var_op", "beta_op", "gamma_op"};
const BatchNormRoles kFusedRoles0 = {"conv_op", "gamma_op", "beta_op", "mean_op", "var_op"};
const BatchNormRoles kGlobalRoles1 = {"biasadd_op", "mean_op", "var_op", "beta_op", "gamma_op"};
const BatchNormRoles kFusedRoles1 = {"biasadd_op", "gamma_op", "beta_op", "mean_op", "var_op"};
// The offset constant a fold makes is named after the convolution with this behind it.
constexpr std::string_view kOffsetSuffix = "_bn_offset";
}  // namespace

const std::map<std::string, BatchNormRoles> INPUT_ORDER_0 = {
    {"BatchNormWithGlobalNormalization", kGlobalRoles0},
    {"FusedBatchNorm", kFusedRoles0},
    {"FusedBatchNormV2", kFusedRoles0},
    {"FusedBatchNormV3", kFusedRoles0},
};

const std::map<std::string, BatchNormRoles> INPUT_ORDER_1 = {
    {"BatchNormWithGlobalNormalization", kGlobalRoles1},
    {"FusedBatchNorm", kFusedRoles1},
    {"FusedBatchNormV2", kFusedRoles1},
    {"FusedBatchNormV3", kFusedRoles1},
};

const std::map<std::string, std::string> EPSILON_ATTR = {
    {"BatchNormWithGlobalNormalization", "variance_epsilon"},
    {"FusedBatchNorm", "epsilon"},
    {"FusedBatchNormV2", "epsilon"},
    {"FusedBatchNormV3", "epsilon"},
};

double variance_epsilon(const std::string& op_type, const google::protobuf::Map<std::string, tf::AttrValue>& attrs) {
    const auto it = attrs.find(EPSILON_ATTR.at(op_type));
    if (it != attrs.end()) return it->second.f();
    return op_type == "BatchNormWithGlobalNormalization" ? 0.0 : static_cast<double>(0.0001f);
}

namespace {

using NodeMap = std::map<std::string, const tf::NodeDef*>;

constexpr const char* kNotFrozen = " instead. Maybe because freeze_graph wasn't run first?";

// A shape as the messages write it: "(64,)", "(1, 16)", "()".
std::string tuple_text(const Shape& shape) {
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    return fmt::format("({})", fmt::join(shape, ", "));
}

// `value` rounded to an element of `dtype`: the sums and differences of parameter arrays are
// formed in their own element type.
double in_dtype(tf::DataType dtype, double value) { return tf::Tensor::from_doubles(dtype, {}, {value}).to_doubles()[0]; }

const std::string& input_at(const tf::NodeDef& node, size_t index) {
    if (static_cast<int>(index) >= node.input_size())
        error("{} has {} inputs; input {} is missing", node.name(), node.input_size(), index);
    return node.input(static_cast<int>(index));
}


// Who reads each node: reader name and the input as written. A configured output is read by
// whoever takes the compiled model's results.
using Readers = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
constexpr const char* kOutputReader = "OUTPUT_OPS";

Readers map_readers(const tf::GraphDef& graph, const std::vector<std::string>& output_ops) {
    Readers readers;
    for (const auto& node : graph.node())
        for (const auto& input : node.input()) readers[node_name_from_input(input)].emplace_back(node.name(), input);
    for (const auto& output : output_ops) readers[node_name_from_input(output)].emplace_back(kOutputReader, output);
    return readers;
}

// The first node other than those in `expected` that reads `name`'s data, if any.
std::string other_data_reader(const Readers& readers, const std::string& name, const std::set<std::string>& expected) {
    const auto it = readers.find(name);
    if (it == readers.end()) return "";
    for (const auto& [reader, input] : it->second)
        if (!tf::is_control_input(input) && !expected.count(reader)) return reader;
    return "";
}

// Why a batch norm was left as it was, for the info log.
struct Reason {
    std::string batch_norm;
    std::string message;
};

struct PassResult {
    FoldedGraph folded;
    std::vector<Reason> reasons;
};

// The fold that both passes run; `through_bias_add` selects the chain batch norm <- BiasAdd <-
// convolution over batch norm <- convolution.
class BatchNormFolder {
public:
    BatchNormFolder(const tf::GraphDef& graph, const std::vector<std::string>& exclude,
                    const std::vector<std::string>& output_ops, bool through_bias_add)
        : graph_(graph),
          exclude_(exclude.begin(), exclude.end()),
          output_ops_(output_ops),
          through_bias_add_(through_bias_add),
          readers_(map_readers(graph, output_ops)) {
        for (const auto& node : graph.node()) {
            if (!node_map_.emplace(node.name(), &node).second)
                error<ValueError>("Duplicate node names detected for {}", node.name());
        }
    }

    PassResult run() {
        for (const auto& node : graph_.node()) fold(node);
        return {result(), std::move(reasons_)};
    }

private:
    struct Parameters {
        std::vector<double> mean, var, beta, gamma;
        tf::DataType mean_dtype = tf::DT_FLOAT, var_dtype = tf::DT_FLOAT;
    };

    // The nodes a batch norm is folded into.
    struct Chain {
        const tf::NodeDef* conv_op = nullptr;
        const tf::NodeDef* biasadd_op = nullptr;  // on the second pass
        const tf::NodeDef* weights_op = nullptr;
        tf::Tensor weights, biasadd_weights;

        int64_t channel_count() const {
            const bool depthwise = conv_op->op() == "DepthwiseConv2dNative";
            return depthwise ? weights.shape()[2] * weights.shape()[3] : weights.shape()[3];
        }
    };
    // Per output channel, what the filter is multiplied by and the bias that follows.
    struct ScaleOffset {
        std::vector<double> scale, offset;
    };

    void fold(const tf::NodeDef& node);
    std::optional<Chain> find_chain(const tf::NodeDef& node, const BatchNormRoles& roles);
    static ScaleOffset scale_and_offset(const tf::NodeDef& node, const Chain& chain, const Parameters& params,
                                        double variance_epsilon_value);
    void make_folded_nodes(const tf::NodeDef& node, const Chain& chain, tf::DataType offset_dtype,
                           const ScaleOffset& folded);
    void leave(const tf::NodeDef& node, std::string why) { reasons_.push_back({node.name(), std::move(why)}); }
    bool read_parameters(const tf::NodeDef& node, const BatchNormRoles& roles, int64_t channel_count, Parameters& params);
    // Says why a fold that would change what another node reads is refused; empty when none does.
    std::string shared_reason(const tf::NodeDef& node, const tf::NodeDef& conv_op, const tf::NodeDef* biasadd_op) const;
    std::string fresh_name(const std::string& base);
    FoldedGraph result() const;

    const tf::GraphDef& graph_;
    const std::unordered_set<std::string_view> exclude_;  // asked of every node
    const std::vector<std::string>& output_ops_;
    const bool through_bias_add_;
    const Readers readers_;
    NodeMap node_map_;
    std::set<std::string> made_names_;
    std::set<std::string> nodes_to_skip_;
    std::set<std::string> dropped_unless_read_;  // inputs that go once nothing else reads them
    std::vector<tf::NodeDef> new_ops_;
    std::vector<std::string> fused_bn_ops_;
    std::vector<Reason> reasons_;
};

size_t role_position(const BatchNormRoles& roles, const std::string& role) {
    return static_cast<size_t>(std::find(roles.begin(), roles.end(), role) - roles.begin());
}

void BatchNormFolder::fold(const tf::NodeDef& node) {
    if (exclude_.contains(node.name())) return;
    if (!INPUT_ORDER_0.count(node.op())) return;
    const BatchNormRoles& roles = (through_bias_add_ ? INPUT_ORDER_1 : INPUT_ORDER_0).at(node.op());

    const std::optional<Chain> chain = find_chain(node, roles);
    if (!chain) return;
    const int64_t channel_count = chain->channel_count();
    Parameters params;
    if (!read_parameters(node, roles, channel_count, params)) return;
    if (chain->biasadd_op && chain->biasadd_weights.shape() != Shape{channel_count}) {
        leave(node, fmt::format("Incorrect shape for conv biasadd, found {}, expected {}, for node {}",
                                 tuple_text(chain->biasadd_weights.shape()), tuple_text({channel_count}), model_name(node.name())));
        return;
    }
    const double variance_epsilon_value = variance_epsilon(node.op(), node.attr());

    const std::string refused = shared_reason(node, *chain->conv_op, chain->biasadd_op);
    if (!refused.empty()) {
        std::cout << fmt::format("[INFO] {} is not folded: {}", model_name(node.name()), refused) << std::endl;
        return;
    }

    // Record the fold: from here on the batch norm is folded whole.
    for (const auto* gone : {&node, chain->conv_op}) nodes_to_skip_.insert(gone->name());
    if (chain->biasadd_op) nodes_to_skip_.insert(chain->biasadd_op->name());
    for (const char* role : {"mean_op", "var_op", "beta_op", "gamma_op"})
        dropped_unless_read_.insert(node_name_from_input(node.input(static_cast<int>(role_position(roles, role)))));

    const ScaleOffset folded = scale_and_offset(node, *chain, params, variance_epsilon_value);
    make_folded_nodes(node, *chain, params.mean_dtype, folded);
}

// The convolution behind the batch norm (through its bias add on the second pass) with the
// constants it is folded into; none, with the reason noted, where the chain is not there.
std::optional<BatchNormFolder::Chain> BatchNormFolder::find_chain(const tf::NodeDef& node, const BatchNormRoles& roles) {
    const char* data_role = through_bias_add_ ? "biasadd_op" : "conv_op";
    const tf::NodeDef& data_op = node_from_map(node_map_, input_at(node, role_position(roles, data_role)));
    Chain chain;
    if (through_bias_add_) {
        if (data_op.op() != "BiasAdd") {
            leave(node, fmt::format("Didn't find expected BiasAdd input to '{}'", model_name(node.name())));
            return std::nullopt;
        }
        chain.biasadd_op = &data_op;
    }
    chain.conv_op = chain.biasadd_op ? &node_from_map(node_map_, input_at(*chain.biasadd_op, 0)) : &data_op;
    const tf::NodeDef& conv_op = *chain.conv_op;
    if (conv_op.op() != "Conv2D" && conv_op.op() != "DepthwiseConv2dNative") {
        leave(node, fmt::format("Didn't find expected Conv2D or DepthwiseConv2dNative input to '{}'", model_name(node.name())));
        return std::nullopt;
    }
    if (chain.biasadd_op) {
        const tf::NodeDef& biasadd_weights_op = node_from_map(node_map_, input_at(*chain.biasadd_op, 1));
        if (biasadd_weights_op.op() != "Const") {
            leave(node, fmt::format("Didn't find expected conv biasadd Constant input to '{}', found {}{}",
                                     model_name(chain.biasadd_op->name()), tf::node_text(biasadd_weights_op), kNotFrozen));
            return std::nullopt;
        }
        chain.biasadd_weights = values_from_const(biasadd_weights_op);
    }
    chain.weights_op = &node_from_map(node_map_, input_at(conv_op, 1));
    if (chain.weights_op->op() != "Const") {
        leave(node, fmt::format("Didn't find expected conv Constant input to '{}', found {}{}", model_name(conv_op.name()),
                                 tf::node_text(*chain.weights_op), kNotFrozen));
        return std::nullopt;
    }
    chain.weights = values_from_const(*chain.weights_op);
    if (chain.weights.rank() != 4)
        error("{} filter {} has shape {}; a 4-D filter is expected", conv_op.name(), chain.weights_op->name(),
              tuple_text(chain.weights.shape()));
    return chain;
}

BatchNormFolder::ScaleOffset BatchNormFolder::scale_and_offset(const tf::NodeDef& node, const Chain& chain,
                                                               const Parameters& params, double variance_epsilon_value) {
    ScaleOffset folded;
    folded.scale.resize(static_cast<size_t>(chain.channel_count()));
    folded.offset.resize(folded.scale.size());
    const bool use_gamma = scale_after_normalization(node);
    const std::vector<double> old_bias = chain.biasadd_op ? chain.biasadd_weights.to_doubles() : std::vector<double>();
    for (size_t c = 0; c < folded.scale.size(); ++c) {
        const double variance = in_dtype(params.var_dtype, params.var[c] + variance_epsilon_value);
        if (variance < 0)
            error<ValueError>("{}: variance plus epsilon is negative in channel {}", node.name(), c);
        folded.scale[c] = 1.0 / std::sqrt(variance);
        if (use_gamma) folded.scale[c] *= params.gamma[c];
        const double mean = chain.biasadd_op ? in_dtype(params.mean_dtype, params.mean[c] - old_bias[c]) : params.mean[c];
        folded.offset[c] = -mean * folded.scale[c] + params.beta[c];
    }
    return folded;
}

// The scaled filter, the convolution reading it, the offset and the bias add that takes the
// batch norm's name.
void BatchNormFolder::make_folded_nodes(const tf::NodeDef& node, const Chain& chain, tf::DataType offset_dtype,
                                        const ScaleOffset& folded) {
    const tf::NodeDef& conv_op = *chain.conv_op;
    const tf::NodeDef& weights_op = *chain.weights_op;
    // Output channel of a flat filter index: the last axis of a Conv2D filter, input channel
    // times multiplier plus multiplier index of a depthwise one; both are the index modulo the
    // channel count.
    std::vector<double> scaled = chain.weights.to_doubles();
    for (size_t i = 0; i < scaled.size(); ++i) scaled[i] *= folded.scale[i % folded.scale.size()];

    // A filter that another node also reads keeps its values; the fold scales a copy.
    std::string scaled_name = weights_op.name();
    const std::string filter_reader = other_data_reader(readers_, weights_op.name(), {conv_op.name()});
    if (filter_reader.empty()) {
        nodes_to_skip_.insert(weights_op.name());
    } else {
        scaled_name = fresh_name(conv_op.name() + "_bn_weights");
        dropped_unless_read_.insert(weights_op.name());
        std::cout << fmt::format("[INFO] {} is folded into a copy of the filter {} named {}: {} also reads it",
                                 model_name(node.name()), model_name(weights_op.name()), model_name(scaled_name),
                                 model_name(filter_reader))
                  << std::endl;
    }

    tf::NodeDef scaled_weights_op;
    scaled_weights_op.set_name(scaled_name);
    scaled_weights_op.set_op("Const");
    (*scaled_weights_op.mutable_attr())["dtype"] = tf::attr_type(chain.weights.dtype());
    (*scaled_weights_op.mutable_attr())["value"] =
        tf::attr_tensor(tf::Tensor::from_doubles(chain.weights.dtype(), chain.weights.shape(), scaled));

    tf::NodeDef new_conv_op = conv_op;
    new_conv_op.set_input(1, scaled_name);

    tf::NodeDef offset_op;
    offset_op.set_name(fresh_name(conv_op.name() + std::string(kOffsetSuffix)));
    offset_op.set_op("Const");
    (*offset_op.mutable_attr())["dtype"] = tf::attr_type(offset_dtype);
    (*offset_op.mutable_attr())["value"] = tf::attr_tensor(
        tf::Tensor::from_doubles(offset_dtype, {static_cast<int64_t>(folded.offset.size())}, folded.offset));

    tf::NodeDef bias_add_op;
    bias_add_op.set_name(node.name());
    bias_add_op.set_op("BiasAdd");
    for (const char* key : {"T", "data_format"})
        if (const auto* attr = tf::find_attr(conv_op, key)) (*bias_add_op.mutable_attr())[key] = *attr;
    bias_add_op.add_input(new_conv_op.name());
    bias_add_op.add_input(offset_op.name());

    for (auto* made : {&scaled_weights_op, &new_conv_op, &offset_op, &bias_add_op}) new_ops_.push_back(std::move(*made));
    fused_bn_ops_.push_back(node.name());
}

bool BatchNormFolder::read_parameters(const tf::NodeDef& node, const BatchNormRoles& roles, int64_t channel_count,
                                      Parameters& params) {
    struct Role {
        const char* role;
        const char* label;
        std::vector<double>* values;
        tf::DataType* dtype;
    };
    const Role kRoles[] = {
        {"mean_op", "mean", &params.mean, &params.mean_dtype},
        {"var_op", "var", &params.var, &params.var_dtype},
        {"beta_op", "beta", &params.beta, nullptr},
        {"gamma_op", "gamma", &params.gamma, nullptr},
    };
    for (const Role& r : kRoles) {
        const tf::NodeDef& op = node_from_map(node_map_, input_at(node, role_position(roles, r.role)));
        if (op.op() != "Const") {
            leave(node, fmt::format("Didn't find expected {} Constant input to '{}', found {}{}", r.label, model_name(node.name()),
                                     tf::node_text(op), kNotFrozen));
            return false;
        }
        const tf::Tensor value = values_from_const(op);
        if (value.shape() != Shape{channel_count}) {
            leave(node, fmt::format("Incorrect shape for {}, found {}, expected {}, for node {}", r.label,
                                     tuple_text(value.shape()), tuple_text({channel_count}), model_name(node.name())));
            return false;
        }
        *r.values = value.to_doubles();
        if (r.dtype) *r.dtype = value.dtype();
    }
    return true;
}

std::string BatchNormFolder::shared_reason(const tf::NodeDef& node, const tf::NodeDef& conv_op,
                                           const tf::NodeDef* biasadd_op) const {
    if (const auto it = readers_.find(node.name()); it != readers_.end())
        for (const auto& [reader, input] : it->second)
            if (tf::parse_tensor_ref(input).port > 0)
                return fmt::format("{} reads its output {}, which the folded form does not have", model_name(reader), model_name(input));
    const std::string& data_name = biasadd_op ? biasadd_op->name() : conv_op.name();
    if (biasadd_op) {
        const std::string reader = other_data_reader(readers_, conv_op.name(), {biasadd_op->name()});
        if (!reader.empty()) return fmt::format("its convolution {} is also read by {}", model_name(conv_op.name()), model_name(reader));
    }
    const std::string reader = other_data_reader(readers_, data_name, {node.name()});
    if (reader.empty()) return "";
    return fmt::format("its {} {} is also read by {}", biasadd_op ? "bias add" : "convolution", model_name(data_name), model_name(reader));
}

std::string BatchNormFolder::fresh_name(const std::string& base) {
    std::string name = base;
    for (int n = 1; node_map_.count(name) || made_names_.count(name); ++n) name = fmt::format("{}_{}", base, n);
    made_names_.insert(name);
    return name;
}

FoldedGraph BatchNormFolder::result() const {
    std::set<std::string> still_read;
    for (const auto& output : output_ops_) still_read.insert(node_name_from_input(output));
    const auto note_inputs = [&](const tf::NodeDef& node) {
        for (const auto& input : node.input()) still_read.insert(node_name_from_input(input));
    };
    for (const auto& node : graph_.node())
        if (!nodes_to_skip_.count(node.name())) note_inputs(node);
    for (const auto& node : new_ops_) note_inputs(node);

    FoldedGraph folded;
    for (const auto& node : graph_.node()) {
        if (nodes_to_skip_.count(node.name())) continue;
        if (dropped_unless_read_.count(node.name()) && !still_read.count(node.name())) continue;
        *folded.graph_def.add_node() = node;
    }
    for (const auto& node : new_ops_) *folded.graph_def.add_node() = node;
    folded.fused_bn_ops = fused_bn_ops_;
    return folded;
}

FoldedGraph log_reasons(PassResult pass) {
    for (const auto& reason : pass.reasons) tf::logging::info(reason.message);
    return std::move(pass.folded);
}

}  // namespace

FoldedGraph _fold_conv2d_batch_norms(const tf::GraphDef& input_graph_def,
                                     const std::vector<std::string>& exclude_fuse_bn_ops,
                                     const std::vector<std::string>& output_ops) {
    return log_reasons(BatchNormFolder(input_graph_def, exclude_fuse_bn_ops, output_ops, false).run());
}

FoldedGraph _fold_conv2d_biasadd_batch_norms(const tf::GraphDef& input_graph_def,
                                             const std::vector<std::string>& exclude_fuse_bn_ops,
                                             const std::vector<std::string>& output_ops) {
    return log_reasons(BatchNormFolder(input_graph_def, exclude_fuse_bn_ops, output_ops, true).run());
}

tf::GraphDef fold_batch_norms(const tf::GraphDef& input_graph_def, const std::vector<std::string>& exclude_fuse_bn_ops,
                              const std::vector<std::string>& output_ops) {
    PassResult first = BatchNormFolder(input_graph_def, exclude_fuse_bn_ops, output_ops, false).run();
    PassResult second = BatchNormFolder(first.folded.graph_def, exclude_fuse_bn_ops, output_ops, true).run();
    // Only batch norms that stay deserve a note: the first pass's reason for one the second
    // folds would mislead.
    const auto& folded_later = second.folded.fused_bn_ops;
    const std::unordered_set<std::string_view> folded(folded_later.begin(), folded_later.end());
    for (const auto& reason : first.reasons)
        if (!folded.contains(reason.batch_norm)) tf::logging::info(reason.message);
    for (const auto& reason : second.reasons) tf::logging::info(reason.message);

    std::vector<std::string> fused_bn_ops = std::move(first.folded.fused_bn_ops);
    fused_bn_ops.insert(fused_bn_ops.end(), folded_later.begin(), folded_later.end());
    if (!fused_bn_ops.empty()) {
        std::cout << "FUSED_BN_OPS:\n";
        for (const auto& name : fused_bn_ops) std::cout << fmt::format("{}\n", model_name(name));
        std::cout << std::string(40, '-') << std::endl;
    }
    return std::move(second.folded.graph_def);
}

bool is_folded_bn_offset(std::string_view name) {
    // fresh_name's "_N" behind the suffix.
    const size_t digits = name.find_last_not_of("0123456789");
    if (digits != std::string_view::npos && digits + 1 < name.size() && name[digits] == '_') name = name.substr(0, digits);
    return name.size() > kOffsetSuffix.size() && name.ends_with(kOffsetSuffix);
}

}  // namespace velkor::v122::graphpolish
