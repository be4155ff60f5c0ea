// Convolutions and pools on the v100 road through `velkor run --generation v100`: graphs of the
// graph builder compile to the container, whose images read back pass the structural check and
// hold the commands of each op, a pool writing the padded plane of the convolution it feeds.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/real_models.h"
#include "support/small_models.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

using Cmds = std::vector<nb::DecodedCmd>;

std::vector<std::string> names_in(const Cmds& cmds) {
    std::vector<std::string> names;
    for (const auto& c : cmds) names.emplace_back(c.name);
    return names;
}

ConvLayer conv_by(const std::string& weight, Shape filter, double step, std::vector<int64_t> strides,
                  const std::string& padding, const std::string& format) {
    return {weight, std::move(filter), step, std::move(strides), padding, format};
}

const std::vector<int64_t> kUnitStrides = {1, 1, 1, 1};
const std::vector<int64_t> kHalvingWindow = {1, 1, 2, 2};

// A small model of the v100 road: its graph, how it is compiled, the commands its image holds in
// image order (not compared when empty), its output's shape (not compared when null), and what
// else the row asserts of the container and its commands.
struct ConvModel {
    const char* what;
    ModelBuilder build;
    std::string settings;
    Emit emit;
    std::vector<std::string> commands;
    const char* shape;
    std::function<void(const Container&, const Cmds&)> check;
};
// A row shows as its name, not as its bytes, wherever a test prints it.
void PrintTo(const ConvModel& row, std::ostream* out) { *out << row.what; }

