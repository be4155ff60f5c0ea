#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v122/meshweave.h"

namespace velkor::v122::meshweave {
namespace {

using v150::layerset::AttrMap;

std::string names(const std::vector<OpsBase*>& ops) {
    std::string text;
    for (const OpsBase* op : ops) text += (text.empty() ? "" : " ") + op->name();
    return text;
}

template <typename F>
std::string error_text(F&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

std::string names(const std::vector<GGOpsDecoration*>& records) {
    std::string text;
    for (const GGOpsDecoration* r : records) text += (text.empty() ? "" : " ") + r->name();
    return text;
}

class RecordTest : public ::testing::Test {
protected:
    GGOpsDecoration* record(const std::string& name, const std::string& type = "Identity",
                            std::vector<std::string> inputs = {}, int64_t num_split = 0) {
        AttrMap attrs;
        if (num_split) attrs["num_split"] = tf::attr_int(num_split);
        OpsBase* op = arena.adopt(v150::layerset::OpsFactory::get_op_by_type(type)(name, attrs, book));
        records.push_back(std::make_unique<GGOpsDecoration>(op, std::move(inputs)));
        return records.back().get();
    }
    OpContext book;
    OpArena arena;
    std::vector<std::unique_ptr<GGOpsDecoration>> records;
};

TEST_F(RecordTest, InputNamesRegisterOnTheirPorts) {
    struct Case {
        const char* input;
        size_t port;
    };
    const Case cases[] = {{"x", 0}, {"x:2", 2}, {"^x", 0}, {"^x:1", 1}, {"x:0", 0}};
    for (const auto& c : cases) {
        GGOpsDecoration* x = record("x", "Split", {}, 3);
        GGOpsDecoration* y = record("y", "Identity", {c.input});
        y->connect_ops({{x, c.input}});
        ASSERT_EQ(x->output_ports().size(), c.port + 1) << c.input;
        for (size_t p = 0; p < c.port; ++p) EXPECT_TRUE(x->output_ports()[p].empty()) << c.input;
        EXPECT_EQ(names(x->output_ports()[c.port]), "y") << c.input;
        EXPECT_EQ(names(x->output_ops()), "y");
        EXPECT_EQ(names(y->input_ops()), "x");
    }
    GGOpsDecoration* x = record("x");
    GGOpsDecoration* z = record("z", "Add", {"x", "x"});
    z->connect_ops({{x, "x"}, {x, "x"}});
    EXPECT_EQ(names(x->output_ops()), "z z");
    EXPECT_EQ(names(x->output_ports()[0]), "z z");
    for (const char* bad : {"x:", "x:a", "x:-1"})
        EXPECT_THROW(record("w", "Identity", {bad})->connect_ops({{x, bad}}), ValueError) << bad;
    // A port the producer does not have: one past a one-output op, or any number a file holds.
    for (const char* bad : {"x:1", "^x:1", "x:99999999999"}) {
        const std::string message = error_text([&] { record("w", "Identity", {bad})->connect_ops({{x, bad}}); });
        EXPECT_EQ(message.rfind("[ERROR] node w reads output ", 0), 0u) << message;
        EXPECT_NE(message.find("of x, which has 1 output"), std::string::npos) << message;
    }
    GGOpsDecoration* split = record("parts", "Split", {}, 2);
    EXPECT_THROW(record("w", "Identity", {"parts:2"})->connect_ops({{split, "parts:2"}}), Error);
}

TEST_F(RecordTest, SplitExpandsIntoOneSubOpPerPort) {
    GGOpsDecoration* s = record("s", "Split", {}, 3);
    GGOpsDecoration* a = record("A", "Identity", {"s"});
    GGOpsDecoration* b = record("B", "Identity", {"s:2"});
    GGOpsDecoration* c = record("C", "Identity", {"^s"});
    GGOpsDecoration* d = record("D", "Identity", {"s:0"});
    GGOpsDecoration* e = record("E", "Add", {"s:1", "s:1"});
    a->connect_ops({{s, "s"}});
    b->connect_ops({{s, "s:2"}});
    c->connect_ops({{s, "^s"}});
    d->connect_ops({{s, "s:0"}});
    e->connect_ops({{s, "s:1"}, {s, "s:1"}});
    EXPECT_EQ(names(s->output_ops()), "A B C D E E");
    ASSERT_TRUE(s->expandable());
    EXPECT_FALSE(a->expandable());

    auto subs = s->expand_ops(book, arena);
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0]->name(), "s");
    EXPECT_EQ(subs[1]->name(), "s:1");
    EXPECT_EQ(subs[2]->name(), "s:2");
    EXPECT_EQ(subs[1]->raw_op()->type(), "SubSplit");
    EXPECT_EQ(subs[2]->input_ops_name(), std::vector<std::string>{"s"});
    EXPECT_EQ(names(subs[0]->output_ops()), "A C D");
    EXPECT_EQ(names(subs[1]->output_ops()), "E E");
    EXPECT_EQ(names(subs[2]->output_ops()), "B");
    EXPECT_EQ(a->input_ops()[0], subs[0].get());
    EXPECT_EQ(d->input_ops()[0], subs[0].get());  // "s:0" is port 0, like "s"
    EXPECT_EQ(c->input_ops()[0], subs[0].get());   // a control input moves with port 0
    EXPECT_EQ(b->input_ops()[0], subs[2].get());
    EXPECT_EQ(names(e->input_ops()), "s:1 s:1");
    EXPECT_EQ(names(s->output_ops()), "s s:1 s:2");
    EXPECT_EQ(s->output_ports().size(), 3u);
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(s->output_ports()[p], std::vector<GGOpsDecoration*>{subs[p].get()});

