// Two-input MCU ops, division, power, one-input math and AddN through `velkor run --generation
// v100`: a graph of several outputs compiles on both roads of ACT_FUNC_USE_NPU, reads back, passes
// the structural check, and the MCU ops' records carry their private words; the floor ops want
// the 64-bit NPU unit.
#include <algorithm>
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

// a, b [2, 4] and c [3, 4]:
//   sum = AddN(Maximum(a, b), RealDiv(Maximum(a, b), 2), RealDiv(a, k[4]))
//   less = Less(a, b); pow = Pow(b, 2); root = Sqrt(b)
//   neg_out = Maximum(Neg(Square(c)), 0)
void write_math_model(const TempDir& dir) {
    GraphBuilder b;
    auto a = b.placeholder("a", DT_FLOAT, Shape{2, 4});
    auto bb = b.placeholder("b", DT_FLOAT, Shape{2, 4});
    auto c = b.placeholder("c", DT_FLOAT, Shape{3, 4});
    auto two = b.constant("two", DT_FLOAT, {}, {2});
    auto k = b.constant("k", DT_FLOAT, {4}, {1, 2, 4, 8});
    auto zero = b.constant("zero", DT_FLOAT, {}, {0});
    auto mx = b.op("Maximum", "mx", {a, bb}).attr("T", DT_FLOAT);
    auto d1 = b.op("RealDiv", "d1", {mx, two}).attr("T", DT_FLOAT);
    auto d2 = b.op("RealDiv", "d2", {a, k}).attr("T", DT_FLOAT);
    b.op("AddN", "sum", {mx, d1, d2}).attr("T", DT_FLOAT).attr("N", int64_t{3});
    b.op("Less", "less", {a, bb}).attr("T", DT_FLOAT);
    b.op("Pow", "pow", {bb, two}).attr("T", DT_FLOAT);
    b.op("Sqrt", "root", {bb}).attr("T", DT_FLOAT);
    auto sq = b.op("Square", "sq", {c}).attr("T", DT_FLOAT);
    auto ng = b.op("Neg", "ng", {sq}).attr("T", DT_FLOAT);
    b.op("Maximum", "neg_out", {ng, zero}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

const char* const kMathSettings =
    "MODEL_FILE: model.pb\nGENERATION: v100\nNPU_UNIT: NPU64\n"
    "INPUT_OPS:\n  a: [2, 4]\n  b: [2, 4]\n  c: [3, 4]\nOUTPUT_OPS: [sum, less, pow, root, neg_out]\n";

TEST(V100Math, AGraphOfMcuOpsDivisionPowerAndMathCompilesOnBothRoads) {
    const struct {
        bool npu;
        int64_t float_size;
    } roads[] = {{true, 2}, {false, 2}, {true, 4}};
    for (const auto& road : roads) {
        const bool npu = road.npu;
        SCOPED_TRACE(std::string(npu ? "ACT_FUNC_USE_NPU" : "all on the MCU") + ", float size " +
                     std::to_string(road.float_size));
        TempDir dir;
        write_math_model(dir);
        const auto c = compile_c_and_container(
            dir, std::string(kMathSettings) + (npu ? "ACT_FUNC_USE_NPU: true\n" : "ACT_FUNC_USE_NPU: false\n") +
                     (road.float_size == 4 ? "FLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n" : ""));
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c, road.float_size);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});

        const auto cmds = nb::decode_commands(c->cmd);
        std::map<std::string, int> kinds;
        std::map<uint32_t, int> routines;
        for (const auto& cmd : cmds) {
            ++kinds[std::string(cmd.name)];
            if (cmd.name == "mcu") ++routines[cmd.field("type_id")];
        }
        // Maximum twice, Less, both divisions and the root on the MCU; the power too without the
        // NPU; AddN as two adds, Square and Neg (12 elements of the common area) on the NPU.
        EXPECT_EQ(routines[92], 2);
        EXPECT_EQ(routines[49], 1);
        EXPECT_EQ(routines[44], 2);
        EXPECT_EQ(routines[71], 1);
        EXPECT_EQ(routines[77], npu ? 0 : 1);
        EXPECT_EQ(kinds["maclaurin"], npu ? 1 : 0);
        EXPECT_EQ(kinds["add"], 2);
        EXPECT_EQ(kinds["square"], 1);
        EXPECT_EQ(kinds["onemultipilier"], 1);
        // Neg multiplies by -1.0 in the hardware float format.
        for (const auto& cmd : cmds) {
            if (cmd.name != "onemultipilier") continue;
            EXPECT_EQ(cmd.field("scalar"), road.float_size == 4 ? 0xBF800000u : 0xBC00u);
        }

        // The records of the MCU ops carry their broadcast flags and operand addresses.
        const auto records = nb::decode_op_info(image.op_info);
        std::map<int64_t, std::vector<const nb::DecodedOpInfo*>> by_type;
        std::map<int64_t, const nb::DecodedOpInfo*> by_index;
        for (const auto& r : records) by_type[r.type_id].push_back(&r), by_index[r.index] = &r;
        // [flags, operand 0, operand 1]: an operand not broadcast is read where its producer put it.
        const auto expect_words = [&](int64_t type_id, size_t i, uint32_t flags) {
            SCOPED_TRACE(type_id);
            ASSERT_GT(by_type[type_id].size(), i);
            const nb::DecodedOpInfo& r = *by_type[type_id][i];
            ASSERT_EQ(r.attrs.size(), 3u);
            EXPECT_EQ(r.attrs[0], flags);
            for (size_t k = 0; k < 2; ++k) {
                if (flags & (k == 0 ? 0x10000u : 0x1u)) continue;
                EXPECT_EQ(r.attrs[1 + k], static_cast<uint32_t>(by_index.at(r.input_ids.at(k))->cpu_offs)) << k;
            }
        };
        expect_words(49, 0, 0);
        expect_words(92, 0, 0);
        expect_words(92, 1, 1);  // the scalar 0 broadcast into scratch
        expect_words(44, 0, 1);
        expect_words(44, 1, 1);
        if (!npu) expect_words(77, 0, 1);
        EXPECT_EQ(c->info.at("output_ops").size(), 5u);
    }
}

