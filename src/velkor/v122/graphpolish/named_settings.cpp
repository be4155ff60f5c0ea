// The settings that name nodes, against the model file and against the graph the compile keeps:
// a name that matches nothing would silently do nothing.
#include <deque>
#include <iostream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

namespace {

bool is_batch_norm(const std::string& type) {
    return type == "BatchNormWithGlobalNormalization" || type == "FusedBatchNorm" || type == "FusedBatchNormV2" ||
           type == "FusedBatchNormV3";
}

bool is_weight(NodeKind kind) {
    return kind == NodeKind::MacWeight || kind == NodeKind::CompressedWeight || kind == NodeKind::Conv2DWeight;
}

// The node types whose input 1 is a weight of `kind`.
bool weighs(NodeKind kind, const std::string& type) {
    switch (kind) {
    case NodeKind::MacWeight:
        return type == "Conv2D" || type == "DepthwiseConv2dNative" || type == "MatMul" || type == "BatchMatMulV2";
    case NodeKind::CompressedWeight:
        return type == "Conv2D" || type == "MatMul" || type == "BatchMatMulV2";
    case NodeKind::Conv2DWeight:
        return type == "Conv2D";
    default:
        return false;
    }
}

const char* kind_text(NodeKind kind) {
    switch (kind) {
    case NodeKind::MacWeight:
        return "the weight of a Conv2D, DepthwiseConv2dNative, MatMul or BatchMatMulV2";
    case NodeKind::CompressedWeight:
        return "the weight of a Conv2D, MatMul or BatchMatMulV2";
    case NodeKind::Conv2DWeight:
        return "the weight of a Conv2D";
    case NodeKind::BatchNorm:
        return "a batch norm";
    case NodeKind::Mean:
        return "a Mean";
    case NodeKind::Any:
        break;
    }
    return "a node";
}

// The graph the compile keeps, as the settings see it: each node's type, and the types of the
// nodes that read each node as their input 1.
class UsedGraph {
public:
    explicit UsedGraph(const tf::GraphDef& graph) {
        for (const tf::NodeDef& node : graph.node()) {
            types_.emplace(node.name(), node.op());
            if (node.input_size() > 1 && !tf::is_control_input(node.input(1))) {
                std::string weight = tf::node_name_from_input(node.input(1));
                weight_readers_.emplace(weight, node.op());
                weights_.emplace(node.name(), std::move(weight));
            }
        }
    }
    // The weight that node `name` reads as its input 1, when it is one of `kind`; else empty.
    std::string weight_of(const std::string& name, NodeKind kind) const {
        const std::string* type = type_of(name);
        const auto weight = weights_.find(name);
        return type && weighs(kind, *type) && weight != weights_.end() ? weight->second : std::string();
    }
    const std::string* type_of(const std::string& name) const {
        const auto it = types_.find(name);
        return it == types_.end() ? nullptr : &it->second;
    }
    bool is_of(const std::string& name, NodeKind kind) const {
        const std::string* type = type_of(name);
        if (!type) return false;
        switch (kind) {
        case NodeKind::Any:
            return true;
        case NodeKind::BatchNorm:
            return is_batch_norm(*type);
        case NodeKind::Mean:
            return *type == "Mean";
        default:
            break;
        }
        const auto [first, last] = weight_readers_.equal_range(name);
        for (auto it = first; it != last; ++it)
            if (weighs(kind, it->second)) return true;
        return false;
    }

private:
    std::unordered_map<std::string, std::string> types_;
    std::unordered_multimap<std::string, std::string> weight_readers_;
    std::unordered_map<std::string, std::string> weights_;
};

// The first node of `kind` that reads `name` through a chain of Identities of the file, nearest
// first; empty when none does.
std::string reader_of_kind(const std::string& name, NodeKind kind, const FileNames& file, const UsedGraph& used) {
    std::deque<std::string> open{name};
    std::set<std::string> seen{name};
    while (!open.empty()) {
        const std::string at = std::move(open.front());
        open.pop_front();
        const auto [first, last] = file.readers.equal_range(at);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second) continue;
            if (used.is_of(it->second, kind)) return it->second;
            open.push_back(it->second);
        }
    }
    return {};
}

}  // namespace

FileNames file_names(const tf::GraphDef& file, const std::vector<NamedSetting>& settings) {
    FileNames names;
    std::set<std::string_view> wanted;
    for (const NamedSetting& setting : settings) wanted.insert(setting.names.begin(), setting.names.end());
    if (wanted.empty()) return names;
    for (const tf::NodeDef& node : file.node()) {
        if (wanted.count(node.name())) names.present.insert(node.name());
        if (node.op() == "Identity" && node.input_size() > 0 && !tf::is_control_input(node.input(0)))
            names.readers.emplace(tf::node_name_from_input(node.input(0)), node.name());
    }
    return names;
}

void check_named_settings(const std::vector<NamedSetting>& settings, const FileNames& file, const tf::GraphDef& used_graph) {
    bool any = false;
    for (const NamedSetting& setting : settings) any |= !setting.names.empty();
    if (!any) return;
    const UsedGraph used(used_graph);
    for (const NamedSetting& setting : settings) {
        std::set<std::string> told;
        for (size_t entry = 0; entry < setting.names.size(); ++entry) {
            const std::string& name = setting.names[entry];
            if (!told.insert(name).second) continue;
            const auto named = [&] { return setting.config ? setting.config->told_entry(setting.key, entry) : Told{shown(name), ""}; };
            if (!file.present.count(name) && !used.type_of(name)) {
                const Told at = named();
                error("config {} error, no op called {}{}", setting.key, at.name, at.place);
            }
            if (used.is_of(name, setting.kind)) continue;
            // A frozen variable is read through an Identity, and the weight goes by the reader's name.
            if (const std::string reader = is_weight(setting.kind) ? reader_of_kind(name, setting.kind, file, used) : "";
                !reader.empty()) {
                const Told at = named();
                error("config {} error, {} is read as \"{}\", the name its op knows the weight by: write \"{}\"{}",
                      setting.key, at.name, reader, reader, at.place);
            }
            const std::string* type = used.type_of(name);
            // The settings of weights go by the weight's name, not by its op's.
            const std::string weight = used.weight_of(name, setting.kind);
            if (type)
                std::cout << fmt::format("[WARN] config {}: {} is a {} node, not {}; the setting does nothing for it{}",
                                         setting.key, named().name, *type, kind_text(setting.kind),
                                         weight.empty() ? "" : fmt::format(" (its weight is \"{}\")", weight))
                          << std::endl;
            else
                std::cout << fmt::format("[WARN] config {}: {} is not in the compiled graph (cut away by INPUT_OPS "
                                         "and OUTPUT_OPS, or folded); the setting does nothing for it",
                                         setting.key, named().name)
                          << std::endl;
        }
    }
}

}  // namespace velkor::v122::graphpolish
