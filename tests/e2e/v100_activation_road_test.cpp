// Element-wise arithmetic, polynomial activations and the softmax chain on the v100 road, end to
// end through `velkor run`: a small fully-connected graph and the real DNN_S model, with the
// activations on the NPU and on the MCU, and with either fit table.
#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>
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

// x [1, 16] -> MatMul w -> BiasAdd b -> Sigmoid -> Mul by the vector m -> Tanh; Add of the
// Tanh and the Sigmoid -> Softmax "sm".
void activation_graph(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 16});
    b.constant("w", DT_FLOAT, {16, 16}, ramp(256, 7, 1.0 / 32));
    float_op(b, "MatMul", "fc", {"x", "w"});
    constant_operand(b, "BiasAdd", "fc/bias", "fc", "b", {16}, ramp(16, 7, 0.5));
    float_op(b, "Sigmoid", "sig", {"fc/bias"});
    constant_operand(b, "Mul", "scaled", "sig", "m", {16}, ramp(16, 7, 0.25));
    float_op(b, "Tanh", "th", {"scaled"});
    float_op(b, "AddV2", "sum", {"th", "sig"});
    float_op(b, "Softmax", "sm", {"sum"});
}

std::string activation_settings(bool npu, bool nre) {
    return std::string("GENERATION: v100\nACT_FUNC_USE_NPU: ") + (npu ? "true" : "false") + "\nNRE: " +
           (nre ? "true" : "false") + "\n";
}

// How many commands of each kind the image holds, and the type ids of its MCU commands.
struct CommandTally {
    std::map<std::string, int> kinds;
    std::vector<uint32_t> mcu_types;
};
CommandTally tally_commands(const std::vector<nb::DecodedCmd>& cmds) {
    CommandTally tally;
    for (const nb::DecodedCmd& cmd : cmds) {
        ++tally.kinds[std::string(cmd.name)];
        if (cmd.name == "mcu") tally.mcu_types.push_back(cmd.field("type_id"));
    }
    return tally;
}

TEST(V100ActivationRoad, GraphCompilesOnTheNpuAndOnTheMcuWithEitherFitTable) {
    for (const bool npu : {true, false}) {
        for (const bool nre : {true, false}) {
            SCOPED_TRACE(activation_settings(npu, nre));
            TempDir dir;
            const auto c = run_model(dir, activation_graph, "INPUT_OPS:\n  x: [1, 16]\nOUTPUT_OPS: [sm]\n" + activation_settings(npu, nre),
                                     Emit::CAndContainer)
                               .container;
            ASSERT_TRUE(c);
            EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
            const auto cmds = nb::decode_commands(c->cmd);
            const CommandTally tally = tally_commands(cmds);
            EXPECT_EQ(tally.kinds.at("matmul"), 1);
            // The bias and the row vector need no broadcast: one element-wise command each, and
            // one for the sum.
            EXPECT_EQ(tally.kinds.at("add"), 2);
            EXPECT_EQ(tally.kinds.at("mul"), 1);
            EXPECT_EQ(tally.kinds.count("broadcast"), 0u);
            if (npu) {
                EXPECT_EQ(tally.kinds.at("maclaurin"), 3);
                EXPECT_EQ(tally.kinds.at("sumall"), 1);
                EXPECT_EQ(tally.kinds.at("divscalar"), 1);
                // The row's maximum, subtracted by convolution between its two helpers (5019,
                // 5022), in front of the chain's hand-over and closing steps.
                EXPECT_EQ(tally.kinds.at("max"), 1);
                EXPECT_EQ(tally.kinds.at("arith_by_conv"), 1);
                EXPECT_EQ(tally.mcu_types, (std::vector<uint32_t>{5019, 5022, 5005, 5007}));
                // The hand-over step is left linked to itself.
                const auto handover = std::find_if(cmds.begin(), cmds.end(), [](const nb::DecodedCmd& cmd) {
                    return cmd.name == "mcu" && cmd.field("type_id") == 5005;
                });
                EXPECT_EQ(handover->field("next_cmd_offs"), static_cast<uint32_t>(handover->offset));
                // The first polynomial command carries the Sigmoid table of the chosen revision.
                const auto first = std::find_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return cmd.name == "maclaurin"; });
                const double low = nre ? -10.35 : -10000.0;
                EXPECT_EQ(first->block.at(4), nb::float32_to_floattype(std::vector<double>{low}, nb::Format::Fp16).at(0));
            } else {
                EXPECT_EQ(tally.kinds.count("maclaurin"), 0u);
                EXPECT_EQ(tally.kinds.count("max"), 0u);
                EXPECT_EQ(tally.mcu_types, (std::vector<uint32_t>{25, 26, 24}));
            }
            ASSERT_EQ(c->info.at("output_ops").size(), 1u);
            EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 16]"));
            // The output area holds the result alone.
            EXPECT_EQ(c->info.at("data_out_len"), 32);
        }
    }
}

