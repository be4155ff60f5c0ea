// The checks of a model against the configuration and the graph rewrites every driver makes
// before it builds its op list.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/kit/drivebase.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::kit::drivebase {

namespace {

// Names of the configuration (`configured`, shown as every configured text is) or of the model,
// listed as Python lists texts.
std::string name_list_text(const std::set<std::string>& names, bool configured) {
    std::string text = "[";
    bool first = true;
    for (const auto& name : names) {
        text += (first ? "" : ", ") + (configured ? shown(name, {.quote = '\''}) : "'" + model_name_text(name) + "'");
        first = false;
    }
    return text + "]";
}

}  // namespace

const std::vector<std::string>& configured_outputs(const Config& cfg) {
    const auto& outputs = cfg.get_strings("OUTPUT_OPS");
    if (outputs.empty()) error("config OUTPUT_OPS error, no output op is configured: it names what to compile");
    return outputs;
}

bool check_ops_type(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes,
                    const std::function<bool(const std::string&)>& has_class) {
    std::set<std::string> not_supported_ops;
    // An empty type shows nothing by itself: its first node is named, as the op graph names one.
    const tf::NodeDef* untyped = nullptr;
    for (const auto& node : nodes) {
        if (has_class(node.op())) continue;
        not_supported_ops.insert(node.op());
        if (node.op().empty() && !untyped) untyped = &node;
    }
    for (const auto& type : not_supported_ops) {
        const std::string line = type.empty() ? fmt::format("[ERROR] \"\" is not supported! (node {})", model_name(untyped->name()))
                                              : fmt::format("[ERROR] {} is not supported!", model_name(type));
        std::cout << failure_text(line) << "\n";
    }
    return not_supported_ops.empty();
}

bool check_input_ops(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes, const ShapeMap& input_ops) {
    std::set<std::string> expected_input_ops;
    for (const auto& node : nodes)
        if (node.op() == "Placeholder") expected_input_ops.insert(node.name());
    std::set<std::string> configured;
    for (const auto& entry : input_ops) configured.insert(entry.first);
    std::set<std::string> expected_remanent_sets, input_remanent_sets;
    std::set_difference(expected_input_ops.begin(), expected_input_ops.end(), configured.begin(), configured.end(),
                        std::inserter(expected_remanent_sets, expected_remanent_sets.end()));
    std::set_difference(configured.begin(), configured.end(), expected_input_ops.begin(), expected_input_ops.end(),
                        std::inserter(input_remanent_sets, input_remanent_sets.end()));
    if (!expected_remanent_sets.empty())
        std::cout << failure_text(fmt::format("[ERROR] config INPUT_OPS error, expected input ops {} are not in config file.",
                                              name_list_text(expected_remanent_sets, false)))
                  << "\n";
    if (!input_remanent_sets.empty())
        std::cout << failure_text(fmt::format("[ERROR] config INPUT_OPS error, input ops {} in config file are not in pb file.",
                                              name_list_text(input_remanent_sets, true)))
                  << "\n";
    return expected_remanent_sets.empty() && input_remanent_sets.empty();
}

void check_output_fits(const std::string& name, const std::string& type, const Shape& shape, int64_t element_bytes,
                       int64_t limit) {
    const auto count = checked_product(shape);
    const auto bytes = count ? checked_mul(*count, element_bytes) : std::nullopt;
    if (bytes && *bytes <= limit) return;
    error("{} ({}) has the output shape {}: {} bytes, more than the {} MiB an NPU memory region holds", name, type,
          shape_text(shape), bytes ? std::to_string(*bytes) : "more than 2^63", limit >> 20);
}

void refuse_output_of_input(const std::string& output, const std::string& input) {
    error("output {} is a view of the input {}: the runtime would read it where it writes it", output, input);
}

void name_control_input(const tf::GraphDef& graph, const std::string& op_name, const std::exception& refusal) {
    for (const tf::NodeDef& node : graph.node()) {
        if (node.name() != op_name) continue;
        for (const std::string& input : node.input()) {
            if (!tf::is_control_input(input)) continue;
            std::string_view why = refusal.what();
            if (why.starts_with("[ERROR] ")) why.remove_prefix(8);
            error("{} has a control input {}, which the compile takes as one more input of the op ({}); remove the "
                  "graph's control edges before compiling it (README: \"Control edges\")",
                  op_name, input, why);
        }
        return;
    }
}

std::vector<v122::graphpolish::NamedSetting> named_settings(const Config& cfg, NamingRoad road) {
    using v122::graphpolish::NodeKind;
    std::vector<v122::graphpolish::NamedSetting> settings;
    const auto listed = [&](const char* key, NodeKind kind) { settings.push_back({key, cfg.get_strings(key), kind, &cfg}); };
    // The per-weight maps are keyed by weight name.
    const auto mapped = [&](const char* key, NodeKind kind) {
        v122::graphpolish::NamedSetting setting{key, {}, kind, &cfg};
        if (std::string_view(key) == "PRUNE_OPS_RATIO")
            for (const auto& entry : cfg.get_number_map(key)) setting.names.push_back(entry.first);
        else
            for (const auto& entry : cfg.get_array_map(key)) setting.names.push_back(entry.first);
        settings.push_back(std::move(setting));
    };
    listed("EXCLUDE_FUSE_BN_OPS", NodeKind::BatchNorm);
    if (road != NamingRoad::V100Compile) listed("DEBUG_TIME_OPS", NodeKind::Any);
    if (road == NamingRoad::LayerCompile) {
        mapped("PRUNE_OPS_RATIO", NodeKind::MacWeight);
        mapped("WEIGHT_MIN_MAX", NodeKind::MacWeight);
        listed("EXCLUDE_COMPRESS_OPS", NodeKind::MacWeight);
        listed("EXCLUDE_CONV2D_COMPRESS_OPS", NodeKind::Conv2DWeight);
    }
    if (road == NamingRoad::V100Compile) listed("MEAN_SHRINK_OPS", NodeKind::Mean);
    return settings;
}

tf::GraphDef fold_configured_batch_norms(tf::GraphDef graph) {
    const Config& cfg = config();
    if (!cfg.get_bool("FUSE_BN")) return graph;
    return v122::graphpolish::fold_batch_norms(graph, cfg.get_strings("EXCLUDE_FUSE_BN_OPS"), cfg.get_strings("OUTPUT_OPS"));
}

void release_constant_value(tf::NodeDef& node) {
    if (node.op() != "Const") return;
    const auto value = node.mutable_attr()->find("value");
    if (value == node.mutable_attr()->end() || !value->second.has_tensor()) return;
    tf::TensorProto& tensor = *value->second.mutable_tensor();
    tf::TensorProto kept;
    kept.set_dtype(tensor.dtype());
    kept.mutable_tensor_shape()->Swap(tensor.mutable_tensor_shape());
    tensor.Swap(&kept);
}

}  // namespace velkor::kit::drivebase