    subs[0]->set_raw_op();
    EXPECT_EQ(names(subs[0]->raw_op()->input_ops()), "s");
    EXPECT_EQ(names(subs[0]->raw_op()->output_ops()), "A C D");
}

TEST_F(RecordTest, SplitWithoutConsumersOrOnlyPortZero) {
    EXPECT_TRUE(record("s", "Split")->expand_ops(book, arena).empty());
    GGOpsDecoration* t = record("t", "Split");
    record("A", "Identity", {"t"})->connect_ops({{t, "t"}});
    auto subs = t->expand_ops(book, arena);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]->name(), "t");
}

TEST_F(RecordTest, TextForm) {
    GGOpsDecoration* lone = record("lone");
    EXPECT_EQ(lone->str(), "name: lone\n\n\n\n\n");
    lone->set_raw_op();
    EXPECT_TRUE(lone->raw_op()->input_ops().empty() && lone->raw_op()->output_ops().empty());
    GGOpsDecoration* a = record("a");
    GGOpsDecoration* b = record("b");
    GGOpsDecoration* c = record("c", "Add", {"a", "b"});
    GGOpsDecoration* d = record("d", "Identity", {"c"});
    c->connect_ops({{a, "a"}, {b, "b"}});
    d->connect_ops({{c, "c"}});
    EXPECT_EQ(c->str(), "name: c\ninput_op_name:\n\ta \tb \n\noutput_op_name:\n\td \n\n");
}

// Graphs through the whole builder.
class GraphTest : public ::testing::Test {
protected:
    std::vector<OpsBase*> build(const std::vector<std::string>& outputs) {
        GGOpsGraph graph(b.graph().node(), outputs, book, arena);
        return graph.ops();
    }
    tf::GraphBuilder b;
    OpContext book;
    OpArena arena;
};

