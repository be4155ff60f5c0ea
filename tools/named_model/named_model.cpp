#include "named_model.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::tools {

namespace {

constexpr int64_t kWidth = 8;

// Small values of both signs within 7/32, varied from one constant to the next.
std::vector<double> small_values(int64_t count, int64_t seed) {
    std::vector<double> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<double>((seed * 37 + i * 11) % 15 - 7) / 32.0;
    return values;
}

// A YAML block list of `names`, or a block map of each name to `value`.
std::string block_list(const std::string& key, const std::vector<std::string>& names) {
    std::string text = key + ":\n";
    for (const auto& name : names) text += fmt::format("  - {}\n", name);
    return text;
}
std::string block_map(const std::string& key, const std::vector<std::string>& names, const std::string& value) {
    std::string text = key + ":\n";
    for (const auto& name : names) text += fmt::format("  {}: {}\n", name, value);
    return text;
}

std::vector<std::string> numbered(const std::string& stem, int64_t count, const std::string& suffix = "") {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) names.push_back(fmt::format("{}_{}{}", stem, i, suffix));
    return names;
}

struct Written {
    tf::GraphBuilder graph;
    std::vector<v180::ops::ScaleRecord> records;
    std::string inputs, outputs;  // the INPUT_OPS and OUTPUT_OPS entries
    std::string settings;         // the check's own keys

    void record(const std::string& name, double max) {
        records.push_back({name, static_cast<int64_t>(records.size()), max / 32768, max, v180::numkit::Format::Int16});
    }
};

void conv(Written& w, const std::string& name, const std::string& input, int64_t seed) {
    using namespace velkor::tf;
    auto weights = w.graph.constant(name + "/weights", DT_FLOAT, {1, 1, kWidth, kWidth}, small_values(kWidth * kWidth, seed));
    w.graph.op("Conv2D", name, {input, weights})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "VALID")
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    w.record(name + "/weights", 0.25);
    w.record(name, 8);
}

