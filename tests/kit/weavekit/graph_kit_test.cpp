// The op graph builder kit once, over both op layers that plug into it: records linked by output
// port, multi-output ops expanded, records taken out, whole graphs pruned and ordered, bad
// graphs named. What only one layer does stays beside its adapter's own tests.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/netweave.h"
#include "velkor/v122/meshweave.h"
#include "velkor/kit/weavekit.h"

namespace velkor::kit::weavekit {
namespace {

using velkor::testing::error_of;

// A loop's back edge comes from a NextIteration op, which no v150 op class has.
class V150TypedOp : public v150::layerset::OpsBase {
public:
    V150TypedOp(const std::string& name, const std::string& type, v150::layerset::OpContext& book)
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::None, ""}, name, {}, book) {}
};

// The v150 op layer through its adapter.
struct MeshLayer {
    using Layer = v122::meshweave::V150Layer;
    using Op = v150::layerset::OpsBase;
    using Record = Decoration<Layer>;
    static constexpr const char* kSubSplit = "SubSplit";
    // No v150 op is a skip op: a record leaves the graph only when the builder takes it out.
    static constexpr bool kIdentityIsSkip = false;
    static constexpr const char* kUnknownType = "Softmax";
    static constexpr const char* kUnknownTypeError = "[ERROR] Softmax is not supported! (node a)";

    Op* make(const std::string& name, const std::string& type, int64_t num_split) {
        v150::layerset::AttrMap attrs;
        if (num_split) attrs["num_split"] = tf::attr_int(num_split);
        return arena.adopt(v150::layerset::OpsFactory::get_op_by_type(type)(name, attrs, book));
    }
    Op* typed(const std::string& name, const std::string& type) { return arena.make<V150TypedOp>(name, type, book); }
    std::vector<std::unique_ptr<Record>> expand(Record& record) { return record.expand_ops(book, arena); }
    std::vector<Op*> build(const tf::GraphDef& graph, const std::vector<std::string>& outputs,
                           const std::function<void(int)>& built = nullptr) {
        v122::meshweave::GGOpsGraph builder(graph.node(), outputs, book, arena, built);
        return builder.ops();
    }
    static std::vector<Op*> order(const std::vector<Op*>& ops) { return v122::meshweave::order_ops(ops); }

    v150::layerset::OpContext book;
    v150::layerset::OpArena arena;
};

// The v100 op layer through its adapter.
struct NetLayer {
    using Layer = v100::netweave::V100Layer;
    using Op = v100::ops::OpsBase;
    using Record = Decoration<Layer>;
    static constexpr const char* kSubSplit = "Split_1";
    static constexpr bool kIdentityIsSkip = true;
    static constexpr const char* kUnknownType = "FusedBatchNorm";
    static constexpr const char* kUnknownTypeError = "[ERROR] a: op type FusedBatchNorm is not supported by generation v100";

    Op* make(const std::string& name, const std::string& type, int64_t num_split) {
        v100::ops::AttrMap attrs;
        if (num_split) attrs["num_split"].set_i(num_split);
        return ctx.adopt(v100::ops::OpsFactory::get_op_by_type(type)(name, attrs, ctx));
    }
    Op* typed(const std::string& name, const std::string& type) { return make(name, type, 0); }
    std::vector<std::unique_ptr<Record>> expand(Record& record) { return record.expand_ops(); }
    std::vector<Op*> build(const tf::GraphDef& graph, const std::vector<std::string>& outputs,
                           const std::function<void(int)>& built = nullptr) {
        v100::netweave::GGOpsGraph builder(graph.node(), outputs, ctx, built);
        return builder.ops();
    }
    static std::vector<Op*> order(const std::vector<Op*>& ops) { return order_ops(ops); }

    v100::ops::CompileContext ctx;
};

template <class T>
std::string joined(const std::vector<T*>& items) {
    std::string text;
    for (const T* item : items) text += (text.empty() ? "" : " ") + item->name();
    return text;
}

template <class Adapter>
class GraphKitTest : public ::testing::Test {
protected:
    using Op = typename Adapter::Op;
    using Record = typename Adapter::Record;

