// The calibration road from the command line: `velkor quant` writes SCALE_FILE from a features
// file alone, and `velkor run` compiles the model with those scales.
#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/ramp.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/scalewise.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

// input [1, 8, 8, 4] -> Conv2D w1 [3, 3, 4, 8] SAME "conv" -> depthwise w2 [3, 3, 8, 1] VALID
// "dw" -> Identity "out".
void write_model(const TempDir& dir) {
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    auto w1 = b.constant("w1", DT_FLOAT, {3, 3, 4, 8}, ramp(3 * 3 * 4 * 8, 7, 1.0 / 16));
    auto w2 = b.constant("w2", DT_FLOAT, {3, 3, 8, 1}, ramp(3 * 3 * 8, 5, 1.0 / 8));
    b.op("Conv2D", "conv", {input, w1}).attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME").attr("data_format", "NHWC").attr("dilations", {1, 1, 1, 1});
    b.op("DepthwiseConv2dNative", "dw", {"conv", w2})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "VALID")
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    b.op("Identity", "out", {"dw"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(12, 8 * 8 * 4, 7));
}

// `extra` may set IN_FEATS_FILE itself; a key is given once.
std::string config_text(const std::string& extra) {
    const bool own_feats = extra.find("IN_FEATS_FILE:") != std::string::npos;
    return std::string("MODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 8, 8, 4]}\nOUTPUT_OPS: [out]\n") +
           (own_feats ? "" : "IN_FEATS_FILE: feats.csv\n") + "SCALE_FILE: scales.json\nOUTPUT_FILE: model.c\n" + extra;
}

// The largest magnitude of every tensor over the features, by the reference evaluator.
std::map<std::string, double> reference_maxima(const TempDir& dir) {
    const GraphDef graph = read_graph_def((dir / "model.pb").string());
    const auto samples = v180::scalewise::read_features((dir / "feats.csv").string(), {1, 8, 8, 4});
    Evaluator evaluator(graph);
    std::map<std::string, double> maxima;
    for (const auto& sample : samples) {
        const auto outs = evaluator.run({{"input", sample[0]}}, {"input", "conv", "dw", "out"});
        const char* names[] = {"input", "conv", "dw", "out"};
        for (size_t k = 0; k < 4; ++k)
            for (const float v : outs[k].view<float>()) maxima[names[k]] = std::max(maxima[names[k]], double{std::abs(v)});
    }
    return maxima;
}