// A per-channel constant times an NCHW tensor runs as arithmetic by convolution between its two
// MCU helpers, unless the data operand is a model input: then the helpers leave and the
// constant is broadcast into scratch first.
TEST(V100ActivationRoad, ArithmeticByConvolutionAndItsGiveUp) {
    for (const bool through_relu : {true, false}) {
        SCOPED_TRACE(through_relu ? "data computed" : "data a model input");
        TempDir dir;
        const auto scaled = [&](GraphBuilder& b) {
            b.placeholder("x", DT_FLOAT, Shape{1, 16, 8, 8});
            if (through_relu) float_op(b, "Relu", "r", {"x"});
            constant_operand(b, "Mul", "m", through_relu ? "r" : "x", "c", {1, 16, 1, 1}, ramp(16, 7, 0.5));
        };
        const auto cont = run_model(dir, scaled, "GENERATION: v100\nINPUT_OPS:\n  x: [1, 16, 8, 8]\nOUTPUT_OPS: [m]\n",
                                    Emit::CAndContainer)
                              .container;
        ASSERT_TRUE(cont);
        EXPECT_EQ(check_v100_image(v100_image(*cont)), std::vector<std::string>{});
        const auto cmds = nb::decode_commands(cont->cmd);
        const CommandTally tally = tally_commands(cmds);
        std::vector<int64_t> record_types;
        for (const auto& record : nb::decode_op_info(v100_image(*cont).op_info)) record_types.push_back(record.type_id);
        if (through_relu) {
            EXPECT_EQ(tally.kinds.at("arith_by_conv"), 1);
            EXPECT_EQ(tally.kinds.count("broadcast"), 0u);
            EXPECT_EQ(tally.mcu_types, (std::vector<uint32_t>{5020, 5022}));
            const auto helper = std::find_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return cmd.name == "mcu"; });
            EXPECT_EQ(helper->field("next_cmd_offs"), static_cast<uint32_t>(helper->offset));
            EXPECT_NE(std::find(record_types.begin(), record_types.end(), 5020), record_types.end());
        } else {
            EXPECT_EQ(tally.kinds.count("arith_by_conv"), 0u);
            EXPECT_EQ(tally.kinds.at("broadcast"), 1);
            EXPECT_EQ(tally.kinds.at("mul"), 1);
            EXPECT_TRUE(tally.mcu_types.empty());
            EXPECT_EQ(std::count(record_types.begin(), record_types.end(), 5020), 0);
            EXPECT_EQ(std::count(record_types.begin(), record_types.end(), 5022), 0);
        }
        EXPECT_EQ(cont->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 16, 8, 8]"));
        EXPECT_EQ(cont->info.at("data_out_len"), 2048 + (through_relu ? 128 : 0));
    }
}