TEST_F(GraphTest, PrunesWhatNoOutputNeedsAndOrdersProducersFirst) {
    b.op("Add", "c", {"a", "b"});
    b.placeholder("a");
    b.placeholder("b");
    b.op("Relu", "d", {"a"});
    b.constant("unused", tf::DT_FLOAT, {1}, {1.0});
    auto ops = build({"c"});
    EXPECT_EQ(names(ops), "a b c");
    EXPECT_EQ(names(ops[0]->output_ops()), "c");
    EXPECT_EQ(names(ops[2]->input_ops()), "a b");
    EXPECT_LT(ops[2]->uid(), ops[0]->uid());  // created in node order
}

// An op shares its node's attributes, tensor bytes included; filling in an attribute gives it
// a copy of its own and leaves the node as it was.
TEST_F(GraphTest, OpsShareTheirNodesAttributes) {
    b.placeholder("a");
    b.constant("w", tf::DT_FLOAT, {2}, {1.0, 2.0});
    b.op("Add", "c", {"a", "w"});
    auto ops = build({"c"});
    ASSERT_EQ(names(ops), "a w c");
    const tf::NodeDef& w = b.graph().node(1);
    EXPECT_EQ(&ops[1]->attrs().map(), &w.attr());
    EXPECT_EQ(*ops[1]->value(), (std::vector<double>{1.0, 2.0}));

    AttrMap copy = ops[1]->attrs();
    copy["extra"].set_i(1);
    EXPECT_NE(&copy.map(), &w.attr());
    EXPECT_EQ(copy.size(), w.attr().size() + 1);
    EXPECT_EQ(w.attr().count("extra"), 0u);
}

