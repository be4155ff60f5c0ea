// The compile road from the command line: graphs written with the graph builder, compiled by
// the velkor program, outputs read back.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "example_model.h"
#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

// input [1, 8, 8, 4] -> Identity "output", with scales for both.
void write_identity_model(const TempDir& dir) {
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    float_op(b, "Identity", "output", {input});
    b.placeholder("spare", DT_FLOAT, Shape{1});  // an input no output needs
    b.write((dir / "model.pb").string());
    write_scale_rows(dir, {{"input", 1.0 / 4096, 8.0, Format::Int16}, {"output", 1.0 / 4096, 8.0, Format::Int16}});
}

std::string config_text(const std::string& output_type, const std::string& output_file, const std::string& extra = "") {
    return "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 8, 8, 4]\nOUTPUT_OPS: [output]\n"
           "OUTPUT_TYPE: " + output_type + "\nOUTPUT_FILE: " + output_file + "\n" + extra;
}

TEST(Compile, IdentityGraphToBinaryContainer) {
    TempDir dir;
    write_identity_model(dir);
    dir.write("cfg.yaml", config_text("raw", "model.bin"));
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Compile OK."), std::string::npos);

    const Container c = read_container(dir / "model.bin");
    EXPECT_EQ(c.check, 0xFFFFFFFFu);
    EXPECT_EQ(c.info.at("input_num"), 1);
    EXPECT_EQ(c.info.at("output_num"), 1);
    EXPECT_EQ(c.info.at("input_ops")[0].at("op_name"), "input");
    EXPECT_EQ(c.info.at("input_ops")[0].at("shape"), nlohmann::json::array({1, 8, 8, 4}));
    EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), "output");
    EXPECT_EQ(c.info.at("data_in_len"), 1 * 8 * 8 * 4 * 2);   // half-precision input
    EXPECT_EQ(c.info.at("data_out_len"), 1 * 8 * 8 * 4 * 4);  // float32 output
    EXPECT_EQ(c.info.at("tmp_content_len"), 0);
    EXPECT_EQ(c.info.at("pb_md5").get<std::string>().size(), 32u);

    // The chain: compact commands, the very last one in full form and closing the chain.
    // Two 17-word op-unit commands: the input conversion compact, the output conversion full.
    ASSERT_EQ(c.cmd.size(), 16u + 17u);
    const std::span<const uint32_t> all(c.cmd);
    EXPECT_EQ(v180::bitloom::split_cmds(all.first(16), true).size(), 1u);
    EXPECT_EQ(v180::bitloom::split_cmds(all.last(17), false).size(), 1u);
    EXPECT_EQ(c.cmd[16 + 1], v180::bitloom::CMD_CHAIN_END);
    size_t end_markers = 0;
    for (uint32_t word : c.cmd) end_markers += word == v180::bitloom::CMD_CHAIN_END;
    EXPECT_EQ(end_markers, 1u);
}

