// The compile road from the command line: graphs written with the graph builder, compiled by
// the velkor program, outputs read back.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/encoders.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

// input [1, 8, 8, 4] -> Identity "output", with scales for both.
void write_identity_model(const TempDir& dir) {
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    b.op("Identity", "output", {input}).attr("T", DT_FLOAT);
    b.placeholder("spare", DT_FLOAT, Shape{1});  // an input no output needs
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(),
                                {{"input", 0, 1.0 / 4096, 8.0, "int16"}, {"output", 1, 1.0 / 4096, 8.0, "int16"}});
}

std::string config_text(const std::string& output_type, const std::string& output_file, const std::string& extra = "") {
    return "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 8, 8, 4]\nOUTPUT_OPS: [output]\n"
           "OUTPUT_TYPE: " + output_type + "\nOUTPUT_FILE: " + output_file + "\n" + extra;
}

struct Container {
    nlohmann::json info;
    std::vector<uint32_t> cmd;
    std::vector<uint8_t> weight;
    std::vector<uint8_t> mcu;
    uint32_t check = 0;
};

// "NPUB", big-endian JSON length, JSON, a zero byte, then the command, weight and MCU images
// and the check field.
Container read_container(const std::filesystem::path& path) {
    const std::string bytes = read_file_bytes(path.string());
    Container c;
    EXPECT_EQ(bytes.substr(0, 4), "NPUB");
    const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t json_len = (uint32_t(u[4]) << 24) | (uint32_t(u[5]) << 16) | (uint32_t(u[6]) << 8) | u[7];
    c.info = nlohmann::json::parse(bytes.substr(8, json_len));
    size_t pos = 8 + json_len;
    EXPECT_EQ(u[pos], 0);
    ++pos;
    const size_t cmd_len = c.info.at("cmd_content_len").get<size_t>();
    const size_t weight_len = c.info.at("weight_content_len").get<size_t>();
    const size_t mcu_len = c.info.at("mcu_content_len").get<size_t>();
    c.cmd.resize(cmd_len / 4);
    std::memcpy(c.cmd.data(), u + pos, cmd_len);
    pos += cmd_len;
    c.weight.assign(u + pos, u + pos + weight_len);
    pos += weight_len;
    c.mcu.assign(u + pos, u + pos + mcu_len);
    pos += mcu_len;
    EXPECT_EQ(bytes.size(), pos + 4);
    std::memcpy(&c.check, u + pos, 4);
    return c;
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

TEST(Compile, FailuresNameWhatIsWrongAndLeaveNoOutput) {
    TempDir dir;
    write_identity_model(dir);
    struct Case {
        std::string config;
        std::string expected;
    };
    const Case cases[] = {
        {config_text("c_code", "out.c") + "MODEL_FILE: missing.pb\n", "[ERROR] PB_FILE can't be found: "},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {nope: [1]}\nOUTPUT_OPS: [output]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config INPUT_OPS error, no input op called \"nope\""},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 8, 8, 4]}\nOUTPUT_OPS: [nope]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config OUTPUT_OPS error, no output op called \"nope\""},
        {config_text("c_code", "out.c") + "SCALE_FILE: none.json\n", "[ERROR] input needs a scale: SCALE_FILE none.json"},
        {config_text("PDF", "out.c"), "[ERROR] OUTPUT_TYPE PDF names no packer"},
        {"MODEL_FILE: model.pb\nINPUT_OPS: {input: [1, 8, 8, 4], spare: [1]}\nOUTPUT_OPS: [output]\nOUTPUT_FILE: out.c\n",
         "[ERROR] config INPUT_OPS error, input op \"spare\" feeds none of the configured outputs"},
    };
    for (const auto& c : cases) {
        dir.write("bad.yaml", c.config);
        const auto result = run_velkor("run -c bad.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1) << c.expected;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c")) << c.expected;
    }
}