    Record* record(const std::string& name, const std::string& type = "Identity", std::vector<std::string> inputs = {},
                   int64_t num_split = 0) {
        records.push_back(std::make_unique<Record>(layer.make(name, type, num_split), std::move(inputs)));
        return records.back().get();
    }
    // `consumer` reads each input as written, all of `producer`.
    static void reads(Record* consumer, Record* producer) {
        std::vector<typename Record::Pair> pairs;
        for (const std::string& input : consumer->input_ops_name()) pairs.emplace_back(producer, input);
        consumer->connect_ops(pairs);
    }
    // Takes a record of one producer out of the graph, as its layer does: the v100 layer's skip
    // ops through the skip rule, any other record directly.
    static bool take_out(Record* r) {
        if constexpr (Adapter::kIdentityIsSkip) {
            return r->simplify_skip_op();
        } else {
            r->_remove();
            return true;
        }
    }
    std::vector<Op*> build(const std::vector<std::string>& outputs) { return layer.build(b.graph(), outputs); }

    Adapter layer;
    std::vector<std::unique_ptr<Record>> records;
    tf::GraphBuilder b;
};

using Adapters = ::testing::Types<MeshLayer, NetLayer>;
TYPED_TEST_SUITE(GraphKitTest, Adapters);

TYPED_TEST(GraphKitTest, InputNamesRegisterOnTheirPorts) {
    using Record = typename TypeParam::Record;
    struct Case {
        const char* input;
        size_t port;
    };
    const Case cases[] = {{"x", 0}, {"x:2", 2}, {"^x", 0}, {"^x:1", 1}, {"x:0", 0}};
    for (const auto& c : cases) {
        Record* x = this->record("x", "Split", {}, 3);
        Record* y = this->record("y", "Identity", {c.input});
        y->connect_ops({{x, c.input}});
        ASSERT_EQ(x->output_ports().size(), c.port + 1) << c.input;
        for (size_t p = 0; p < c.port; ++p) EXPECT_TRUE(x->output_ports()[p].empty()) << c.input;
        EXPECT_EQ(joined(x->output_ports()[c.port]), "y") << c.input;
        EXPECT_EQ(joined(x->output_ops()), "y");
        EXPECT_EQ(joined(y->input_ops()), "x");
    }
    Record* x = this->record("x");
    Record* z = this->record("z", "Add", {"x", "x"});
    z->connect_ops({{x, "x"}, {x, "x"}});
    EXPECT_EQ(joined(x->output_ops()), "z z");
    EXPECT_EQ(joined(x->output_ports()[0]), "z z");
    for (const char* bad : {"x:", "x:a", "x:-1"})
        EXPECT_THROW(this->record("w", "Identity", {bad})->connect_ops({{x, bad}}), ValueError) << bad;
    // A port the producer does not have: one past a one-output op, or any number a file holds.
    for (const char* bad : {"x:1", "^x:1", "x:99999999999"}) {
        const std::string message = error_of([&] { this->record("w", "Identity", {bad})->connect_ops({{x, bad}}); });
        EXPECT_EQ(message.rfind("[ERROR] node w reads output ", 0), 0u) << message;
        EXPECT_NE(message.find("of x, which has 1 output"), std::string::npos) << message;
    }
    Record* split = this->record("parts", "Split", {}, 2);
    EXPECT_EQ(error_of([&] { this->record("w", "Identity", {"parts:2"})->connect_ops({{split, "parts:2"}}); }),
              "[ERROR] node w reads output 2 of parts, which has 2 outputs");
}

TYPED_TEST(GraphKitTest, SplitExpandsIntoOneSubOpPerPort) {
    using Record = typename TypeParam::Record;
    Record* s = this->record("s", "Split", {}, 3);
    Record* a = this->record("A", "Identity", {"s"});
    Record* b = this->record("B", "Identity", {"s:2"});
    Record* c = this->record("C", "Identity", {"^s"});
    Record* d = this->record("D", "Identity", {"s:0"});
    Record* e = this->record("E", "Add", {"s:1", "s:1"});
    for (Record* consumer : {a, b, c, d, e}) this->reads(consumer, s);
    EXPECT_EQ(joined(s->output_ops()), "A B C D E E");
    ASSERT_TRUE(s->expandable());
    EXPECT_FALSE(a->expandable());

    auto subs = this->layer.expand(*s);
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0]->name(), "s");
    EXPECT_EQ(subs[1]->name(), "s:1");
    EXPECT_EQ(subs[2]->name(), "s:2");
    EXPECT_EQ(subs[1]->raw_op()->type(), TypeParam::kSubSplit);
    EXPECT_EQ(subs[2]->input_ops_name(), std::vector<std::string>{"s"});
    EXPECT_EQ(joined(subs[0]->output_ops()), "A C D");
    EXPECT_EQ(joined(subs[1]->output_ops()), "E E");
    EXPECT_EQ(joined(subs[2]->output_ops()), "B");
    EXPECT_EQ(a->input_ops()[0], subs[0].get());
    EXPECT_EQ(d->input_ops()[0], subs[0].get());  // "s:0" is port 0, like "s"
    EXPECT_EQ(c->input_ops()[0], subs[0].get());  // a control input moves with port 0
    EXPECT_EQ(b->input_ops()[0], subs[2].get());
    EXPECT_EQ(joined(e->input_ops()), "s:1 s:1");
    EXPECT_EQ(joined(s->output_ops()), "s s:1 s:2");
    EXPECT_EQ(s->output_ports().size(), 3u);
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(s->output_ports()[p], std::vector<Record*>{subs[p].get()});

    subs[0]->set_raw_op();
    EXPECT_EQ(joined(subs[0]->raw_op()->input_ops()), "s");
    EXPECT_EQ(joined(subs[0]->raw_op()->output_ops()), "A C D");
}