// A road that lets each constant's bytes go as soon as its op is made: the op holds the value
// by then, so nothing is read from the emptied node afterwards.
TEST_F(GraphTest, EachNodeIsHandedBackOnceItsOpIsMade) {
    b.placeholder("a");
    b.constant("w", tf::DT_FLOAT, {2}, {1.0, 2.0});
    b.op("Add", "c", {"a", "w"});
    std::vector<int> handed;
    GGOpsGraph graph(b.graph().node(), {"c"}, book, arena, [&](int index) {
        handed.push_back(index);
        b.mutable_graph().mutable_node(index)->mutable_attr()->erase("value");
    });
    EXPECT_EQ(handed, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(names(graph.ops()), "a w c");
    EXPECT_EQ(*graph.ops()[1]->value(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(graph.ops()[1]->shape(), (Shape{2}));
}

TEST_F(GraphTest, PortsExpansionAndDuplicateReadings) {
    b.placeholder("x");
    b.op("Split", "s", {"dim", "x"}).attr("num_split", int64_t{3});
    b.constant("dim", tf::DT_INT32, {}, {0});
    b.op("Identity", "p0", {"s:0"});
    b.op("Add", "twice", {"s:2", "s:2"});
    b.op("Add", "sum", {"p0", "twice"});
    auto ops = build({"sum", "s:1"});
    // The sub-op of port 0 carries the split's own name and stands right behind it.
    EXPECT_EQ(names(ops), "x dim s s s:1 s:2 p0 twice sum");
    EXPECT_EQ(ops[2]->type(), "Split");
    EXPECT_EQ(names(ops[2]->input_ops()), "dim x");
    EXPECT_EQ(names(ops[2]->output_ops()), "s s:1 s:2");
    OpsBase* p0 = ops[6];
    EXPECT_EQ(p0->input_ops()[0], ops[3]);
    EXPECT_EQ(ops[3]->type(), "SubSplit");
    EXPECT_EQ(names(ops[7]->input_ops()), "s:2 s:2");
    EXPECT_EQ(names(ops[5]->output_ops()), "twice twice");
}

TEST_F(GraphTest, ADroppedConsumerLeavesEveryEntry) {
    b.placeholder("x");
    b.op("Add", "xx", {"x", "x"});
    b.op("Identity", "out", {"x"});
    auto ops = build({"out"});
    EXPECT_EQ(names(ops), "x out");
    EXPECT_EQ(names(ops[0]->output_ops()), "out");
    EXPECT_TRUE(build({}).empty());
    EXPECT_TRUE(build({"nobody"}).empty());
}

TEST_F(GraphTest, ControlInputsKeepAndOrderTheirProducers) {
    b.op("Identity", "y", {"x"}).control_input("z");
    b.placeholder("x");
    b.placeholder("z");
    auto ops = build({"y"});
    EXPECT_EQ(names(ops), "x z y");
    EXPECT_EQ(names(ops[2]->input_ops()), "x z");
}

TEST_F(GraphTest, BadGraphsEndWithAnErrorNamingTheNode) {
    struct Case {
        const char* what;
        std::function<void(tf::GraphBuilder&)> graph;
        const char* message;
    };
    const Case cases[] = {
        {"cycle",
         [](tf::GraphBuilder& g) {
             g.op("Identity", "a", {"b"});
             g.op("Identity", "b", {"a"});
         },
         "[ERROR] graph has a cycle at "},
        {"self loop", [](tf::GraphBuilder& g) { g.op("Identity", "a", {"a"}); }, "[ERROR] graph has a cycle at a"},
        {"duplicate names",
         [](tf::GraphBuilder& g) {
             g.placeholder("a");
             *g.mutable_graph().add_node() = g.graph().node(0);
         },
         "[ERROR] graph has more than one node named a"},
        {"unknown input", [](tf::GraphBuilder& g) { g.op("Identity", "a", {"ghost"}); },
         "[ERROR] node a reads \"ghost\", which is not in the graph"},
        {"unknown type", [](tf::GraphBuilder& g) { g.op("Softmax", "a", {}); }, "[ERROR] Softmax is not supported!"},
        {"bad port",
         [](tf::GraphBuilder& g) {
             g.placeholder("x");
             g.op("Identity", "a", {"x:one"});
         },
         "[ERROR] node a reads \"x:one\": the output port is not a number"},
    };
    for (const auto& c : cases) {
        tf::GraphBuilder g;
        c.graph(g);
        try {
            GGOpsGraph graph(g.graph().node(), {"a"}, book, arena);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.what << ": " << e.what();
        }
    }
}

TEST_F(GraphTest, DeepChainsNeedNoDeepRecursion) {
    // Listed consumer first, so placing the output walks the whole chain.
    const int depth = 50000;
    for (int i = depth; i >= 0; --i) {
        tf::NodeDef* node = b.mutable_graph().add_node();
        node->set_name("n" + std::to_string(i));
        node->set_op(i ? "Identity" : "Placeholder");
        if (i) node->add_input("n" + std::to_string(i - 1));
    }
    auto ops = build({"n" + std::to_string(depth)});
    ASSERT_EQ(ops.size(), static_cast<size_t>(depth) + 1);
    EXPECT_EQ(ops.front()->name(), "n0");
    EXPECT_EQ(ops.back()->name(), "n" + std::to_string(depth));
}

// A loop's back edge comes from a NextIteration op, which no op class of the table has.
class TypedOp : public OpsBase {
public:
    TypedOp(const std::string& name, const std::string& type, OpContext& book)
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::None, ""}, name, {}, book) {}
};

TEST(OrderOps, NextIterationEdgesAreNotFollowed) {
    OpContext book;
    OpArena arena;
    auto* merge = arena.make<TypedOp>("merge", "Merge", book);
    auto* body = arena.make<TypedOp>("body", "Add", book);
    auto* next = arena.make<TypedOp>("next", "NextIteration", book);
    auto* enter = arena.make<TypedOp>("enter", "Enter", book);
    merge->set_input_ops({enter, next});
    body->set_input_ops({merge});
    next->set_input_ops({body});
    EXPECT_EQ(names(order_ops({next, body, merge, enter})), "enter merge body next");
    next->set_input_ops({});
    body->set_input_ops({merge, body});
    try {
        order_ops({body, merge, enter, next});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] graph has a cycle at body");
    }
}

}  // namespace
}  // namespace velkor::v122::meshweave
