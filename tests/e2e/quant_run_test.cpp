// Every scale file `velkor quant` writes, `velkor run` accepts for the same configuration: small
// graphs of the shapes that tie scales together (splits, concatenations, recurrent state, an
// input padded for a depthwise convolution) and the shared real models, on both roads and with
// every calibration method.
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/real_models.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

using ScaleRecords = std::map<std::string, std::vector<nlohmann::json>>;

// One graph of the table: writes model.pb into the directory and gives its boundary settings
// (INPUT_OPS, OUTPUT_OPS); the values of one sample of its first input; what its records must
// show beyond one scale per name (`levels`: 127 for int8, 32767 for int16).
struct QuantRunGraph {
    const char* name;
    std::string (*write)(const TempDir& dir);
    int64_t sample_values;
    void (*check)(const ScaleRecords& records, double levels) = nullptr;
    bool v180 = true;         // the v180 road compiles it too
    bool magnitudes = false;  // fed non-negative values
};

double scale_of(const ScaleRecords& records, const std::string& name) { return records.at(name).front().at("scale"); }

// The axis constant (3) is no tensor the op passes on: it keeps the scale of its own value.
void expect_axis_untied(const ScaleRecords& records, double levels) {
    EXPECT_EQ(scale_of(records, "axis"), 3.0 / levels);
}

// x [1, 4, 4, 8] -> Split(axis 3, 2) "s"; Relu of port 0, Mul of port 1 by 0.5; both outputs.
std::string write_split_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 8});
    auto axis = b.constant("axis", DT_INT32, {}, {3});
    auto s = b.op("Split", "s", {axis, x}).attr("T", DT_FLOAT).attr("num_split", 2);
    b.op("Relu", "r", {s}).attr("T", DT_FLOAT);
    auto half = b.constant("half", DT_FLOAT, {}, {0.5});
    b.op("Mul", "m", {s.output(1), half}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    return "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 4, 4, 8]}\nOUTPUT_OPS: [r, m]\n";
}

// x [1, 4, 4, 8] -> Concat(axis 3 first, Relu(x), Mul(x, 3)) "c" -> Identity "out".
std::string write_axis_first_concat_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 8});
    auto axis = b.constant("axis", DT_INT32, {}, {3});
    auto r = b.op("Relu", "r", {x}).attr("T", DT_FLOAT);
    auto three = b.constant("three", DT_FLOAT, {}, {3});
    auto m = b.op("Mul", "m", {x, three}).attr("T", DT_FLOAT);
    b.op("Concat", "c", {axis, r, m}).attr("T", DT_FLOAT).attr("N", 2);
    b.op("Identity", "out", {"c"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    return "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 4, 4, 8]}\nOUTPUT_OPS: [out]\n";
}

// Inputs x and the state s, both [1, 8]; outputs s_out = AddV2(x, s), fed back to s, and
// y = Mul(s_out, 2).
std::string write_state_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8});
    auto s = b.placeholder("s", DT_FLOAT, Shape{1, 8});
    auto s_out = b.op("AddV2", "s_out", {x, s}).attr("T", DT_FLOAT);
    auto two = b.constant("two", DT_FLOAT, {}, {2});
    b.op("Mul", "y", {s_out, two}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    return "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 8], s: [1, 8]}\nOUTPUT_OPS: [s_out, y]\n";
}

// x [1, 16, 16, 8] -> SAME 3x3 depthwise "dw": on v150 the input is padded explicitly.
std::string write_same_depthwise_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 16, 16, 8});
    auto w = b.constant("w", DT_FLOAT, {3, 3, 8, 1}, ramp(3 * 3 * 8, 5, 1.0 / 8));
    b.op("DepthwiseConv2dNative", "dw", {x, w})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "SAME")
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    b.write((dir / "model.pb").string());
    return "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 16, 16, 8]}\nOUTPUT_OPS: [dw]\n";
}

