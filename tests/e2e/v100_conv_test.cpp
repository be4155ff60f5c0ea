// Convolutions and pools on the v100 road through `velkor run --generation v100`: graphs of the
// graph builder compile to the container, whose images read back pass the structural check and
// hold the commands of each op, a pool writing the padded plane of the convolution it feeds.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/real_models.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

std::vector<double> conv_ramp(int64_t count, double scale) { return ramp(count, 7, scale); }

NodeBuilder window_node(GraphBuilder& b, const char* type, const std::string& name, std::vector<std::string> inputs,
                        const std::vector<int64_t>& strides, const char* padding, const char* format) {
    return b.op(type, name, std::move(inputs)).attr("T", DT_FLOAT).attr("strides", strides).attr("padding", padding).attr("data_format", format);
}

std::vector<std::string> names_in(const std::vector<nb::DecodedCmd>& cmds) {
    std::vector<std::string> names;
    for (const auto& c : cmds) names.emplace_back(c.name);
    return names;
}

// x [1, 4, 10, 10] NCHW -> 3x3 SAME convolution to 8 channels -> 2x2 max pool -> 3x3 SAME
// convolution "out": the first convolution copies x into padded planes, the pool writes its
// 5x5 result into the 7x7 planes the second convolution reads, which copies nothing.
TEST(V100Conv, NchwConvolutionsAroundAPool) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 10, 10});
    auto w1 = b.constant("w1", DT_FLOAT, {3, 3, 4, 8}, conv_ramp(3 * 3 * 4 * 8, 0.125));
    auto c1 = window_node(b, "Conv2D", "c1", {x, w1}, {1, 1, 1, 1}, "SAME", "NCHW");
    auto p = b.op("MaxPool", "p", {c1}).attr("T", DT_FLOAT).attr("ksize", std::vector<int64_t>{1, 1, 2, 2})
                 .attr("strides", std::vector<int64_t>{1, 1, 2, 2}).attr("padding", "VALID").attr("data_format", "NCHW");
    auto w2 = b.constant("w2", DT_FLOAT, {3, 3, 8, 8}, conv_ramp(3 * 3 * 8 * 8, 0.25));
    window_node(b, "Conv2D", "out", {p, w2}, {1, 1, 1, 1}, "SAME", "NCHW");
    b.write((dir / "model.pb").string());
    const auto c = compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nNRE: false\n"
                                                "INPUT_OPS:\n  x: [1, 4, 10, 10]\nOUTPUT_OPS: [out]\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    ASSERT_EQ(names_in(cmds), (std::vector<std::string>{"matrix_copy", "matrix_copy", "matrix_copy", "matrix_copy", "conv2d",
                                                         "pool", "conv2d"}));
    EXPECT_EQ(v100_chain(c->cmd).size(), cmds.size());
    const nb::DecodedCmd& copy = cmds[0];
    EXPECT_EQ(copy.field("src_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
    EXPECT_EQ(copy.field("dst_rows"), 12u);
    const nb::DecodedCmd& first = cmds[4];
    EXPECT_EQ(first.field("input_offs"), copy.field("dst_offs"));
    EXPECT_EQ(first.field("input_d2"), 12u);
    const nb::DecodedCmd& pool = cmds[5];
    EXPECT_EQ(pool.field("input_offs"), first.field("output_offs"));
    EXPECT_EQ((std::vector<uint32_t>{pool.field("plane_height"), pool.field("plane_width"), pool.field("top"), pool.field("left")}),
              (std::vector<uint32_t>{7, 7, 1, 1}));
    const nb::DecodedCmd& second = cmds[6];
    EXPECT_EQ(second.field("input_kind"), static_cast<uint32_t>(nb::CPU_COMMON_ADDR));
    EXPECT_EQ(second.field("input_offs"), pool.field("output_offs"));
    EXPECT_EQ(second.field("input_d2"), 7u);
    EXPECT_EQ(second.field("output_kind"), static_cast<uint32_t>(nb::CPU_OUT_ADDR));
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 8, 5, 5]"));
}

