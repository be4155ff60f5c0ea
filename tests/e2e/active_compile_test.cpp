// Activations on the compile road: graphs of input, activations and output compiled by the
// velkor program to C source and to a container, the activation commands read back.
#include <cctype>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::ACTIVE_CMD_LIST;
using v180::numkit::Format;

uint32_t field_of(const std::vector<uint32_t>& cmd, const char* name) {
    return v180::bitloom::CmdAssist::get_cmd_domain(ACTIVE_CMD_LIST, name, cmd);
}

// input [1, 100] -> Relu -> Sigmoid -> Tanh -> Selu -> Relu6 "relu6", all int16 with scale 1/4096.
TEST(CompileActive, ActivationChainToCSourceAndContainer) {
    TempDir dir;
    GraphBuilder b;
    std::string last = b.placeholder("input", DT_FLOAT, Shape{1, 100});
    std::vector<v180::numkit::ScaleRecord> scales = {{"input", 0, 1.0 / 4096, 8.0, Format::Int16}};
    const char* types[] = {"Relu", "Sigmoid", "Tanh", "Selu", "Relu6"};
    for (const char* type : types) {
        std::string name = type;
        for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
        last = b.op(type, name, {last}).attr("T", DT_FLOAT);
        scales.push_back({name, static_cast<int64_t>(scales.size()), 1.0 / 4096, 8.0, Format::Int16});
    }
    b.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), scales);
    const auto compiled = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 100]\nOUTPUT_OPS: [relu6]\n");
    ASSERT_TRUE(compiled);
    const Container& c = *compiled;
    EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), "relu6");

    // The activation commands (proc_type 0): 100 elements make a tile of 64 and one of 36 for
    // each op, in the graph's order; int16 in and out, scale 1/4096.
    std::vector<std::vector<uint32_t>> active;
    for (auto& cmd : full_form_cmds(c))
        if (field_of(cmd, "proc_type") == 0) active.push_back(std::move(cmd));
    ASSERT_EQ(active.size(), 10u);
    const uint32_t modes[] = {1, 2, 3, 4, 1};
    const uint32_t bounds[] = {0, 0, 0, 0, 6};
    for (size_t i = 0; i < active.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field_of(active[i], "active_mode"), modes[i / 2]);
        EXPECT_EQ(field_of(active[i], "relu_max_value"), bounds[i / 2]);
        EXPECT_EQ(field_of(active[i], "channel"), i % 2 == 0 ? 64u : 36u);
        EXPECT_EQ(field_of(active[i], "in0_format"), 2u);
        EXPECT_EQ(field_of(active[i], "out_format"), 2u);
        EXPECT_EQ(field_of(active[i], "in0_scale"), 0x39800000u);
        EXPECT_EQ(field_of(active[i], "out_scale"), 0x45800000u);  // 4096
        // Each op reads what the one before it wrote.
        if (i >= 2 && i % 2 == 0) {
            EXPECT_EQ(field_of(active[i], "data0_addr"), field_of(active[i - 2], "out_addr"));
        }
    }
    EXPECT_EQ(active[6][11], 0x00003C34u);  // Selu's scale in half precision
}