// x [1, 4, 4, 4] squared on the NPU, then divided by a scalar and by one value per channel, its
// root and logarithm, and its square raised to exponents of shape [2, 1, 4, 4, 4]: the NPU roads
// of division, Sqrt, Log and of a power whose base is broadcast first.
void write_npu_road_model(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 4});
    auto sq = b.op("Square", "sq", {x}).attr("T", DT_FLOAT);
    auto four = b.constant("four", DT_FLOAT, {}, {4});
    auto row = b.constant("row", DT_FLOAT, {4, 1, 1}, {1, 2, 4, 8});
    auto d1 = b.op("RealDiv", "d1", {sq, four}).attr("T", DT_FLOAT);
    auto d2 = b.op("RealDiv", "d2", {sq, row}).attr("T", DT_FLOAT);
    b.op("AddN", "sum", {d1, d2}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    b.op("Sqrt", "root", {sq}).attr("T", DT_FLOAT);
    b.op("Log", "log", {sq}).attr("T", DT_FLOAT);
    auto exps = b.constant("exps", DT_FLOAT, {2, 1, 4, 4, 4}, {2});
    b.op("Pow", "pw", {sq, exps}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(V100Math, DivisionRootAndLogOnTheNpu) {
    for (const bool nre : {true, false}) {
        SCOPED_TRACE(nre ? "NRE" : "no NRE");
        TempDir dir;
        write_npu_road_model(dir);
        const auto c = compile_c_and_container(
            dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4, 4, 4]\n"
                             "OUTPUT_OPS: [sum, root, log, pw]\nNRE: ") + (nre ? "true\n" : "false\n"));
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
        const auto cmds = nb::decode_commands(c->cmd);
        std::map<uint32_t, std::vector<const nb::DecodedCmd*>> routines;
        std::map<std::string, int> kinds;
        for (const auto& cmd : cmds) {
            ++kinds[std::string(cmd.name)];
            if (cmd.name == "mcu") routines[cmd.field("type_id")].push_back(&cmd);
        }
        // The scalar division: a one-multiplier command between Div_1 and Div_2; the channel
        // values: by convolution between Div_Conv and Div_2. Each pre-op's command is linked to
        // itself, and its record names no data block.
        EXPECT_EQ(kinds["onemultipilier"], 1);
        EXPECT_GT(kinds["arith_by_conv"], 0);
        ASSERT_EQ(routines[5015].size(), 1u);
        ASSERT_EQ(routines[5021].size(), 1u);
        EXPECT_EQ(routines[5016].size(), 2u);
        for (const uint32_t pre : {5015u, 5021u})
            EXPECT_EQ(routines[pre][0]->field("next_cmd_offs"), static_cast<uint32_t>(routines[pre][0]->offset)) << pre;
        // Sqrt, Log and the power are polynomials; without NRE the Log has its MCU update
        // behind it; the power's base is broadcast by its MCU pre-op.
        EXPECT_EQ(kinds["maclaurin"], 3);
        ASSERT_EQ(routines[5017].size(), 1u);
        EXPECT_EQ(routines[5013].size(), nre ? 0u : 1u);
        EXPECT_TRUE(routines[71].empty() && routines[68].empty());
    }
}

void write_floor_model(const TempDir& dir) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{4});
    auto d = b.constant("d", DT_FLOAT, {4}, {2, 2, -2, -2});
    b.op("FloorDiv", "q", {x, d}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(V100Math, FloorDivisionWantsTheNpu64Unit) {
    const std::string settings = "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [4]\nOUTPUT_OPS: [q]\n";
    TempDir dir;
    write_floor_model(dir);
    const auto c = compile_c_and_container(dir, settings + "NPU_UNIT: NPU64\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const auto& cmd) { return cmd.name == "mcu" && cmd.field("type_id") == 87u; }), 1);

    dir.write("c.yaml", settings + "NPU_UNIT: NPU32\nOUTPUT_TYPE: raw\nOUTPUT_FILE: q.bin\n");
    const CliResult refused = run_velkor("run -c c.yaml", dir.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("[ERROR] q FloorDiv only supported on NPU64 (NPU_UNIT is \"NPU32\")"), std::string::npos)
        << refused.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "q.bin"));
}

}  // namespace
}  // namespace velkor::testing
