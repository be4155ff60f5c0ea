// The replacement rules end to end through `velkor run --generation v100`: on the 64-bit unit
// with firmware loads, a Softmax read by a Log and a LogSoftmax of run-time data compile into the
// log-softmax ops (pre-pass and main op with NPU activations, else one MCU op); elsewhere the
// Softmax and the Log compile one by one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

// The commands of the image in order, firmware loads left out, and the MCU routines they call.
struct RuleCommands {
    std::vector<std::string> names;
    std::vector<uint32_t> mcu_types;
};

RuleCommands rule_commands(const Container& c) {
    RuleCommands out;
    for (const nb::DecodedCmd& cmd : nb::decode_commands(c.cmd)) {
        if (cmd.name == std::string("load_firmware")) continue;
        out.names.emplace_back(cmd.name);
        if (cmd.name == std::string("mcu")) out.mcu_types.push_back(cmd.field("type_id"));
    }
    return out;
}

// x [2, 6] -> Softmax -> Log "out", or x -> LogSoftmax "out": the model output is the op a rule
// replaces.
void write_log_softmax_graph(const TempDir& dir, bool pair) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 6});
    if (pair) {
        auto sm = b.op("Softmax", "sm", {x}).attr("T", DT_FLOAT);
        b.op("Log", "out", {sm}).attr("T", DT_FLOAT);
    } else {
        b.op("LogSoftmax", "out", {x}).attr("T", DT_FLOAT);
    }
    b.write((dir / "model.pb").string());
}

TEST(V100LogSoftmaxRules, PairAndLogSoftmaxCompileIntoTheLogSoftmaxOps) {
    // A row of six: one down-sample maximum per row and the pre-pass's routine, then one
    // subtraction per row, the exponential over all twelve, the row means and the main routine.
    const std::vector<std::string> npu_form = {"down_sample_max", "down_sample_max", "mcu",  "subscalar",
                                               "subscalar",       "maclaurin",       "mean", "mcu"};
    for (const bool pair : {true, false}) {
        for (const bool act_npu : {true, false}) {
            SCOPED_TRACE(std::string(pair ? "Softmax, Log" : "LogSoftmax") + (act_npu ? " on the NPU" : " on the MCU"));
            TempDir dir;
            write_log_softmax_graph(dir, pair);
            const auto c = compile_c_and_container(dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\nNRE: true\n") +
                                                            "NPU_UNIT: NPU64\nACT_FUNC_USE_NPU: " + (act_npu ? "true" : "false") +
                                                            "\nINPUT_OPS:\n  x: [2, 6]\nOUTPUT_OPS: [out]\n");
            ASSERT_TRUE(c);
            EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
            const RuleCommands cmds = rule_commands(*c);
            EXPECT_EQ(cmds.names, act_npu ? npu_form : std::vector<std::string>{"mcu"});
            EXPECT_EQ(cmds.mcu_types, act_npu ? (std::vector<uint32_t>{8007, 8005}) : std::vector<uint32_t>{8006});
            const auto& output = c->info.at("output_ops").at(0);
            EXPECT_EQ(output.at("op_name"), "out");
            EXPECT_EQ(output.at("shape"), nlohmann::json::parse("[2, 6]"));
            EXPECT_EQ(c->info.at("data_out_len"), 24);
        }
    }
}

// Without firmware loads, or on another unit, the pair compiles as a Softmax and a Log; so it
// does where the softmax is itself a model output.
TEST(V100LogSoftmaxRules, PairStaysApartWhereTheRulesDoNotFire) {
    const struct {
        const char* settings;
        const char* outputs;
    } cases[] = {{"NRE: false\nNPU_UNIT: NPU64\n", "[out]"}, {"NRE: true\n", "[out]"}, {"NPU_UNIT: NPU64\n", "[sm, out]"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.settings) + k.outputs);
        TempDir dir;
        write_log_softmax_graph(dir, true);
        const auto c = compile_c_and_container(dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\n") + k.settings +
                                                        "INPUT_OPS:\n  x: [2, 6]\nOUTPUT_OPS: " + k.outputs + "\n");
        ASSERT_TRUE(c);
        EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
        for (const uint32_t type : rule_commands(*c).mcu_types) EXPECT_TRUE(type < 8005 || type > 8007) << type;
        EXPECT_EQ(c->info.at("output_ops").back().at("op_name"), "out");
    }
}

}  // namespace
}  // namespace velkor::testing