const ConvModel kConvModels[] = {
    // x [1, 4, 10, 10] NCHW -> 3x3 SAME convolution to 8 channels -> 2x2 max pool -> 3x3 SAME
    // convolution "out": the first convolution copies x into padded planes, the pool writes its
    // 5x5 result into the 7x7 planes the second convolution reads, which copies nothing.
    {"NchwConvolutionsAroundAPool",
     [](tf::GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 4, 10, 10});
         conv_layer(b, "c1", "x", conv_by("w1", {3, 3, 4, 8}, 0.125, kUnitStrides, "SAME", "NCHW"));
         pool_op(b, "MaxPool", "p", "c1", kHalvingWindow, kHalvingWindow, "VALID", "NCHW");
         conv_layer(b, "out", "p", conv_by("w2", {3, 3, 8, 8}, 0.25, kUnitStrides, "SAME", "NCHW"));
     },
     "GENERATION: v100\nNRE: false\nINPUT_OPS:\n  x: [1, 4, 10, 10]\nOUTPUT_OPS: [out]\n", Emit::CAndContainer,
     {"matrix_copy", "matrix_copy", "matrix_copy", "matrix_copy", "conv2d", "pool", "conv2d"}, "[1, 8, 5, 5]",
     [](const Container& c, const Cmds& cmds) {
         EXPECT_EQ(v100_chain(c.cmd).size(), cmds.size());
         const nb::DecodedCmd& copy = cmds[0];
         EXPECT_EQ(copy.field("src_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
         EXPECT_EQ(copy.field("dst_rows"), 12u);
         const nb::DecodedCmd& first = cmds[4];
         EXPECT_EQ(first.field("input_offs"), copy.field("dst_offs"));
         EXPECT_EQ(first.field("input_d2"), 12u);
         const nb::DecodedCmd& pool = cmds[5];
         EXPECT_EQ(pool.field("input_offs"), first.field("output_offs"));
         EXPECT_EQ((std::vector<uint32_t>{pool.field("plane_height"), pool.field("plane_width"), pool.field("top"),
                                          pool.field("left")}),
                   (std::vector<uint32_t>{7, 7, 1, 1}));
         const nb::DecodedCmd& second = cmds[6];
         EXPECT_EQ(second.field("input_kind"), static_cast<uint32_t>(nb::CPU_COMMON_ADDR));
         EXPECT_EQ(second.field("input_offs"), pool.field("output_offs"));
         EXPECT_EQ(second.field("input_d2"), 7u);
         EXPECT_EQ(second.field("output_kind"), static_cast<uint32_t>(nb::CPU_OUT_ADDR));
     }},
    // The convolutional front of a recurrent model: x [1, 49, 10, 1] NHWC, a 10x4 VALID
    // convolution at stride 2 to 48 filters: the even kernel width has x copied out of the input
    // area, and the MCU turns the NCHW result into NHWC.
    {"NhwcFrontOfARecurrentModel",
     [](tf::GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 49, 10, 1});
         conv_layer(b, "conv", "x", conv_by("w", {10, 4, 1, 48}, 0.0625, {1, 2, 2, 1}, "VALID", "NHWC"));
     },
     "GENERATION: v100\nINPUT_OPS:\n  x: [1, 49, 10, 1]\nOUTPUT_OPS: [conv]\n", Emit::CAndContainer,
     {"load_firmware", "vector_copy", "conv2d", "mcu"}, "[1, 20, 4, 48]",
     [](const Container&, const Cmds& cmds) {
         EXPECT_EQ(cmds[1].field("src_count"), 490u);
         const nb::DecodedCmd& conv = cmds[2];
         EXPECT_EQ((std::vector<uint32_t>{conv.field("input_d1"), conv.field("input_d2"), conv.field("input_d3")}),
                   (std::vector<uint32_t>{1, 49, 10}));
         EXPECT_EQ((std::vector<uint32_t>{conv.field("filter_d0"), conv.field("filter_d2"), conv.field("filter_d3")}),
                   (std::vector<uint32_t>{48, 10, 4}));
         EXPECT_EQ(cmds[3].field("type_id"), 5003u);
     }},
    // The same front with the bias, Relu and Reshape to [1, 20, 192] of the model behind it.
    {"NhwcFrontWithBiasReluAndReshape",
     [](tf::GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 49, 10, 1});
         conv_layer(b, "conv", "x", conv_by("w", {10, 4, 1, 48}, 0.0625, {1, 2, 2, 1}, "VALID", "NHWC"));
         constant_operand(b, "Add", "add", "conv", "bias", {48}, ramp(48, 7, 0.5));
         float_op(b, "Relu", "relu", {"add"});
         b.constant("shape", DT_INT32, {3}, {1, 20, 192});
         float_op(b, "Reshape", "out", {"relu", "shape"});
     },
     "GENERATION: v100\nINPUT_OPS:\n  x: [1, 49, 10, 1]\nOUTPUT_OPS: [out]\n", Emit::Container, {}, "[1, 20, 192]",
     nullptr},
    // An NCHW 1x1 convolution runs as a matrix multiply between two MCU layout steps, the private
    // routine Conv2D_1x1_Transpose: with firmware loads, its load goes in front of its commands
    // and the reload of the public firmware behind them, all in one chain.
    {"NchwOneByOneRunsAsItsPrivateRoutine",
     [](tf::GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 8, 4, 4});
         conv_layer(b, "out", "x", conv_by("w", {1, 1, 8, 6}, 0.25, kUnitStrides, "SAME", "NCHW"));
     },
     "GENERATION: v100\nINPUT_OPS:\n  x: [1, 8, 4, 4]\nOUTPUT_OPS: [out]\n", Emit::CAndContainer, {}, "[1, 6, 4, 4]",
     [](const Container& c, const Cmds& cmds) {
         std::vector<std::string> chain;
         std::vector<uint32_t> selectors;
         for (int64_t offset : v100_chain(c.cmd)) {
             const auto it = std::find_if(cmds.begin(), cmds.end(), [&](const auto& cmd) { return cmd.offset == offset; });
             ASSERT_NE(it, cmds.end());
             chain.emplace_back(it->name);
             if (it->name == "load_firmware") selectors.push_back(it->field("selector"));
             if (it->name == "mcu") selectors.push_back(it->field("type_id"));
         }
         EXPECT_EQ(chain, (std::vector<std::string>{"load_firmware", "load_firmware", "mcu", "matmul", "mcu", "load_firmware"}));
         EXPECT_EQ(selectors, (std::vector<uint32_t>{0, 15016, 5025, 5026, 0}));
         EXPECT_EQ(chain.size(), cmds.size());
     }},
    // x -> NCHW Conv2D -> Add of a [C, 1, 1] constant, merged into one Conv2DAdd -> AvgPool -> out.
    {"ConvolutionPlusAddMergesAheadOfAPool",
     [](tf::GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 3, 8, 8});
         conv_layer(b, "conv", "x", conv_by("w", {3, 3, 3, 4}, 0.125, kUnitStrides, "SAME", "NCHW"));
         constant_operand(b, "Add", "add", "conv", "bias", {4, 1, 1}, {0.5, -0.5, 1, 2});
         pool_op(b, "AvgPool", "out", "add", kHalvingWindow, kHalvingWindow, "VALID", "NCHW");
     },
     "GENERATION: v100\nNRE: false\nINPUT_OPS:\n  x: [1, 3, 8, 8]\nOUTPUT_OPS: [out]\n", Emit::Container,
     {"matrix_copy", "matrix_copy", "matrix_copy", "conv2d_add", "pool"}, nullptr,
     [](const Container&, const Cmds& cmds) { EXPECT_EQ(cmds[4].field("input_offs"), cmds[3].field("output_offs")); }},
};

