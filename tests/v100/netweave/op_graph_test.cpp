// What the v100 op layer adds to the graph builder kit (whose own tests are typed over both
// layers, in tests/kit/weavekit): flags from the op, the v100 expansion rules (tensor-array port
// 0 read in place, a Switch always with both branch ops), and whole graphs: branch ops kept,
// loops ordered, bad ports of the v100 multi-output ops named.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/netweave.h"

namespace velkor::v100::netweave {
namespace {

using velkor::testing::error_of;

template <class T>
std::string joined_names(const std::vector<T*>& items) {
    std::string text;
    for (const T* item : items) text += (text.empty() ? "" : " ") + item->name();
    return text;
}

class NetRecordTest : public ::testing::Test {
protected:
    GGOpsDecoration* record(const std::string& name, const std::string& type, std::vector<std::string> inputs = {},
                            int64_t parts = 0) {
        ops::AttrMap attrs;
        if (parts) attrs[type == "Unpack" ? "num" : "num_split"].set_i(parts);
        OpsBase* op = ctx.adopt(ops::OpsFactory::get_op_by_type(type)(name, attrs, ctx));
        records.push_back(std::make_unique<GGOpsDecoration>(op, std::move(inputs)));
        return records.back().get();
    }
    // `consumer` reads each input as written, all of `producer`.
    void reads(GGOpsDecoration* consumer, GGOpsDecoration* producer) {
        std::vector<GGOpsDecoration::Pair> pairs;
        for (const std::string& input : consumer->input_ops_name()) pairs.emplace_back(producer, input);
        consumer->connect_ops(pairs);
    }
    std::vector<std::unique_ptr<GGOpsDecoration>> expand(GGOpsDecoration* r) {
        auto subs = r->expand_ops();
        for (auto& sub : subs) sub->set_raw_op();
        return subs;
    }
    CompileContext ctx;
    std::vector<std::unique_ptr<GGOpsDecoration>> records;
};

TEST_F(NetRecordTest, FlagsComeFromTheOp) {
    struct Case {
        const char* type;
        bool skip, need_expand;
    };
    const Case cases[] = {
        {"Identity", true, false}, {"Print", true, false},       {"Enter", true, false}, {"Switch", false, true},
        {"Split", false, true},    {"Unpack", false, true},      {"TensorArrayV3", false, true},
        {"Const", false, false},   {"Merge", false, false},      {"Add", false, false},
    };
    for (const Case& c : cases) {
        // A split and an unpack name their number of outputs.
        const bool counted = std::string(c.type) == "Split" || std::string(c.type) == "Unpack";
        GGOpsDecoration* r = record("r", c.type, {}, counted ? 2 : 0);
        EXPECT_EQ(r->skip(), c.skip) << c.type;
        EXPECT_EQ(r->need_expand(), c.need_expand) << c.type;
    }
}

TEST_F(NetRecordTest, TensorArrayPortZeroStaysOnTheArray) {
    GGOpsDecoration* ta = record("ta", "TensorArrayV3");
    GGOpsDecoration* a = record("A", "Identity", {"ta"});
    GGOpsDecoration* b = record("B", "Identity", {"ta:1"});
    reads(a, ta);
    reads(b, ta);
    auto subs = expand(ta);
    ASSERT_EQ(subs.size(), 1u);
    GGOpsDecoration* t1 = subs[0].get();
    EXPECT_EQ(t1->name(), "ta:1");
    EXPECT_EQ(t1->raw_op()->type(), "TensorArrayV3_1");
    EXPECT_EQ(joined_names(t1->output_ops()), "B");
    EXPECT_EQ(b->input_ops()[0], t1);
    EXPECT_EQ(a->input_ops()[0], ta);
    ASSERT_EQ(ta->output_ports().size(), 2u);
    EXPECT_EQ(joined_names(ta->output_ports()[0]), "A");
    EXPECT_EQ(ta->output_ports()[1], std::vector<GGOpsDecoration*>{t1});
    EXPECT_EQ(joined_names(ta->output_ops()), "A ta:1");

    // Read on port 0 only: nothing to expand. Read on ports 0 and 2: a part for port 1 too.
    GGOpsDecoration* only0 = record("t0", "TensorArrayV3");
    reads(record("C", "Identity", {"t0"}), only0);
    EXPECT_TRUE(expand(only0).empty());
    EXPECT_EQ(joined_names(only0->output_ops()), "C");
    GGOpsDecoration* ta2 = record("t2", "TensorArrayV3");
    reads(record("D", "Identity", {"t2"}), ta2);
    EXPECT_EQ(error_of([&] { reads(record("E", "Identity", {"t2:2"}), ta2); }),
              "[ERROR] node E reads output 2 of t2, which has 2 outputs");
}

TEST_F(NetRecordTest, SwitchAlwaysGetsBothBranchOps) {
    // Read on the false branch only.
    GGOpsDecoration* sw = record("sw", "Switch");
    GGOpsDecoration* c = record("C", "Identity", {"sw"});
    reads(c, sw);
    ASSERT_EQ(sw->output_ports().size(), 1u);
    auto subs = expand(sw);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0]->name(), "sw");
    EXPECT_EQ(subs[1]->name(), "sw:1");
    EXPECT_EQ(subs[0]->raw_op()->type(), "Switch_1");
    EXPECT_EQ(joined_names(subs[0]->output_ops()), "C");
    EXPECT_TRUE(subs[1]->output_ops().empty());
    EXPECT_EQ(c->input_ops()[0], subs[0].get());
    EXPECT_EQ(joined_names(sw->output_ops()), "sw sw:1");
    ASSERT_EQ(sw->output_ports().size(), 2u);

