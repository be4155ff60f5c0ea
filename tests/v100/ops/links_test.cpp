// Alias links, splicing and helper-op registration: the three placements helper ops use, with
// their exact links and op order, the other splicing forms, and refusals that change nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;
using Names = std::vector<std::string>;

TEST(AliasLinks, RegisterDeregisterAndHandOver) {
    CompileContext ctx;
    TestOp* t = new_op(ctx, "Const", "t");
    TestOp* u = new_op(ctx, "Const", "u");
    TestRefOp* a = new_op<TestRefOp>(ctx, "Reshape", "a");
    TestRefOp* b = new_op<TestRefOp>(ctx, "Reshape", "b");

    a->reference_register(t);
    a->reference_register(t);  // nothing checks a second registration
    b->reference_register(t);
    EXPECT_EQ(names_of(t->ops_ref_self()), (Names{"a", "a", "b"}));
    b->reference_register(u);  // a second target: still listed with the first
    EXPECT_EQ(b->ref_op(), u);
    EXPECT_EQ(names_of(t->ops_ref_self()), (Names{"a", "a", "b"}));

    a->reference_deregister(t);
    EXPECT_EQ(names_of(t->ops_ref_self()), (Names{"a", "b"}));
    EXPECT_EQ(a->ref_op(), nullptr);
    a->reference_register(t);
    EXPECT_EQ(error_of([&] { a->reference_deregister(u); }), "[BUG] reference_deregister: a is no alias of u");
    EXPECT_EQ(a->ref_op(), t);

    // Only direct aliases move; the old target keeps its own target.
    TestRefOp* c = new_op<TestRefOp>(ctx, "Reshape", "c");
    c->reference_register(a);
    TestOp* n = new_op(ctx, "Identity", "n");
    n->replace_ref_target_op(t);
    EXPECT_EQ(names_of(n->ops_ref_self()), (Names{"a", "b", "a"}));
    EXPECT_TRUE(t->ops_ref_self().empty());
    EXPECT_EQ(a->ref_op(), n);
    EXPECT_EQ(b->ref_op(), n);
    EXPECT_EQ(c->ref_op(), a);
    // A target without aliases hands over none.
    TestOp* m = new_op(ctx, "Identity", "m");
    TestOp* bare = new_op(ctx, "Const", "bare");
    m->replace_ref_target_op(bare);
    EXPECT_TRUE(m->ops_ref_self().empty() && bare->ops_ref_self().empty());
    EXPECT_EQ(names_of(u->ops_ref_self()), (Names{"b"}));

    // Links that lead back are our fault, not a walk without end.
    TestRefOp* p = new_op<TestRefOp>(ctx, "Reshape", "p");
    TestRefOp* q = new_op<TestRefOp>(ctx, "Reshape", "q");
    p->reference_register(q);
    q->reference_register(p);
    EXPECT_EQ(error_of([&] { p->real_output_ops(); }), "[BUG] p: the alias links from q lead back to p");
}

// The graph P -> Q, P -> R; X -> D, Y -> D, Y -> Z; S; in this op order.
struct HelperGraph {
    CompileContext ctx;
    TestOp *p, *q, *r, *x, *y, *d, *z, *s;
    HelperGraph() {
        p = placed_op(ctx, "Conv2D", "P"), q = placed_op(ctx, "Relu", "Q"), r = placed_op(ctx, "Relu", "R");
        x = placed_op(ctx, "Const", "X"), y = placed_op(ctx, "Const", "Y"), d = placed_op(ctx, "Merge", "D");
        z = placed_op(ctx, "Relu", "Z"), s = placed_op(ctx, "Switch", "S");
        link(p, q), link(p, r), link(x, d), link(y, d), link(y, z);
        for (OpsBase* op : ctx.OPS_SEQUENCE.ops()) op->assign_exe_info(ExeInfo::Exe);
    }
    TestOp* helper(const std::string& name) { return new_op(ctx, "Helper", name); }
    Names order() const { return names_of(ctx.OPS_SEQUENCE.ops()); }
};

