// Command chaining across ops: the decorated list, the branch labels of conditionals, the
// sequence with the jumps of while loops, and the links and firmware splices as the real image
// holds them, decoded back.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/v100/chainlink.h"

namespace velkor::v100::chainlink {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using velkor::testing::error_of;

constexpr int64_t END = -1;

// A graph of fixture ops in op order; the ops named in `write` get one MCU command each, written
// in op order as the driver writes them (the public firmware first when NRE is set).
class ChainGraph {
public:
    explicit ChainGraph(bool nre = false) : ctx(fixture_settings(nre)) {}

    TestOp* add(const std::string& name, const std::string& type, const std::vector<std::string>& inputs = {}) {
        TestOp* op = placed_op(ctx, type, name, Device::Npu, static_cast<int64_t>(inputs.size()));
        for (const std::string& input : inputs) link(ops.at(input), op);
        ops[name] = op;
        return op;
    }
    void write(const std::vector<std::string>& with_commands) {
        if (ctx.settings.NRE) ctx.firmware.write_pub_firmware();
        for (OpsBase* op : ctx.OPS_SEQUENCE.ops()) {
            if (std::find(with_commands.begin(), with_commands.end(), op->name()) == with_commands.end()) continue;
            auto* fixture = static_cast<TestOp*>(op);
            fixture->set_cpu_type(CPU_COMMON_ADDR);
            fixture->mcu = true;
            fixture->write_op_cmd(true);
        }
    }
    OpsConnectManager& manager() {
        if (!manager_) manager_ = std::make_unique<OpsConnectManager>(ctx.OPS_SEQUENCE.ops());
        return *manager_;
    }
    OpConnectDecoration& dec(const std::string& name) { return *manager().ops_list()[ops.at(name)->op_id()]; }
    // The op a decoration runs before, by name; "None" without one.
    std::string next(const std::string& name) {
        const OpConnectDecoration* n = dec(name).next_exec_op();
        return n ? n->name() : "None";
    }
    // Where the chain goes after the commands of the op (or firmware load) at `offset`.
    int64_t next_of(int64_t offset) const {
        for (const auto& cmd : decode_commands(ctx.image.command_image()))
            if (cmd.offset == offset) return cmd.field("next_cmd_offs") == 0xFFFFFFFF ? END : cmd.field("next_cmd_offs");
        ADD_FAILURE() << "no command at " << offset;
        return -2;
    }
    int64_t first(const std::string& name) const { return ops.at(name)->addr_para().npu_offs; }
    // The next field of the op's last command.
    int64_t after(const std::string& name) const { return next_of(ops.at(name)->tail_cmd_offset()); }

