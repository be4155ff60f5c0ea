#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

namespace {

bool is_control(const std::string& input) { return !input.empty() && input[0] == '^'; }

// The node a reference reads, port 0 written out or not: "id" and "id:0" both read node id.
// Other ports of a spliced node stay as they are (an Identity has one output).
std::string_view port0_view(std::string_view input) {
    if (!input.empty() && input[0] == '^') input.remove_prefix(1);
    if (input.size() > 2 && input.ends_with(":0")) input.remove_suffix(2);
    return input;
}
std::string port0_name(const std::string& input) { return std::string(port0_view(input)); }

// Names looked up by views of the inputs that hold them: most inputs name no node that goes,
// and are passed over without a copy.
using NameSet = std::set<std::string, std::less<>>;
using NameMap = std::map<std::string, std::string, std::less<>>;

}  // namespace

tf::GraphDef remove_training_nodes(tf::GraphDef input_graph, const std::vector<std::string>& protected_nodes) {
    const NameSet protected_set(protected_nodes.begin(), protected_nodes.end());
    const auto is_protected = [&](const std::string& name) { return protected_set.count(name) > 0; };

    // A removed check passes its tensor on unchanged, so whoever read it reads that tensor: it
    // is bridged like a spliced Identity. Only control edges on it go.
    NameSet names_to_remove;
    NameMap names_to_splice;
    for (const auto& node : input_graph.node()) {
        if (node.op() != "CheckNumerics" || is_protected(node.name())) continue;
        names_to_remove.insert(node.name());
        if (node.input_size() > 0 && !is_control(node.input(0))) names_to_splice[node.name()] = node.input(0);
    }

    // The nodes change in place: the graph is this function's own. Without checks, nothing does.
    if (!names_to_remove.empty()) tf::keep_nodes(input_graph, [&](tf::NodeDef& node) {
        if (names_to_remove.count(node.name())) return false;
        auto& inputs = *node.mutable_input();
        int kept = 0;
        for (int i = 0; i < inputs.size(); ++i) {
            const std::string& full_input_name = inputs.Get(i);
            const std::string_view input_name = port0_view(full_input_name);
            if (names_to_remove.count(input_name)) {
                if (is_control(full_input_name)) continue;
                if (!names_to_splice.count(input_name))
                    error("CheckNumerics node {} has no input to pass on to {}", input_name,
                          node.name());
            }
            if (i != kept) inputs.SwapElements(i, kept);
            ++kept;
        }
        inputs.DeleteSubrange(kept, inputs.size() - kept);
        return true;
    });

    for (const auto& node : input_graph.node()) {
        if (node.op() != "Identity" || is_protected(node.name())) continue;
        const bool has_control_edge = std::any_of(node.input().begin(), node.input().end(), is_control);
        if (has_control_edge) continue;
        if (node.input().empty())
            error("Identity node {} has no input left to splice", node.name());
        names_to_splice[node.name()] = node.input(0);
    }

    // A control edge names a node, not one of its outputs: an Identity of another output than the
    // first (the true side of a Switch) is what says which output its control readers wait for,
    // so it stays for them; its data readers still read its input.
    NameSet held;
    // Only an input that names a spliced node changes.
    const auto spliced_away = [&](const std::string& input) { return names_to_splice.count(port0_view(input)) > 0; };
    const auto splice = [&](const std::string& full_input_name) {
        const bool control = is_control(full_input_name);
        std::string spliced = full_input_name;
        std::string input_name = port0_name(spliced);
        NameSet seen;
        while (names_to_splice.count(input_name)) {
            if (!seen.insert(input_name).second)
                error("Identity or CheckNumerics nodes feed each other in a cycle at {}", input_name);
            const std::string& next = names_to_splice[input_name];
            if (control && !names_to_remove.count(input_name) && port0_name(next) != node_name_from_input(next)) {
                held.insert(input_name);
                return "^" + input_name;
            }
            spliced = next;
            input_name = port0_name(spliced);
        }
        // A control edge stays a control edge on the node it now waits for.
        return control && !is_control(spliced) ? "^" + node_name_from_input(spliced) : spliced;
    };
    for (const auto& node : input_graph.node())
        for (const std::string& input : node.input())
            if (is_control(input) && spliced_away(input)) splice(input);

    if (!names_to_splice.empty()) tf::keep_nodes(input_graph, [&](tf::NodeDef& node) {
        if (names_to_splice.count(node.name()) && !held.count(node.name())) return false;
        for (std::string& full_input_name : *node.mutable_input())
            if (spliced_away(full_input_name)) full_input_name = splice(full_input_name);
        return true;
    });

    tf::GraphDef output_graph;
    output_graph.mutable_node()->Swap(input_graph.mutable_node());
    return output_graph;
}

void check_inference_batch_norms(const tf::GraphDef& graph) {
    for (const tf::NodeDef& node : graph.node()) {
        if (node.op() != "FusedBatchNorm" && node.op() != "FusedBatchNormV2" && node.op() != "FusedBatchNormV3")
            continue;
        const auto flag = node.attr().find("is_training");
        if (flag != node.attr().end() && !flag->second.b()) continue;
        error("{} ({}) is in training mode (is_training {}): it would normalise with the statistics of each batch, "
              "not the stored mean and variance; only an inference graph (is_training false) compiles",
              node.name(), node.op(), flag == node.attr().end() ? "missing, which means true" : "true");
    }
}

}  // namespace velkor::v122::graphpolish