// Only the ports something reads are expanded, from port 0 up to the highest read.
TYPED_TEST(GraphKitTest, SplitWithoutConsumersOrOnlyPortZero) {
    using Record = typename TypeParam::Record;
    EXPECT_TRUE(this->layer.expand(*this->record("s", "Split", {}, 2)).empty());
    Record* t = this->record("t", "Split", {}, 2);
    this->reads(this->record("A", "Identity", {"t"}), t);
    auto subs = this->layer.expand(*t);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]->name(), "t");
    Record* u = this->record("u", "Split", {}, 3);
    this->reads(this->record("F", "Identity", {"u:2"}), u);
    auto parts = this->layer.expand(*u);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2]->raw_op()->type(), TypeParam::kSubSplit);
    EXPECT_TRUE(parts[0]->output_ops().empty());
    EXPECT_EQ(joined(parts[2]->output_ops()), "F");
}

TYPED_TEST(GraphKitTest, TextForm) {
    using Record = typename TypeParam::Record;
    Record* lone = this->record("lone");
    EXPECT_EQ(lone->str(), "name: lone\n\n\n\n\n");
    lone->set_raw_op();
    EXPECT_TRUE(lone->raw_op()->input_ops().empty() && lone->raw_op()->output_ops().empty());
    Record* a = this->record("a");
    Record* b = this->record("b");
    Record* c = this->record("c", "Add", {"a", "b"});
    Record* d = this->record("d", "Identity", {"c"});
    c->connect_ops({{a, "a"}, {b, "b"}});
    this->reads(d, c);
    EXPECT_EQ(c->str(), "name: c\ninput_op_name:\n\ta \tb \n\noutput_op_name:\n\td \n\n");
}

TYPED_TEST(GraphKitTest, RemoveLinksTheConsumersToTheProducer) {
    using Record = typename TypeParam::Record;
    // P feeds A, R, B; R feeds C through two slots and D.
    Record* p = this->record("P", "Placeholder");
    Record* a = this->record("A", "Relu", {"P"});
    Record* r = this->record("R", "Identity", {"P"});
    Record* b = this->record("B", "Relu", {"P"});
    Record* c = this->record("C", "Add", {"R", "R"});
    Record* d = this->record("D", "Relu", {"R"});
    for (Record* consumer : {a, r, b}) this->reads(consumer, p);
    for (Record* consumer : {c, d}) this->reads(consumer, r);
    ASSERT_EQ(joined(p->output_ops()), "A R B");
    ASSERT_EQ(joined(r->output_ops()), "C C D");

    EXPECT_FALSE(a->simplify_skip_op());  // not a skip op
    EXPECT_TRUE(this->take_out(r));
    EXPECT_EQ(joined(c->input_ops()), "P P");
    EXPECT_EQ(joined(d->input_ops()), "P");
    EXPECT_EQ(joined(p->output_ops()), "A C C D B");
    // The record keeps its own links; the producer's port list still names it.
    EXPECT_EQ(joined(r->input_ops()), "P");
    EXPECT_EQ(joined(r->output_ops()), "C C D");
    EXPECT_EQ(joined(p->output_ports()[0]), "A R B");

    // A record nothing reads stays, whatever its producers; one with two producers is a bug.
    Record* unread = this->record("U", "Identity", {"P", "A"});
    EXPECT_FALSE(unread->simplify_skip_op());
    Record* two = this->record("T", "Identity", {"P", "A"});
    two->connect_ops({{p, "P"}, {a, "A"}});
    this->reads(this->record("E", "Relu", {"T"}), two);
    EXPECT_EQ(error_of([&] { this->take_out(two); }), "[BUG] T remove error, input_ops must be length 1");
    EXPECT_EQ(joined(p->output_ops()), "A C C D B T");
    // A record that reads itself would take its own place without end.
    Record* self = this->record("L", "Identity", {"L"});
    this->reads(self, self);
    EXPECT_EQ(error_of([&] { this->take_out(self); }), "[ERROR] graph has a cycle at L");
}

