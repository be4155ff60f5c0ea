// Fully-connected layers through `velkor run`: a constant weight, a run-time right operand, and
// a real model that now passes its MatMul layers.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::CmdAssist;
using v180::bitloom::COPY_CMD_LIST;
using v180::bitloom::MATMUL_CMD_LIST;
using v180::numkit::Format;

// x [2, 16] -> MatMul by the constant w [16, 40] -> "fc", and with `bias` a BiasAdd "out" behind.
void write_fc_model(const TempDir& dir, bool bias) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 16});
    std::vector<double> weights;
    for (int i = 0; i < 16 * 40; ++i) weights.push_back(((i % 7) - 3) / 64.0);
    auto w = b.constant("w", DT_FLOAT, {16, 40}, weights);
    auto fc = b.op("MatMul", "fc", {x, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    if (bias) {
        auto c = b.constant("b", DT_FLOAT, {40}, std::vector<double>(40, 0.25));
        b.op("BiasAdd", "out", {fc, c}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    }
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"x", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"w", 1, 1.0 / 128, 1.0, Format::Int8},
                                                                 {"b", 2, 1.0 / 128, 1.0, Format::Int8},
                                                                 {"fc", 3, 1.0 / 32, 4.0, Format::Int8},
                                                                 {"out", 4, 1.0 / 32, 4.0, Format::Int8}});
}

// Compiles `settings` to C source (compiled with cc; `dump` gets the op dump) and to a
// container; the container's commands in full form, the 17-word output conversion left out.
std::vector<std::vector<uint32_t>> compile(const TempDir& dir, const std::string& settings, Container& container,
                                           std::vector<DumpedOp>* dump = nullptr) {
    std::string printed;
    const auto compiled = compile_c_and_container(dir, settings + "VERBOSE: true\n", "cc", &printed);
    if (dump) *dump = read_op_dump(printed);
    if (!compiled) return {};
    container = *compiled;
    auto cmds = full_form_cmds(container);
    cmds.pop_back();  // the output conversion
    return cmds;
}

// The position of the fc command; the output conversion follows it.
size_t fc_position(const std::vector<std::vector<uint32_t>>& cmds) {
    const auto fc = std::find_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return (cmd[0] & 0xFF) == 64; });
    EXPECT_NE(fc, cmds.end()) << "an fc command";
    return static_cast<size_t>(fc - cmds.begin());
}

uint32_t fc_field(const std::vector<uint32_t>& cmd, const char* name) {
    return CmdAssist::get_cmd_domain(MATMUL_CMD_LIST, name, cmd);
}

TEST(CompileMatMul, ConstantWeightGraph) {
    TempDir dir;
    write_fc_model(dir, false);
    Container container;
    std::vector<DumpedOp> dump;
    const auto cmds = compile(dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                   "INPUT_OPS:\n  x: [2, 16]\nOUTPUT_OPS: [fc]\n", container, &dump);
    const auto in_dump = std::find_if(dump.begin(), dump.end(), [](const DumpedOp& op) { return op.name == "fc"; });
    ASSERT_NE(in_dump, dump.end());
    EXPECT_EQ(in_dump->type, "MatMul");
    EXPECT_EQ(in_dump->data_size, 80) << "2 x 40 int8 elements";
    const size_t at = fc_position(cmds);
    ASSERT_LT(at, cmds.size());
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.begin() + at, [](const auto& cmd) { return (cmd[0] & 0xFF) != 1; }), 0)
        << "only the input conversion before it";
    const auto& fc = cmds[at];
    ASSERT_EQ(fc.size(), 9u);
    // Two rows of 16 times [16, 40]: one row tile of 16, column tiles of 32 and 8.
    const struct { const char* name; uint32_t value; } fields[] = {
        {"op_type", 64},        {"batch", 2},          {"w_total_row", 16}, {"w_total_col", 40},
        {"w_row_loop_num", 1},  {"w_col_loop_num", 2}, {"w_last_row", 16},  {"w_last_col", 8},
        {"add_bias", 0},        {"data_format", 1},    {"weight_format", 1}, {"out_format", 1},
        {"weight_addr", 0x60000000},
    };
    for (const auto& f : fields) EXPECT_EQ(fc_field(fc, f.name), f.value) << f.name;
    // The weight image: int8 codes (scale 1/128) in MAC-block order, columns 0-31 then 32-39.
    ASSERT_GE(container.weight.size(), 640u);
    size_t n = 0;
    for (const auto& [first, last] : {std::pair{0, 32}, std::pair{32, 40}})
        for (int r = 0; r < 16; ++r)
            for (int c = first; c < last; ++c, ++n)
                ASSERT_EQ(static_cast<int8_t>(container.weight[n]), ((r * 40 + c) % 7 - 3) * 2) << r << ", " << c;
}

// The bias add behind the MatMul folds into it: one fc command under the bias add's name, and
// nothing else but the conversions.
TEST(CompileMatMul, BiasAddAfterTheMatMulFoldsIntoIt) {
    TempDir dir;
    write_fc_model(dir, true);
    Container container;
    std::vector<DumpedOp> dump;
    const auto cmds = compile(dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                   "INPUT_OPS:\n  x: [2, 16]\nOUTPUT_OPS: [out]\n", container, &dump);
    const auto fused = std::find_if(dump.begin(), dump.end(), [](const DumpedOp& op) { return op.name == "out"; });
    ASSERT_NE(fused, dump.end());
    EXPECT_EQ(fused->type, "MatMulBiasAdd");
    EXPECT_EQ(std::count_if(dump.begin(), dump.end(), [](const DumpedOp& op) { return op.name == "fc"; }), 0);
    const size_t at = fc_position(cmds);
    ASSERT_LT(at, cmds.size());
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return (cmd[0] & 0xFF) != 1; }), 1)
        << "no command but the fc and the conversions";
    EXPECT_EQ(fc_field(cmds[at], "add_bias"), 1u);
    EXPECT_EQ(fc_field(cmds[at], "w_total_row"), 16u);
    EXPECT_EQ(fc_field(cmds[at], "w_total_col"), 40u);
}

