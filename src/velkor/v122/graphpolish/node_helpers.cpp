#include <regex>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

std::string node_name_from_input(const std::string& node_name) {
    std::string name = node_name;
    if (!name.empty() && name[0] == '^') name.erase(0, 1);
    static const std::regex port("(.*):\\d+$");
    std::smatch match;
    if (std::regex_search(name, match, port)) return match[1].str();
    return name;
}

const tf::NodeDef& node_from_map(const std::map<std::string, const tf::NodeDef*>& node_map, const std::string& name) {
    const auto it = node_map.find(node_name_from_input(name));
    if (it == node_map.end()) throw ValueError(fmt::format("No node named '{}' found in map.", name));
    return *it->second;
}

tf::Tensor values_from_const(const tf::NodeDef& node_def) {
    if (node_def.op() != "Const")
        throw ValueError(fmt::format("Node named '{}' should be a Const op for values_from_const.", node_def.name()));
    return tf::get_attr_tensor(node_def, "value");
}

bool scale_after_normalization(const tf::NodeDef& node) {
    if (node.op() == "BatchNormWithGlobalNormalization") {
        const auto it = node.attr().find("scale_after_normalization");
        return it != node.attr().end() && it->second.b();
    }
    return true;
}

}  // namespace velkor::v122::graphpolish