    CompileContext ctx;
    std::map<std::string, TestOp*> ops;

private:
    std::unique_ptr<OpsConnectManager> manager_;
};

// Switch S of D on P with outputs F (port 0) and T (port 1).
void switch_outputs(ChainGraph& g) {
    g.add("D", "Add");
    g.add("P", "Less");
    g.add("S", "Switch", {"D", "P"});
    g.add("F", "Switch_1", {"S"});
    g.add("T", "Switch_1", {"S"});
}

// The Switch's branch ops A and B with the Merge_1 ops A1 and B1 behind them, the Merge M of
// both, then X.
void conditional(ChainGraph& g, const std::string& x_type = "Add") {
    switch_outputs(g);
    g.add("A", "Add", {"F"});
    g.add("A1", "Merge_1", {"A"});
    g.add("B", "Add", {"T"});
    g.add("B1", "Merge_1", {"B"});
    g.add("M", "Merge", {"A1", "B1"});
    g.add("X", x_type, {"M"});
}

TEST(DecoratedList, MirrorsTheOpListAndItsLinks) {
    ChainGraph g;
    TestOp* outside = new_op(g.ctx, "Add", "outside");
    g.add("a", "Add");
    g.add("b", "Add", {"a", "a"});
    link(outside, g.ops.at("b"));
    OpsConnectManager& m = g.manager();
    ASSERT_EQ(m.ops_list().size(), 2u);
    OpConnectDecoration& a = g.dec("a");
    OpConnectDecoration& b = g.dec("b");
    EXPECT_EQ(b.input_ops(), (std::vector<OpConnectDecoration*>{&a, &a, nullptr}));
    EXPECT_EQ(a.output_ops(), (std::vector<OpConnectDecoration*>{&b, &b}));
    EXPECT_EQ(m._get_dec_op(outside), nullptr);
    EXPECT_EQ(m._get_raw_op(&b), g.ops.at("b"));
    EXPECT_EQ(OpsConnectManager({}).ops_list().size(), 0u);
}

TEST(BranchLabels, AConditionalLabelsItsTwoBranches) {
    ChainGraph g;
    conditional(g);
    g.manager()._init_mutex_label();
    const std::map<std::string, std::string> labels = {
        {"D", "{}"},         {"P", "{'M': [-1, 1]}"}, {"S", "{'M': [-1, 1]}"}, {"F", "{'M': [-1]}"},
        {"T", "{'M': [1]}"}, {"A", "{'M': [-1]}"},    {"A1", "{'M': [-1]}"},   {"B", "{'M': [1]}"},
        {"B1", "{'M': [1]}"}, {"M", "{}"},           {"X", "{}"},
    };
    for (const auto& [name, text] : labels) EXPECT_EQ(label_text(g.dec(name).mutex_label()), text) << name;
    EXPECT_TRUE(g.dec("A").is_label_conflicted(g.dec("B1")));
    EXPECT_TRUE(g.dec("T").is_label_conflicted(g.dec("F")));
    EXPECT_FALSE(g.dec("S").is_label_conflicted(g.dec("A")));
    EXPECT_FALSE(g.dec("A").is_label_conflicted(g.dec("A")));
    EXPECT_FALSE(g.dec("A").is_label_conflicted(g.dec("X")));
    EXPECT_EQ(g.dec("A").str(), "A 5 -> None\n{'M': [-1]}\n");
}

TEST(BranchLabels, EdgesOfTheWalk) {
    // A predicate behind Identity ops, a third Switch input, an op on both branches.
    ChainGraph g;
    g.add("above", "Add");
    g.add("cond", "Less", {"above"});
    g.add("id1", "Identity", {"cond"});
    g.add("id2", "Identity", {"id1"});
    g.add("data", "Add");
    g.add("wait", "LoopWait");
    g.add("S", "Switch", {"data", "id2", "wait"});
    g.add("F", "Switch_1", {"S"});
    g.add("T", "Switch_1", {"S"});
    g.add("both", "Add", {"F", "T"});
    g.add("M", "Merge", {"both", "T"});
    g.manager()._init_mutex_label();
    for (const char* name : {"id2", "id1", "cond", "wait"}) EXPECT_EQ(label_text(g.dec(name).mutex_label()), "{'M': [-1, 1]}") << name;
    EXPECT_EQ(label_text(g.dec("above").mutex_label()), "{}");
    EXPECT_EQ(label_text(g.dec("data").mutex_label()), "{}");
    EXPECT_EQ(label_text(g.dec("both").mutex_label()), "{'M': [-1]}");
    EXPECT_EQ(label_text(g.dec("T").mutex_label()), "{'M': [-1, 1]}");

    // A loop's Merge labels nothing; one input labels it -1; a third is refused.
    ChainGraph loop;
    loop.add("enter", "Enter");
    loop.add("head", "Merge", {"enter"});
    loop.add("next", "NextIteration", {"head"});
    link(loop.ops.at("next"), loop.ops.at("head"));
    loop.manager()._init_mutex_label();
    EXPECT_EQ(label_text(loop.dec("enter").mutex_label()), "{}");
    ChainGraph one;
    one.add("a", "Add");
    one.add("m", "Merge", {"a"});
    one.manager()._init_mutex_label();
    EXPECT_EQ(label_text(one.dec("a").mutex_label()), "{'m': [-1]}");
    ChainGraph three;
    for (const char* name : {"a", "b", "c"}) three.add(name, "Add");
    three.add("m", "Merge", {"a", "b", "c"});
    EXPECT_EQ(error_of([&] { three.manager()._init_mutex_label(); }), "[ERROR] m Merge input op num must be 2, but it has 3");
}

TEST(BranchLabels, SilentSwitchOutputsAndNestedConditionals) {
    // The outer Switch S on P decides M; inside branch T, the inner Switch s passes a captured
    // tensor on through its output t only; its output f leads nowhere and takes the other label.
    ChainGraph g;
    g.add("P", "Less");
    g.add("D", "Add");
    g.add("S", "Switch", {"D", "P"});
    g.add("F", "Switch_1", {"S"});
    g.add("T", "Switch_1", {"S"});
    g.add("inner_pred", "Less", {"T"});
    g.add("captured", "Add");
    g.add("s", "Switch", {"captured", "inner_pred"});
    g.add("f", "Switch_1", {"s"});
    g.add("t", "Switch_1", {"s"});
    g.add("in_a", "Add", {"t"});
    g.add("in_b", "Add", {"inner_pred"});
    g.add("m", "Merge", {"in_a", "in_b"});
    g.add("M", "Merge", {"F", "m"});
    g.manager()._init_mutex_label();
    EXPECT_EQ(label_text(g.dec("in_a").mutex_label()), "{'m': [-1], 'M': [1]}");
    EXPECT_EQ(label_text(g.dec("s").mutex_label()), "{'m': [-1], 'M': [1]}");
    EXPECT_EQ(label_text(g.dec("inner_pred").mutex_label()), "{'m': [-1, 1], 'M': [1]}");
    EXPECT_EQ(label_text(g.dec("captured").mutex_label()), "{}");
    // f: the root predicate carries both branches of m, its sibling t [-1]: f takes [1].
    EXPECT_EQ(label_text(g.dec("f").mutex_label()), "{'m': [1], 'M': [1]}");
    EXPECT_TRUE(g.dec("in_a").is_label_conflicted(g.dec("F")));
}

TEST(ExecSequence, AConditionalRunsOneBranch) {
    ChainGraph g;
    conditional(g);
    g.manager()._init_mutex_label();
    g.manager()._analyze_sequence();
    const std::map<std::string, std::string> next = {{"S", "S"}, {"F", "A"},  {"T", "B"}, {"A", "A1"}, {"A1", "M"},
                                                     {"B", "B1"}, {"B1", "M"}, {"M", "X"}, {"X", "None"}};
    for (const auto& [from, to] : next) EXPECT_EQ(g.next(from), to) << from;
}

TEST(ExecSequence, ABranchPassesOverOpsOfNeitherBranchWithoutCommands) {
    // K, read by both branches, and L, read after the Merge, stand between the Switch and its
    // branches and write no command: each branch goes on inside itself, not where K or L would.
    ChainGraph g;
    switch_outputs(g);
    g.add("K", "Const");
    g.add("L", "Const");
    g.add("B", "Add", {"T", "K"});
    g.add("B1", "Merge_1", {"B"});
    g.add("A", "Add", {"F", "K"});
    g.add("A1", "Merge_1", {"A"});
    g.add("M", "Merge", {"A1", "B1"});
    g.add("X", "Add", {"M", "L"});
    g.write({"S", "F", "T", "A", "A1", "B", "B1", "X"});
    g.manager().build_exec_sequence();
    EXPECT_EQ(label_text(g.dec("K").mutex_label()), "{'M': [-1, 1]}");
    const std::map<std::string, std::string> next = {{"F", "A"}, {"T", "B"}, {"B1", "M"}, {"A1", "M"}};
    for (const auto& [from, to] : next) EXPECT_EQ(g.next(from), to) << from;
    EXPECT_EQ(g.after("F"), g.first("A"));
    EXPECT_EQ(g.after("T"), g.first("B"));
    EXPECT_EQ(g.after("A1"), g.first("X"));
    EXPECT_EQ(g.after("B1"), g.first("X"));
}

TEST(ExecSequence, LoopsJumpBackToTheirHeadAndOutAtTheirExit) {
    // One variable: the NextIteration continues at its Merge_1, which continues at the loop's
    // Merge; the Switch output that leaves the loop continues at the Exit.
    ChainGraph g;
    g.add("x", "Add");
    g.add("enter", "Enter", {"x"});
    g.add("enter_1", "Merge_1", {"enter"});
    g.add("head", "Merge", {"enter_1"});
    g.add("cond", "Less", {"head"});
    g.add("lc", "LoopCond", {"cond"});
    g.add("sw", "Switch", {"head", "lc"});
    g.add("F", "Switch_1", {"sw"});
    g.add("T", "Switch_1", {"sw"});
    g.add("body", "Add", {"T"});
    g.add("N", "NextIteration", {"body"});
    g.add("N1", "Merge_1", {"N"});
    link(g.ops.at("N1"), g.ops.at("head"));
    g.add("E", "Exit", {"F"});
    g.add("y", "Add", {"E"});
    g.write({"x", "cond", "sw", "body", "N1", "y"});
    g.manager().build_exec_sequence();
    EXPECT_EQ(g.next("N"), "N1");
    EXPECT_EQ(g.next("N1"), "head");
    EXPECT_EQ(g.next("F"), "E");
    EXPECT_EQ(g.next("E"), "y");
    // In the image: the back edge lands on the loop's first command; the Switch waits on itself.
    EXPECT_EQ(g.after("x"), g.first("cond"));
    EXPECT_EQ(g.after("cond"), g.first("sw"));
    EXPECT_EQ(g.after("sw"), g.first("sw"));
    EXPECT_EQ(g.after("body"), g.first("N1"));
    EXPECT_EQ(g.after("N1"), g.first("cond"));
    EXPECT_EQ(g.after("y"), END);

    // Three variables: only the last jump goes back, to the first head; the others run on.
    ChainGraph v;
    v.add("x", "Add");
    for (const char* h : {"H1", "H2", "H3"}) v.add(h, "Merge", {"x"});
    v.add("body", "Add", {"H1", "H2", "H3"});
    for (int k = 1; k <= 3; ++k) {
        const std::string n = "N" + std::to_string(k), j = "J" + std::to_string(k);
        v.add(n, "NextIteration", {"body"});
        v.add(j, "Merge_1", {n});
        link(v.ops.at(j), v.ops.at("H" + std::to_string(k)));
    }
    v.add("after", "Add", {"body"});
    v.manager()._init_mutex_label();
    v.manager()._analyze_sequence();
    EXPECT_EQ(v.next("J3"), "H1");
    EXPECT_EQ(v.next("J1"), "N2");
    EXPECT_EQ(v.next("J2"), "N3");

    // The back edges of one frame in the reverse order of their heads: the same rule.
    ChainGraph r;
    r.add("x", "Add");
    for (const char* h : {"w/H1", "w/H2", "w/H3"}) r.add(h, "Merge", {"x"});
    r.add("w/body", "Add", {"w/H1", "w/H2", "w/H3"});
    for (int k = 3; k >= 1; --k) {
        const std::string n = "w/N" + std::to_string(k), j = "w/J" + std::to_string(k);
        r.add(n, "NextIteration", {"w/body"});
        r.add(j, "Merge_1", {n});
        link(r.ops.at(j), r.ops.at("w/H" + std::to_string(k)));
    }
    r.add("after", "Add", {"w/body"});
    r.manager()._init_mutex_label();
    r.manager()._analyze_sequence();
    EXPECT_EQ(r.next("w/J3"), "w/N2");
    EXPECT_EQ(r.next("w/J2"), "w/N1");
    EXPECT_EQ(r.next("w/J1"), "w/H1");

    // A NextIteration last in the list, or without an output; an Exit without an input.
    ChainGraph last;
    last.add("x", "Add");
    last.add("N", "NextIteration", {"x"});
    EXPECT_EQ(error_of([&] { last.manager()._analyze_sequence(); }),
              "[ERROR] N (NextIteration) has no output in the op list to jump back to");
    ChainGraph tail;
    tail.add("x", "Add");
    tail.add("h", "Merge", {"x"});
    tail.add("N", "NextIteration", {"x"});
    link(tail.ops.at("N"), tail.ops.at("h"));
    EXPECT_EQ(error_of([&] { tail.manager()._analyze_sequence(); }),
              "[ERROR] N NextIteration is the last op: no op follows it to jump from");
    ChainGraph exit;
    exit.add("E", "Exit");
    EXPECT_EQ(error_of([&] { exit.manager()._analyze_sequence(); }),
              "[ERROR] E Exit has no input in the op list to leave its loop from");
}

TEST(NextCommandLinks, CommandLessOpsAndResolvedSwitchesArePassedOver) {
    // A run-time Switch: every branch op with commands, the Switch linked to itself.
    ChainGraph g;
    conditional(g);
    g.write({"D", "S", "A", "A1", "B", "B1", "X"});
    g.manager().build_exec_sequence();
    EXPECT_EQ(g.after("D"), g.first("S"));
    EXPECT_EQ(g.after("S"), g.first("S"));
    EXPECT_EQ(g.after("A"), g.first("A1"));
    EXPECT_EQ(g.after("A1"), g.first("X"));
    EXPECT_EQ(g.after("B1"), g.first("X"));
    EXPECT_EQ(g.after("X"), END);
    EXPECT_EQ(g.ops.at("X")->next_cmd_offset(), END);

    // A Switch resolved at compile time writes nothing: the chain takes the branch it names.
    for (const bool branch : {false, true}) {
        ChainGraph r;
        conditional(r);
        r.ops.at("S")->set_extra("condition_branch", branch);
        r.write({"D", "A", "B", "X"});
        r.manager().build_exec_sequence();
        EXPECT_EQ(r.after("D"), r.first(branch ? "B" : "A"));
        EXPECT_EQ(r.after(branch ? "B" : "A"), r.first("X"));
    }
    // A loop of ops that write no command would never end: refused, naming where it closes.
    ChainGraph loop;
    loop.add("x", "Add");
    loop.add("a", "Add", {"x"});
    loop.add("b", "Add", {"a"});
    loop.write({"x"});
    loop.dec("x").set_next_exec_op(&loop.dec("a"));
    loop.dec("a").set_next_exec_op(&loop.dec("b"));
    loop.dec("b").set_next_exec_op(&loop.dec("a"));
    EXPECT_EQ(error_of([&] { loop.dec("x").set_raw_op(); }),
              "[ERROR] x: the ops that run after it come back to a without a command");

    // No op with commands: nothing to link.
    ChainGraph none;
    none.add("a", "Add");
    none.manager().build_exec_sequence();
    EXPECT_TRUE(none.ctx.image.command_image().empty());
}

// The five splices of private firmware, then an op that two others run before.
TEST(NextCommandLinks, PrivateFirmwareIsSplicedAroundItsOp) {
    struct Expect {
        const char* from;  // an op, "pub", or "<op>.priv" / "<op>.reload" for its loads
        const char* to;    // the same, or "end"
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> ops;  // name, type, in op order, all with commands
        std::vector<Expect> chain;
    };
    const Case cases[] = {
        {"first op private", {{"A", "Transpose"}, {"B", "Add"}},
         {{"pub", "A.priv"}, {"A.priv", "A"}, {"A", "A.reload"}, {"A.reload", "B"}, {"B", "end"}}},
        {"public op, then private", {{"P", "Add"}, {"A", "Transpose"}},
         {{"P", "A.priv"}, {"A.priv", "A"}, {"A", "A.reload"}, {"A.reload", "end"}}},
        {"private, then public", {{"P", "Add"}, {"A", "Transpose"}, {"B", "Add"}},
         {{"A", "A.reload"}, {"A.reload", "B"}, {"B", "end"}}},
        {"two private in a row", {{"A", "Transpose"}, {"B", "Conv2D_1x1_Transpose"}},
         {{"A", "B.priv"}, {"A.reload", "B"}, {"B.priv", "B"}, {"B", "B.reload"}, {"B.reload", "end"}}},
        {"last op private", {{"P", "Add"}, {"A", "Transpose"}}, {{"A", "A.reload"}, {"A.reload", "end"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainGraph g(true);
        std::vector<std::string> names;
        for (const auto& [name, type] : c.ops) {
            g.add(name, type, names.empty() ? std::vector<std::string>{} : std::vector<std::string>{names.back()});
            names.push_back(name);
        }
        g.write(names);
        g.manager().build_exec_sequence();
        // The first command of an op or a load, and the last (where its next field lies).
        const auto ends = [&](const std::string& what) -> std::pair<int64_t, int64_t> {
            if (what == "pub") return {0, g.ctx.firmware.get_pub_firmware_npu_offs()->tail_cmd_offset};
            const size_t dot = what.find('.');
            if (dot == std::string::npos) return {g.first(what), g.ops.at(what)->tail_cmd_offset()};
            const auto fw = *g.ctx.firmware.get_priv_firmware_npu_offs(g.ops.at(what.substr(0, dot))->uid());
            return what.substr(dot + 1) == "priv" ? std::pair{fw.priv_npu_offs, fw.priv_tail_cmd_offset}
                                                  : std::pair{fw.pub_npu_offs, fw.pub_tail_cmd_offset};
        };
        for (const Expect& e : c.chain)
            EXPECT_EQ(g.next_of(ends(e.from).second), std::string(e.to) == "end" ? END : ends(e.to).first)
                << e.from << " -> " << e.to;
    }

    // Two branches run on into one private op: it is spliced once, the second branch continues
    // at its load, and its reload runs on to its continuation, never to itself.
    ChainGraph g(true);
    conditional(g, "Transpose");
    g.write({"D", "S", "A", "B", "X"});
    g.manager().build_exec_sequence();
    const auto fw = *g.ctx.firmware.get_priv_firmware_npu_offs(g.ops.at("X")->uid());
    EXPECT_EQ(g.after("A"), fw.priv_npu_offs);
    EXPECT_EQ(g.after("B"), fw.priv_npu_offs);
    EXPECT_EQ(g.next_of(fw.priv_tail_cmd_offset), g.first("X"));
    EXPECT_EQ(g.after("X"), fw.pub_npu_offs);
    EXPECT_EQ(g.next_of(fw.pub_tail_cmd_offset), END);

    // A first private op without a public load is our fault.
    ChainGraph bare(true);
    bare.add("A", "Transpose");
    bare.ops.at("A")->set_cpu_type(CPU_COMMON_ADDR);
    bare.ops.at("A")->mcu = true;
    bare.ops.at("A")->write_op_cmd(true);
    EXPECT_EQ(error_of([&] { bare.manager().build_exec_sequence(); }),
              "[BUG] public firmware info is None: A needs its private firmware first");
}

}  // namespace
}  // namespace velkor::v100::chainlink