// x [1, 40] -> MatMul "fc" with its weight stored turned ([24, 40], transpose_b).
std::string write_turned_matmul_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 40});
    auto w = b.constant("w", DT_FLOAT, {24, 40}, ramp(24 * 40, 9, 1.0 / 16));
    b.op("MatMul", "fc", {x, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", true);
    b.write((dir / "model.pb").string());
    return "MODEL_FILE: model.pb\nINPUT_OPS: {x: [1, 40]}\nOUTPUT_OPS: [fc]\n";
}

const QuantRunGraph kQuantRunGraphs[] = {
    {"split", &write_split_graph, 4 * 4 * 8,
     [](const ScaleRecords& records, double levels) {
         expect_axis_untied(records, levels);
         EXPECT_EQ(scale_of(records, "x"), scale_of(records, "s"));
     }},
    {"axis-first concat", &write_axis_first_concat_graph, 4 * 4 * 8,
     [](const ScaleRecords& records, double levels) {
         expect_axis_untied(records, levels);
         for (const char* value : {"r", "m"}) EXPECT_EQ(scale_of(records, value), scale_of(records, "c")) << value;
     }},
    {"state pair", &write_state_graph, 8,
     [](const ScaleRecords& records, double) { EXPECT_EQ(scale_of(records, "s"), scale_of(records, "s_out")); },
     true, true},
    {"turned MatMul", &write_turned_matmul_graph, 40},
    // The v180 road has no SAME depthwise convolution.
    {"SAME depthwise", &write_same_depthwise_graph, 16 * 16 * 8, nullptr, false},
};

// Normally distributed samples (Box-Muller over a linear congruential sequence): a clipping
// method then chooses a bound below the largest magnitude. `magnitudes` keeps them non-negative.
std::string normal_features(int samples, int64_t count, bool magnitudes = false) {
    uint64_t seed = 5;
    const auto uniform = [&] {
        seed = (seed * 1103515245 + 12345) % (uint64_t{1} << 31);
        return (static_cast<double>(seed) + 1) / ((uint64_t{1} << 31) + 1);
    };
    std::string text;
    for (int s = 0; s < samples; ++s) {
        for (int64_t i = 0; i < count; ++i) {
            const double value = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
            text += fmt::format("{:.6f},", magnitudes ? std::abs(value) : value);
        }
        text += "\n";
    }
    return text;
}

const char* const kQuantMethods[] = {
    "QUANT_METHOD: minmax\n",
    "QUANT_METHOD: kld\n",
    "QUANT_METHOD: aciq\n",
    "BLOCK_QUANT: true\n",
};

// The records of the scale file by name; every name must carry one scale and one format.
ScaleRecords scale_records_by_name(const TempDir& dir) {
    ScaleRecords by_name;
    for (const auto& record : nlohmann::json::parse(read_file_bytes((dir / "scales.json").string())))
        by_name[record.at("name")].push_back(record);
    for (const auto& [name, records] : by_name)
        for (const auto& record : records) {
            EXPECT_EQ(record.at("scale"), records.front().at("scale")) << name << ": " << record.dump();
            EXPECT_EQ(record.at("format"), records.front().at("format")) << name << ": " << record.dump();
        }
    return by_name;
}

// `velkor quant` then `velkor run` to a container with `settings` on `generation`; false, with
// the failure recorded, when either refuses.
bool quant_then_run(const TempDir& dir, const std::string& settings, const char* generation) {
    dir.write("cfg.yaml", settings + "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\nOUTPUT_TYPE: raw\n"
                                     "OUTPUT_FILE: model.bin\n");
    std::filesystem::remove(dir / "scales.json");
    std::filesystem::remove(dir / "model.bin");
    const std::string road = std::string(" --generation ") + generation;
    for (const char* command : {"quant", "run"}) {
        const auto result = run_velkor(std::string(command) + " -c cfg.yaml" + road, dir.path());
        EXPECT_EQ(result.exit_code, 0) << command << ": " << result.output;
        if (result.exit_code != 0) return false;
    }
    EXPECT_FALSE(read_container(dir / "model.bin").cmd.empty());
    return true;
}

TEST(QuantThenRun, SmallGraphsOnBothRoadsWithEveryMethod) {
    for (const QuantRunGraph& graph : kQuantRunGraphs) {
        TempDir dir;
        const std::string boundary = graph.write(dir);
        dir.write("feats.csv", normal_features(8, graph.sample_values, graph.magnitudes));
        for (const char* generation : {"v180", "v150"}) {
            if (!graph.v180 && std::string(generation) == "v180") continue;
            for (const char* method : kQuantMethods)
                for (const char* format : {"DATA_COMPRESS_ENABLE: true\n", "DATA_COMPRESS_ENABLE: false\n"}) {
                    SCOPED_TRACE(fmt::format("{} {} {}{}", graph.name, generation, method, format));
                    if (!quant_then_run(dir, boundary + method + format, generation)) continue;
                    const ScaleRecords records = scale_records_by_name(dir);
                    if (graph.check) graph.check(records, std::string(format).find("true") != std::string::npos ? 127 : 32767);
                }
        }
    }
}

// The shared keyword-spotting graphs, cut to what runs on the NPU.
TEST(QuantThenRun, RealModelsOnBothRoadsWithEveryMethod) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    // int8 where a clipping bound differs most from the largest magnitude; the int8 bound search
    // of kld is the costly one, so the other graphs keep int16.
    const struct {
        const RealModel& model;
        const char* extra;  // further settings
        bool on_v180;
    } models[] = {
        {DNN_S, "", true},
        {CNN_S, "", true},
        // SAME depthwise convolutions: the v150 road only.
        {DS_CNN_S, "DATA_COMPRESS_ENABLE: true\n", false},
    };
    for (const auto& [model, extra, on_v180] : models) {
        TempDir dir;
        dir.write("feats.csv", normal_features(4, sample_size(model)));
        const std::string boundary =
            fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{{}: {}}}\nOUTPUT_OPS: [{}]\n{}", model_path(model.file).string(),
                        model.input, shape_text(model.shape), model.output, extra);
        for (const char* generation : {"v180", "v150"}) {
            if (!on_v180 && std::string(generation) == "v180") continue;
            for (const char* method : kQuantMethods) {
                SCOPED_TRACE(fmt::format("{} {} {}", model.file, generation, method));
                if (quant_then_run(dir, boundary + method, generation)) scale_records_by_name(dir);
            }
        }
    }
}

}  // namespace
}  // namespace velkor::testing