// A Sub of a per-row constant and a softmax runs by convolution behind the whole softmax chain:
// its helper takes the constant, and its one command reads the chain's result. With one row the
// two operands are of one element count, so the constant stays input 0, the data operand.
TEST(V100ActivationRoad, ArithmeticByConvolutionBehindTheSoftmaxChain) {
    for (const int64_t rows : {4, 1}) {
        SCOPED_TRACE(rows);
        TempDir dir;
        const auto behind_softmax = [&](GraphBuilder& b) {
            b.placeholder("x", DT_FLOAT, Shape{rows, 12});
            float_op(b, "Softmax", "sm", {"x"});
            b.constant("c", DT_FLOAT, {rows, 1}, ramp(rows, 7, 0.5));
            float_op(b, "Sub", "d", {"c", "sm"});
        };
        const auto cont = run_model(dir, behind_softmax,
                                    fmt::format("INPUT_OPS:\n  x: [{}, 12]\nOUTPUT_OPS: [d]\n{}", rows,
                                                activation_settings(true, true)),
                                    Emit::CAndContainer)
                              .container;
        ASSERT_TRUE(cont);
        const V100Image image = v100_image(*cont);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
        const auto cmds = nb::decode_commands(cont->cmd);
        const auto first_of = [&cmds](std::string_view name) {
            return std::find_if(cmds.begin(), cmds.end(), [name](const nb::DecodedCmd& cmd) { return cmd.name == name; });
        };
        const auto division = first_of("divscalar");
        const auto by_conv = first_of("arith_by_conv");
        ASSERT_NE(division, cmds.end());
        ASSERT_NE(by_conv, cmds.end());
        // Runs of 12 against one constant value each, `rows` of them.
        EXPECT_EQ(by_conv->field("data_kind"), division->field("dst_kind"));
        EXPECT_EQ(by_conv->field("data_offs"), division->field("dst_offs"));
        EXPECT_EQ(by_conv->field("data_count"), static_cast<uint32_t>(rows * 12));
        EXPECT_EQ(by_conv->field("col"), 12u);
        EXPECT_EQ(by_conv->field("arith"), static_cast<uint32_t>(rows));
        EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return cmd.name == "arith_by_conv"; }), 1);

        std::map<int64_t, const nb::DecodedOpInfo*> by_index;
        const auto records = nb::decode_op_info(image.op_info);
        for (const auto& record : records) by_index[record.index] = &record;
        const auto helper = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.type_id == 5019; });
        ASSERT_NE(helper, records.end());
        ASSERT_EQ(helper->input_ids.size(), 1u);
        EXPECT_EQ(by_index.at(helper->input_ids[0])->type_id, 17) << "the helper moves the constant into the filter";
        EXPECT_EQ(cont->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse(fmt::format("[{}, 12]", rows)));
    }
}

// The keyword-spotting model of four dense layers and a softmax compiles whole, read up to the
// softmax, in the four configurations.
TEST(V100ActivationRoad, RealDenseModelCompilesToItsSoftmax) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    for (const bool npu : {true, false}) {
        for (const bool nre : {true, false}) {
            SCOPED_TRACE(activation_settings(npu, nre));
            TempDir dir;
            const auto c = compile_c_and_container(dir, "MODEL_FILE: " + model_path(DNN_S.file).string() +
                                                            "\nINPUT_OPS:\n  Reshape: [1, 250]\nOUTPUT_OPS: [labels_softmax]\n" +
                                                            activation_settings(npu, nre));
            ASSERT_TRUE(c);
            EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
            const CommandTally tally = tally_commands(nb::decode_commands(c->cmd));
            EXPECT_EQ(tally.kinds.at("matmul"), 4);
            EXPECT_EQ(tally.kinds.at("add"), 4);
            EXPECT_EQ(tally.kinds.count("maclaurin") ? tally.kinds.at("maclaurin") : 0, npu ? 4 : 3);
            // On the NPU the logits' maximum is subtracted first: a max and a subtraction by
            // convolution between its helpers.
            EXPECT_EQ(tally.kinds.count("max"), npu ? 1u : 0u);
            EXPECT_EQ(tally.mcu_types, (npu ? std::vector<uint32_t>{5019, 5022, 5005, 5007} : std::vector<uint32_t>{24}));
            EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 12]"));
            EXPECT_EQ(c->info.at("data_out_len"), 24);
        }
    }
}

}  // namespace
}  // namespace velkor::testing