TEST(QuantV180, QuantThenRunForEveryMethod) {
    TempDir dir;
    write_model(dir);
    const auto maxima = reference_maxima(dir);
    const struct {
        const char* settings;
        const char* line;  // a line only this method prints
    } cases[] = {
        {"QUANT_METHOD: minmax\n", nullptr},
        {"QUANT_METHOD: kld\n", nullptr},
        {"QUANT_METHOD: aciq\n", nullptr},
        {"QUANT_METHOD: aciq_mse\n", nullptr},
        {"BLOCK_QUANT: true\nQUANT_METHOD: kld\n", "The code took "},
        {"BLOCK_QUANT: true\nDATA_COMPRESS_ENABLE: true\n", "The code took "},
        {"DATA_COMPRESS_ENABLE: true\nQUANT_METHOD: kld\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        std::filesystem::remove(dir / "scales.json");
        dir.write("cfg.yaml", config_text(c.settings));
        auto result = run_velkor("quant -c cfg.yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(result.output.find("Scale records of 8 tensors written to "), std::string::npos) << result.output;
        // MAC ops (conv, dw) and the others (input, out) run as two calls with block-wise ranges.
        EXPECT_NE(result.output.find(c.line ? "Run layers: (0-2)/(2) ..." : "Run layers: (0-4)/(4) ..."), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("12/12 samples"), std::string::npos) << result.output;
        if (c.line) {
            EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
        }

        // Weights, the measured layers, then the input's conversion and the output's copy.
        const auto doc = nlohmann::json::parse(read_file_bytes((dir / "scales.json").string()));
        std::vector<std::string> names;
        std::map<std::string, nlohmann::json> by_name;
        for (const auto& record : doc) {
            names.push_back(record.at("name"));
            by_name.emplace(record.at("name"), record);
            const double scale = record.at("scale");
            EXPECT_TRUE(std::isfinite(scale) && scale > 0) << record.dump();
        }
        EXPECT_EQ(names, (std::vector<std::string>{"w1", "w2", "input", "conv", "dw", "out", "input", "out"}));
        const bool int8 = std::string(c.settings).find("DATA_COMPRESS_ENABLE: true") != std::string::npos;
        const double levels = int8 ? 127 : 32767;
        EXPECT_EQ(by_name.at("conv").at("format"), int8 ? "int8" : "int16");
        // The weights and the input (the features themselves) take their largest magnitude.
        EXPECT_DOUBLE_EQ(by_name.at("w1").at("max").get<double>(), 0.1875);
        EXPECT_DOUBLE_EQ(by_name.at("w2").at("scale").get<double>(), 0.25 / levels);
        // Identity passes its input on: both end with one scale.
        EXPECT_EQ(by_name.at("out").at("scale"), by_name.at("dw").at("scale"));
        if (std::string(c.settings) == "QUANT_METHOD: minmax\n") {
            for (const char* layer : {"input", "conv", "dw"})
                EXPECT_NEAR(by_name.at(layer).at("max").get<double>(), maxima.at(layer), 1e-6 * maxima.at(layer)) << layer;
        }
        if (std::string(c.settings).starts_with("BLOCK_QUANT")) {
            // Partial sums can only widen a MAC op's range.
            EXPECT_GE(by_name.at("conv").at("max").get<double>(), maxima.at("conv") * (1 - 1e-6));
        }

        result = run_velkor("run -c cfg.yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(result.output.find("Compile OK."), std::string::npos);
    }
}

TEST(QuantV180, FailuresNameWhatIsWrongAndLeaveTheScaleFileAlone) {
    TempDir dir;
    write_model(dir);
    const struct {
        const char* feats;
        const char* settings;
        const char* expected;
    } cases[] = {
        {"", "", "feats.csv holds no calibration sample"},
        {"1,2,3,\n", "", "feats.csv line 1: 4 fields, but a sample of shape [1, 8, 8, 4] holds 256 values"},
        {nullptr, "IN_FEATS_FILE: \"\"\n", "[ERROR] IN_FEATS_FILE is not set"},
        {nullptr, "IN_FEATS_FILE: missing.csv\n", "missing.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        dir.write("scales.json", "[]\n");
        dir.write("bad.csv", c.feats ? c.feats : "");
        dir.write("cfg.yaml", config_text(c.feats ? std::string("IN_FEATS_FILE: bad.csv\n") + c.settings : c.settings));
        const auto result = run_velkor("quant -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1);
        std::string expected = c.expected;
        if (c.feats) expected.replace(expected.find("feats.csv"), 9, "bad.csv");
        EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Error! Now Exit..."), std::string::npos);
        EXPECT_EQ(read_file_bytes((dir / "scales.json").string()), "[]\n");
    }
}

// With FUSE_BN both roads read the folded graph: the batch norm behind the convolution and its
// bias add is folded into them, `velkor quant` calibrates the folded weights and bias, and
// `velkor run` compiles with those records.
TEST(QuantV180, FoldedBatchNormQuantThenRun) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    auto w = b.constant("w", DT_FLOAT, {3, 3, 4, 8}, ramp(3 * 3 * 4 * 8, 7, 1.0 / 16));
    auto bias = b.constant("b", DT_FLOAT, {8}, ramp(8, 5, 1.0 / 8));
    b.op("Conv2D", "conv", {input, w})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "SAME")
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    b.op("BiasAdd", "bias_add", {"conv", bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    std::vector<std::string> bn_inputs = {"bias_add"};
    for (const char* part : {"gamma", "beta", "mean", "variance"}) {
        std::vector<double> values = ramp(8, 3, 1.0 / 8);
        if (std::string(part) == "variance")
            for (double& v : values) v += 0.5;
        bn_inputs.push_back(b.constant(std::string("bn/") + part, DT_FLOAT, {8}, values).name());
    }
    b.op("FusedBatchNorm", "bn", bn_inputs)
        .attr("T", DT_FLOAT)
        .attr("epsilon", 0.001f)
        .attr("is_training", false)
        .attr("data_format", "NHWC");
    b.op("Relu", "out", {"bn"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(12, 8 * 8 * 4, 7));
    dir.write("cfg.yaml", config_text("FUSE_BN: true\n"));
    auto result = run_velkor("quant -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("FUSED_BN_OPS:\nbn\n"), std::string::npos) << result.output;
    // The filter scaled by gamma / sqrt(variance + epsilon) per output channel, and the bias the
    // fold made; the convolution's output now bears the batch norm's name.
    const auto doc = nlohmann::json::parse(read_file_bytes((dir / "scales.json").string()));
    std::map<std::string, double> maxima;
    for (const auto& record : doc) maxima[record.at("name")] = record.at("max");
    EXPECT_EQ(maxima.size(), 5u) << doc.dump();
    EXPECT_TRUE(maxima.contains("conv_bn_offset") && maxima.contains("bn")) << doc.dump();
    const std::vector<double> w_values = ramp(3 * 3 * 4 * 8, 7, 1.0 / 16), gamma = ramp(8, 3, 1.0 / 8);
    double folded = 0;
    for (size_t i = 0; i < w_values.size(); ++i)
        folded = std::max(folded, std::abs(w_values[i] * gamma[i % 8] / std::sqrt(gamma[i % 8] + 0.5 + 0.001)));
    EXPECT_NEAR(maxima["w"], folded, 1e-6 * folded);
    result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Compile OK."), std::string::npos);
}

}  // namespace
}  // namespace velkor::testing
