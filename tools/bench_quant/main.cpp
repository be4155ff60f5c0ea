// Times layer-output calibration on the shared real models: 1,000 samples with each method,
// against 1,000 plain evaluations of the model by the reference evaluator in the same run.
// Process CPU time (all threads), median and range over the repeats.
// Usage: bench_quant [MODELS_DIR] [REPEATS] [SAMPLES]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/common/config.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/scalewise.h"

namespace {

using namespace velkor;
using v150::layerset::AttrMap;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;

struct Model {
    const char* file;
    const char* input;
    Shape shape;
    const char* output;
};

const Model kModels[] = {
    {"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "labels_softmax"},
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "labels_softmax"},
};

// An op as the calibration reads it: a name, a type, inputs, and where known a shape or value.
class BenchOp : public OpsBase {
public:
    BenchOp(std::string type, std::string name, OpContext& book, std::optional<Shape> shape = {},
            std::optional<v150::layerset::Value> value = {})
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::None, ""}, std::move(name), AttrMap{},
                  book) {
        shape_ = std::move(shape);
        if (value) {
            set_value(std::move(*value));
            update_prepared_info();
        }
    }
};

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double cpu_time(F&& f) {
    const double start = cpu_seconds();
    f();
    return cpu_seconds() - start;
}

struct Stats {
    double median, lo, hi;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 && *argv[1] ? argv[1] : VELKOR_MODELS_DIR;
    const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
    const int samples = argc > 3 ? std::max(1, std::stoi(argv[3])) : 1000;
    std::printf("%-10s %-8s %12s %22s %8s\n", "model", "method", "cpu s (med)", "range", "ratio");
    for (const Model& m : kModels) {
        const auto path = dir / m.file;
        if (!std::filesystem::exists(path)) {
            std::printf("%-10s (missing)\n", m.file);
            continue;
        }
        const tf::GraphDef graph = tf::TransformGraph(tf::read_graph_def(path.string()), {m.input}, {m.output},
                                                      {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}});
        // Samples in [-2, 2) from a linear congruential sequence.
        std::ostringstream text;
        uint64_t seed = 7;
        const int64_t count = tf::num_elements(m.shape);
        for (int s = 0; s < samples; ++s) {
            for (int64_t i = 0; i < count; ++i) {
                seed = (seed * 1103515245 + 12345) % (uint64_t{1} << 31);
                text << static_cast<double>(seed) / (uint64_t{1} << 31) * 4 - 2 << ",";
            }
            text << "\n";
        }
        const auto features = v180::scalewise::parse_features(text.str(), m.file, m.shape);

        // Every node that is no constant is a layer; the MAC ops get the op layer's geometry.
        tf::Evaluator probe(graph);
        std::map<std::string, Shape> shapes;
        std::vector<std::string> names;
        for (const auto& node : graph.node())
            if (node.op() != "Const") names.push_back(node.name());
        const auto outs = probe.run({{m.input, features[0][0]}}, names);
        for (size_t k = 0; k < names.size(); ++k) shapes[names[k]] = outs[k].shape();
        OpContext book;
        v150::layerset::OpArena arena;
        std::vector<OpsBase*> ops;
        int simulated = 0;
        const auto nodes = tf::map_nodes(graph);
        for (const auto& node : graph.node()) {
            if (node.op() == "Const") continue;
            const bool mac = node.op() == "Conv2D" || node.op() == "DepthwiseConv2dNative" || node.op() == "MatMul";
            std::vector<OpsBase*> inputs;
            if (mac)
                for (int k = 0; k < 2; ++k) {
                    const std::string in = tf::parse_tensor_ref(node.input(k)).node;
                    const tf::NodeDef& source = *nodes.at(in);
                    if (source.op() == "Const") {
                        const tf::Tensor value = tf::MakeNdarray(source.attr().at("value").tensor());
                        inputs.push_back(arena.make<BenchOp>("Const", in, book, value.shape(), value.to_doubles()));
                    } else {
                        inputs.push_back(arena.make<BenchOp>(source.op(), in, book, shapes.at(in)));
                    }
                }
            OpsBase* op = nullptr;
            if (mac && node.op() != "MatMul") {
                op = arena.adopt(v150::layerset::OpsFactory::get_op_by_type(node.op())(node.name(), node.attr(), book));
                op->set_input_ops(inputs);
                try {
                    op->gen_shape();
                    ++simulated;
                } catch (const std::exception&) {
                    op = nullptr;  // a convolution the op layer refuses is measured as a plain layer
                }
            } else if (mac) {
                ++simulated;
            }
            if (!op) {
                op = arena.make<BenchOp>(mac && node.op() != "MatMul" ? "Layer" : node.op(), node.name(), book);
                op->set_input_ops(inputs);
            }
            ops.push_back(op);
        }

        std::vector<double> plain;
        std::map<std::string, std::vector<double>> times;
        const std::pair<const char*, const char*> methods[] = {
            {"minmax", "QUANT_METHOD: minmax"}, {"kld", "QUANT_METHOD: kld"},
            {"aciq", "QUANT_METHOD: aciq"},     {"block", "BLOCK_QUANT: true"}};
        for (int r = 0; r < repeats; ++r) {
            tf::Evaluator evaluator(graph);
            plain.push_back(cpu_time([&] {
                for (const auto& sample : features) evaluator.run({{m.input, sample[0]}}, m.output);
            }));
            for (const auto& [method, setting] : methods) {
                Config cfg;
                const auto eq = std::string(setting).find(": ");
                cfg.set(std::string(setting).substr(0, eq), std::string(setting).substr(eq + 2));
                ConfigScope scope(cfg);
                std::streambuf* out = std::cout.rdbuf(nullptr);  // the progress lines
                times[method].push_back(cpu_time([&] {
                    v180::scalewise::configured_method()(features, graph, {std::string(m.input) + ":0"},
                                                         {std::string(m.output) + ":0"}, {m.shape}, ops);
                }));
                std::cout.rdbuf(out);
            }
        }
        const Stats p = stats(plain);
        std::printf("%-10s %-8s %12.3f %10.3f - %9.3f %8s\n", m.file, "plain", p.median, p.lo, p.hi, "1.00");
        for (const auto& [method, setting] : methods) {
            const Stats t = stats(times[method]);
            std::printf("%-10s %-8s %12.3f %10.3f - %9.3f %8.2f\n", m.file, method, t.median, t.lo, t.hi, t.median / p.median);
        }
        std::printf("%-10s %zu layers (%d simulated block-wise), %d samples\n", m.file, ops.size(), simulated, samples);
    }
    return 0;
}
