#include "velkor/v150/layerset/mac_attrs.h"

#include <optional>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"

namespace velkor::v150::layerset {

namespace {

Format integer_format(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (!v180::numkit::is_integer(operand.format))
        error("{} ({}) takes int8 or int16 elements; its {} {} is {}", op.name(), op.type(),
              role, operand.name(), operand.format);
    return operand.format;
}

// A map of weight name -> setting; any other form is refused naming the key.
std::optional<YAML::Node> weight_setting(const char* key, const std::string& weight_name) {
    const YAML::Node& table = config().get_node(key);
    if (!table || table.IsNull()) return std::nullopt;
    if (!table.IsMap()) error("{} must map weight names to their settings", key);
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->first.as<std::string>() == weight_name) return it->second;
    return std::nullopt;
}

}  // namespace

double operand_scale(const OpsBase& op, const OpsBase& operand, const char* role) {
    if (!operand.scale)
        error("{} ({}) needs the scale of its {} {}: {}", op.name(), op.type(), role, operand.name(),
              scale_file_missing().value_or("SCALE_FILE has no record named " + operand.name()));
    return *operand.scale;
}

CmdAttrs mac_quant_attrs(const OpsBase& op, const OpsBase& data_op, const OpsBase& weight_op, const OpsBase* bias_op) {
    const Format data_format = integer_format(op, data_op, "data");
    const Format weight_format = integer_format(op, weight_op, "weights");
    const Format out_format = integer_format(op, op, "output");
    if (bias_op && bias_op->format != weight_format)
        error("{} ({}): its bias {} is {} but its weights {} are {}; the bias lies inside "
              "the weight image and takes the weights' format",
              op.name(), op.type(), bias_op->name(), bias_op->format, weight_op.name(),
              weight_format);
    CmdAttrs attrs;
    attrs.set("data_format", data_format);
    attrs.set("weight_format", weight_format);
    attrs.set("out_format", out_format);
    if (bias_op) attrs.set("bias_format", bias_op->format);
    attrs.set("data_scale", operand_scale(op, data_op, "data"));
    attrs.set("weight_scale", operand_scale(op, weight_op, "weights"));
    attrs.set("out_scale", operand_scale(op, op, "output"));
    if (bias_op) attrs.set("bias_scale", operand_scale(op, *bias_op, "bias"));
    return attrs;
}

double weight_prune_ratio(const std::string& weight_name) {
    const std::optional<YAML::Node> ratio = weight_setting("PRUNE_OPS_RATIO", weight_name);
    if (!ratio) return 0.0;
    try {
        return ratio->as<double>();
    } catch (const YAML::Exception&) {
        error("PRUNE_OPS_RATIO of {} must be a percentage", weight_name);
    }
}

std::vector<double> weight_min_max(const std::string& weight_name) {
    const std::optional<YAML::Node> range = weight_setting("WEIGHT_MIN_MAX", weight_name);
    if (!range) return {};
    try {
        return range->as<std::vector<double>>();
    } catch (const YAML::Exception&) {
        error("WEIGHT_MIN_MAX of {} must be a list [min, max]", weight_name);
    }
}

}  // namespace velkor::v150::layerset