TEST(Compile, IdentityGraphToCSourceThatCompiles) {
    TempDir dir;
    write_identity_model(dir);
    dir.write("cfg.yaml", config_text("c_code", "model.c", "VERBOSE: true\nMEMINFO: true\n"));
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    for (const char* line : {"-----------OPS----------", "total ops: 4", "total flops:       0",
                             "======================================= WEIGHTS", "========================================= DATA",
                             "input_copy", "Compile OK."})
        EXPECT_NE(result.output.find(line), std::string::npos) << line;
    // The dump comes before the memory report, and both before the success line.
    EXPECT_LT(result.output.find("-----------OPS"), result.output.find("= WEIGHTS"));
    EXPECT_LT(result.output.find("= WEIGHTS"), result.output.find("Compile OK."));

    const std::string command = "cd '" + dir.path().string() + "' && cc -c -Wall -Werror model.c -o model.o 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// The C source is ISO C as the strictest warnings of gcc and clang read it: an empty image (no
// weights, no MCU records) is no zero-size array.
TEST(Compile, CSourceHasNoWarningUnderPedanticGccAndClang) {
    TempDir dir;
    write_identity_model(dir);
    std::filesystem::rename(dir / "scales.json", dir / "identity_scales.json");
    dir.write("identity.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: identity_scales.json\nINPUT_OPS:\n  input: [1, 8, 8, 4]\n"
                               "OUTPUT_OPS: [output]\nOUTPUT_FILE: identity.c\n");
    examples::write_example_model(dir.path());  // example_model.pb and its scales.json
    dir.write("example.yaml", "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
                              "OUTPUT_OPS: [pointwise]\nOUTPUT_FILE: example.c\n");
    for (const char* source : {"example", "identity"}) {
        const auto result = run_velkor(std::string("run -c ") + source + ".yaml", dir.path());
        ASSERT_EQ(result.exit_code, 0) << result.output;
    }
    EXPECT_NE(read_file_bytes((dir / "identity.c").string()).find("weight_content[1] __attribute__ ((aligned(64))) = {0};"),
              std::string::npos);
    int compilers = 0;
    for (const char* compiler : {"gcc", "clang"}) {
        if (std::system((std::string("command -v ") + compiler + " >/dev/null 2>&1").c_str()) != 0) continue;
        ++compilers;
        for (const char* source : {"example.c", "identity.c"}) {
            const std::string command = "cd '" + dir.path().string() + "' && " + compiler +
                                        " -c -Wall -Wextra -pedantic -Werror " + source + " -o out.o 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << compiler << " " << source;
        }
    }
    EXPECT_GT(compilers, 0) << "neither gcc nor clang is installed";
}

TEST(Compile, FailuresNameWhatIsWrongAndLeaveNoOutput) {
    TempDir dir;
    write_identity_model(dir);
    struct Case {
        std::string config;
        std::string expected;
        std::string overrides = "";
    };
    const Case cases[] = {
        {config_text("c_code", "out.c"), "[ERROR] MODEL_FILE can't be found: ", " --set MODEL_FILE=missing.pb"},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {nope: [1]}\nOUTPUT_OPS: [output]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config INPUT_OPS error, no input op called \"nope\""},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 8, 8, 4]}\nOUTPUT_OPS: [nope]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config OUTPUT_OPS error, no output op called \"nope\""},
        {config_text("c_code", "out.c"), "SCALE_FILE " + (dir / "none.json").string() + " is missing",
         " --set SCALE_FILE=none.json"},
        {config_text("PDF", "out.c"), "[ERROR] configuration key OUTPUT_TYPE: expected one of c_code, raw, got \"PDF\""},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 8, 8, 4], spare: [1]}\nOUTPUT_OPS: [output]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config INPUT_OPS error, input op \"spare\" feeds none of the configured outputs"},
    };
    for (const auto& c : cases) {
        dir.write("bad.yaml", c.config);
        const auto result = run_velkor("run -c bad.yaml" + c.overrides, dir.path());
        EXPECT_EQ(result.exit_code, 1) << c.expected;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c")) << c.expected;
    }
}

TEST(Compile, RealModelsStopAtTheFirstOpTypeWithoutAClass) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    struct Case {
        const char* file;
        const char* input;
        const char* shape;
        const char* output;
        const char* expected;
    };
    const Case cases[] = {
        {"CNN_S.pb", "Reshape_1", "[1, 49, 10, 1]", "labels_softmax", "[ERROR] Softmax is not supported!"},
        {"DNN_S.pb", "Reshape", "[1, 250]", "labels_softmax", "[ERROR] Softmax is not supported!"},
        {"LSTM_S.pb", "Reshape_1", "[1, 25, 10]", "labels_softmax", "[ERROR] TensorArrayV3 is not supported!"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        dir.write("cfg.yaml", std::string("MODEL_FILE: ") + model_path(c.file).string() + "\nINPUT_OPS: {" + c.input +
                                  ": " + c.shape + "}\nOUTPUT_OPS: [\"" + c.output + "\"]\nOUTPUT_FILE: out.c\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1) << c.file;
        EXPECT_NE(without_dots(result.output)
                      .find(std::string(c.expected) + "\nSome op types are not supported!\nError! Now Exit..."),
                  std::string::npos)
            << c.file << "\n" << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
    }
}


// DS_CNN_S from where a user starts, its input Reshape_1: the first convolution, calibrated,
// compiles; the first depthwise layer is SAME, which the depthwise command does not run (it runs
// VALID only, and this road has no rewrite of one into the other), and stops the compile by name.
TEST(Compile, DsCnnSStopsAtItsFirstDepthwiseLayer) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    dir.write("feats.csv", lcg_features(2, 49 * 10, 5));
    const std::string settings = "MODEL_FILE: " + model_path("DS_CNN_S.pb").string() +
                                 "\nINPUT_OPS: {Reshape_1: [1, 49, 10, 1]}\nFUSE_BN: true\nSCALE_FILE: scales.json\n"
                                 "IN_FEATS_FILE: feats.csv\n";
    dir.write("conv_1.yaml", settings + "OUTPUT_OPS: [MobileNet/conv_1/batch_norm/Relu]\nOUTPUT_FILE: conv_1.c\n");
    const auto quant = run_velkor("quant -c conv_1.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
    const auto conv_1 = run_velkor("run -c conv_1.yaml", dir.path());
    EXPECT_EQ(conv_1.exit_code, 0) << conv_1.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "conv_1.c"));

    dir.write("cfg.yaml", settings + "OUTPUT_OPS: [MobileNet/conv_ds_1/dw_batch_norm/Relu]\nOUTPUT_FILE: out.c\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("FUSED_BN_OPS:\nMobileNet/conv_1/batch_norm/FusedBatchNorm\n"
                                 "MobileNet/conv_ds_1/dw_batch_norm/FusedBatchNorm\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("[ERROR] MobileNet/conv_ds_1/depthwise_conv/depthwise padding mode: b'SAME' is not "
                                 "supported: the v180 depthwise command pads nothing; v150 (--generation v150) pads a "
                                 "SAME depthwise convolution explicitly\nError! Now Exit..."),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
}

