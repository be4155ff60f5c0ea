// Costs of the graph stand-in on the shared real models: read, strip_unused_nodes and
// fold_constants, each as a ratio to the protobuf parse of the same bytes measured in the same
// run (the floor no compile can go below), in one process with the default allocator.
//
//   bench_tf [-n REPEATS] [MODELS_DIR]    (MODELS_DIR by default the VELKOR_MODELS_DIR of the build)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "args.h"
#include "measure.h"
#include "models_folder.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"

namespace {

using namespace velkor::bench;

struct Model {
    const char* file;
    const char* input;
    velkor::Shape shape;
    const char* output;
};

const Model kModels[] = {
    {"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "labels_softmax"},
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "labels_softmax"},
    {"DNN_S.pb", "Reshape", {1, 250}, "labels_softmax"},
    {"LSTM_S.pb", "Reshape_1", {1, 25, 10}, "labels_softmax"},
};

// One measured run: the parse of the model's bytes ({cpu ms}), or its read, strip and fold
// ({cpu ms of each, wall ms of all, nodes before, nodes after}).
std::vector<double> run(const Model& m, const std::filesystem::path& path, const std::string& what) {
    using namespace velkor::tf;
    if (what == "parse") {
        const std::string bytes = velkor::read_file_bytes(path.string());
        return {measure([&] { GraphDef g = parse_graph_def(bytes); }).cpu_ms};
    }
    GraphDef graph;
    const Cost read = measure([&] { graph = read_graph_def(path.string()); });
    const double nodes = graph.node_size();
    const Cost strip = measure([&] { graph = strip_unused_nodes(std::move(graph), {m.input}, {m.output}, {{m.input, m.shape}}); });
    const Cost fold = measure([&] { graph = fold_constants(std::move(graph), {m.input}, {m.output}); });
    return {read.cpu_ms, strip.cpu_ms, fold.cpu_ms, read.wall_ms + strip.wall_ms + fold.wall_ms, nodes,
            static_cast<double>(graph.node_size())};
}

// Each model read, stripped and folded `repeats` times beside its parse, printed as it is done.
void measure_models(const std::string& dir, int repeats) {
    for (const Model& m : kModels) {
        const auto path = velkor::shared_models::model_file(dir, m.file);
        std::vector<double> parse, read, strip, fold, total, wall, ratio, last;
        for (int r = 0; r < repeats; ++r) {
            const double floor = run(m, path, "parse").at(0);
            last = run(m, path, "transforms");
            parse.push_back(floor);
            read.push_back(last.at(0));
            strip.push_back(last.at(1));
            fold.push_back(last.at(2));
            total.push_back(last[0] + last[1] + last[2]);
            wall.push_back(last.at(3));
            ratio.push_back(total.back() / floor);
        }
        std::printf("\n%s: %jd bytes, %.0f nodes, %.0f after folding\n", m.file, static_cast<intmax_t>(std::filesystem::file_size(path)),
                    last.at(4), last.at(5));
        std::printf("  parse (floor)     %s\n", text(spread(parse)).c_str());
        std::printf("  read              %s\n", text(spread(read)).c_str());
        std::printf("  strip             %s\n", text(spread(strip)).c_str());
        std::printf("  fold              %s\n", text(spread(fold)).c_str());
        std::printf("  read+strip+fold   %s   wall %s\n", text(spread(total)).c_str(), text(spread(wall)).c_str());
        std::printf("  ratio to parse    %s\n", text(spread(ratio), "%.2f").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"bench_tf: read, strip and fold of the shared models, as ratios to the parse of their bytes"};
    std::string dir = VELKOR_MODELS_DIR;
    int repeats = 20;
    app.add_option("-n,--repeats", repeats, "runs per model")->check(CLI::PositiveNumber);
    app.add_option("models", dir, "folder of the models");
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    std::vector<const char*> files;
    for (const Model& m : kModels) files.push_back(m.file);
    if (const std::string fault = models_folder_fault(dir, files); !fault.empty()) {
        std::cerr << no_models_error("bench_tf", fault, "MODELS_DIR") << "\n";
        return 1;
    }

    std::printf("thread CPU ms, median [min-max] over %d runs; ratios to the parse of the same bytes, run by run\n", repeats);
    // A model that does not read ends the bench with the reader's refusal.
    try {
        measure_models(dir, repeats);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
