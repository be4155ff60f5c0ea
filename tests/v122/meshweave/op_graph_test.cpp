// What the v150 op layer adds to the graph builder kit (whose own tests are typed over both
// layers, in tests/kit/weavekit): ops share their nodes' attributes and keep their values once
// the nodes are let go.
#include <gtest/gtest.h>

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
    GGOpsGraph graph(b.graph().node(), {"c"}, book, arena,
                     [&](int index) { b.mutable_graph().mutable_node(index)->mutable_attr()->erase("value"); });
    ASSERT_EQ(names(graph.ops()), "a w c");
    EXPECT_EQ(*graph.ops()[1]->value(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(graph.ops()[1]->shape(), (Shape{2}));
}

}  // namespace
}  // namespace velkor::v122::meshweave