    // Read on the true branch only: two ports registered already.
    GGOpsDecoration* sw2 = record("s2", "Switch");
    GGOpsDecoration* d = record("D", "Identity", {"s2:1"});
    reads(d, sw2);
    auto subs2 = expand(sw2);
    ASSERT_EQ(subs2.size(), 2u);
    EXPECT_TRUE(subs2[0]->output_ops().empty());
    EXPECT_EQ(joined_names(subs2[1]->output_ops()), "D");

    // Not read at all: no branch op.
    EXPECT_TRUE(expand(record("s3", "Switch")).empty());
    // Split and Unpack: every registered port from 0 up.
    GGOpsDecoration* un = record("u", "Unpack", {}, 3);
    reads(record("F", "Identity", {"u:2"}), un);
    auto parts = expand(un);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2]->raw_op()->type(), "Unpack_1");
    EXPECT_TRUE(parts[0]->output_ops().empty());
}

class NetGraphTest : public ::testing::Test {
protected:
    std::vector<OpsBase*> build(const std::vector<std::string>& outputs) {
        GGOpsGraph graph(b.graph().node(), outputs, ctx);
        return graph.ops();
    }
    tf::GraphBuilder b;
    CompileContext ctx;
};

// A Switch on the way to the output gets both branch ops, the unread one kept, the Switch placed
// before both.
TEST_F(NetGraphTest, BranchOpsAreKept) {
    b.placeholder("x");
    b.placeholder("pred", tf::DT_BOOL);
    b.op("Switch", "sw", {"x", "pred"});
    b.op("Identity", "out", {"sw"});
    const auto ops = build({"out"});
    ASSERT_EQ(joined_names(ops), "x pred sw sw sw:1 out");
    EXPECT_EQ(ops[2]->type(), "Switch");
    EXPECT_EQ(ops[3]->type(), "Switch_1");
    EXPECT_EQ(joined_names(ops[2]->output_ops()), "sw sw:1");
    EXPECT_EQ(joined_names(ops[4]->input_ops()), "sw");
    EXPECT_TRUE(ops[4]->output_ops().empty());
    EXPECT_EQ(ops[5]->input_ops()[0], ops[3]);
}

