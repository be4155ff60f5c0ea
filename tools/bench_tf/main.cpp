// Times the graph stand-in on the shared real models: read, strip_unused_nodes, fold_constants.
// Usage: bench_tf [MODELS_DIR] [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"

namespace {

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velkor::tf;
    const std::filesystem::path dir = argc > 1 ? argv[1] : VELKOR_MODELS_DIR;
    const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 20;
    std::printf("%-12s %9s %9s %9s %9s %7s %7s\n", "model", "read ms", "strip ms", "fold ms", "total ms", "nodes", "after");
    for (const Model& m : kModels) {
        const auto path = dir / m.file;
        if (!std::filesystem::exists(path)) {
            std::printf("%-12s (missing)\n", m.file);
            continue;
        }
        std::vector<double> read_ms, strip_ms, fold_ms;
        int before = 0, after = 0;
        for (int r = 0; r < repeats; ++r) {
            GraphDef graph, stripped, folded;
            read_ms.push_back(time_ms([&] { graph = read_graph_def(path.string()); }));
            strip_ms.push_back(time_ms([&] { stripped = strip_unused_nodes(graph, {m.input}, {m.output}, {{m.input, m.shape}}); }));
            fold_ms.push_back(time_ms([&] { folded = fold_constants(stripped, {m.input}, {m.output}); }));
            before = graph.node_size();
            after = folded.node_size();
        }
        const double r = median(read_ms), s = median(strip_ms), f = median(fold_ms);
        std::printf("%-12s %9.3f %9.3f %9.3f %9.3f %7d %7d\n", m.file, r, s, f, r + s + f, before, after);
    }
    return 0;
}