// input x [2, 32] -> MatMul w1 [32, 24] "fc1" -> BiasAdd "fc1_bias" -> Relu "relu" -> MatMul
// w2 [24, 10] "fc2" -> Relu6 "relu6" -> Identity "output", all int16.
TEST(CompileActive, FullyConnectedLayersWithActivations) {
    TempDir dir;
    GraphBuilder b;
    auto weights = [](int64_t count, int period) {
        std::vector<double> values;
        for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>((i % period) - period / 2) / 64.0);
        return values;
    };
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 32});
    auto w1 = b.constant("w1", DT_FLOAT, {32, 24}, weights(32 * 24, 7));
    auto b1 = b.constant("b1", DT_FLOAT, {24}, weights(24, 5));
    auto w2 = b.constant("w2", DT_FLOAT, {24, 10}, weights(24 * 10, 9));
    auto fc1 = b.op("MatMul", "fc1", {x, w1}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    auto bias = b.op("BiasAdd", "fc1_bias", {fc1, b1}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    auto relu = b.op("Relu", "relu", {bias}).attr("T", DT_FLOAT);
    auto fc2 = b.op("MatMul", "fc2", {relu, w2}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    auto relu6 = b.op("Relu6", "relu6", {fc2}).attr("T", DT_FLOAT);
    b.op("Identity", "output", {relu6}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    std::vector<v180::numkit::ScaleRecord> scales;
    for (const char* name : {"x", "w1", "b1", "w2", "fc1", "fc1_bias", "relu", "fc2", "relu6", "output"})
        scales.push_back({name, static_cast<int64_t>(scales.size()), 1.0 / 4096, 8.0, Format::Int16});
    v180::ops::write_scale_file((dir / "scales.json").string(), scales);
    const auto compiled = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  x: [2, 32]\nOUTPUT_OPS: [output]\n");
    ASSERT_TRUE(compiled);
    const Container& c = *compiled;
    EXPECT_EQ(c.info.at("output_ops")[0].at("op_name"), "output");
    EXPECT_EQ(c.info.at("data_in_len"), 2 * 32 * 2);
    EXPECT_EQ(c.info.at("data_out_len"), 2 * 10 * 4);
    // Weights: w1 and its bias, then w2, as int16.
    EXPECT_EQ(c.info.at("weight_content_len"), (32 * 24 + 24 + 24 * 10) * 2);

    // The chain: input conversion, fc with bias, Relu, fc, Relu6, output conversion.
    const auto cmds = full_form_cmds(c);
    std::vector<std::string> kinds;
    for (const auto& cmd : cmds) {
        const uint32_t op_type = cmd[0] & 0xFF;
        if (op_type == 64) kinds.push_back("fc");
        else if (field_of(cmd, "proc_type") == 0) kinds.push_back("active" + std::to_string(field_of(cmd, "active_mode")));
        else kinds.push_back("unit" + std::to_string(field_of(cmd, "proc_type")));
    }
    ASSERT_EQ(kinds, (std::vector<std::string>{"unit2", "fc", "active1", "fc", "active1", "unit7"}));
    using v180::bitloom::MATMUL_CMD_LIST;
    auto fc_field = [](const std::vector<uint32_t>& cmd, const char* name) {
        return v180::bitloom::CmdAssist::get_cmd_domain(MATMUL_CMD_LIST, name, cmd);
    };
    const struct { size_t at; uint32_t rows, cols, bias; } fcs[] = {{1, 32, 24, 1}, {3, 24, 10, 0}};
    for (const auto& fc : fcs) {
        SCOPED_TRACE(fc.at);
        EXPECT_EQ(fc_field(cmds[fc.at], "batch"), 2u);
        EXPECT_EQ(fc_field(cmds[fc.at], "w_total_row"), fc.rows);
        EXPECT_EQ(fc_field(cmds[fc.at], "w_total_col"), fc.cols);
        EXPECT_EQ(fc_field(cmds[fc.at], "add_bias"), fc.bias);
        EXPECT_EQ(fc_field(cmds[fc.at], "data_format"), 0u) << "int16";
        EXPECT_EQ(fc_field(cmds[fc.at], "out_format"), 0u) << "int16";
    }
    EXPECT_EQ(fc_field(cmds[1], "weight_addr"), 0x60000000u);
    EXPECT_GT(fc_field(cmds[3], "weight_addr"), 0x60000000u);
    // Each command reads what the one before it wrote.
    EXPECT_EQ(field_of(cmds[2], "data0_addr"), fc_field(cmds[1], "out_addr"));
    EXPECT_EQ(fc_field(cmds[3], "data_addr"), field_of(cmds[2], "out_addr"));
    EXPECT_EQ(field_of(cmds[4], "data0_addr"), fc_field(cmds[3], "out_addr"));
    EXPECT_EQ(field_of(cmds[2], "relu_max_value"), 0u);
    EXPECT_EQ(field_of(cmds[4], "relu_max_value"), 6u);
    for (size_t at : {2, 4}) {
        EXPECT_EQ(field_of(cmds[at], "channel"), at == 2 ? 48u : 20u) << "2 rows of the layer's width";
        EXPECT_EQ(field_of(cmds[at], "in0_format"), 2u);
        EXPECT_EQ(field_of(cmds[at], "out_format"), 2u);
    }
}

}  // namespace
}  // namespace velkor::testing