// The convolutional front of a recurrent model: x [1, 49, 10, 1] NHWC, a 10x4 VALID convolution
// at stride 2 to 48 filters: the even kernel width has x copied out of the input area, and the
// MCU turns the NCHW result into NHWC.
TEST(V100Conv, NhwcFrontOfARecurrentModel) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 49, 10, 1});
    auto w = b.constant("w", DT_FLOAT, {10, 4, 1, 48}, conv_ramp(10 * 4 * 48, 0.0625));
    window_node(b, "Conv2D", "conv", {x, w}, {1, 2, 2, 1}, "VALID", "NHWC");
    b.write((dir / "model.pb").string());
    const auto c = compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\n"
                                                "INPUT_OPS:\n  x: [1, 49, 10, 1]\nOUTPUT_OPS: [conv]\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    ASSERT_EQ(names_in(cmds), (std::vector<std::string>{"load_firmware", "vector_copy", "conv2d", "mcu"}));
    EXPECT_EQ(cmds[1].field("src_count"), 490u);
    const nb::DecodedCmd& conv = cmds[2];
    EXPECT_EQ((std::vector<uint32_t>{conv.field("input_d1"), conv.field("input_d2"), conv.field("input_d3")}),
              (std::vector<uint32_t>{1, 49, 10}));
    EXPECT_EQ((std::vector<uint32_t>{conv.field("filter_d0"), conv.field("filter_d2"), conv.field("filter_d3")}),
              (std::vector<uint32_t>{48, 10, 4}));
    EXPECT_EQ(cmds[3].field("type_id"), 5003u);
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 20, 4, 48]"));
}

// The same front with the bias, Relu and Reshape to [1, 20, 192] of the model behind it.
TEST(V100Conv, NhwcFrontWithBiasReluAndReshape) {
    TempDir dir;
    GraphBuilder full;
    auto fx = full.placeholder("x", DT_FLOAT, Shape{1, 49, 10, 1});
    auto fw = full.constant("w", DT_FLOAT, {10, 4, 1, 48}, conv_ramp(10 * 4 * 48, 0.0625));
    auto fc = window_node(full, "Conv2D", "conv", {fx, fw}, {1, 2, 2, 1}, "VALID", "NHWC");
    auto bias = full.constant("bias", DT_FLOAT, {48}, conv_ramp(48, 0.5));
    auto add = full.op("Add", "add", {fc, bias}).attr("T", DT_FLOAT);
    auto relu = full.op("Relu", "relu", {add}).attr("T", DT_FLOAT);
    auto shape = full.constant("shape", DT_INT32, {3}, {1, 20, 192});
    full.op("Reshape", "out", {relu, shape}).attr("T", DT_FLOAT);
    full.write((dir / "full.pb").string());
    dir.write("full.yaml", "MODEL_FILE: full.pb\nGENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: full.bin\n"
                           "INPUT_OPS:\n  x: [1, 49, 10, 1]\nOUTPUT_OPS: [out]\n");
    const auto result = run_velkor("run -c full.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Container full_c = read_container((dir / "full.bin").string());
    EXPECT_EQ(check_v100_image(v100_image(full_c)), std::vector<std::string>{});
    EXPECT_EQ(full_c.info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 20, 192]"));
}

// An NCHW 1x1 convolution runs as a matrix multiply between two MCU layout steps, the private
// routine Conv2D_1x1_Transpose: with firmware loads, its load goes in front of its commands and
// the reload of the public firmware behind them, all in one chain.
TEST(V100Conv, NchwOneByOneRunsAsItsPrivateRoutine) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8, 4, 4});
    auto w = b.constant("w", DT_FLOAT, {1, 1, 8, 6}, conv_ramp(48, 0.25));
    window_node(b, "Conv2D", "out", {x, w}, {1, 1, 1, 1}, "SAME", "NCHW");
    b.write((dir / "model.pb").string());
    const auto c = compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\n"
                                                "INPUT_OPS:\n  x: [1, 8, 4, 4]\nOUTPUT_OPS: [out]\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    std::vector<std::string> chain;
    std::vector<uint32_t> selectors;
    for (int64_t offset : v100_chain(c->cmd)) {
        const auto it = std::find_if(cmds.begin(), cmds.end(), [&](const auto& cmd) { return cmd.offset == offset; });
        ASSERT_NE(it, cmds.end());
        chain.emplace_back(it->name);
        if (it->name == "load_firmware") selectors.push_back(it->field("selector"));
        if (it->name == "mcu") selectors.push_back(it->field("type_id"));
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"load_firmware", "load_firmware", "mcu", "matmul", "mcu", "load_firmware"}));
    EXPECT_EQ(selectors, (std::vector<uint32_t>{0, 15016, 5025, 5026, 0}));
    EXPECT_EQ(chain.size(), cmds.size());
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 6, 4, 4]"));
}

