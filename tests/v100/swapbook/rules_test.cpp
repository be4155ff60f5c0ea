// The replacement rules on small op lists: when they fire, the worked order of Softmax-then-Log
// in both forms, LogSoftmax's producer and reader edits, the pairs left alone, and the driver's
// passes over the registry.
#include <any>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/v100/swapbook.h"

namespace velkor::v100::swapbook {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;
using Tags = std::vector<std::string>;

Settings rule_settings(bool act_npu, bool nre = true, std::string unit = "NPU64") {
    Settings settings;
    settings.NRE = nre;
    settings.NPU_UNIT = std::move(unit);
    settings.ACT_FUNC_USE_NPU = act_npu;
    return settings;
}

// An op list whose ops stand in the compile's order in the same order.
struct RuleGraph {
    explicit RuleGraph(Settings settings) : ctx(std::move(settings)) {}
    TestOp* add(const std::string& name, const std::string& type, const std::vector<OpsBase*>& inputs = {}) {
        TestOp* op = placed_op(ctx, type, name, Device::Npu, static_cast<int64_t>(inputs.size()));
        for (OpsBase* input : inputs) link(input, op);
        list.push_back(op);
        return op;
    }
    Tags sequence() const { return tags_of(ctx.OPS_SEQUENCE.ops()); }

    // Names, but B, M and U for the pre-pass, main and MCU ops the rules make.
    static Tags tags_of(const std::vector<OpsBase*>& ops) {
        Tags tags;
        for (const OpsBase* op : ops) {
            const std::string& type = op->type();
            tags.push_back(type == "SoftmaxAndLogBefore" ? "B" : type == "SoftmaxAndLog" ? "M"
                                                             : type == "SoftmaxAndLogMcu" ? "U"
                                                                                          : op->name());
        }
        return tags;
    }