TEST(HelperOps, ThreePlacements) {
    HelperGraph g;
    TestRefOp* view = new_op<TestRefOp>(g.ctx, "Reshape", "view");
    view->reference_register(g.p);

    // Behind P, taking P's consumers and P's aliases.
    TestOp* n1 = g.helper("N1");
    n1->init({g.p}, g.p->output_ops(), g.p, Position::After);
    EXPECT_EQ(names_of(n1->input_ops()), (Names{"P"}));
    EXPECT_EQ(names_of(n1->output_ops()), (Names{"Q", "R"}));
    EXPECT_EQ(names_of(g.q->input_ops()), (Names{"N1"}));
    EXPECT_EQ(names_of(g.r->input_ops()), (Names{"N1"}));
    EXPECT_EQ(names_of(g.p->output_ops()), (Names{"N1"}));
    EXPECT_EQ(view->ref_op(), n1);
    EXPECT_TRUE(g.p->ops_ref_self().empty());

    // Between Y and D: Y's other consumer stays.
    TestOp* n2 = g.helper("N2");
    n2->init({g.y}, {g.d}, g.y, Position::After);
    EXPECT_EQ(names_of(g.d->input_ops()), (Names{"X", "N2"}));
    EXPECT_EQ(names_of(g.y->output_ops()), (Names{"N2", "Z"}));
    EXPECT_EQ(names_of(n2->input_ops()), (Names{"Y"}));
    EXPECT_EQ(names_of(n2->output_ops()), (Names{"D"}));

    // Before S, without inputs: S's last input.
    TestOp* n3 = g.helper("N3");
    n3->init({}, {g.s}, g.s, Position::Before);
    EXPECT_EQ(names_of(g.s->input_ops()), (Names{"N3"}));
    EXPECT_TRUE(n3->input_ops().empty());
    EXPECT_EQ(names_of(n3->output_ops()), (Names{"S"}));
    EXPECT_EQ(n3->exe_info(), ExeInfo::Exe);

    EXPECT_EQ(g.order(), (Names{"P", "N1", "Q", "R", "X", "Y", "N2", "D", "Z", "N3", "S"}));
    for (const TestOp* n : {n1, n2, n3}) EXPECT_EQ(n->gen_shape_calls + n->prepare_calls, 2) << n->name();

    // Helpers placed behind one op line up newest first; in front of one, in placing order.
    HelperGraph h;
    for (const char* name : {"A1", "A2"}) h.helper(name)->gen_op_id(h.r, Position::After);
    for (const char* name : {"B1", "B2"}) h.helper(name)->gen_op_id(h.x, Position::Before);
    h.helper("E")->gen_op_id(nullptr, Position::Before);  // appended whatever the position
    EXPECT_EQ(h.order(), (Names{"P", "Q", "R", "A2", "A1", "B1", "B2", "X", "Y", "D", "Z", "S", "E"}));
}