// x -> NCHW Conv2D -> Add of a [C, 1, 1] constant, merged into one Conv2DAdd -> AvgPool -> out.
TEST(V100Conv, ConvolutionPlusAddMergesAheadOfAPool) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 3, 8, 8});
    auto w = b.constant("w", DT_FLOAT, {3, 3, 3, 4}, conv_ramp(3 * 3 * 3 * 4, 0.125));
    auto conv = window_node(b, "Conv2D", "conv", {x, w}, {1, 1, 1, 1}, "SAME", "NCHW");
    auto bias = b.constant("bias", DT_FLOAT, {4, 1, 1}, {0.5, -0.5, 1, 2});
    auto add = b.op("Add", "add", {conv, bias}).attr("T", DT_FLOAT);
    b.op("AvgPool", "out", {add}).attr("T", DT_FLOAT).attr("ksize", std::vector<int64_t>{1, 1, 2, 2})
        .attr("strides", std::vector<int64_t>{1, 1, 2, 2}).attr("padding", "VALID").attr("data_format", "NCHW");
    b.write((dir / "model.pb").string());
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nGENERATION: v100\nNRE: false\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n"
                          "INPUT_OPS:\n  x: [1, 3, 8, 8]\nOUTPUT_OPS: [out]\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Container c = read_container((dir / "model.bin").string());
    EXPECT_EQ(check_v100_image(v100_image(c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c.cmd);
    ASSERT_EQ(names_in(cmds), (std::vector<std::string>{"matrix_copy", "matrix_copy", "matrix_copy", "conv2d_add", "pool"}));
    EXPECT_EQ(cmds[4].field("input_offs"), cmds[3].field("output_offs"));
}

// x [1, 2, 10, 10] -> NCHW 3x3 VALID Conv2D to K channels [1, K, 8, 8] -> Add of a constant "o":
// the convolution takes the constant into its command only when the sum keeps the convolution's
// shape, as TensorFlow broadcasts it; another constant is an add of its own.
TEST(V100Conv, ConvolutionPlusAddMergesOnlyAnOperandWithinItsOutput) {
    const struct {
        int64_t k;
        Shape addend;
        const char* outcome;  // the output's shape, or the refusal
        bool merged;
    } cases[] = {
        {2, {2, 1, 1}, "[1, 2, 8, 8]", true},
        {2, {1, 1, 1}, "[1, 2, 8, 8]", true},
        {2, {1, 1, 1, 8}, "[1, 2, 8, 8]", true},
        {2, {2, 1, 1, 8}, "[2, 2, 8, 8]", false},
        {2, {3, 1, 1, 1}, "[3, 2, 8, 8]", false},
        {1, {3, 1, 1}, "[1, 3, 8, 8]", false},
        {2, {3, 1, 1}, "[ERROR] o Add broadcasting error: [1, 2, 8, 8] and [3, 1, 1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("K {}, addend {}", c.k, fmt::join(c.addend, "x")));
        TempDir dir;
        GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{1, 2, 10, 10});
        auto w = b.constant("w", DT_FLOAT, {3, 3, 2, c.k}, conv_ramp(3 * 3 * 2 * c.k, 0.125));
        auto conv = window_node(b, "Conv2D", "conv", {x, w}, {1, 1, 1, 1}, "VALID", "NCHW");
        int64_t count = 1;
        for (const int64_t d : c.addend) count *= d;
        auto addend = b.constant("k", DT_FLOAT, c.addend, conv_ramp(count, 0.5));
        b.op("AddV2", "o", {conv, addend}).attr("T", DT_FLOAT);
        b.write((dir / "model.pb").string());
        dir.write("cfg.yaml", "MODEL_FILE: model.pb\nGENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n"
                              "INPUT_OPS:\n  x: [1, 2, 10, 10]\nOUTPUT_OPS: [o]\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        if (std::string_view(c.outcome).starts_with("[ERROR]")) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.output.find(c.outcome), std::string::npos) << result.output;
            continue;
        }
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const Container cont = read_container((dir / "model.bin").string());
        EXPECT_EQ(check_v100_image(v100_image(cont)), std::vector<std::string>{});
        const std::vector<std::string> names = names_in(nb::decode_commands(cont.cmd));
        EXPECT_EQ(std::count(names.begin(), names.end(), "conv2d_add"), c.merged ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "conv2d"), c.merged ? 0 : 1);
        EXPECT_EQ(cont.info.at("output_ops").at(0).at("shape"), nlohmann::json::parse(c.outcome));
    }
}