TYPED_TEST(GraphKitTest, PrunesWhatNoOutputNeedsAndOrdersProducersFirst) {
    this->b.op("Add", "c", {"a", "b"});
    this->b.placeholder("a");
    this->b.placeholder("b");
    this->b.op("Relu", "d", {"a"});
    this->b.constant("unused", tf::DT_FLOAT, {1}, {1.0});
    auto ops = this->build({"c"});
    EXPECT_EQ(joined(ops), "a b c");
    EXPECT_EQ(joined(ops[0]->output_ops()), "c");
    EXPECT_EQ(joined(ops[2]->input_ops()), "a b");
    EXPECT_LT(ops[2]->uid(), ops[0]->uid());  // created in node order
}

// Producers just before their reader, far before it and after it are all found.
TYPED_TEST(GraphKitTest, ProducersAreFoundWhereverTheyStand) {
    this->b.placeholder("a");
    std::string last = "a";
    for (const char* name : {"r1", "r2", "r3", "r4", "r5", "r6"}) {
        this->b.op("Relu", name, {last});
        last = name;
    }
    this->b.op("Add", "near_far", {"r6", "a"});
    this->b.op("Add", "ahead", {"later", "near_far"});
    this->b.placeholder("later");
    auto ops = this->build({"ahead"});
    ASSERT_EQ(ops.size(), 10u);
    EXPECT_EQ(joined(ops[7]->input_ops()), "r6 a");
    EXPECT_EQ(joined(ops.back()->input_ops()), "later near_far");
}