TEST(HelperOps, SplicingForms) {
    HelperGraph g;
    // Without consumers, behind each input.
    TestOp* a = g.helper("A");
    a->insert({g.p}, {});
    EXPECT_EQ(names_of(g.p->output_ops()), (Names{"Q", "R", "A"}));
    EXPECT_TRUE(g.q->input_ops() == std::vector<OpsBase*>{g.p});
    TestOp* two = g.helper("Two");
    two->insert({g.x, g.y}, {});
    EXPECT_EQ(names_of(g.x->output_ops()), (Names{"D", "Two"}));
    EXPECT_EQ(names_of(g.y->output_ops()), (Names{"D", "Z", "Two"}));

    // One input: the first reference of each consumer; the input's consumers once each, in the
    // order of their first entry.
    HelperGraph h;
    link(h.p, h.s), link(h.p, h.q), link(h.x, h.q);  // P: [Q, R, S, Q]; Q reads P twice, then X
    TestOp* n = h.helper("N");
    n->insert({h.p}, {h.q, h.r, h.z});  // Z does not read P
    EXPECT_EQ(names_of(h.q->input_ops()), (Names{"N", "P", "X"}));
    EXPECT_EQ(names_of(h.r->input_ops()), (Names{"N"}));
    EXPECT_EQ(names_of(h.z->input_ops()), (Names{"Y"}));
    EXPECT_EQ(names_of(h.p->output_ops()), (Names{"N", "S"}));
    EXPECT_EQ(names_of(n->output_ops()), (Names{"Q", "R", "Z"}));

    // Several inputs, one consumer.
    TestOp* m = h.helper("M");
    m->insert({h.x, h.y}, {h.d});
    EXPECT_EQ(names_of(h.d->input_ops()), (Names{"M", "M"}));
    EXPECT_EQ(names_of(h.x->output_ops()), (Names{"M", "Q"}));

    // Several inputs and several consumers are refused before anything changes.
    const struct {
        std::vector<OpsBase*> inputs, outputs;
        std::string message;
    } refused[] = {
        {{h.x, h.y}, {h.q, h.r}, "[BUG] insert op error! bad between 2 inputs and 2 outputs"},
        {{}, {h.q, h.r}, "[BUG] insert op error! bad between 0 inputs and 2 outputs"},
    };
    for (const auto& [inputs, outputs, message] : refused) {
        TestOp* bad = h.helper("bad");
        EXPECT_EQ(error_of([&, &inputs = inputs, &outputs = outputs] { bad->insert(inputs, outputs); }), message);
        EXPECT_TRUE(bad->input_ops().empty() && bad->output_ops().empty());
        EXPECT_EQ(names_of(h.q->input_ops()), (Names{"N", "P", "X"}));
    }
}

TEST(HelperOps, RefusedBeforeAnythingChanges) {
    HelperGraph g;
    TestRefOp* view = new_op<TestRefOp>(g.ctx, "Reshape", "view");
    view->reference_register(g.x);
    std::vector<OpsBase*> many(33, g.x);
    const struct {
        std::vector<OpsBase*> inputs;
        OpsBase* relative;
        Position position;
        std::string message;
    } refused[] = {
        {{g.x, g.y}, g.d, Position::After, "[BUG] ref_op error: N placed AFTER with 2 inputs"},
        {{}, nullptr, Position::After, "[BUG] ref_op error: N placed AFTER with 0 inputs"},
        {many, g.d, Position::Before, "[ERROR] N has 33 inputs, at most 32"},
        {{g.x}, new_op(g.ctx, "Const", "lost"), Position::After, "[BUG] init: N is placed AFTER lost, which is not in the op order"},
        {{g.x}, g.d, static_cast<Position>(7), "[BUG] gen_op_id error, position must be AFTER or BEFORE: N got 7"},
    };
    for (const auto& [inputs, relative, position, message] : refused) {
        TestOp* n = g.helper("N");
        EXPECT_EQ(error_of([&, &inputs = inputs, &relative = relative, &position = position] {
            n->init(inputs, {g.d}, relative, position);
        }), message);
        EXPECT_EQ(n->exe_info(), ExeInfo::Unknown) << message;
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.position(n), std::nullopt) << message;
        EXPECT_TRUE(n->input_ops().empty() && n->ops_ref_self().empty()) << message;
        EXPECT_EQ(view->ref_op(), g.x) << message;
        EXPECT_EQ(names_of(g.d->input_ops()), (Names{"X", "Y"})) << message;
        EXPECT_EQ(n->gen_shape_calls, 0) << message;
    }

    // Placed in front of another op, the input keeps its aliases; behind one, they move even when
    // the relative op is another op.
    TestOp* before = g.helper("before");
    before->init({g.x}, {g.d}, g.d, Position::Before);
    EXPECT_EQ(view->ref_op(), g.x);
    TestOp* after = g.helper("after");
    after->init({g.x}, {g.z}, g.d, Position::After);
    EXPECT_EQ(view->ref_op(), after);
}

}  // namespace
}  // namespace velkor::v100::ops
