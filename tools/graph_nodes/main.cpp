// Lists the nodes of a frozen graph: name, op type, output types and shapes, and the nodes that
// read each one, to find the inputs and outputs to configure.
//
//   list_graph_nodes MODEL.pb [--input NAME=1,49,10,1 ...]
//
// As velkor does, a command line that does not parse is one "[ERROR] " line and the usage, status
// 2; a graph that cannot be read, or an --input naming no node of it, or memory that runs out, one
// "[ERROR] " line, status 1; and a listing or help that did not arrive whole on standard output
// fails too, said on standard error.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <new>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "args.h"
#include "graph_nodes.h"
#include "standard_output.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"

namespace {

constexpr const char* kUsage = "usage: list_graph_nodes MODEL.pb [--input NAME=d0,d1,... ...]\n";

int usage_error(std::string why) {
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::cerr << "[ERROR] list_graph_nodes: " << why << "\n" << kUsage;
    return 2;
}

// "NAME=d0,d1,...": dimensions are whole numbers, at least 0, every one written out.
std::optional<std::pair<std::string, velkor::Shape>> parse_input(const std::string& input, std::string& why) {
    const auto eq = input.find('=');
    const std::string named = velkor::shown(input, {.quote = 0});
    if (eq == std::string::npos || eq == 0) {
        why = "--input " + named + " is not NAME=d0,d1,...";
        return std::nullopt;
    }
    velkor::Shape shape;
    for (size_t at = eq + 1; at < input.size();) {
        const size_t end = std::min(input.find(',', at), input.size());
        const std::string_view dim(input.data() + at, end - at);
        int64_t value = -1;
        const auto [stop, fault] = std::from_chars(dim.data(), dim.data() + dim.size(), value);
        if (dim.empty() || fault != std::errc() || stop != dim.data() + dim.size() || value < 0) {
            why = "--input " + named + ": " + velkor::shown(dim) + " is not a dimension; write the shape as d0,d1,... (" +
                  velkor::shown(input.substr(0, eq), {.quote = 0}) + "=1,49,10,1)";
            return std::nullopt;
        }
        shape.push_back(value);
        at = end + 1;
        if (at == input.size()) {  // a trailing comma
            why = "--input " + named + ": the shape ends in a comma";
            return std::nullopt;
        }
    }
    return std::make_pair(input.substr(0, eq), shape);
}

int list_nodes(int argc, char** argv) {
    CLI::App app{"list_graph_nodes: the nodes of a frozen graph, their types, shapes and consumers"};
    std::string model;
    std::vector<std::string> inputs;
    app.add_option("model", model, "the frozen GraphDef")->required();
    app.add_option("--input", inputs, "NAME=d0,d1,...: a node fed with this shape, as INPUT_OPS gives it");
    try {
        velkor::tools::parse(app, argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help
        return usage_error(velkor::tools::parse_error_text(e));
    }
    // An empty word names no file: "cannot read file : ..." would show nothing where the path goes.
    if (model.empty()) return usage_error("the graph's path is empty");
    velkor::ShapeMap shapes;
    for (const std::string& input : inputs) {
        std::string why;
        const auto parsed = parse_input(input, why);
        if (!parsed) return usage_error(why);
        shapes.push_back(*parsed);
    }
    const char* step = "reading";
    try {
        const velkor::tf::GraphDef graph = velkor::tf::read_graph_def(model);
        for (const auto& input : shapes) {
            const std::string& name = input.first;
            const auto& nodes = graph.node();
            if (std::none_of(nodes.begin(), nodes.end(), [&](const auto& node) { return node.name() == name; }))
                velkor::error("--input {}: the graph {} has no node named {}", velkor::shown(name, {.quote = 0}),
                              velkor::shown_path(model), velkor::shown(name));
        }
        step = "listing the nodes of";
        std::cout << velkor::tools::list_graph_nodes(graph, shapes);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << velkor::failure_text(e, fmt::format("{} {}", step, velkor::shown_path(model))) << "\n";
        return 1;
    }
}

}  // namespace

// Memory that ran out outside the graph's steps (the command line parsed) is said without a step.
int main(int argc, char** argv) {
    velkor::tools::StandardOutput out;
    int status = 1;
    try {
        status = list_nodes(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << "[ERROR] out of memory" << std::endl;
    }
    if (const int err = out.close()) {
        std::cerr << "[ERROR] cannot write the standard output: " << std::strerror(err) << std::endl;
        return 1;
    }
    return status;
}