class V100ConvModel : public ::testing::TestWithParam<ConvModel> {};

TEST_P(V100ConvModel, CompilesToItsCommands) {
    const ConvModel& row = GetParam();
    TempDir dir;
    const ModelRun run = run_model(dir, row.build, row.settings, row.emit);
    ASSERT_TRUE(run.container) << run.cli.output;
    EXPECT_EQ(check_v100_image(v100_image(*run.container)), std::vector<std::string>{});
    const Cmds cmds = nb::decode_commands(run.container->cmd);
    if (!row.commands.empty()) {
        ASSERT_EQ(names_in(cmds), row.commands);
    }
    if (row.shape) {
        EXPECT_EQ(run.container->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse(row.shape));
    }
    if (row.check) row.check(*run.container, cmds);
}

INSTANTIATE_TEST_SUITE_P(V100Conv, V100ConvModel, ::testing::ValuesIn(kConvModels),
                         [](const ::testing::TestParamInfo<ConvModel>& info) { return std::string(info.param.what); });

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
        const ModelRun run = run_model(
            dir,
            [&](tf::GraphBuilder& b) {
                b.placeholder("x", DT_FLOAT, Shape{1, 2, 10, 10});
                conv_layer(b, "conv", "x", conv_by("w", {3, 3, 2, c.k}, 0.125, kUnitStrides, "VALID", "NCHW"));
                constant_operand(b, "AddV2", "o", "conv", "k", c.addend, ramp(element_count(c.addend), 7, 0.5));
            },
            "GENERATION: v100\nINPUT_OPS:\n  x: [1, 2, 10, 10]\nOUTPUT_OPS: [o]\n");
        if (std::string_view(c.outcome).starts_with("[ERROR]")) {
            expect_stopped(dir, run, c.outcome);
            continue;
        }
        ASSERT_TRUE(run.container) << run.cli.output;
        EXPECT_EQ(check_v100_image(v100_image(*run.container)), std::vector<std::string>{});
        const std::vector<std::string> names = names_in(nb::decode_commands(run.container->cmd));
        EXPECT_EQ(std::count(names.begin(), names.end(), "conv2d_add"), c.merged ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "conv2d"), c.merged ? 0 : 1);
        EXPECT_EQ(run.container->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse(c.outcome));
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
        const ModelRun run = run_model(
            dir,
            [&](tf::GraphBuilder& b) {
                b.placeholder("x", DT_FLOAT, Shape{1, 1, 20, 20});
                ConvLayer layer = conv_by("w", {3, 3, 1, 1}, 0.25, kUnitStrides, "VALID", "NCHW");
                layer.type = c.type;
                conv_layer(b, "conv", "x", layer).attr("dilations", c.dilations);
                if (c.add_behind) constant_operand(b, "AddV2", "o", "conv", "k", {1, 1, 8, 8}, ramp(64, 7, 0.5));
            },
            std::string("GENERATION: v100\nINPUT_OPS:\n  x: [1, 1, 20, 20]\nOUTPUT_OPS: [") + (c.add_behind ? "o" : "conv") +
                "]\n");
        if (*c.refusal) {
            expect_stopped(dir, run, c.refusal);
            continue;
        }
        ASSERT_TRUE(run.container) << run.cli.output;
        EXPECT_EQ(check_v100_image(v100_image(*run.container)), std::vector<std::string>{});
        EXPECT_EQ(run.container->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 1, 18, 18]"));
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
                                          model_path(c.model.file).string(), c.settings, c.model.input,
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
