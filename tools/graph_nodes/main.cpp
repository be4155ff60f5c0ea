// Lists the nodes of a frozen graph: name, op type, output types and shapes, and the nodes that
// read each one, to find the inputs and outputs to configure.
//
//   list_graph_nodes MODEL.pb [--input NAME=1,49,10,1 ...]
#include <iostream>

#include <CLI/CLI.hpp>

#include "args.h"
#include "graph_nodes.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"

int main(int argc, char** argv) {
    CLI::App app{"list_graph_nodes: the nodes of a frozen graph, their types, shapes and consumers"};
    std::string model;
    std::vector<std::string> inputs;
    app.add_option("model", model, "the frozen GraphDef")->required();
    app.add_option("--input", inputs, "NAME=d0,d1,...: a node fed with this shape, as INPUT_OPS gives it");
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    try {
        velkor::ShapeMap shapes;
        for (const std::string& input : inputs) {
            const auto eq = input.find('=');
            if (eq == std::string::npos || eq == 0) velkor::error("--input {} is not NAME=d0,d1,...", input);
            velkor::Shape shape;
            for (size_t at = eq + 1; at < input.size();) {
                size_t end = input.find(',', at);
                if (end == std::string::npos) end = input.size();
                try {
                    shape.push_back(std::stoll(input.substr(at, end - at)));
                } catch (const std::exception&) {
                    velkor::error("--input {}: {} is not a dimension", input, input.substr(at, end - at));
                }
                at = end + 1;
            }
            shapes.emplace_back(input.substr(0, eq), shape);
        }
        std::cout << velkor::tools::list_graph_nodes(velkor::tf::read_graph_def(model), shapes);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << velkor::failure_text(e.what()) << "\n";
        return 1;
    }
}