void write_check(Written& w, const std::string& check, int64_t n, bool layer_road) {
    using namespace velkor::tf;
    auto& b = w.graph;
    const Shape row{1, kWidth}, map{1, 4, 4, kWidth};
    if (check == "inputs") {
        const auto inputs = numbered("in", n), outputs = numbered("out", n), user_outputs = numbered("user_out", n);
        const std::string data = block_map("INPUT_DATA", inputs, "[0.5, -0.25, 1, 2, -3, 0.125, 0, 1]");
        w.settings = block_list("USER_OUTPUT_NAMES", user_outputs);
        if (layer_road) {
            for (int64_t i = 0; i < n; ++i) {
                b.placeholder(inputs[static_cast<size_t>(i)], DT_FLOAT, row);
                b.op("Relu", outputs[static_cast<size_t>(i)], {inputs[static_cast<size_t>(i)]}).attr("T", DT_FLOAT);
                w.record(inputs[static_cast<size_t>(i)], 4);
                w.record(outputs[static_cast<size_t>(i)], 4);
            }
            // FP16_OUT_OPS goes by the user's names of the outputs once they are set.
            w.settings += data + block_list("USER_INPUT_NAMES", numbered("user_in", n)) + block_list("FP32_IN_OPS", inputs) +
                          block_list("FP16_OUT_OPS", user_outputs);
        } else {
            // v100 compiles an input's data into the model: each output adds one such input to a
            // model input.
            b.placeholder("x", DT_FLOAT, row);
            w.inputs = fmt::format("  x: [1, {}]\n", kWidth);
            for (int64_t i = 0; i < n; ++i) {
                b.placeholder(inputs[static_cast<size_t>(i)], DT_FLOAT, row);
                b.op("AddV2", outputs[static_cast<size_t>(i)], {"x", inputs[static_cast<size_t>(i)]}).attr("T", DT_FLOAT);
            }
            w.settings += data;
        }
        for (const auto& name : inputs) w.inputs += fmt::format("  {}: [1, {}]\n", name, kWidth);
        w.outputs = block_list("OUTPUT_OPS", outputs);
        return;
    }

    const bool maps = check == "conv_chain" || check == "bn_chain";
    std::string last = b.placeholder("input", DT_FLOAT, maps ? map : row);
    w.record("input", 4);
    w.inputs = fmt::format("  input: [{}]\n", fmt::join(maps ? map : row, ", "));
    if (check == "identity_chain") {
        const auto chain = numbered("identity", n);
        for (const auto& name : chain) last = b.op("Identity", name, {last}).attr("T", DT_FLOAT);
        auto weights = b.constant("fc/weights", DT_FLOAT, {kWidth, kWidth}, small_values(kWidth * kWidth, 1));
        last = b.op("MatMul", "fc", {last, weights}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
        w.record("fc/weights", 0.25);
        w.record("fc", 8);
        w.settings = block_list("EXCLUDE_COMPRESS_OPS", chain);
    } else if (check == "relu_chain") {
        // A command holds 16 bits of time id: every eighth Relu is timed, and the other names are
        // the Identities before the Relus, which the compile cuts away (each is told so).
        std::vector<std::string> timed;
        for (int64_t i = 1; i <= n; ++i) {
            const std::string identity = fmt::format("identity_{}", i), relu = fmt::format("relu_{}", i);
            last = b.op("Identity", identity, {last}).attr("T", DT_FLOAT);
            last = b.op("Relu", relu, {last}).attr("T", DT_FLOAT);
            w.record(relu, 4);
            timed.push_back(i % 8 ? identity : relu);
        }
        w.settings = block_list("DEBUG_TIME_OPS", timed);
    } else if (check == "fc_chain") {
        const auto weights = numbered("fc", n, "/weights");
        for (int64_t i = 1; i <= n; ++i) {
            const std::string fc = fmt::format("fc_{}", i);
            auto filter = b.constant(fc + "/weights", DT_FLOAT, {kWidth, kWidth}, small_values(kWidth * kWidth, i));
            last = b.op("MatMul", fc, {last, filter}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
            w.record(fc + "/weights", 0.25);
            w.record(fc, 8);
        }
        w.settings = "COMPRESS_ENABLE: true\n" + block_list("EXCLUDE_COMPRESS_OPS", weights) +
                     block_map("PRUNE_OPS_RATIO", weights, "10") + block_map("WEIGHT_MIN_MAX", weights, "[-1, 1]");
    } else if (check == "conv_chain") {
        for (int64_t i = 1; i <= n; ++i) {
            last = fmt::format("conv_{}", i);
            conv(w, last, i == 1 ? "input" : fmt::format("conv_{}", i - 1), i);
        }
        w.settings = "CONV2D_COMPRESS_ENABLE: true\n" + block_list("EXCLUDE_CONV2D_COMPRESS_OPS", numbered("conv", n, "/weights"));
    } else if (check == "bn_chain") {
        for (int64_t i = 1; i <= n; ++i) {
            const std::string name = fmt::format("conv_{}", i);
            conv(w, name, last, i);
            std::vector<std::string> inputs{name};
            for (const char* part : {"scale", "offset", "mean", "variance"}) {
                const std::string constant = fmt::format("bn_{}/{}", i, part);
                const bool variance = std::string_view(part) == "variance";
                b.constant(constant, DT_FLOAT, {kWidth}, variance ? std::vector<double>{1.0} : small_values(kWidth, i));
                inputs.push_back(constant);
                w.record(constant, 1);
            }
            last = b.op("FusedBatchNorm", fmt::format("bn_{}", i), inputs)
                       .attr("T", DT_FLOAT)
                       .attr("epsilon", 0.001)
                       .attr("data_format", "NHWC")
                       .attr("is_training", false);
            w.record(last, 8);
        }
        w.settings = "FUSE_BN: true\n" + block_list("EXCLUDE_FUSE_BN_OPS", numbered("bn", n));
    } else if (check == "mean_chain") {
        auto axis = b.constant("axis", DT_INT32, {1}, {1});
        const auto chain = numbered("mean", n);
        for (const auto& name : chain)
            last = b.op("Mean", name, {last, axis}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", true);
        w.settings = block_list("MEAN_SHRINK_OPS", chain);
    }
    w.outputs = fmt::format("OUTPUT_OPS: [{}]\n", last);
}

}  // namespace

const std::vector<NamedCheck>& named_checks() {
    static const std::vector<NamedCheck> checks = {
        {"identity_chain", "EXCLUDE_COMPRESS_OPS (Identity chain)", {"v180", "v150"}},
        {"inputs", "INPUT_OPS, OUTPUT_OPS, INPUT_DATA, FP32_IN_OPS, FP16_OUT_OPS, USER_*_NAMES", {"v180", "v150", "v100"}},
        {"relu_chain", "DEBUG_TIME_OPS", {"v180", "v150"}},
        {"fc_chain", "EXCLUDE_COMPRESS_OPS, PRUNE_OPS_RATIO, WEIGHT_MIN_MAX", {"v180", "v150"}},
        {"conv_chain", "EXCLUDE_CONV2D_COMPRESS_OPS", {"v180", "v150"}},
        {"bn_chain", "EXCLUDE_FUSE_BN_OPS", {"v180", "v150"}},
        {"mean_chain", "MEAN_SHRINK_OPS", {"v100"}},
    };
    return checks;
}

NamedFiles write_named_model(const std::filesystem::path& dir, const NamedOptions& options) {
    const auto& checks = named_checks();
    const auto check = std::find_if(checks.begin(), checks.end(), [&](const NamedCheck& c) { return c.name == options.check; });
    if (check == checks.end()) error("named check {} not known", options.check);
    if (std::find(check->generations.begin(), check->generations.end(), options.generation) == check->generations.end())
        error("named check {} does not compile on {}: {}", options.check, options.generation, fmt::join(check->generations, ", "));
    if (options.names < 1) error("a named check needs at least one name");
    std::filesystem::create_directories(dir);

    const bool layer_road = options.generation != "v100";
    Written w;
    write_check(w, options.check, options.names, layer_road);
    const std::string stem = fmt::format("{}_{}_{}", options.check, options.generation, options.names);
    NamedFiles files;
    files.model = dir / (stem + ".pb");
    files.config = dir / (stem + ".yaml");
    w.graph.write(files.model.string());
    std::string text = fmt::format("GENERATION: {}\nMODEL_FILE: {}.pb\nINPUT_OPS:\n{}{}", options.generation, stem, w.inputs, w.outputs);
    if (layer_road) {
        files.scales = dir / (stem + "_scales.json");
        v180::ops::write_scale_file(files.scales.string(), w.records);
        text += fmt::format("SCALE_FILE: {}_scales.json\n", stem);
    }
    files.floor = dir / (stem + "_floor.yaml");
    write_file_atomic(files.config.string(), text + fmt::format("OUTPUT_FILE: {}.c\n", stem) + w.settings);
    write_file_atomic(files.floor.string(), text + fmt::format("OUTPUT_FILE: {}_floor.c\n", stem));
    return files;
}

}  // namespace velkor::tools