TEST(Compile, RealModelsStopAtTheFirstFamilyNotBuilt) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    struct Case {
        const char* file;
        const char* input;
        const char* shape;
        const char* output;
    };
    const Case cases[] = {
        {"DS_CNN_S.pb", "Reshape_1", "[1, 49, 10, 1]", "MobileNet/fc1/BiasAdd"},
        {"CNN_S.pb", "Reshape_1", "[1, 49, 10, 1]", "labels_softmax"},
        {"DNN_S.pb", "Reshape", "[1, 250]", "labels_softmax"},
        {"LSTM_S.pb", "Reshape_1", "[1, 25, 10]", "labels_softmax"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        dir.write("cfg.yaml", std::string("MODEL_FILE: ") + (models / c.file).string() + "\nINPUT_OPS: {" + c.input +
                                  ": " + c.shape + "}\nOUTPUT_OPS: [\"" + c.output + "\"]\nOUTPUT_FILE: out.c\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1) << c.file;
        // Either the op-type check names the types without a class, or the first op of a
        // family that is registered but not built stops the road, by name.
        const bool named = result.output.find(" is not supported!") != std::string::npos ||
                           result.output.find(" is not supported by this build yet") != std::string::npos;
        EXPECT_TRUE(named) << c.file << "\n" << result.output;
        EXPECT_NE(result.output.find("Error! Now Exit..."), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
    }
}


// input [1, 8, 8, 4] -> `type` with a 3x3 filter "w" of `filter_shape` -> output "conv", all int8.
void write_conv_model(const TempDir& dir, const char* type, const Shape& filter_shape, const char* padding) {
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    std::vector<double> weights;
    for (int64_t i = 0; i < v180::numkit::get_shape_num(filter_shape); ++i) weights.push_back(((i % 7) - 3) / 64.0);
    auto w = b.constant("w", DT_FLOAT, filter_shape, weights);
    b.op(type, "conv", {input, w})
        .attr("T", DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", padding)
        .attr("data_format", "NHWC")
        .attr("dilations", {1, 1, 1, 1});
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"input", 0, 1.0 / 64, 2.0, "int8"},
                                                                 {"w", 1, 1.0 / 128, 1.0, "int8"},
                                                                 {"conv", 2, 1.0 / 32, 4.0, "int8"}});
}

// Compiles the model to C source (compiled with cc) and to a container; returns the container's
// commands in full form, one list per command, the last op's conversion left out.
std::vector<std::vector<uint32_t>> compile_conv_model(const TempDir& dir, const char* extra_info) {
    const std::string settings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                 "INPUT_OPS:\n  input: [1, 8, 8, 4]\nOUTPUT_OPS: [conv]\n";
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
    const Container c = read_container(dir / "model.bin");
    // Every command but the model's last (the 17-word output conversion) is compact.
    const std::span<const uint32_t> all(c.cmd);
    std::vector<std::vector<uint32_t>> cmds;
    for (const auto& span : v180::bitloom::split_cmds(all.first(all.size() - 17), true)) {
        std::vector<uint32_t> full(all.begin() + static_cast<std::ptrdiff_t>(span.pos),
                                   all.begin() + static_cast<std::ptrdiff_t>(span.pos + span.length));
        full[0] &= ~v180::bitloom::NEXT_ADDR_MODE_MASK;
        full.insert(full.begin() + 1, 0u);
        cmds.push_back(std::move(full));
    }
    return cmds;
}

uint32_t field_of(const v180::bitloom::FieldTable& table, const std::vector<uint32_t>& cmd, const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(table, name, cmd);
}

TEST(Compile, Conv2DGraph) {
    TempDir dir;
    write_conv_model(dir, "Conv2D", {3, 3, 4, 8}, "SAME");
    const auto cmds = compile_conv_model(dir, "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'SAME'");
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

TEST(Compile, DepthwiseConv2dNativeGraph) {
    TempDir dir;
    write_conv_model(dir, "DepthwiseConv2dNative", {3, 3, 4, 2}, "VALID");
    const auto cmds = compile_conv_model(dir, "extra_info: b'NHWC', strides: [1, 1, 1, 1], b'VALID'");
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
