// Whole calibrations as a user runs them: the CPU time (user and system, every thread) of a
// `velkor quant` process over N samples, by method, against N plain evaluations of the same cut
// of the model by the reference evaluator in this process (thread CPU time), measured in the
// same run; median and range over the repeats. The models are the shared keyword-spotting graphs
// (when their folder holds them) and generated ones of the sizes given. --startup measures the
// fixed cost of a calibration instead: `velkor quant` over one sample, by method, against
// `velkor keys` (a start-up that reads no configuration), alternated in the same run, process CPU
// time.
//
//   bench_quant [-n REPEATS] [--samples 100,1000] [--methods minmax,kld] [--kws M] [--models DIR]
//   bench_quant --startup [-n REPEATS] [--methods minmax] [--kws S] [--models DIR] [--int8]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "args.h"
#include "kws_model.h"
#include "measure.h"
#include "models_folder.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"
#include "velkor/v180/scalewise.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor::bench;

// A model cut as a calibration road takes it.
struct QuantModel {
    std::string label;
    fs::path model;
    velkor::tools::KwsCut cut;
    std::string generation;
    std::string settings;  // further configuration lines
};

const std::vector<const char*> kSharedFiles = {"CNN_S.pb", "DS_CNN_S.pb", "DNN_S.pb"};

// The shared real models, cut where their roads take them: the depthwise-separable one whole
// on the v150 road (the default road takes no SAME depthwise convolution).
std::vector<QuantModel> shared_models(const fs::path& dir) {
    std::vector<QuantModel> models;
    using velkor::shared_models::model_file;
    models.push_back({"CNN_S (shared)", model_file(dir, "CNN_S.pb"), {"Reshape_1", {1, 49, 10, 1}, "add_4"}, "v180", ""});
    models.push_back({"DS_CNN_S (shared)", model_file(dir, "DS_CNN_S.pb"),
                      {"Reshape_1", {1, 49, 10, 1}, "MobileNet/conv_ds_4/pw_batch_norm/Relu"}, "v150", ""});
    models.push_back({"DNN_S (shared)", model_file(dir, "DNN_S.pb"), {"Reshape", {1, 250}, "add"}, "v180", ""});
    return models;
}

// Generated models of `size`: each shape on the road that takes the most of it.
std::vector<QuantModel> generated_models(const fs::path& dir, const std::string& size) {
    std::vector<QuantModel> models;
    for (const char* shape : {"CNN", "DS_CNN", "DNN"}) {
        const velkor::tools::KwsFiles files =
            velkor::tools::write_kws_model(dir, {velkor::tools::parse_kws_shape(shape), velkor::tools::parse_kws_size(size)});
        const bool depthwise = std::string(shape) == "DS_CNN";
        models.push_back({files.name, files.model, depthwise ? files.v150_cut : files.v180_cut, depthwise ? "v150" : "v180",
                          files.settings});
    }
    return models;
}

// N plain evaluations of the cut: thread CPU ms.
double plain_ms(const QuantModel& m, const fs::path& features, int samples) {
    using namespace velkor::tf;
    const GraphDef graph = TransformGraph(read_graph_def(m.model.string()), {m.cut.input}, {m.cut.output},
                                          {"strip_unused_nodes", "fold_constants"}, {{m.cut.input, m.cut.shape}});
    const auto read = velkor::v180::scalewise::read_features(features.string(), m.cut.shape);
    if (static_cast<int>(read.size()) != samples) throw std::runtime_error("the features file lost samples");
    Evaluator evaluator(graph);
    return measure([&] {
               for (const auto& sample : read) evaluator.run({{m.cut.input, sample[0]}}, m.cut.output);
           })
        .cpu_ms;
}

// Writes the N samples' features of `m` and a configuration that calibrates it from them.
fs::path write_quant_config(const QuantModel& m, const fs::path& scratch, int samples) {
    const fs::path features = scratch / fmt::format("feats_{}.csv", samples);
    int64_t count = 1;
    for (const int64_t d : m.cut.shape) count *= d;
    velkor::tools::write_kws_features(features, count, samples, 7);
    const fs::path config = scratch / "quant.yaml";
    velkor::write_file_atomic(
        config.string(),
        fmt::format("GENERATION: {}\nMODEL_FILE: {}\nINPUT_OPS: {{{}: [{}]}}\nOUTPUT_OPS: [{}]\n"
                    "SCALE_FILE: scales.json\nIN_FEATS_FILE: {}\nQUIET: true\n{}",
                    m.generation, m.model.string(), m.cut.input, fmt::join(m.cut.shape, ", "), m.cut.output,
                    features.filename().string(), m.settings));
    return config;
}

std::vector<std::string> quant_command(const std::string& velkor, const fs::path& config, const std::string& method,
                                       bool int8) {
    std::vector<std::string> command = {velkor, "quant", "-c", config.string(), "--set", "QUANT_METHOD=" + method};
    if (int8) command.insert(command.end(), {"--set", "DATA_COMPRESS_ENABLE=true"});
    return command;
}

