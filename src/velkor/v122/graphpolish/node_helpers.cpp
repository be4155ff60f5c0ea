#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

std::string node_name_from_input(const std::string& node_name) {
    std::string name = node_name;
    if (!name.empty() && name[0] == '^') name.erase(0, 1);
    // What a search for "(.*):\\d+$" keeps: the text before a final ":<digits>", from the start
    // of its line. Written out because a regular expression cost this file most of its build.
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos || colon + 1 == name.size() ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(colon) + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return name;
    }
    const size_t line = colon == 0 ? std::string::npos : name.find_last_of("\r\n", colon - 1);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    return name.substr(from, colon - from);
}

namespace {
template <typename Map>
const tf::NodeDef& node_in(const Map& node_map, const std::string& name) {
    const auto it = node_map.find(node_name_from_input(name));
    if (it == node_map.end()) error<ValueError>("No node named '{}' found in map.", model_name(name));
    return *it->second;
}
}  // namespace

const tf::NodeDef& node_from_map(const std::map<std::string, const tf::NodeDef*>& node_map, const std::string& name) {
    return node_in(node_map, name);
}

const tf::NodeDef& node_from_map(const NodeViewMap& node_map, const std::string& name) { return node_in(node_map, name); }

tf::Tensor values_from_const(const tf::NodeDef& node_def) {
    if (node_def.op() != "Const")
        error<ValueError>("Node named '{}' should be a Const op for values_from_const.", model_name(node_def.name()));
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
