#include <gtest/gtest.h>

#include "graph_checks.h"
#include "velkor/common/error.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

tf::GraphDef graph(std::initializer_list<std::tuple<std::string, std::string, std::vector<std::string>>> nodes) {
    tf::GraphDef g;
    for (const auto& [name, op, inputs] : nodes) {
        tf::NodeDef* n = g.add_node();
        n->set_name(name);
        n->set_op(op);
        for (const auto& input : inputs) n->add_input(input);
    }
    return g;
}

using testing::summary;

TEST(NodeHelpers, InputReferences) {
    const std::pair<std::string, std::string> cases[] = {
        {"conv1", "conv1"}, {"^a", "a"}, {"a:0", "a"}, {"^a:3", "a"}, {"a:1:2", "a:1"}, {"a:b:12", "a:b"},
        {"^^a", "^a"}, {":7", ""}, {"a:", "a:"}, {"a:b", "a:b"}, {"a:1x", "a:1x"}, {"", ""}, {"x\ny:2", "y"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(node_name_from_input(input), expected) << input;

    const auto g = graph({{"bn", "FusedBatchNorm", {}}});
    const std::map<std::string, const tf::NodeDef*> node_map{{"bn", &g.node(0)}};
    for (const char* ref : {"bn", "bn:0", "^bn", "^bn:2"}) EXPECT_EQ(&node_from_map(node_map, ref), &g.node(0));
    try {
        node_from_map(node_map, "x:1");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "[ERROR] No node named 'x:1' found in map.");
    }

    tf::NodeDef bn;
    bn.set_op("BatchNormWithGlobalNormalization");
    (*bn.mutable_attr())["scale_after_normalization"].set_b(false);
    EXPECT_FALSE(scale_after_normalization(bn));
    bn.set_op("FusedBatchNormV3");
    EXPECT_TRUE(scale_after_normalization(bn));
}

TEST(TrainingNodes, RemovesAndSplices) {
    struct Case {
        const char* what;
        tf::GraphDef input;
        std::vector<std::string> protect;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"check numerics removed, its reader bridged, a control edge on it dropped",
         graph({{"X", "Const", {}}, {"cn", "CheckNumerics", {"X:1"}}, {"Y", "Add", {"cn", "^cn", "X"}}}), {},
         {"X<-", "Y<-X:1,X"}},
        {"checks and identities in a chain",
         graph({{"X", "Const", {}}, {"cn", "CheckNumerics", {"X"}}, {"id", "Identity", {"cn"}}, {"cn2", "CheckNumerics", {"id"}},
                {"Y", "Relu", {"cn2"}}}),
         {}, {"X<-", "Y<-X"}},
        {"protected check numerics stays",
         graph({{"X", "Const", {}}, {"cn", "CheckNumerics", {"X"}}, {"Y", "Relu", {"cn"}}}), {"cn"},
         {"X<-", "cn<-X", "Y<-cn"}},
        {"identity spliced", graph({{"X", "Const", {}}, {"id", "Identity", {"X"}}, {"Y", "Relu", {"id"}}}), {},
         {"X<-", "Y<-X"}},
        {"port kept", graph({{"split", "Split", {}}, {"id", "Identity", {"split:1"}}, {"Y", "Relu", {"id"}}}), {},
         {"split<-", "Y<-split:1"}},
        {"chain followed",
         graph({{"X", "Const", {}}, {"id1", "Identity", {"X"}}, {"id2", "Identity", {"id1"}}, {"Y", "Relu", {"id2"}}}),
         {}, {"X<-", "Y<-X"}},
        {"port 0 written out is the same tensor",
         graph({{"X", "Const", {}}, {"id", "Identity", {"X"}}, {"Y", "Relu", {"id:0"}}}), {}, {"X<-", "Y<-X"}},
        {"a control edge stays a control edge",
         graph({{"X", "Const", {}}, {"id", "Identity", {"X"}}, {"Y", "Relu", {"X", "^id"}}}), {}, {"X<-", "Y<-X,^X"}},
        {"an identity of another output stays for the control edges on it, its data readers spliced",
         graph({{"S", "Switch", {}}, {"t", "Identity", {"S:1"}}, {"t2", "Identity", {"t"}}, {"c", "Const", {"^t2"}},
                {"Y", "Relu", {"t"}}}),
         {}, {"S<-", "t<-S:1", "c<-^t", "Y<-S:1"}},
        {"protected identity stays", graph({{"X", "Const", {}}, {"id", "Identity", {"X"}}, {"Y", "Relu", {"id"}}}),
         {"id"}, {"X<-", "id<-X", "Y<-id"}},
        {"identity with a control input stays",
         graph({{"X", "Const", {}}, {"c", "Const", {}}, {"id", "Identity", {"X", "^c"}}, {"Y", "Relu", {"id"}}}), {},
         {"X<-", "c<-", "id<-X,^c", "Y<-id"}},
        {"control input on a removed node no longer holds an identity",
         graph({{"X", "Const", {}}, {"cn", "CheckNumerics", {"X"}}, {"id", "Identity", {"X", "^cn"}}, {"Y", "Relu", {"id"}}}),
         {}, {"X<-", "Y<-X"}},
        {"duplicate names all dropped",
         graph({{"a", "Const", {}}, {"b", "Const", {}}, {"n", "Relu", {"a"}}, {"n", "CheckNumerics", {"a"}},
                {"i", "Identity", {"a"}}, {"i", "Identity", {"b"}}, {"Y", "Add", {"i", "a"}}}),
         {}, {"a<-", "b<-", "Y<-b,a"}},
    };
    for (const auto& c : cases) {
        const tf::GraphDef before = c.input;
        EXPECT_EQ(summary(remove_training_nodes(c.input, c.protect)), c.expected) << c.what;
        EXPECT_EQ(before.SerializeAsString(), c.input.SerializeAsString()) << c.what;
    }
}

TEST(TrainingNodes, KeepsOnlyNodesAndRefusesWhatItCannotSplice) {
    tf::GraphDef g = graph({{"X", "Const", {}}});
    g.mutable_versions()->set_producer(27);
    const auto out = remove_training_nodes(g);
    EXPECT_FALSE(out.has_versions());
    EXPECT_EQ(out.node_size(), 1);
    EXPECT_EQ(remove_training_nodes(tf::GraphDef()).node_size(), 0);

    EXPECT_THROW(remove_training_nodes(graph({{"cn", "CheckNumerics", {}}, {"id", "Identity", {"cn"}}})), Error);
    EXPECT_THROW(remove_training_nodes(graph({{"a", "Identity", {"b"}}, {"b", "Identity", {"a"}}, {"Y", "Relu", {"a"}}})),
                 Error);
}

}  // namespace
}  // namespace velkor::v122::graphpolish