// A Switch no output reaches: its record goes, its branch ops stay, and it comes back in front of
// them, unlinked.
TEST_F(NetGraphTest, AnUnusedSwitchReturnsWithItsBranchOps) {
    b.placeholder("x");
    b.placeholder("pred", tf::DT_BOOL);
    b.op("Switch", "sw", {"x", "pred"});
    b.op("Identity", "a", {"sw:1"});
    b.op("Identity", "out", {"x"});
    const auto ops = build({"out"});
    ASSERT_EQ(joined_names(ops), "x sw sw sw:1 out");
    EXPECT_EQ(ops[1]->type(), "Switch");
    EXPECT_TRUE(ops[1]->input_ops().empty() && ops[1]->output_ops().empty());
    EXPECT_TRUE(ops[3]->output_ops().empty());  // the dropped reader left it
    EXPECT_EQ(joined_names(build({})), "sw sw sw:1");
}

TEST_F(NetGraphTest, ExpansionAndPassThroughOps) {
    b.placeholder("x");
    b.constant("dim", tf::DT_INT32, {}, {0});
    b.op("Split", "s", {"dim", "x"}).attr("num_split", int64_t{3});
    b.op("Identity", "p", {"s:2"});
    b.op("TensorArrayV3", "ta", {"n"});
    b.constant("n", tf::DT_INT32, {}, {2});
    b.op("TensorArrayReadV3", "read", {"ta", "dim", "ta:1"});
    b.op("Add", "out", {"p", "read"});
    const auto ops = build({"out"});
    // The split's unread parts are dropped; the array's size is placed where the array needs it.
    EXPECT_EQ(joined_names(ops), "x dim s s:2 p n ta ta:1 read out");
    EXPECT_EQ(ops[3]->type(), "Split_1");
    // The pass-through op stays between its producer and consumer; the array is read in place.
    EXPECT_EQ(joined_names(ops[4]->input_ops()), "s:2");
    EXPECT_EQ(joined_names(ops[8]->input_ops()), "ta dim ta:1");
    EXPECT_EQ(ops[8]->input_ops()[0]->type(), "TensorArrayV3");
    EXPECT_EQ(ops[8]->input_ops()[2]->type(), "TensorArrayV3_1");
}

// A while loop: the back edge from NextIteration is not followed; its consumer comes first.
TEST_F(NetGraphTest, LoopsAreOrderedWithoutTheirBackEdge) {
    b.placeholder("x");
    b.constant("limit", tf::DT_FLOAT, {}, {3});
    b.op("Enter", "loop/enter", {"x"});
    b.op("Merge", "merge", {"loop/enter", "next"});
    b.op("Less", "less", {"merge", "limit"});
    b.op("LoopCond", "cond", {"less"});
    b.op("Switch", "sw", {"merge", "cond"});
    b.op("Identity", "body", {"sw:1"});
    b.op("Add", "step", {"body", "limit"});
    b.op("NextIteration", "next", {"step"});
    b.op("Exit", "loop/exit", {"sw"});
    const auto ops = build({"loop/exit"});
    EXPECT_EQ(joined_names(ops), "x limit loop/enter merge less cond sw sw sw:1 body step next loop/exit");
}

// A port past an unpack's "num" or a Switch's two branches.
TEST_F(NetGraphTest, BadPortsOfMultiOutputOpsAreNamed) {
    b.placeholder("x");
    b.op("Unpack", "u", {"x"}).attr("num", int64_t{2});
    b.op("Switch", "sw", {"x", "x"});
    for (const char* producer : {"u", "sw"}) {
        tf::GraphBuilder g = b;
        g.op("Identity", "a", {std::string(producer) + ":2"});
        CompileContext fresh;
        EXPECT_EQ(error_of([&] { GGOpsGraph graph(g.graph().node(), {"a"}, fresh); }),
                  fmt::format("[ERROR] node a reads output 2 of {}, which has 2 outputs", producer));
    }
}

}  // namespace
}  // namespace velkor::v100::netweave
