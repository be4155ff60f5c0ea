// Data movement and log-softmax on the v100 road, end to end through `velkor run`: Pad, Tile,
// ReverseV2 and Select over a model input, and a LogSoftmax the loader folds.
#include <map>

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

// x [1, 3, 8, 8] -> Pad (rows 1 and 1, columns 2 and 2) -> Tile channels twice -> ReverseV2 of
// the columns; Select by a constant [1] condition between the reversal and the tiling.
void write_data_move_graph(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 3, 8, 8});
    auto paddings = b.constant("paddings", DT_INT32, {4, 2}, {0, 0, 0, 0, 1, 1, 2, 2});
    auto pad = b.op("Pad", "pad", {x, paddings}).attr("T", DT_FLOAT);
    auto multiples = b.constant("multiples", DT_INT32, {4}, {1, 2, 1, 1});
    auto tile = b.op("Tile", "tile", {pad, multiples}).attr("T", DT_FLOAT);
    auto axis = b.constant("axis", DT_INT32, {1}, {-1});
    auto rev = b.op("ReverseV2", "rev", {tile, axis}).attr("T", DT_FLOAT);
    auto cond = b.constant("cond", DT_BOOL, {1}, {1});
    b.op("Select", "sel", {cond, rev, tile}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(V100DataMoveRoad, PadTileReverseSelectCompile) {
    TempDir dir;
    write_data_move_graph(dir);
    const auto c = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nINPUT_OPS:\n  x: [1, 3, 8, 8]\nOUTPUT_OPS: [sel, pad]\nGENERATION: v100\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    std::map<std::string, int> kinds;
    std::vector<uint32_t> mcu_types;
    for (const nb::DecodedCmd& cmd : nb::decode_commands(c->cmd)) {
        ++kinds[std::string(cmd.name)];
        if (cmd.name == "mcu") mcu_types.push_back(cmd.field("type_id"));
    }
    // One plane copy per channel, one block copy per tile, one MCU step each for the reversal
    // and the selection.
    EXPECT_EQ(kinds.at("matrix_copy"), 3);
    EXPECT_EQ(kinds.at("vector_copy"), 2);
    EXPECT_EQ(mcu_types, (std::vector<uint32_t>{101, 103}));
    const auto& outputs = c->info.at("output_ops");
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs.at(0).at("shape"), nlohmann::json::parse("[1, 6, 10, 12]"));
    EXPECT_EQ(outputs.at(1).at("shape"), nlohmann::json::parse("[1, 3, 10, 12]"));
    EXPECT_EQ(c->info.at("data_out_len"), (720 + 360) * 2);
}

// A Tile by multiples of 1 is a view: as a model output, the op it views writes the output area.
TEST(V100DataMoveRoad, TileViewAsAnOutput) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 3});
    auto r = b.op("Relu", "r", {x}).attr("T", DT_FLOAT);
    b.op("Tile", "t", {r, b.constant("m", DT_INT32, {2}, {1, 1})}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    const auto c = compile_c_and_container(dir, "MODEL_FILE: model.pb\nINPUT_OPS:\n  x: [2, 3]\nOUTPUT_OPS: [t]\nGENERATION: v100\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    std::vector<nb::DecodedCmd> computing;
    for (const nb::DecodedCmd& cmd : nb::decode_commands(c->cmd))
        if (cmd.name != "load_firmware") computing.push_back(cmd);
    ASSERT_EQ(computing.size(), 1u);
    EXPECT_EQ(computing[0].name, "maclaurin");
    EXPECT_EQ(computing[0].field("dst_kind"), static_cast<uint32_t>(nb::CPU_OUT_ADDR));
    EXPECT_EQ(c->info.at("data_out_len"), 12);
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[2, 3]"));
}

// Also where the replacement rules take the LogSoftmax (64-bit unit, firmware loads): the op
// that takes its place folds it alike, in both forms.
TEST(V100DataMoveRoad, LogSoftmaxOfAConstantFolds) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 3});
    auto logits = b.constant("logits", DT_FLOAT, {2, 3}, {1, 2, 3, 0, 0, 1000});
    auto ls = b.op("LogSoftmax", "ls", {logits}).attr("T", DT_FLOAT);
    b.op("Add", "out", {x, ls}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    for (const char* rules : {"", "NPU_UNIT: NPU64\n", "NPU_UNIT: NPU64\nACT_FUNC_USE_NPU: false\n"}) {
        SCOPED_TRACE(rules);
        const auto c = compile_c_and_container(
            dir, std::string("MODEL_FILE: model.pb\nINPUT_OPS:\n  x: [2, 3]\nOUTPUT_OPS: [out]\nGENERATION: v100\n") + rules);
        ASSERT_TRUE(c);
        EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
        // The folded log-softmax is a constant operand of the one add, after the firmware load.
        const auto cmds = nb::decode_commands(c->cmd);
        std::vector<std::string> names;
        for (const nb::DecodedCmd& cmd : cmds) names.emplace_back(cmd.name);
        ASSERT_EQ(names, (std::vector<std::string>{"load_firmware", "add"}));
        // Its binary16 values in the data image: large logits fold to finite numbers.
        const nb::DecodedCmd& add = cmds[1];
        ASSERT_EQ(add.field("b_kind"), static_cast<uint32_t>(nb::CPU_COMMON_ADDR));
        const std::vector<double> folded{-2.4076060, -1.4076060, -0.4076060, -1000, -1000, 0};
        const nb::HardValues expected = nb::float32_to_floattype(folded, nb::Format::Fp16);
        const size_t at = add.field("b_offs");
        ASSERT_LE(at + 12, c->weight.size());
        EXPECT_EQ(std::vector<uint8_t>(c->weight.begin() + at, c->weight.begin() + at + 12), expected.bytes);
    }
}

}  // namespace
}  // namespace velkor::testing