// input [1, 8, 8, 4] -> `type` with a 3x3 filter "w" of `filter_shape` -> output "conv", all int8.
void write_conv_model(const TempDir& dir, const char* type, const Shape& filter_shape, const char* padding) {
    GraphBuilder b;
    b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    conv_layer(b, "conv", "input", {"w", filter_shape, 1.0 / 64, {1, 1, 1, 1}, padding, "NHWC", type})
        .attr("dilations", {1, 1, 1, 1});
    b.write((dir / "model.pb").string());
    write_scale_rows(dir, {{"input", 1.0 / 64, 2.0}, {"w", 1.0 / 128, 1.0}, {"conv", 1.0 / 32, 4.0}});
}

// A convolution model compiled to C source (compiled with cc) and to a container.
struct ConvCompile {
    Container container;
    // The container's commands in full form, one list per command, the last op's conversion
    // left out.
    std::vector<std::vector<uint32_t>> cmds;
    std::string output;  // what the container's compile printed
};

ConvCompile compile_conv_model(const TempDir& dir, const char* extra_info, const std::string& extra_settings = "") {
    const std::string settings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                 "INPUT_OPS:\n  input: [1, 8, 8, 4]\nOUTPUT_OPS: [conv]\n" + extra_settings;
    dir.write("c.yaml", settings + "OUTPUT_TYPE: c_code\nOUTPUT_FILE: model.c\nVERBOSE: true\n");
    auto result = run_velkor("run -c c.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find(extra_info), std::string::npos) << "the op dump shows the convolution";
    const std::string command = "cd '" + dir.path().string() + "' && cc -c -Wall -Werror model.c -o model.o 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);

    dir.write("raw.yaml", settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    result = run_velkor("run -c raw.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return {};
    ConvCompile compiled{read_container(dir / "model.bin"), {}, result.output};
    // The model's last command is the 17-word output conversion.
    compiled.cmds = full_form_cmds(compiled.container);
    compiled.cmds.pop_back();
    return compiled;
}

uint32_t field_of(const v180::bitloom::FieldTable& table, const std::vector<uint32_t>& cmd, const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(table, name, cmd);
}

TEST(Compile, Conv2DGraph) {
    TempDir dir;
    write_conv_model(dir, "Conv2D", {3, 3, 4, 8}, "SAME");
    const auto cmds = compile_conv_model(dir, "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'SAME'").cmds;
    ASSERT_EQ(cmds.size(), 2u) << "input conversion, convolution";
    const struct { const char* name; uint32_t value; } fields[] = {
        {"op_type", 65},       {"batch", 1},          {"data_height", 8},   {"data_width", 8},   {"in_channel", 4},
        {"out_channel", 8},    {"filter_height", 3},  {"filter_width", 3},  {"stride_height", 1}, {"stride_width", 1},
        {"padding_top", 1},    {"padding_bottom", 1}, {"padding_left", 1},  {"padding_right", 1}, {"out_height", 8},
        {"out_width", 8},      {"data_format", 1},    {"weight_format", 1}, {"out_format", 1},   {"add_bias", 0},
        {"dilation_height", 1}, {"w_row_loop_num", 1}, {"w_last_row", 4},   {"w_last_col", 8},
    };
    for (const auto& f : fields) EXPECT_EQ(field_of(v180::bitloom::CONV2D_CMD_LIST, cmds[1], f.name), f.value) << f.name;
    EXPECT_EQ(field_of(v180::bitloom::CONV2D_CMD_LIST, cmds[1], "weight_addr"), 0x60000000u);
}

// The filter's image compressed: its block decodes to the uncompressed image within one 8-bit
// step, zeros exactly, and the compile names the filter it compressed.
TEST(Compile, Conv2DGraphWithCompressedWeights) {
    TempDir dir;
    write_conv_model(dir, "Conv2D", {3, 3, 4, 8}, "SAME");
    const char* extra_info = "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'SAME'";
    const ConvCompile plain = compile_conv_model(dir, extra_info);
    const ConvCompile packed = compile_conv_model(dir, extra_info, "CONV2D_COMPRESS_ENABLE: true\nPRINT_WEIGHTS: true\n");
    EXPECT_EQ(plain.output.find("w: [3, 3, 4, 8]"), std::string::npos);
    EXPECT_NE(packed.output.find("w: [3, 3, 4, 8]\n"), std::string::npos) << packed.output;
    ASSERT_EQ(packed.cmds.size(), 2u);
    ASSERT_EQ(plain.cmds.size(), 2u);
    EXPECT_EQ(packed.cmds[1], plain.cmds[1]) << "the convolution's command is the same";

    // The number of weights, as the command states it: 3 x 3 x 4 x 8, no bias.
    const auto& conv = packed.cmds[1];
    using v180::bitloom::CONV2D_CMD_LIST;
    const int64_t count = field_of(CONV2D_CMD_LIST, conv, "filter_height") * field_of(CONV2D_CMD_LIST, conv, "filter_width") *
                          field_of(CONV2D_CMD_LIST, conv, "in_channel") * field_of(CONV2D_CMD_LIST, conv, "out_channel") +
                          field_of(CONV2D_CMD_LIST, conv, "add_bias") * field_of(CONV2D_CMD_LIST, conv, "out_channel");
    ASSERT_EQ(count, 288);
    // The uncompressed image: int8 codes of scale 1/128.
    ASSERT_GE(plain.container.weight.size(), static_cast<size_t>(count));
    std::vector<double> image;
    for (int64_t i = 0; i < count; ++i) image.push_back(static_cast<int8_t>(plain.container.weight[i]) / 128.0);

    const std::vector<uint8_t>& bytes = packed.container.weight;
    std::vector<uint16_t> block(bytes.size() / 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    size_t zeros = 0;
    for (double v : image) zeros += v == 0;
    ASSERT_GT(zeros, 0u);
    const size_t words = 18 + 2 + (288 - zeros + 1) / 2;  // mask, scale and bias, codes
    EXPECT_EQ(bytes.size(), (words * 2 + 7) / 8 * 8) << "the block, padded to 8 bytes";
    const std::vector<double> restored = v180::bitloom::decompress(block, count);
    const double step = v180::numkit::scalar_float16_to_float32(block[18]);
    EXPECT_LE(step, (3 / 64.0 - -3 / 64.0) / 255 * 1.01) << "the range of the weights in 255 steps";
    for (int64_t i = 0; i < count; ++i) {
        if (image[i] == 0) {
            EXPECT_EQ(restored[i], 0.0) << i;
        }
        EXPECT_NEAR(restored[i], image[i], step) << i;
    }
}

// conv1 and conv2 read one filter: it is laid out once, and both commands point at it.
TEST(Compile, TwoConvolutionsShareOneFilter) {
    TempDir dir;
    GraphBuilder b;
    b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    b.constant("w", DT_FLOAT, Shape{3, 3, 4, 4}, ramp(3 * 3 * 4 * 4, 5, 1.0 / 64));
    for (const auto& [name, data] : {std::pair{"conv1", "input"}, std::pair{"conv2", "conv1"}})
        window_op(b, "Conv2D", name, {data, "w"}, {1, 1, 1, 1}, "SAME", "NHWC").attr("dilations", {1, 1, 1, 1});
    b.write((dir / "model.pb").string());
    write_scale_rows(dir, {{"input", 1.0 / 64, 2.0}, {"w", 1.0 / 128, 1.0}, {"conv1", 1.0 / 32, 4.0}, {"conv2", 1.0 / 32, 4.0}});
    dir.write("raw.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                          "INPUT_OPS: {input: [1, 8, 8, 4]}\nOUTPUT_OPS: [conv2]\nOUTPUT_TYPE: raw\nOUTPUT_FILE: m.bin\n");
    const auto result = run_velkor("run -c raw.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const Container c = read_container(dir / "m.bin");
    EXPECT_EQ(c.info.at("weight_content_len"), 144);
    std::vector<uint32_t> weight_addrs;
    for (const auto& span : v180::bitloom::split_cmds(std::span<const uint32_t>(c.cmd).first(c.cmd.size() - 17), true))
        if (span.type_id == 65) weight_addrs.push_back(c.cmd[span.pos + 2]);  // word 3 of the full form
    EXPECT_EQ(weight_addrs, (std::vector<uint32_t>{0x60000000, 0x60000000}));
}

// input [1, 8, 8, 4] -> SpaceToBatchND (block 2, pads 2) -> Conv2D "inner" (3x3, VALID) ->
// BatchToSpaceND "conv": one convolution of dilation 2 and SAME padding.
TEST(Compile, DilatedConvolutionChainIsOneConvolution) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    auto block = b.constant("block", DT_INT32, {2}, {2, 2});
    auto pads = b.constant("pads", DT_INT32, {2, 2}, {2, 2, 2, 2});
    auto crops = b.constant("crops", DT_INT32, {2, 2}, {0, 0, 0, 0});
    auto s2b = float_op(b, "SpaceToBatchND", "s2b", {input, block, pads});
    auto inner = conv_layer(b, "inner", s2b.name(), {"w", {3, 3, 4, 8}, 1.0 / 64, {1, 1, 1, 1}, "VALID", "NHWC"})
                     .attr("dilations", {1, 1, 1, 1});
    float_op(b, "BatchToSpaceND", "conv", {inner, block, crops});
    b.write((dir / "model.pb").string());
    write_scale_rows(dir, {{"input", 1.0 / 64, 2.0}, {"w", 1.0 / 128, 1.0}, {"conv", 1.0 / 32, 4.0}});
    const auto cmds = compile_conv_model(dir, "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'SAME'").cmds;
    ASSERT_EQ(cmds.size(), 2u) << "input conversion, convolution";
    const struct { const char* name; uint32_t value; } fields[] = {
        {"op_type", 65},        {"data_height", 8},    {"data_width", 8},     {"in_channel", 4},
        {"out_channel", 8},     {"filter_height", 3},  {"filter_width", 3},   {"padding_top", 2},
        {"padding_bottom", 2},  {"padding_left", 2},   {"padding_right", 2},  {"out_height", 8},
        {"out_width", 8},       {"dilation_height", 2}, {"dilation_width", 2},
    };
    for (const auto& f : fields) EXPECT_EQ(field_of(v180::bitloom::CONV2D_CMD_LIST, cmds[1], f.name), f.value) << f.name;
}

TEST(Compile, DepthwiseConv2dNativeGraph) {
    TempDir dir;
    write_conv_model(dir, "DepthwiseConv2dNative", {3, 3, 4, 2}, "VALID");
    const auto cmds = compile_conv_model(dir, "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'VALID'").cmds;
    ASSERT_EQ(cmds.size(), 4u) << "input conversion, transpose, depthwise, transpose";
    const auto& ds = cmds[2];
    const struct { const char* name; uint32_t value; } fields[] = {
        {"op_type", 66},      {"batch", 1},         {"channel", 4},      {"multi_channel", 2}, {"in_height", 8},
        {"in_width", 8},      {"out_height", 6},    {"out_width", 6},    {"filter_height", 3}, {"filter_width", 3},
        {"stride_height", 1}, {"stride_width", 1},  {"padding_top", 0},  {"data_format", 1},   {"add_bias", 0},
    };
    for (const auto& f : fields) EXPECT_EQ(field_of(v180::bitloom::DS_CONV2D_CMD_LIST, ds, f.name), f.value) << f.name;
    // Into channel-major form and back.
    EXPECT_EQ(field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[1], "total_row"), 64u);
    EXPECT_EQ(field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[1], "total_col"), 4u);
    EXPECT_EQ(field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[3], "total_row"), 8u);
    EXPECT_EQ(field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[3], "total_col"), 36u);
    EXPECT_EQ(field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[1], "out_addr"),
              field_of(v180::bitloom::DS_CONV2D_CMD_LIST, ds, "data_addr"));
    EXPECT_EQ(field_of(v180::bitloom::DS_CONV2D_CMD_LIST, ds, "out_addr"),
              field_of(v180::bitloom::TRANSPOSE_CMD_LIST, cmds[3], "data_addr"));
}

}  // namespace
}  // namespace velkor::testing