// The node indices come back in node order, each as soon as its op is made.
TYPED_TEST(GraphKitTest, EachNodeIsHandedBackOnceItsOpIsMade) {
    this->b.placeholder("a");
    this->b.constant("w", tf::DT_FLOAT, {2}, {1.0, 2.0});
    this->b.op("Add", "c", {"a", "w"});
    std::vector<int> handed;
    const auto ops = this->layer.build(this->b.graph(), {"c"}, [&](int index) { handed.push_back(index); });
    EXPECT_EQ(handed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(joined(ops), "a w c");
}

TYPED_TEST(GraphKitTest, PortsExpansionAndDuplicateReadings) {
    tf::GraphBuilder& b = this->b;
    b.placeholder("x");
    b.op("Split", "s", {"dim", "x"}).attr("num_split", int64_t{3});
    b.constant("dim", tf::DT_INT32, {}, {0});
    b.op("Identity", "p0", {"s:0"});
    b.op("Add", "twice", {"s:2", "s:2"});
    b.op("Add", "sum", {"p0", "twice"});
    auto ops = this->build({"sum", "s:1"});
    // The sub-op of port 0 carries the split's own name and stands right behind it.
    EXPECT_EQ(joined(ops), "x dim s s s:1 s:2 p0 twice sum");
    EXPECT_EQ(ops[2]->type(), "Split");
    EXPECT_EQ(joined(ops[2]->input_ops()), "dim x");
    EXPECT_EQ(joined(ops[2]->output_ops()), "s s:1 s:2");
    EXPECT_EQ(ops[6]->input_ops()[0], ops[3]);
    EXPECT_EQ(ops[3]->type(), TypeParam::kSubSplit);
    EXPECT_EQ(joined(ops[7]->input_ops()), "s:2 s:2");
    EXPECT_EQ(joined(ops[5]->output_ops()), "twice twice");
}

TYPED_TEST(GraphKitTest, ADroppedConsumerLeavesEveryEntry) {
    this->b.placeholder("x");
    this->b.op("Add", "xx", {"x", "x"});
    this->b.op("Identity", "out", {"x"});
    auto ops = this->build({"out"});
    EXPECT_EQ(joined(ops), "x out");
    EXPECT_EQ(joined(ops[0]->output_ops()), "out");
    EXPECT_TRUE(this->build({}).empty());
    EXPECT_TRUE(this->build({"nobody"}).empty());
}

TYPED_TEST(GraphKitTest, ControlInputsKeepAndOrderTheirProducers) {
    this->b.op("Identity", "y", {"x"}).control_input("z");
    this->b.placeholder("x");
    this->b.placeholder("z");
    auto ops = this->build({"y"});
    EXPECT_EQ(joined(ops), "x z y");
    EXPECT_EQ(joined(ops[2]->input_ops()), "x z");
}

TYPED_TEST(GraphKitTest, BadGraphsEndWithAnErrorNamingTheNode) {
    struct Case {
        const char* what;
        std::function<void(tf::GraphBuilder&)> graph;
        std::string message;
    };
    const Case cases[] = {
        {"cycle",
         [](tf::GraphBuilder& g) {
             g.op("Identity", "a", {"b"});
             g.op("Relu", "b", {"a"});
         },
         "[ERROR] graph has a cycle at a"},
        {"self loop", [](tf::GraphBuilder& g) { g.op("Identity", "a", {"a"}); }, "[ERROR] graph has a cycle at a"},
        {"duplicate names",
         [](tf::GraphBuilder& g) {
             g.placeholder("a");
             *g.mutable_graph().add_node() = g.graph().node(0);
         },
         "[ERROR] graph has more than one node named a"},
        {"unknown input", [](tf::GraphBuilder& g) { g.op("Identity", "a", {"ghost"}); },
         "[ERROR] node a reads \"ghost\", which is not in the graph"},
        {"unknown type", [](tf::GraphBuilder& g) { g.op(TypeParam::kUnknownType, "a", {}); },
         TypeParam::kUnknownTypeError},
        {"bad port",
         [](tf::GraphBuilder& g) {
             g.placeholder("x");
             g.op("Identity", "a", {"x:one"});
         },
         "[ERROR] node a reads \"x:one\": the output port is not a number"},
        {"split port",
         [](tf::GraphBuilder& g) {
             g.placeholder("x");
             g.op("Split", "s", {"x", "x"}).attr("num_split", int64_t{3});
             g.op("Identity", "a", {"s:3"});
         },
         "[ERROR] node a reads output 3 of s, which has 3 outputs"},
        {"one output",
         [](tf::GraphBuilder& g) {
             g.placeholder("x");
             g.op("Identity", "a", {"x:1"});
         },
         "[ERROR] node a reads output 1 of x, which has 1 output"},
    };
    for (const auto& c : cases) {
        tf::GraphBuilder g;
        c.graph(g);
        TypeParam fresh;
        EXPECT_EQ(error_of([&] { fresh.build(g.graph(), {"a"}); }), c.message) << c.what;
    }
}

TYPED_TEST(GraphKitTest, DeepChainsNeedNoDeepRecursion) {
    // Listed consumer first, so placing the output walks the whole chain.
    const int depth = 50000;
    for (int i = depth; i >= 0; --i) {
        tf::NodeDef* node = this->b.mutable_graph().add_node();
        node->set_name("n" + std::to_string(i));
        node->set_op(i ? "Identity" : "Placeholder");
        if (i) node->add_input("n" + std::to_string(i - 1));
    }
    auto ops = this->build({"n" + std::to_string(depth)});
    ASSERT_EQ(ops.size(), static_cast<size_t>(depth) + 1);
    EXPECT_EQ(ops.front()->name(), "n0");
    EXPECT_EQ(ops.back()->name(), "n" + std::to_string(depth));
}

TYPED_TEST(GraphKitTest, NextIterationEdgesAreNotFollowed) {
    auto& layer = this->layer;
    auto* merge = layer.typed("merge", "Merge");
    auto* body = layer.typed("body", "Add");
    auto* next = layer.typed("next", "NextIteration");
    auto* enter = layer.typed("enter", "Enter");
    merge->set_input_ops({enter, next});
    body->set_input_ops({merge});
    next->set_input_ops({body});
    EXPECT_EQ(joined(TypeParam::order({next, body, merge, enter})), "enter merge body next");
    next->set_input_ops({});
    body->set_input_ops({merge, body});
    EXPECT_EQ(error_of([&] { TypeParam::order({body, merge, enter, next}); }), "[ERROR] graph has a cycle at body");
}

}  // namespace
}  // namespace velkor::kit::weavekit
