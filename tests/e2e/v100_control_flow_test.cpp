// Conditionals and while loops through `velkor run --generation v100`: a compile-time predicate
// writes only the taken branch; a run-time one writes both, with the Switch's jump targets
// patched; loops with one and two loop variables chain back to their head. Each image read
// back passes the structural check; so do the recurrent cells dynamic_rnn writes.
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/real_models.h"
#include "support/v100_graphs.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

std::vector<double> loop_weights(int64_t n, double scale) {
    std::vector<double> values;
    for (int64_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i % 7 - 3) * scale);
    return values;
}

NodeBuilder& float_matmul(GraphBuilder& b, const std::string& name, const std::string& x, const std::string& w) {
    return b.op("MatMul", name, {x, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
}

// x [1, 4] -> Switch on `pred` -> a product by w0 (false) or w1 (true) -> Merge -> out.
void write_conditional(const TempDir& dir, bool constant_predicate) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    if (constant_predicate) b.constant("pred", DT_BOOL, {}, {1});
    else b.placeholder("pred", DT_BOOL, Shape{});
    b.op("Switch", "cond/Switch", {"x", "pred"}).attr("T", DT_FLOAT);
    b.constant("w0", DT_FLOAT, {4, 4}, loop_weights(16, 0.25));
    b.constant("w1", DT_FLOAT, {4, 4}, loop_weights(16, 0.5));
    float_matmul(b, "cond/f0", "cond/Switch", "w0");
    float_matmul(b, "cond/f1", "cond/Switch:1", "w1");
    b.op("Merge", "cond/Merge", {"cond/f0", "cond/f1"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    b.op("Identity", "out", {"cond/Merge"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

// A while loop as TensorFlow writes it: an int32 counter i counts from the input "start" to
// `limit` by an Add of a constant 1, the condition Less(i, limit) with the limit entered into the loop; with `product`
// a second loop variable x [1, 4] is multiplied by a constant each turn. The constants inside the
// loop carry a control input from the loop's Identity.
void write_loop(const TempDir& dir, bool product, int64_t limit) {
    GraphBuilder b;
    const auto enter = [&](const std::string& name, const std::string& input, DataType type, bool constant) {
        enter_frame(b, "while/while_context", name, input, type, constant);
    };
    if (product) b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.placeholder("start", DT_INT32, Shape{});
    b.constant("limit", DT_INT32, {}, {static_cast<double>(limit)});
    std::vector<std::tuple<std::string, std::string, DataType>> vars{{"_i", "start", DT_INT32}};
    if (product) vars.emplace_back("", "x", DT_FLOAT);
    for (const auto& [s, init, type] : vars) {
        enter("while/Enter" + s, init, type, false);
        b.op("Merge", "while/Merge" + s, {"while/Enter" + s, "while/NextIteration" + s}).attr("T", type).attr("N", int64_t{2});
    }
    enter("while/Less/Enter", "limit", DT_INT32, true);
    b.op("Less", "while/Less", {"while/Merge_i", "while/Less/Enter"}).attr("T", DT_INT32);
    b.op("LoopCond", "while/LoopCond", {"while/Less"});
    for (const auto& [s, init, type] : vars) {
        b.op("Switch", "while/Switch" + s, {"while/Merge" + s, "while/LoopCond"}).attr("T", type);
        b.op("Identity", "while/Identity" + s, {"while/Switch" + s + ":1"}).attr("T", type);
    }
    b.constant("while/one", DT_INT32, {}, {1}).input("^while/Identity_i");
    b.op("Add", "while/add", {"while/Identity_i", "while/one"}).attr("T", DT_INT32);
    if (product) {
        b.constant("while/w", DT_FLOAT, {4, 4}, loop_weights(16, 0.125)).input("^while/Identity");
        float_matmul(b, "while/mul", "while/Identity", "while/w");
    }
    b.op("NextIteration", "while/NextIteration_i", {"while/add"}).attr("T", DT_INT32);
    if (product) b.op("NextIteration", "while/NextIteration", {"while/mul"}).attr("T", DT_FLOAT);
    for (const auto& [s, init, type] : vars) b.op("Exit", "while/Exit" + s, {"while/Switch" + s}).attr("T", type);
    b.op("Identity", "turns", {"while/Exit_i"}).attr("T", DT_INT32);
    if (product) b.op("Identity", "out", {"while/Exit"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

int count_named(const std::vector<nb::DecodedCmd>& cmds, std::string_view name) {
    return static_cast<int>(std::count_if(cmds.begin(), cmds.end(), [&](const auto& c) { return c.name == name; }));
}

int count_mcu(const std::vector<nb::DecodedCmd>& cmds, uint32_t type_id) {
    return static_cast<int>(std::count_if(cmds.begin(), cmds.end(), [&](const auto& c) {
        return c.name == "mcu" && c.field("type_id") == type_id;
    }));
}

const nb::DecodedOpInfo* record_of_type(const std::vector<nb::DecodedOpInfo>& records, int64_t type_id) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.type_id == type_id; });
    return it == records.end() ? nullptr : &*it;
}

// A compile on the v100 road whose image passed the structural check, decoded.
struct Compiled {
    Container c;
    std::vector<nb::DecodedCmd> cmds;
    std::vector<nb::DecodedOpInfo> records;
};

// `model.pb` of `dir` compiled with x [1, 4] (and the run-time `pred` when asked for) as inputs
// and `outputs`; none when the compile fails.
std::optional<Compiled> compile_checked(const TempDir& dir, bool run_time_pred, const std::string& outputs = "out") {
    auto c = compile_c_and_container(dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4]\n") +
                                              (run_time_pred ? "  pred: []\n" : "") + "OUTPUT_OPS: [" + outputs + "]\n");
    if (!c) return std::nullopt;
    const V100Image image = v100_image(*c);
    EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
    Compiled compiled{std::move(*c), {}, nb::decode_op_info(image.op_info)};
    compiled.cmds = nb::decode_commands(compiled.c.cmd);
    return compiled;
}

TEST(V100ControlFlow, AConstantPredicateWritesOnlyTheTakenBranch) {
    TempDir dir;
    write_conditional(dir, true);
    const auto k = compile_checked(dir, false);
    ASSERT_TRUE(k);
    const auto& cmds = k->cmds;
    EXPECT_EQ(count_named(cmds, "matmul"), 1);
    EXPECT_EQ(count_mcu(cmds, 60), 0);  // no Switch command
    EXPECT_EQ(count_named(cmds, "vector_copy"), 1);  // the taken branch into the Merge
    // The Merge's record lists only the copy of the taken branch.
    const nb::DecodedOpInfo* merge = record_of_type(k->records, 61);
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->input_ids.size(), 1u);
}

TEST(V100ControlFlow, ARunTimePredicateWritesBothBranchesAndPatchesTheJumps) {
    TempDir dir;
    write_conditional(dir, false);
    const auto k = compile_checked(dir, true);
    ASSERT_TRUE(k);
    const auto& cmds = k->cmds;
    EXPECT_EQ(count_named(cmds, "matmul"), 2);
    EXPECT_EQ(count_mcu(cmds, 60), 1);
    EXPECT_EQ(count_mcu(cmds, 5010), 2);
    EXPECT_EQ(count_mcu(cmds, 5011), 1);  // the wait in front of the Switch
    const auto& records = k->records;
    const nb::DecodedOpInfo* sw = record_of_type(records, 60);
    ASSERT_TRUE(sw);
    ASSERT_EQ(sw->attrs.size(), 2u);
    // Each jump target is the command of one branch op, port 0 first.
    std::vector<uint32_t> branch_cmds;
    for (const auto& r : records)
        if (r.type_id == 5010) branch_cmds.push_back(static_cast<uint32_t>(r.npu_offs));
    EXPECT_EQ(sw->attrs, branch_cmds);
    const nb::DecodedOpInfo* merge = record_of_type(records, 61);
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->input_ids.size(), 2u);
}

// The kinds of the commands the chain from `start` runs through.
std::vector<std::string_view> kinds_from(const std::vector<nb::DecodedCmd>& cmds, std::span<const uint32_t> image,
                                         int64_t start) {
    std::vector<std::string_view> kinds;
    for (int64_t offset : v100_chain(image, start))
        for (const auto& cmd : cmds)
            if (cmd.offset == offset) kinds.push_back(cmd.name);
    return kinds;
}

// x [1, 4] through one Switch on the predicate `pred` makes: its port 1 to a product by c, its
// port 0 to a sum with c2 (with `shared`, with c), both into a Merge; out is the Merge less the
// constant the branches do not read. The constants stand between the Switch and the branches.
void write_mul_or_add(const TempDir& dir, const std::function<void(GraphBuilder&)>& pred, bool shared = false) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    pred(b);
    b.op("Switch", "cond/Switch", {"x", "pred"}).attr("T", DT_FLOAT);
    b.constant("c", DT_FLOAT, {1, 4}, {2.0, 3.0, 4.0, 5.0});
    b.constant("c2", DT_FLOAT, {1, 4}, {0.5});
    b.op("Mul", "cond/mul", {"cond/Switch:1", "c"}).attr("T", DT_FLOAT);
    b.op("Add", "cond/add", {"cond/Switch", shared ? "c" : "c2"}).attr("T", DT_FLOAT);
    b.op("Merge", "cond/Merge", {"cond/add", "cond/mul"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    b.op("Sub", "out", {"cond/Merge", shared ? "c2" : "c"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

// Each jump of a run-time Switch leads through its own branch only, though a constant of both
// branches, or of neither, stands between the Switch and the branches.
TEST(V100ControlFlow, EachPortOfARunTimeSwitchLeadsToItsOwnBranch) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "a constant both branches read" : "a constant of neither branch");
        TempDir dir;
        write_mul_or_add(dir, [](GraphBuilder& b) { b.placeholder("pred", DT_BOOL, Shape{}); }, shared);
        const auto k = compile_checked(dir, true);
        ASSERT_TRUE(k);
        const nb::DecodedOpInfo* sw = record_of_type(k->records, 60);
        ASSERT_TRUE(sw);
        ASSERT_EQ(sw->attrs.size(), 2u);
        const auto port_0 = kinds_from(k->cmds, k->c.cmd, sw->attrs[0]);
        const auto port_1 = kinds_from(k->cmds, k->c.cmd, sw->attrs[1]);
        EXPECT_EQ(std::count(port_0.begin(), port_0.end(), "add"), 1);
        EXPECT_EQ(std::count(port_0.begin(), port_0.end(), "mul"), 0);
        EXPECT_EQ(std::count(port_1.begin(), port_1.end(), "mul"), 1);
        EXPECT_EQ(std::count(port_1.begin(), port_1.end(), "add"), 0);
        // Both run on past the Merge to the end.
        EXPECT_EQ(std::count(port_0.begin(), port_0.end(), "sub"), 1);
        EXPECT_EQ(std::count(port_1.begin(), port_1.end(), "sub"), 1);
    }
}

// A predicate decided at run time must be a scalar, as TensorFlow's Switch takes it; a folded
// one of more values decides by its first.
TEST(V100ControlFlow, APredicateIsAScalarOrDecidesByItsFirstValue) {
    TempDir dir;
    write_mul_or_add(dir, [](GraphBuilder& b) { b.placeholder("pred", DT_BOOL, Shape{2}); });
    expect_refused(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4]\n  pred: [2]\nOUTPUT_OPS: [out]\n",
                   "[ERROR] cond/Switch Switch predicate pred has shape [2]: a predicate decided at run time must be a "
                   "scalar bool\n");

    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "[1, 0]" : "[0, 1]");
        TempDir folded;
        write_mul_or_add(folded, [&](GraphBuilder& b) { b.constant("pred", DT_BOOL, {2}, {first ? 1.0 : 0.0, first ? 0.0 : 1.0}); });
        const auto k = compile_checked(folded, false);
        ASSERT_TRUE(k);
        EXPECT_EQ(count_named(k->cmds, "mul"), first ? 1 : 0);
        EXPECT_EQ(count_named(k->cmds, "add"), first ? 0 : 1);
        EXPECT_EQ(count_mcu(k->cmds, 60), 0);
    }
}

// tf.cond(pred, lambda: x * 2, lambda: x + 3) as TensorFlow 1.x writes it: a Switch of the
// predicate on itself whose ports name the branches through the Identity ops switch_t and
// switch_f, a Switch of x for each branch, and each branch's constant held in its branch by a
// control input on switch_t or switch_f. With `side`, a second output outside the conditional.
void write_tf_cond(const TempDir& dir, std::optional<bool> constant_pred, bool side) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    if (constant_pred) b.constant("pred", DT_BOOL, {}, {*constant_pred ? 1.0 : 0.0});
    else b.placeholder("pred", DT_BOOL, Shape{});
    b.op("Switch", "cond/Switch", {"pred", "pred"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/switch_t", {"cond/Switch:1"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/switch_f", {"cond/Switch"}).attr("T", DT_BOOL);
    b.op("Identity", "cond/pred_id", {"pred"}).attr("T", DT_BOOL);
    b.op("Switch", "cond/mul/Switch", {"x", "cond/pred_id"}).attr("T", DT_FLOAT);
    b.constant("cond/mul/y", DT_FLOAT, {}, {2.0}).input("^cond/switch_t");
    b.op("Mul", "cond/mul", {"cond/mul/Switch:1", "cond/mul/y"}).attr("T", DT_FLOAT);
    b.op("Switch", "cond/add/Switch", {"x", "cond/pred_id"}).attr("T", DT_FLOAT);
    b.constant("cond/add/y", DT_FLOAT, {}, {3.0}).input("^cond/switch_f");
    b.op("Add", "cond/add", {"cond/add/Switch", "cond/add/y"}).attr("T", DT_FLOAT);
    b.op("Merge", "cond/Merge", {"cond/add", "cond/mul"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    b.op("Identity", "out", {"cond/Merge"}).attr("T", DT_FLOAT);
    if (side) b.op("Relu", "side", {"x"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

// The branch a predicate takes keeps its constant: the constant waits on the port its control
// input names, not on the other.
TEST(V100ControlFlow, TheTensorFlowFormOfACondKeepsItsTakenBranch) {
    struct Case {
        const char* name;
        std::optional<bool> pred;
        bool side;
        int muls, adds, switches;
    };
    const Case cases[] = {
        {"true", true, false, 1, 0, 0},
        {"false", false, false, 0, 1, 0},
        {"true, with a second output", true, true, 1, 0, 0},
        {"false, with a second output", false, true, 0, 1, 0},
        {"decided at run time", std::nullopt, true, 1, 1, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        write_tf_cond(dir, k.pred, k.side);
        const auto compiled = compile_checked(dir, !k.pred, k.side ? "out, side" : "out");
        ASSERT_TRUE(compiled);
        EXPECT_EQ(count_named(compiled->cmds, "mul"), k.muls);
        EXPECT_EQ(count_named(compiled->cmds, "add"), k.adds);
        EXPECT_EQ(count_mcu(compiled->cmds, 60), k.switches);
        const nb::DecodedOpInfo* merge = record_of_type(compiled->records, 61);
        ASSERT_TRUE(merge);
        EXPECT_EQ(merge->input_ids.size(), static_cast<size_t>(k.muls + k.adds));
    }
}

// A Merge of two inputs that always run has no branch to take its result from: refused.
TEST(V100ControlFlow, AMergeOfInputsThatAlwaysRunIsRefused) {
    TempDir dir;
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.constant("c", DT_FLOAT, {1, 4}, {2.0});
    b.op("Mul", "scaled", {"x", "c"}).attr("T", DT_FLOAT);
    b.op("Add", "shifted", {"x", "c"}).attr("T", DT_FLOAT);
    b.op("Merge", "either", {"scaled", "shifted"}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    b.op("Identity", "out", {"either"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    expect_refused(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 4]\nOUTPUT_OPS: [out]\n",
                   "[ERROR] either Merge is not supported: its inputs scaled and shifted both always run\n");
}

TEST(V100ControlFlow, WhileLoopsCountToTheirLimit) {
    for (const bool product : {false, true}) {
        SCOPED_TRACE(product ? "two loop variables" : "one loop variable");
        TempDir dir;
        write_loop(dir, product, 10);
        const auto c = compile_c_and_container(
            dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  start: []\n") +
                     (product ? "  x: [1, 4]\nOUTPUT_OPS: [turns, out]\n" : "OUTPUT_OPS: [turns]\n"));
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
        const auto cmds = nb::decode_commands(c->cmd);
        const int vars = product ? 2 : 1;
        EXPECT_EQ(count_named(cmds, "matmul"), product ? 1 : 0);
        EXPECT_EQ(count_mcu(cmds, 60), vars);
        // Each loop head copies the entering value and the back edge into its buffer.
        EXPECT_EQ(count_named(cmds, "vector_copy"), 2 * vars);
        // Some command continues at a command before it: the back edge of the loop.
        const bool back_edge = std::any_of(cmds.begin(), cmds.end(), [&](const nb::DecodedCmd& cmd) {
            const uint32_t next = cmd.field("next_cmd_offs");
            return next != 0xFFFFFFFFu && static_cast<int64_t>(next) < cmd.offset;
        });
        EXPECT_TRUE(back_edge);
    }

    // A count past what binary16 holds exactly would never meet its bound; float32 holds it.
    TempDir dir;
    write_loop(dir, false, 3000);
    const std::string settings = "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  start: []\nOUTPUT_OPS: [turns]\n";
    dir.write("cfg.yaml", settings);
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("[ERROR] while/Less loop bound 3000 exceeds 2048, the largest count the hardware float "
                                 "format holds exactly"),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(compile_c_and_container(dir, settings + "FLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n"));
}

// A loop that reads its time steps from a tensor array, as dynamic_rnn writes it: the input
// [5, 1, 4] scattered into an array before the loop, element i read and multiplied in the loop.
// The index is a loop variable of its own; the predicate a run-time input.
// With `exits_first`, the Exit nodes stand right after their Switch, before the body.
void write_array_loop(const TempDir& dir, bool exits_first = false) {
    GraphBuilder b;
    b.placeholder("go", DT_BOOL, Shape{});
    b.placeholder("x", DT_FLOAT, Shape{5, 1, 4});
    b.constant("n", DT_INT32, {}, {5});
    b.op("TensorArrayV3", "ta", {"n"}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
    b.constant("rows", DT_INT32, {5}, {0, 1, 2, 3, 4});
    b.op("TensorArrayScatterV3", "scatter", {"ta", "rows", "x", "ta:1"}).attr("T", DT_FLOAT);
    const auto enter = [&](const std::string& name, const std::string& input, DataType type, bool constant) {
        enter_frame(b, "while/while_context", name, input, type, constant);
    };
    enter("while/Enter_go", "go", DT_BOOL, true);
    b.op("LoopCond", "while/LoopCond", {"while/Enter_go"});
    enter("while/Enter_ta", "ta", DT_FLOAT, true);
    enter("while/Enter_flow", "scatter", DT_FLOAT, true);
    b.constant("i0", DT_INT32, {}, {0});
    b.constant("h0", DT_FLOAT, {1, 4}, {0});
    for (const auto& [s, init, type] : {std::tuple{"_i", "i0", DT_INT32}, std::tuple{"_h", "h0", DT_FLOAT}}) {
        enter(std::string("while/Enter") + s, init, type, false);
        b.op("Merge", std::string("while/Merge") + s, {std::string("while/Enter") + s, std::string("while/NextIteration") + s})
            .attr("T", type).attr("N", int64_t{2});
        b.op("Switch", std::string("while/Switch") + s, {std::string("while/Merge") + s, "while/LoopCond"}).attr("T", type);
        b.op("Identity", std::string("while/Identity") + s, {std::string("while/Switch") + s + ":1"}).attr("T", type);
        if (exits_first) b.op("Exit", std::string("while/Exit") + s, {std::string("while/Switch") + s}).attr("T", type);
    }
    b.op("TensorArrayReadV3", "while/read", {"while/Enter_ta", "while/Identity_i", "while/Enter_flow"}).attr("dtype", DT_FLOAT);
    b.constant("while/w", DT_FLOAT, {4, 4}, loop_weights(16, 0.25)).input("^while/Identity_h");
    float_matmul(b, "while/mul", "while/read", "while/w");
    // The back edges in the order of the loop variables, as TensorFlow writes them.
    b.op("NextIteration", "while/NextIteration_i", {"while/Identity_i"}).attr("T", DT_INT32);
    b.op("NextIteration", "while/NextIteration_h", {"while/mul"}).attr("T", DT_FLOAT);
    for (const auto& [s, type] : {std::pair{"_i", DT_INT32}, std::pair{"_h", DT_FLOAT}})
        if (!exits_first) b.op("Exit", std::string("while/Exit") + s, {std::string("while/Switch") + s}).attr("T", type);
    b.op("Identity", "out", {"while/Exit_h"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(V100ControlFlow, ALoopReadsItsTimeStepsFromATensorArray) {
    TempDir dir;
    write_array_loop(dir);
    const auto c = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  go: []\n  x: [5, 1, 4]\nOUTPUT_OPS: [out]\n");
    ASSERT_TRUE(c);
    const V100Image image = v100_image(*c);
    EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    EXPECT_EQ(count_mcu(cmds, 5009), 5);  // one helper per scattered row
    EXPECT_EQ(count_mcu(cmds, 56), 1);    // the read
    EXPECT_EQ(count_mcu(cmds, 66), 1);    // its copy for the product on the NPU
    EXPECT_EQ(count_named(cmds, "matmul"), 1);
    // The array's record carries the element shape it found.
    const auto records = nb::decode_op_info(image.op_info);
    const nb::DecodedOpInfo* array = record_of_type(records, 54);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->attrs, (std::vector<uint32_t>{1, 4}));

    // Exits placed before the body would run the body again where the loop should end: refused.
    TempDir early;
    write_array_loop(early, true);
    early.write("cfg.yaml", "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  go: []\n  x: [5, 1, 4]\nOUTPUT_OPS: [out]\n");
    const auto refused = run_velkor("run -c cfg.yaml", early.path());
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("[ERROR] while/Exit_"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(" Exit comes before while/NextIteration_h, a back edge of its loop, in the graph's "
                                  "node order"),
              std::string::npos)
        << refused.output;
}

// An element index known at compile time must lie inside the array, as TensorFlow requires.
TEST(V100ControlFlow, ATensorArrayIndexOutsideTheArrayIsRefused) {
    TempDir dir;
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{3, 1, 4});
    b.constant("n", DT_INT32, {}, {3});
    b.op("TensorArrayV3", "ta", {"n"}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
    b.constant("rows", DT_INT32, {3}, {0, 1, 2});
    b.op("TensorArrayScatterV3", "scatter", {"ta", "rows", "x", "ta:1"}).attr("T", DT_FLOAT);
    b.constant("last", DT_INT32, {}, {3});
    b.op("TensorArrayReadV3", "read", {"ta", "last", "scatter"}).attr("dtype", DT_FLOAT);
    b.op("Relu", "out", {"read"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    expect_refused(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [3, 1, 4]\nOUTPUT_OPS: [out]\n",
                   "[ERROR] read TensorArrayReadV3 index out of range: 3 is not in [0, 3), the elements of tensor "
                   "array ta\n");
}

// A constant of the loop body, with its control input from the loop's Identity.
void body_constant(GraphBuilder& b, const std::string& name, const Shape& shape, const std::vector<double>& values,
                   DataType type = DT_FLOAT) {
    b.constant(name, type, shape, values).input("^rnn/while/Identity");
}

// MatMul(concat(a, b), w) + bias, the product every cell starts with.
std::string concat_product(GraphBuilder& b, const std::string& prefix, const std::string& a, const std::string& h,
                           int64_t rows, int64_t cols, double scale) {
    body_constant(b, prefix + "/concat/axis", {}, {1}, DT_INT32);
    b.op("ConcatV2", prefix + "/concat", {a, h, prefix + "/concat/axis"})
        .attr("T", DT_FLOAT).attr("N", int64_t{2}).attr("Tidx", DT_INT32);
    body_constant(b, prefix + "/kernel", {rows, cols}, loop_weights(rows * cols, scale));
    float_matmul(b, prefix + "/MatMul", prefix + "/concat", prefix + "/kernel");
    body_constant(b, prefix + "/bias", {cols}, loop_weights(cols, 0.5));
    b.op("BiasAdd", prefix + "/BiasAdd", {prefix + "/MatMul", prefix + "/bias"}).attr("T", DT_FLOAT);
    return prefix + "/BiasAdd";
}

std::string float_op(GraphBuilder& b, const std::string& type, const std::string& name,
                     const std::vector<std::string>& inputs) {
    b.op(type, name, inputs).attr("T", DT_FLOAT);
    return name;
}

// Split of `value` along axis 1 into `parts`; returns the outputs' names.
std::vector<std::string> split_columns(GraphBuilder& b, const std::string& name, const std::string& value, int parts) {
    body_constant(b, name + "/dim", {}, {1}, DT_INT32);
    b.op("Split", name, {name + "/dim", value}).attr("T", DT_FLOAT).attr("num_split", int64_t{parts});
    std::vector<std::string> outputs{name};
    for (int p = 1; p < parts; ++p) outputs.push_back(fmt::format("{}:{}", name, p));
    return outputs;
}

// The gated cell: one Sigmoid over both gates split into r and u, a candidate from x and r*h
// through Tanh, and h = u*h + (1 - u)*c with 1 - u a Sub from a constant.
RecurrentCell gated_cell(int64_t in, int64_t units) {
    return [=](GraphBuilder& b, const std::string& x, const std::vector<std::string>& states) {
        const std::string& h = states.at(0);
        const std::string p = "rnn/while/gru_cell";
        const std::string gates = concat_product(b, p + "/gates", x, h, in + units, 2 * units, 0.125);
        float_op(b, "Sigmoid", p + "/Sigmoid", {gates});
        const auto ru = split_columns(b, p + "/split", p + "/Sigmoid", 2);
        float_op(b, "Mul", p + "/mul", {ru[0], h});
        const std::string candidate = concat_product(b, p + "/candidate", x, p + "/mul", in + units, units, 0.25);
        float_op(b, "Tanh", p + "/Tanh", {candidate});
        float_op(b, "Mul", p + "/mul_1", {ru[1], h});
        body_constant(b, p + "/sub/x", {}, {1});
        float_op(b, "Sub", p + "/sub", {p + "/sub/x", ru[1]});
        float_op(b, "Mul", p + "/mul_2", {p + "/sub", p + "/Tanh"});
        return std::vector<std::string>{float_op(b, "Add", p + "/add", {p + "/mul_1", p + "/mul_2"})};
    };
}

// The LSTM cell without projection: states (h, c); gates i, j, f, o from one product split in
// four; c' = c*sigmoid(f + 1) + sigmoid(i)*tanh(j), h' = tanh(c')*sigmoid(o).
std::vector<std::string> lstm_step(GraphBuilder& b, const std::string& p, int64_t in, int64_t units,
                                   const std::string& x, const std::vector<std::string>& states) {
    const std::string gates = concat_product(b, p, x, states.at(0), in + units, 4 * units, 0.125);
    const auto ijfo = split_columns(b, p + "/split", gates, 4);
    body_constant(b, p + "/forget_bias", {}, {1});
    float_op(b, "Add", p + "/add", {ijfo[2], p + "/forget_bias"});
    float_op(b, "Sigmoid", p + "/Sigmoid", {p + "/add"});
    float_op(b, "Mul", p + "/mul", {states.at(1), p + "/Sigmoid"});
    float_op(b, "Sigmoid", p + "/Sigmoid_1", {ijfo[0]});
    float_op(b, "Tanh", p + "/Tanh", {ijfo[1]});
    float_op(b, "Mul", p + "/mul_1", {p + "/Sigmoid_1", p + "/Tanh"});
    const std::string c = float_op(b, "Add", p + "/add_1", {p + "/mul", p + "/mul_1"});
    float_op(b, "Tanh", p + "/Tanh_1", {c});
    float_op(b, "Sigmoid", p + "/Sigmoid_2", {ijfo[3]});
    return std::vector<std::string>{float_op(b, "Mul", p + "/mul_2", {p + "/Tanh_1", p + "/Sigmoid_2"}), c};
}

RecurrentCell lstm_cell(int64_t in, int64_t units) {
    return [=](GraphBuilder& b, const std::string& x, const std::vector<std::string>& states) {
        return lstm_step(b, "rnn/while/lstm_cell", in, units, x, states);
    };
}

// Two LSTM cells stacked in one loop: the second reads the first's new h; states (h0, c0, h1, c1).
RecurrentCell stacked_lstm_cells(int64_t in, int64_t units) {
    return [=](GraphBuilder& b, const std::string& x, const std::vector<std::string>& states) {
        std::vector<std::string> next = lstm_step(b, "rnn/while/cell_0", in, units, x, {states.at(0), states.at(1)});
        const std::vector<std::string> top = lstm_step(b, "rnn/while/cell_1", units, units, next.at(0), {states.at(2), states.at(3)});
        next.insert(next.end(), top.begin(), top.end());
        return next;
    };
}

// The convolutional front of a keyword-spotting model, x [1, 49, 10, 1]: a 10x4 VALID convolution
// at stride 2 to 48 filters, bias, Relu, [1, 20, 192] and time-major [20, 1, 192] for the loop.
std::string conv_front(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 49, 10, 1});
    b.constant("front/w", DT_FLOAT, {10, 4, 1, 48}, loop_weights(10 * 4 * 48, 0.0625));
    b.op("Conv2D", "front/conv", {"x", "front/w"}).attr("T", DT_FLOAT).attr("strides", std::vector<int64_t>{1, 2, 2, 1})
        .attr("padding", "VALID").attr("data_format", "NHWC");
    b.constant("front/bias", DT_FLOAT, {48}, loop_weights(48, 0.5));
    float_op(b, "Add", "front/add", {"front/conv", "front/bias"});
    float_op(b, "Relu", "front/relu", {"front/add"});
    b.constant("front/shape", DT_INT32, {3}, {1, 20, 192});
    b.op("Reshape", "front/reshape", {"front/relu", "front/shape"}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
    b.constant("rnn/perm", DT_INT32, {3}, {1, 0, 2});
    b.op("Transpose", "rnn/transpose", {"front/reshape", "rnn/perm"}).attr("T", DT_FLOAT).attr("Tperm", DT_INT32);
    return "rnn/transpose";
}

// Cells of dynamic_rnn compile: the read of each step, one product per weight matrix, the loop's
// back edges, and an image that passes the structural check.
TEST(V100ControlFlow, RecurrentCellsCompile) {
    struct Case {
        const char* name;
        int64_t steps, in, units;
        int states;
        RecurrentCell (*cell)(int64_t, int64_t);
        std::string (*front)(GraphBuilder&);
        int output_state;
        const char* input_shape;
        int matmuls;
        int activations;  // Sigmoid, Tanh and the front's Relu, one polynomial command each
        int subs;
    };
    const Case cases[] = {
        {"gated cell", 5, 4, 6, 1, gated_cell, nullptr, 0, "[5, 1, 4]", 2, 2, 1},
        {"49-step LSTM", 49, 10, 8, 2, lstm_cell, nullptr, 0, "[49, 1, 10]", 1, 5, 0},
        {"two stacked cells behind a convolutional front", 20, 192, 16, 4, stacked_lstm_cells, conv_front, 2,
         "[1, 49, 10, 1]", 2, 11, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        GraphBuilder b;
        recurrent_loop_graph(b, k.steps, k.in, k.units, k.states, k.cell(k.in, k.units), k.front, k.output_state);
        b.write((dir / "model.pb").string());
        const auto c = compile_c_and_container(
            dir, fmt::format("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: {}\nOUTPUT_OPS: [out, state]\n",
                             k.input_shape));
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
        const auto cmds = nb::decode_commands(c->cmd);
        EXPECT_EQ(count_mcu(cmds, 5009), k.steps);  // one helper per scattered row
        EXPECT_EQ(count_mcu(cmds, 56), 1);          // the one read in the body
        EXPECT_EQ(count_mcu(cmds, 60), 2 + k.states);  // a Switch per loop variable
        EXPECT_EQ(count_mcu(cmds, 55), 1);             // each step's output into its array
        EXPECT_EQ(count_mcu(cmds, 59), 1);             // the outputs gathered after the loop
        EXPECT_EQ(count_named(cmds, "matmul"), k.matmuls);
        EXPECT_EQ(count_named(cmds, "maclaurin"), k.activations);
        EXPECT_EQ(count_named(cmds, "sub"), k.subs);  // 1 - u
        const auto records = nb::decode_op_info(image.op_info);
        const nb::DecodedOpInfo* array = record_of_type(records, 54);
        ASSERT_TRUE(array);
        EXPECT_EQ(array->attrs, (std::vector<uint32_t>{1, static_cast<uint32_t>(k.in)}));
    }
}

// The milestone: the recurrent keyword-spotting model compiles end to end, with and without
// firmware loads, with NPU activations (the default) and without.
TEST(V100ControlFlow, LstmModelCompiles) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    for (const char* act : {"", "ACT_FUNC_USE_NPU: false\n"}) {
        for (const bool nre : {true, false}) {
            SCOPED_TRACE(fmt::format("NRE {} {}", nre, *act ? act : "ACT_FUNC_USE_NPU default"));
            TempDir dir;
            const std::string settings =
                fmt::format("MODEL_FILE: {}\nGENERATION: v100\nINPUT_OPS:\n  {}: [1, 25, 10]\nOUTPUT_OPS: [{}]\nNRE: {}\n{}",
                            model_path(LSTM_S.file).string(), LSTM_S.input, LSTM_S.output, nre, act);
            const auto c = compile_c_and_container(dir, settings);
            ASSERT_TRUE(c);
            EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace velkor::testing