// x [1, 1, 20, 20] -> NCHW 3x3 VALID convolution "o" with a "dilations" attribute: the road reads
// every kernel undilated, so only dilations of 1 compile ([1, 1, 18, 18]); TensorFlow's [1, 1, 8, 8]
// of dilation 6 is refused, before an add of that shape behind it could fail on the wrong one.
TEST(V100Conv, ConvolutionNodesWithDilationsAreRefused) {
    const struct {
        const char* type;
        std::vector<int64_t> dilations;
        bool add_behind;
        const char* refusal;  // empty: compiles
    } cases[] = {
        {"Conv2D", {1, 1, 1, 1}, false, ""},
        {"Conv2D", {1, 1, 6, 6}, false, "[ERROR] conv Conv2D dilations [1, 1, 6, 6] are not supported, only 1"},
        {"Conv2D", {1, 1, 6, 6}, true, "[ERROR] conv Conv2D dilations [1, 1, 6, 6] are not supported, only 1"},
        {"Conv2D", {1, 1, 0, 0}, false, "[ERROR] conv Conv2D dilations [1, 1, 0, 0] are not supported, only 1"},
        {"Conv2D", {1, 1, 2147483648, 1}, false,
         "[ERROR] conv Conv2D dilations [1, 1, 2147483648, 1] are not supported, only 1"},
        {"DepthwiseConv2dNative", {1, 1, 1, 1}, false, ""},
        {"DepthwiseConv2dNative", {1, 1, 2, 2}, false,
         "[ERROR] conv DepthwiseConv2dNative dilations [1, 1, 2, 2] are not supported, only 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}{}", c.type, fmt::join(c.dilations, ","), c.add_behind ? ", add behind" : ""));
        TempDir dir;
        GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{1, 1, 20, 20});
        auto w = b.constant("w", DT_FLOAT, {3, 3, 1, 1}, conv_ramp(9, 0.25));
        auto conv = window_node(b, c.type, "conv", {x, w}, {1, 1, 1, 1}, "VALID", "NCHW").attr("dilations", c.dilations);
        std::string out = conv;
        if (c.add_behind) {
            auto k = b.constant("k", DT_FLOAT, {1, 1, 8, 8}, conv_ramp(64, 0.5));
            out = b.op("AddV2", "o", {conv, k}).attr("T", DT_FLOAT);
        }
        b.write((dir / "model.pb").string());
        dir.write("cfg.yaml", "MODEL_FILE: model.pb\nGENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n"
                              "INPUT_OPS:\n  x: [1, 1, 20, 20]\nOUTPUT_OPS: [" + out + "]\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        if (*c.refusal) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.output.find(c.refusal), std::string::npos) << result.output;
            EXPECT_FALSE(std::filesystem::exists(dir / "model.bin"));
            continue;
        }
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const Container cont = read_container((dir / "model.bin").string());
        EXPECT_EQ(check_v100_image(v100_image(cont)), std::vector<std::string>{});
        EXPECT_EQ(cont.info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 1, 18, 18]"));
    }
}

// The shared real models on the v100 road: the dense and the recurrent one compile whole; the
// convolutional ones stop where the road says it cannot go.
TEST(V100Conv, RealModelsCompileOrStopWithTheirRefusal) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    const struct {
        const RealModel& model;
        const char* settings;
        const char* message;  // empty: compiles
    } cases[] = {
        {DNN_S, "", ""},
        {LSTM_S, "", ""},
        {DS_CNN_S, "FUSE_BN: true\n",
         "[ERROR] MobileNet/conv_ds_1/depthwise_conv/depthwise DepthwiseConv2dNative data format must be NCHW"},
        {CNN_S, "FUSE_BN: true\n", "[ERROR] FusedBatchNorm is not supported!"},
        {CNN_S, "", "[ERROR] FusedBatchNorm is not supported!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model.file) + " " + c.settings);
        TempDir dir;
        dir.write("cfg.yaml", fmt::format("MODEL_FILE: {}\nGENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n{}"
                                          "INPUT_OPS:\n  {}: [{}]\nOUTPUT_OPS: [labels_softmax]\n",
                                          (models_dir() / c.model.file).string(), c.settings, c.model.input,
                                          fmt::join(c.model.shape, ", ")));
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        if (*c.message) {
            EXPECT_EQ(result.exit_code, 1) << result.output;
            EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
            EXPECT_FALSE(std::filesystem::exists(dir / "model.bin"));
            continue;
        }
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(check_v100_image(v100_image(read_container((dir / "model.bin").string()))), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velkor::testing
