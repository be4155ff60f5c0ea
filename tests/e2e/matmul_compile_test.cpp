// Fully-connected layers through `velkor run`: a constant weight, a run-time right operand, and
// a real model that now passes its MatMul layers.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::CmdAssist;
using v180::bitloom::COPY_CMD_LIST;
using v180::bitloom::MATMUL_CMD_LIST;

using Words = std::vector<uint32_t>;

// x [2, 16] -> MatMul by the constant w [16, 40] -> "fc", and with `bias` a BiasAdd "out" behind.
ModelBuilder fc_model(bool bias) {
    return [bias](GraphBuilder& b) {
        b.placeholder("x", DT_FLOAT, Shape{2, 16});
        dense_layer(b, "fc", "x", "w", {16, 40}, ramp(16 * 40, 7, 1.0 / 64));
        if (bias) constant_operand(b, "BiasAdd", "out", "fc", "b", {40}, std::vector<double>(40, 0.25)).attr("data_format", "NHWC");
    };
}

const std::vector<ScaleRow> kFcScales = {
    {"x", 1.0 / 64, 2.0}, {"w", 1.0 / 128, 1.0}, {"b", 1.0 / 128, 1.0}, {"fc", 1.0 / 32, 4.0}, {"out", 1.0 / 32, 4.0}};

// What a row's compile left: the container, its commands in full form (the 17-word output
// conversion left out), the op dump, and where the fc command stands.
struct FcCompile {
    Container container;
    std::vector<Words> cmds;
    std::vector<DumpedOp> dump;
    size_t at = 0;
};

// One fully-connected graph: the settings beside the scale file (inputs and outputs), the fields
// of its fc command, and what else the row checks.
struct FcCase {
    const char* what;
    ModelBuilder build;
    std::vector<ScaleRow> scales;
    std::string io;
    std::vector<std::pair<const char*, uint32_t>> fields;
    std::function<void(const FcCompile&)> more;
};

// Compiles `c` to C source (compiled with cc) and to a container, with the op dump.
FcCompile compile(const TempDir& dir, const FcCase& c) {
    write_scale_rows(dir, c.scales);
    const ModelRun run = run_model(dir, c.build, "SCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n" + c.io + "VERBOSE: true\n",
                                   Emit::CAndContainer);
    FcCompile compiled;
    compiled.dump = read_op_dump(run.cli.output);
    EXPECT_TRUE(run.container);
    if (!run.container) return compiled;
    compiled.container = *run.container;
    compiled.cmds = full_form_cmds(compiled.container);
    compiled.cmds.pop_back();  // the output conversion
    const auto fc = std::find_if(compiled.cmds.begin(), compiled.cmds.end(), [](const Words& cmd) { return (cmd[0] & 0xFF) == 64; });
    EXPECT_NE(fc, compiled.cmds.end()) << "an fc command";
    compiled.at = static_cast<size_t>(fc - compiled.cmds.begin());
    return compiled;
}

uint32_t fc_field(const Words& cmd, const char* name) {
    return CmdAssist::get_cmd_domain(MATMUL_CMD_LIST, name, cmd);
}

// The op dump's block of `name`, or none.
const DumpedOp* dumped(const std::vector<DumpedOp>& dump, const std::string& name) {
    const auto it = std::find_if(dump.begin(), dump.end(), [&](const DumpedOp& op) { return op.name == name; });
    return it == dump.end() ? nullptr : &*it;
}

