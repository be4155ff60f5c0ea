// Graph read, then the transforms the compile applies: strip_unused_nodes and fold_constants
// with the graph's placeholders as inputs and its unread nodes as outputs.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "fuzz_promise.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velkor::fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velkor::tf;
    velkor::fuzz::run_guarded([&] {
        const GraphDef graph = parse_graph_def(std::string_view(reinterpret_cast<const char*>(data), size));
        std::vector<std::string> inputs, outputs;
        std::unordered_set<std::string> read;
        for (const NodeDef& node : graph.node())
            for (const auto& input : node.input()) read.insert(node_name_from_input(input));
        for (const NodeDef& node : graph.node()) {
            if (node.op() == "Placeholder") inputs.push_back(node.name());
            if (!read.count(node.name())) outputs.push_back(node.name());
        }
        find_cycle(graph);
        const GraphDef stripped = strip_unused_nodes(graph, inputs, outputs, {});
        fold_constants(stripped, inputs, outputs);
    });
    return 0;
}