    CompileContext ctx;
    OpList list;
};

int64_t softmax_axis_of(const OpsBase* op) { return std::any_cast<int64_t>(*op->extra_attr("softmax_axis")); }

// Both rules fire only with firmware loads on the 64-bit unit; off, the list comes back as it
// was, the same object.
TEST(SwapbookRules, FireOnlyWithNreOnTheSixtyFourBitUnit) {
    ASSERT_GE(GraphReplaceManagement::rules().size(), 2u);
    EXPECT_EQ(GraphReplaceManagement::rules()[0].check, &RuleSoftmaxAndLog::check);
    EXPECT_EQ(GraphReplaceManagement::rules()[0].repalce, &RuleSoftmaxAndLog::repalce);
    EXPECT_EQ(GraphReplaceManagement::rules()[1].check, &RuleLogSoftmax::check);
    EXPECT_EQ(GraphReplaceManagement::rules()[1].repalce, &RuleLogSoftmax::repalce);
    const struct {
        bool nre;
        const char* unit;
        bool fires;
    } cases[] = {{true, "NPU64", true}, {false, "NPU64", false}, {true, "NPU32", false}, {true, "npu64", false},
                 {true, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + (c.nre ? " NRE" : ""));
        RuleGraph g(rule_settings(true, c.nre, c.unit));
        OpsBase* x = g.add("x", "Placeholder");
        OpsBase* s = g.add("s", "Softmax", {x});
        g.add("l", "Log", {s});
        g.add("ls", "LogSoftmax", {x});
        EXPECT_EQ(RuleSoftmaxAndLog::check(g.list, g.ctx), c.fires ? 2 : -1);
        EXPECT_EQ(RuleLogSoftmax::check(g.list, g.ctx), c.fires ? 3 : -1);
        OpList& result = GraphReplaceManagement(g.list, g.ctx).run();
        EXPECT_EQ(&result, &g.list);
        EXPECT_EQ(RuleGraph::tags_of(g.list), c.fires ? (Tags{"x", "B", "M", "B", "M"}) : (Tags{"x", "s", "l", "ls"}));
    }
    RuleGraph empty(rule_settings(true));
    EXPECT_EQ(RuleSoftmaxAndLog::check(empty.list, empty.ctx), -1);
    EXPECT_EQ(RuleLogSoftmax::check(empty.list, empty.ctx), -1);
}

// P, S, X, L, C: the new ops stand at the Softmax's place in the list and round the Log in the
// order; P reads them in the Softmax's slot (the pre-pass last), C reads the main or MCU op.
TEST(SwapbookRules, SoftmaxThenLogInBothForms) {
    for (const bool act_npu : {true, false}) {
        SCOPED_TRACE(act_npu ? "NPU" : "MCU");
        RuleGraph g(rule_settings(act_npu));
        OpsBase* p = g.add("p", "Add");
        TestOp* s = g.add("s", "Softmax", {p});
        s->set_extra("axis", int64_t{-1});
        g.add("x", "Mul", {p});
        OpsBase* l = g.add("l", "Log", {s});
        OpsBase* c = g.add("c", "Add", {l});
        ASSERT_EQ(RuleSoftmaxAndLog::check(g.list, g.ctx), 3);
        EXPECT_EQ(&RuleSoftmaxAndLog::repalce(g.list, 3, g.ctx), &g.list);

        if (act_npu) {
            EXPECT_EQ(RuleGraph::tags_of(g.list), (Tags{"p", "B", "M", "x", "c"}));
            EXPECT_EQ(g.sequence(), (Tags{"p", "s", "x", "B", "l", "M", "c"}));
            EXPECT_EQ(RuleGraph::tags_of(p->output_ops()), (Tags{"M", "x", "B"}));
        } else {
            EXPECT_EQ(RuleGraph::tags_of(g.list), (Tags{"p", "U", "x", "c"}));
            EXPECT_EQ(g.sequence(), (Tags{"p", "s", "x", "l", "U", "c"}));
            EXPECT_EQ(RuleGraph::tags_of(p->output_ops()), (Tags{"U", "x"}));
        }
        OpsBase* taker = p->output_ops()[0];
        EXPECT_EQ(taker->name(), "l(Contain Softmax)");
        EXPECT_EQ(softmax_axis_of(taker), -1);
        EXPECT_EQ(RuleGraph::tags_of(taker->input_ops()), act_npu ? (Tags{"p", "B"}) : (Tags{"p"}));
        EXPECT_EQ(taker->output_ops(), std::vector<OpsBase*>{c});
        EXPECT_EQ(c->input_ops(), std::vector<OpsBase*>{taker});
        if (act_npu) {
            OpsBase* before = p->output_ops()[2];
            EXPECT_EQ(before->name(), "l(Contain Softmax)");
            EXPECT_EQ(before->input_ops(), std::vector<OpsBase*>{p});
            EXPECT_EQ(before->output_ops(), std::vector<OpsBase*>{taker});
        }
        // The replaced pair keeps its own links, and is no more found.
        EXPECT_EQ(s->output_ops(), std::vector<OpsBase*>{l});
        EXPECT_EQ(l->output_ops(), std::vector<OpsBase*>{c});
        EXPECT_EQ(RuleSoftmaxAndLog::check(g.list, g.ctx), -1);
    }
}

// A LogSoftmax read by its producer's middle slot, taken twice by one reader and once by
// another: the producer's slot and every reader slot move to the new op; the axis travels.
TEST(SwapbookRules, LogSoftmaxProducerAndReaderEdits) {
    for (const bool act_npu : {true, false}) {
        SCOPED_TRACE(act_npu ? "NPU" : "MCU");
        RuleGraph g(rule_settings(act_npu));
        OpsBase* p = g.add("p", "Add");
        g.add("x", "Mul", {p});
        TestOp* l = g.add("ls", "LogSoftmax", {p});
        l->set_extra("axis", int64_t{1});
        g.add("y", "Mul", {p});
        OpsBase* twice = g.add("twice", "Add", {l, l});
        OpsBase* once = g.add("once", "Neg", {l});
        ASSERT_EQ(RuleLogSoftmax::check(g.list, g.ctx), 2);
        RuleLogSoftmax::repalce(g.list, 2, g.ctx);

        EXPECT_EQ(RuleGraph::tags_of(g.list), act_npu ? (Tags{"p", "x", "B", "M", "y", "twice", "once"})
                                                      : (Tags{"p", "x", "U", "y", "twice", "once"}));
        EXPECT_EQ(g.sequence(), act_npu ? (Tags{"p", "x", "B", "ls", "M", "y", "twice", "once"})
                                        : (Tags{"p", "x", "ls", "U", "y", "twice", "once"}));
        EXPECT_EQ(RuleGraph::tags_of(p->output_ops()), act_npu ? (Tags{"x", "M", "y", "B"}) : (Tags{"x", "U", "y"}));
        OpsBase* taker = p->output_ops()[1];
        EXPECT_EQ(taker->name(), "ls(Contain Softmax)");
        EXPECT_EQ(softmax_axis_of(taker), 1);
        EXPECT_EQ(twice->input_ops(), (std::vector<OpsBase*>{taker, taker}));
        EXPECT_EQ(once->input_ops(), std::vector<OpsBase*>{taker});
        EXPECT_EQ(RuleGraph::tags_of(taker->output_ops()), (Tags{"twice", "twice", "once"}));
        EXPECT_EQ(l->input_ops(), std::vector<OpsBase*>{p});
    }
}

// A Softmax with another reader (an op, or the runtime as a model output) keeps its Log; a Log
// of anything else and ops without inputs are passed over, and the LogSoftmax rule still runs.
TEST(SwapbookRules, PairsLeftAlone) {
    RuleGraph g(rule_settings(true));
    OpsBase* x = g.add("x", "Placeholder");
    OpsBase* shared = g.add("shared", "Softmax", {x});
    g.add("log_shared", "Log", {shared});
    g.add("other", "Neg", {shared});
    TestOp* output = g.add("output", "Softmax", {x});
    output->set_io_type(IoType::Out);
    g.add("log_output", "Log", {output});
    g.add("log_of_x", "Log", {x});
    g.add("bare_log", "Log");
    g.add("bare_ls", "LogSoftmax");
    g.add("ls", "LogSoftmax", {x});
    EXPECT_EQ(RuleSoftmaxAndLog::check(g.list, g.ctx), -1);
    EXPECT_EQ(RuleLogSoftmax::check(g.list, g.ctx), 9);
    GraphReplaceManagement(g.list, g.ctx).run();
    EXPECT_EQ(RuleGraph::tags_of(g.list), (Tags{"x", "shared", "log_shared", "other", "output", "log_output", "log_of_x",
                                                "bare_log", "bare_ls", "B", "M"}));
}

// Links that disagree are an internal fault, found before anything changes.
TEST(SwapbookRules, BrokenLinksChangeNothing) {
    RuleGraph g(rule_settings(true));
    OpsBase* x = g.add("x", "Placeholder");
    g.add("ls", "LogSoftmax", {x});
    x->output_ops().clear();
    const OpList before = g.list;
    EXPECT_EQ(error_of([&] { RuleLogSoftmax::repalce(g.list, 1, g.ctx); }),
              "[BUG] ls reads x, which does not list it among its readers");
    EXPECT_EQ(g.list, before);
    EXPECT_EQ(g.sequence(), (Tags{"x", "ls"}));
}

// Passes: each rule until it finds nothing, one occurrence a pass, the first first; a rule
// added later runs after the built-in ones, in every later run; one that leaves its match in
// the list is stopped instead of running for ever.
TEST(SwapbookRules, DriverPassesOverTheRegistry) {
    RuleGraph g(rule_settings(false));
    OpsBase* x = g.add("x", "Placeholder");
    OpsBase* s1 = g.add("s1", "Softmax", {x});
    g.add("l1", "Log", {s1});
    g.add("ls", "LogSoftmax", {x});
    OpsBase* s2 = g.add("s2", "Softmax", {x});
    g.add("l2", "Log", {s2});
    g.add("gone", "Retired", {x});
    const size_t built_in = GraphReplaceManagement::rules().size();
    GraphReplaceManagement::AddRule(
        [](const OpList& ops, const CompileContext&) -> int64_t {
            for (size_t i = 0; i < ops.size(); ++i)
                if (ops[i]->type() == "Retired" || ops[i]->type() == "Stubborn") return static_cast<int64_t>(i);
            return -1;
        },
        [](OpList& ops, int64_t index, CompileContext&) -> OpList& {
            if (ops[static_cast<size_t>(index)]->type() == "Retired") ops.erase(ops.begin() + index);
            return ops;
        });
    EXPECT_EQ(GraphReplaceManagement::rules().size(), built_in + 1);
    GraphReplaceManagement(g.list, g.ctx).run();
    EXPECT_EQ(RuleGraph::tags_of(g.list), (Tags{"x", "U", "U", "U"}));
    EXPECT_EQ(RuleGraph::tags_of(x->output_ops()), (Tags{"U", "U", "U", "gone"}));
    EXPECT_EQ(g.list[1]->name(), "l1(Contain Softmax)");
    EXPECT_EQ(g.list[2]->name(), "ls(Contain Softmax)");
    EXPECT_EQ(g.list[3]->name(), "l2(Contain Softmax)");

    g.add("stuck", "Stubborn", {x});
    EXPECT_EQ(error_of([&] { GraphReplaceManagement(g.list, g.ctx).run(); }),
              "[BUG] replacement rule " + std::to_string(built_in) + " left stuck (Stubborn) in the op list");
}

}  // namespace
}  // namespace velkor::v100::swapbook