TEST(CompileMatMul, FullyConnectedGraphs) {
    const FcCase cases[] = {
        // Two rows of 16 times [16, 40]: one row tile of 16, column tiles of 32 and 8.
        {"constant weight", fc_model(false), kFcScales, "INPUT_OPS:\n  x: [2, 16]\nOUTPUT_OPS: [fc]\n",
         {{"op_type", 64}, {"batch", 2}, {"w_total_row", 16}, {"w_total_col", 40}, {"w_row_loop_num", 1},
          {"w_col_loop_num", 2}, {"w_last_row", 16}, {"w_last_col", 8}, {"add_bias", 0}, {"data_format", 1},
          {"weight_format", 1}, {"out_format", 1}, {"weight_addr", 0x60000000}},
         [](const FcCompile& c) {
             const DumpedOp* fc = dumped(c.dump, "fc");
             ASSERT_NE(fc, nullptr);
             EXPECT_EQ(fc->type, "MatMul");
             EXPECT_EQ(fc->data_size, 80) << "2 x 40 int8 elements";
             EXPECT_EQ(std::count_if(c.cmds.begin(), c.cmds.begin() + static_cast<std::ptrdiff_t>(c.at),
                                     [](const Words& cmd) { return (cmd[0] & 0xFF) != 1; }),
                       0)
                 << "only the input conversion before it";
             // The weight image: int8 codes (scale 1/128) in MAC-block order, columns 0-31 then 32-39.
             ASSERT_GE(c.container.weight.size(), 640u);
             size_t n = 0;
             for (const auto& [first, last] : {std::pair{0, 32}, std::pair{32, 40}})
                 for (int r = 0; r < 16; ++r)
                     for (int col = first; col < last; ++col, ++n)
                         ASSERT_EQ(static_cast<int8_t>(c.container.weight[n]), ((r * 40 + col) % 7 - 3) * 2) << r << ", " << col;
         }},
        // The bias add behind the MatMul folds into it: one fc command under the bias add's name,
        // and nothing else but the conversions.
        {"bias add after the product", fc_model(true), kFcScales, "INPUT_OPS:\n  x: [2, 16]\nOUTPUT_OPS: [out]\n",
         {{"add_bias", 1}, {"w_total_row", 16}, {"w_total_col", 40}},
         [](const FcCompile& c) {
             const DumpedOp* fused = dumped(c.dump, "out");
             ASSERT_NE(fused, nullptr);
             EXPECT_EQ(fused->type, "MatMulBiasAdd");
             EXPECT_EQ(dumped(c.dump, "fc"), nullptr);
             EXPECT_EQ(std::count_if(c.cmds.begin(), c.cmds.end(), [](const Words& cmd) { return (cmd[0] & 0xFF) != 1; }), 1)
                 << "no command but the fc and the conversions";
         }},
        // x [2, 40] times the run-time y [40, 20]: y is copied into block order in the scratch
        // area, in three row blocks of 16, 16 and 8 rows, and the fc command reads it there.
        {"run-time right operand",
         [](GraphBuilder& b) {
             b.placeholder("x", DT_FLOAT, Shape{2, 40});
             b.placeholder("y", DT_FLOAT, Shape{40, 20});
             float_op(b, "MatMul", "fc", {"x", "y"});
         },
         {{"x", 1.0 / 64, 2.0}, {"y", 1.0 / 64, 2.0}, {"fc", 1.0 / 8, 16.0}},
         "INPUT_OPS:\n  x: [2, 40]\n  y: [40, 20]\nOUTPUT_OPS: [fc]\n",
         {{"op_type", 64}, {"batch", 2}, {"w_total_row", 40}, {"w_total_col", 20}, {"w_row_loop_num", 3},
          {"w_col_loop_num", 1}, {"w_last_row", 8}, {"w_last_col", 20}},
         [](const FcCompile& c) {
             ASSERT_GE(c.at, 3u);
             const uint32_t scratch = fc_field(c.cmds[c.at], "weight_addr");
             EXPECT_EQ(scratch >> 28, 1u) << "the scratch area lies in DATA";
             // The three copies right before it: row block i of y into the scratch, 320 bytes apart.
             const size_t first = c.at - 3;
             const uint32_t source = CmdAssist::get_cmd_domain(COPY_CMD_LIST, "data_addr", c.cmds[first]);
             for (size_t i = 0; i < 3; ++i) {
                 SCOPED_TRACE(i);
                 const auto& copy = c.cmds[first + i];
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
         }},
        // The constant a [16, 2] read turned (transpose_a) times the run-time y [16, 8]: the fc
        // command reads a from the weight image, where it lies turned, [2, 16].
        {"turned constant left operand",
         [](GraphBuilder& b) {
             std::vector<double> values;
             for (int i = 0; i < 32; ++i) values.push_back((i - 10) / 64.0);
             b.constant("a", DT_FLOAT, {16, 2}, values);
             b.placeholder("y", DT_FLOAT, Shape{16, 8});
             float_op(b, "MatMul", "fc", {"a", "y"}).attr("transpose_a", true).attr("transpose_b", false);
         },
         {{"a", 1.0 / 128, 1.0}, {"y", 1.0 / 64, 2.0}, {"fc", 1.0 / 8, 16.0}},
         "INPUT_OPS:\n  y: [16, 8]\nOUTPUT_OPS: [fc]\n",
         {{"batch", 2}, {"w_total_row", 16}, {"w_total_col", 8}},
         [](const FcCompile& c) {
             const uint32_t data = fc_field(c.cmds[c.at], "data_addr");
             ASSERT_EQ(data >> 28, 6u) << "a lies in the weight image";
             const size_t offset = data & 0x0FFFFFFF;
             ASSERT_GE(c.container.weight.size(), offset + 32);
             // Row i of the turned a is column i of a: codes 2 * (2 * k + i - 10) at scale 1/128.
             for (int i = 0; i < 2; ++i)
                 for (int k = 0; k < 16; ++k)
                     EXPECT_EQ(static_cast<int8_t>(c.container.weight[offset + i * 16 + k]), 2 * (2 * k + i - 10)) << i << ", " << k;
         }},
    };
    for (const FcCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const FcCompile compiled = compile(dir, c);
        ASSERT_LT(compiled.at, compiled.cmds.size());
        const Words& fc = compiled.cmds[compiled.at];
        ASSERT_EQ(fc.size(), 9u);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(fc_field(fc, name), value) << name;
        c.more(compiled);
    }
}

// DNN_S up to its last Add before the softmax: every op type has a class and every shape step
// passes; without a scale file the first MatMul names the scale it lacks.
TEST(CompileMatMul, RealModelWithoutScalesNamesTheFirstScaleItLacks) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    TempDir dir;
    dir.write("cfg.yaml", "MODEL_FILE: " + model_path("DNN_S.pb").string() +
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