// `velkor quant` over one sample against `velkor keys`, alternated, `repeats` times each.
void bench_startup(const std::vector<QuantModel>& models, const std::vector<std::string>& methods, const fs::path& scratch,
                   const std::string& velkor, int repeats, bool int8) {
    std::printf("process CPU ms (user + system), median [min-max] over %d runs: velkor quant over 1 sample, "
                "alternated with velkor keys\n",
                repeats);
    std::printf("%-20s %-8s %-30s %-30s %s\n", "model", "method", "velkor keys ms", "velkor quant ms", "quant / keys");
    for (const QuantModel& m : models) {
        const fs::path config = write_quant_config(m, scratch, 1);
        for (const auto& method : methods) {
            const std::vector<std::string> command = quant_command(velkor, config, method, int8);
            std::vector<double> keys, quant, ratio;
            for (int r = 0; r < repeats; ++r) {
                const double k = process_cpu_ms({velkor, "keys"});
                const double q = process_cpu_ms(command);
                keys.push_back(k);
                quant.push_back(q);
                ratio.push_back(q / k);
            }
            const std::string shown = int8 ? method + "/8" : method;
            std::printf("%-20s %-8s %-30s %-30s %s\n", m.label.c_str(), shown.c_str(), text(spread(keys)).c_str(),
                        text(spread(quant)).c_str(), text(spread(ratio), "%.2f").c_str());
            std::fflush(stdout);
        }
    }
}

// N plain evaluations against `velkor quant` over the same N samples, by model, N and method.
void bench_calibrations(const std::vector<QuantModel>& models, const std::vector<int>& sample_counts,
                        const std::vector<std::string>& methods, const fs::path& scratch, const std::string& velkor,
                        int repeats, bool int8) {
    std::printf("CPU ms, median [min-max] over %d runs: N plain evaluations (thread CPU, in process) and velkor quant "
                "(user + system, the whole process)\n",
                repeats);
    std::printf("%-20s %6s %-8s %-30s %-30s %s\n", "model", "N", "method", "plain ms", "velkor quant ms",
                "process / plain");
    for (const QuantModel& m : models)
        for (const int samples : sample_counts) {
            const fs::path config = write_quant_config(m, scratch, samples);
            const fs::path features = scratch / fmt::format("feats_{}.csv", samples);
            for (const auto& method : methods) {
                std::vector<double> plain, process, ratio;
                for (int r = 0; r < repeats; ++r) {
                    const double p = plain_ms(m, features, samples);
                    const double q = process_cpu_ms(quant_command(velkor, config, method, int8));
                    plain.push_back(p);
                    process.push_back(q);
                    ratio.push_back(q / p);
                }
                const std::string shown = int8 ? method + "/8" : method;
                std::printf("%-20s %6d %-8s %-30s %-30s %s\n", m.label.c_str(), samples, shown.c_str(),
                            text(spread(plain)).c_str(), text(spread(process)).c_str(),
                            text(spread(ratio), "%.2f").c_str());
                std::fflush(stdout);
            }
        }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"bench_quant: velkor quant as a process against plain evaluations of the model"};
    int repeats = 5;
    std::vector<int> sample_counts = {100, 1000};
    std::vector<std::string> methods = {"minmax", "kld"}, kws_sizes = {"M"};
    std::string models_dir = VELKOR_MODELS_DIR;
    bool int8 = false, startup = false;
    app.add_option("-n,--repeats", repeats, "runs of each measure")->check(CLI::PositiveNumber);
    app.add_flag("--startup", startup, "velkor quant over one sample against velkor keys instead");
    app.add_option("--samples", sample_counts, "sample counts N")->delimiter(',')->check(CLI::PositiveNumber);
    app.add_option("--methods", methods, "QUANT_METHOD values")
        ->delimiter(',')
        ->check(CLI::IsMember({"minmax", "kld", "aciq", "aciq_mse"}));
    app.add_option("--kws", kws_sizes, "sizes of the generated models (none: --kws '')")->delimiter(',');
    app.add_option("--models", models_dir, "the shared models folder");
    app.add_flag("--int8", int8, "calibrate 8-bit data (DATA_COMPRESS_ENABLE: true) instead of 16-bit");
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    // Without the shared models the generated ones are measured alone; without either, nothing.
    const std::string fault = models_folder_fault(models_dir, kSharedFiles);
    const bool generated = std::any_of(kws_sizes.begin(), kws_sizes.end(), [](const std::string& s) { return !s.empty(); });
    if (!fault.empty() && !generated) {
        std::cerr << no_models_error("bench_quant", fault + " (and --kws names no generated model)", "--models DIR") << "\n";
        return 1;
    }
    velkor::settle_heap();

    const fs::path scratch = fs::temp_directory_path() / ("velkor-bench-quant-" + std::to_string(getpid()));
    const std::string velkor = (fs::read_symlink("/proc/self/exe").parent_path() / "velkor").string();
    int status = 0;
    try {
        fs::create_directories(scratch);
        std::vector<QuantModel> models = fault.empty() ? shared_models(models_dir) : std::vector<QuantModel>{};
        for (const auto& size : kws_sizes) {
            if (size.empty()) continue;
            const auto more = generated_models(scratch, size);
            models.insert(models.end(), more.begin(), more.end());
        }
        if (startup)
            bench_startup(models, methods, scratch, velkor, repeats, int8);
        else
            bench_calibrations(models, sample_counts, methods, scratch, velkor, repeats, int8);
    } catch (const velkor::ProcessExit&) {
        std::printf("generating a model failed\n");
        status = 1;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}