// x [2, 40] times the run-time y [40, 20]: y is copied into block order in the scratch area, in
// three row blocks of 16, 16 and 8 rows, and the fc command reads it there.
TEST(CompileMatMul, RuntimeRightOperandGraph) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 40});
    auto y = b.placeholder("y", DT_FLOAT, Shape{40, 20});
    b.op("MatMul", "fc", {x, y}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"x", 0, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"y", 1, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"fc", 2, 1.0 / 8, 16.0, Format::Int8}});
    Container container;
    const auto cmds = compile(dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                   "INPUT_OPS:\n  x: [2, 40]\n  y: [40, 20]\nOUTPUT_OPS: [fc]\n", container);
    const size_t at = fc_position(cmds);
    ASSERT_TRUE(at >= 3 && at < cmds.size());
    const auto& fc = cmds[at];
    ASSERT_EQ(fc.size(), 9u);
    const struct { const char* name; uint32_t value; } fields[] = {
        {"op_type", 64},       {"batch", 2},          {"w_total_row", 40}, {"w_total_col", 20},
        {"w_row_loop_num", 3}, {"w_col_loop_num", 1}, {"w_last_row", 8},   {"w_last_col", 20},
    };
    for (const auto& f : fields) EXPECT_EQ(fc_field(fc, f.name), f.value) << f.name;
    const uint32_t scratch = fc_field(fc, "weight_addr");
    EXPECT_EQ(scratch >> 28, 1u) << "the scratch area lies in DATA";

    // The three copies right before it: row block i of y into the scratch, 320 bytes apart.
    const size_t first = at - 3;
    const uint32_t source = CmdAssist::get_cmd_domain(COPY_CMD_LIST, "data_addr", cmds[first]);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& copy = cmds[first + i];
        auto field = [&](const char* name) { return CmdAssist::get_cmd_domain(COPY_CMD_LIST, name, copy); };
        EXPECT_EQ(field("op_type"), 1u);
        EXPECT_EQ(field("data_addr"), source + i * 320);
        EXPECT_EQ(field("out_addr"), scratch + i * 320);
        EXPECT_EQ(field("width"), i < 2 ? 16u : 8u);
        EXPECT_EQ(field("channel"), 20u);
        EXPECT_EQ(field("in_c_stride"), 20u);
        EXPECT_EQ(field("out_c_stride"), 20u);
    }
    EXPECT_TRUE(scratch >= source + 800 || source >= scratch + 800) << "the scratch area is y's own copy";
}

// The constant a [16, 2] read turned (transpose_a) times the run-time y [16, 8]: the fc command
// reads a from the weight image, where it lies turned, [2, 16].
TEST(CompileMatMul, TurnedConstantLeftOperandGraph) {
    TempDir dir;
    GraphBuilder b;
    std::vector<double> values;
    for (int i = 0; i < 32; ++i) values.push_back((i - 10) / 64.0);
    auto a = b.constant("a", DT_FLOAT, {16, 2}, values);
    auto y = b.placeholder("y", DT_FLOAT, Shape{16, 8});
    b.op("MatMul", "fc", {a, y}).attr("T", DT_FLOAT).attr("transpose_a", true).attr("transpose_b", false);
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), {{"a", 0, 1.0 / 128, 1.0, Format::Int8},
                                                                 {"y", 1, 1.0 / 64, 2.0, Format::Int8},
                                                                 {"fc", 2, 1.0 / 8, 16.0, Format::Int8}});
    Container container;
    const auto cmds = compile(dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                   "INPUT_OPS:\n  y: [16, 8]\nOUTPUT_OPS: [fc]\n", container);
    const size_t at = fc_position(cmds);
    ASSERT_LT(at, cmds.size());
    const auto& fc = cmds[at];
    EXPECT_EQ(fc_field(fc, "batch"), 2u);
    EXPECT_EQ(fc_field(fc, "w_total_row"), 16u);
    EXPECT_EQ(fc_field(fc, "w_total_col"), 8u);
    const uint32_t data = fc_field(fc, "data_addr");
    ASSERT_EQ(data >> 28, 6u) << "a lies in the weight image";
    const size_t offset = data & 0x0FFFFFFF;
    ASSERT_GE(container.weight.size(), offset + 32);
    // Row i of the turned a is column i of a: codes 2 * (2 * k + i - 10) at scale 1/128.
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(static_cast<int8_t>(container.weight[offset + i * 16 + k]), 2 * (2 * k + i - 10)) << i << ", " << k;
}

// DNN_S up to its last Add before the softmax: every op type has a class and every shape step
// passes; without a scale file the first MatMul names the scale it lacks.
TEST(CompileMatMul, RealModelWithoutScalesNamesTheFirstScaleItLacks) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    dir.write("cfg.yaml", "MODEL_FILE: " + (models / "DNN_S.pb").string() +
                              "\nINPUT_OPS: {Reshape: [1, 250]}\nOUTPUT_OPS: [add]\nOUTPUT_FILE: out.c\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    // The input is named as the model names it, with the command that writes the scale file.
    EXPECT_NE(result.output.find("[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE " +
                                 (dir / "scales.json").string() + " is missing; velkor quant -c cfg.yaml writes it\n"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));
}

}  // namespace
}  // namespace velkor::testing
