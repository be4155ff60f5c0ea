#include "graph_nodes.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/common/text_table.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/tensor.h"

namespace velkor::tools {

std::string list_graph_nodes(const tf::GraphDef& graph, const ShapeMap& inputs) {
    tf::ShapeInfoMap infos;
    std::string why_unknown;
    try {
        infos = tf::infer_shapes(graph, inputs);
    } catch (const Error& e) {
        why_unknown = failure_text(e);  // the table is still worth having: names, types and readers
    }
    // Readers of each node, with the output they read when it is not the first, "^" for a
    // control edge; every name as a line shows it, so that the columns are as wide as what shows.
    std::unordered_map<std::string, std::vector<std::string>> consumers;
    for (const tf::NodeDef& node : graph.node()) {
        const std::string name = model_name_text(node.name());
        for (const std::string& input : node.input()) {
            const tf::TensorRefView ref = tf::parse_tensor_ref_view(input);
            const std::string reader = ref.port < 0 ? "^" + name : ref.port > 0 ? fmt::format("{} (:{})", name, ref.port) : name;
            consumers[std::string(ref.node)].push_back(reader);
        }
    }
    TextTable table({"node", "op", "outputs", "consumers"});
    for (const char* field : {"node", "op", "outputs", "consumers"}) table.set_align(field, 'l');
    for (const tf::NodeDef& node : graph.node()) {
        std::vector<std::string> outputs;
        if (const auto info = infos.find(node.name()); info != infos.end())
            for (const tf::TensorInfo& out : info->second)
                outputs.push_back(fmt::format("{} {}", out.dtype == tf::DT_INVALID ? "?" : tf::dtype_name(out.dtype), out.shape.text()));
        const auto readers = consumers.find(node.name());
        table.add_row({model_name_text(node.name()), model_name_text(node.op()), outputs.empty() ? "?" : fmt::format("{}", fmt::join(outputs, "\n")),
                       readers == consumers.end() ? "(none: a possible output)" : fmt::format("{}", fmt::join(readers->second, "\n"))});
    }
    std::string text = table.render() + "\n";
    if (!why_unknown.empty()) text += "shapes unknown: " + why_unknown + "\n";
    return text;
}

}  // namespace velkor::tools
