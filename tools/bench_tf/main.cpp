// Costs of the graph stand-in on the shared real models: read, strip_unused_nodes and
// fold_constants, each as a ratio to the protobuf parse of the same bytes measured in the same
// run (the floor no compile can go below).
// Usage: bench_tf [MODELS_DIR] [REPEATS]
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"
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

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor::tf;
    const std::filesystem::path dir = argc > 1 ? argv[1] : VELKOR_MODELS_DIR;
    const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 20;
    std::printf("thread CPU ms, median [min-max] over %d runs; ratios to the parse of the same bytes, run by run\n", repeats);
    for (const Model& m : kModels) {
        const auto path = dir / m.file;
        if (!std::filesystem::exists(path)) {
            std::printf("\n%s: missing\n", m.file);
            continue;
        }
        const std::string bytes = velkor::read_file_bytes(path.string());
        std::vector<double> parse, read, strip, fold, total, wall, ratio;
        int before = 0, after = 0;
        for (int r = 0; r < repeats; ++r) {
            const Cost floor = measure([&] { GraphDef g = parse_graph_def(bytes); });
            GraphDef graph;
            const Cost c_read = measure([&] { graph = read_graph_def(path.string()); });
            before = graph.node_size();
            const Cost c_strip = measure([&] { graph = strip_unused_nodes(std::move(graph), {m.input}, {m.output}, {{m.input, m.shape}}); });
            const Cost c_fold = measure([&] { graph = fold_constants(std::move(graph), {m.input}, {m.output}); });
            after = graph.node_size();
            parse.push_back(floor.cpu_ms);
            read.push_back(c_read.cpu_ms);
            strip.push_back(c_strip.cpu_ms);
            fold.push_back(c_fold.cpu_ms);
            total.push_back(c_read.cpu_ms + c_strip.cpu_ms + c_fold.cpu_ms);
            wall.push_back(c_read.wall_ms + c_strip.wall_ms + c_fold.wall_ms);
            ratio.push_back(total.back() / floor.cpu_ms);
        }
        std::printf("\n%s: %zu bytes, %d nodes, %d after folding\n", m.file, bytes.size(), before, after);
        std::printf("  parse (floor)     %s\n", text(spread(parse)).c_str());
        std::printf("  read              %s\n", text(spread(read)).c_str());
        std::printf("  strip             %s\n", text(spread(strip)).c_str());
        std::printf("  fold              %s\n", text(spread(fold)).c_str());
        std::printf("  read+strip+fold   %s   wall %s\n", text(spread(total)).c_str(), text(spread(wall)).c_str());
        std::printf("  ratio to parse    %s\n", text(spread(ratio), "%.2f").c_str());
    }
    return 0;
}
