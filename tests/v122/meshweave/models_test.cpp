// The real frozen graphs, stripped and folded as the compile road does, become op lists.
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/meshweave.h"

namespace velkor::v122::meshweave {
namespace {

struct Model {
    const char* file;
    const char* input;
    Shape shape;
    const char* output;
    // Node types left after folding that no op class serves (the LSTM's loop and softmax).
    std::set<std::string> unsupported;
};

const Model kModels[] = {
    {"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "MobileNet/fc1/BiasAdd", {}},
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "add_4", {}},
    {"DNN_S.pb", "Reshape", {1, 250}, "add", {}},
    {"LSTM_S.pb", "Reshape_1", {1, 25, 10}, "labels_softmax",
     {"Enter", "Exit", "Fill", "Less", "LoopCond", "Merge", "NextIteration", "Range", "Softmax", "Switch",
      "TensorArrayReadV3", "TensorArrayScatterV3", "TensorArrayV3"}},
};

TEST(RealModels, OpListsBuildProducersFirst) {
    const auto dir = velkor::testing::models_dir();
    if (dir.empty()) GTEST_SKIP() << "no models folder";
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.file);
        tf::GraphDef graph = tf::TransformGraph(tf::read_graph_def(velkor::testing::model_path(m.file).string()), {m.input}, {m.output},
                                                {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}});
        std::set<std::string> unknown;
        for (const auto& node : graph.node())
            if (!v150::layerset::OpsFactory::get_op_by_type(node.op())) unknown.insert(node.op());
        if (!m.unsupported.empty()) {
            // Every unknown type is one the road's type check reports; the builder refuses them too.
            for (const auto& type : unknown) EXPECT_TRUE(m.unsupported.count(type)) << type;
            EXPECT_TRUE(unknown.count("Softmax"));
            OpContext book;
            OpArena arena;
            EXPECT_THROW(GGOpsGraph(graph.node(), {m.output}, book, arena), TypeError);
            continue;
        }
        EXPECT_TRUE(unknown.empty()) << *unknown.begin();

        OpContext book;
        OpArena arena;
        GGOpsGraph builder(graph.node(), {m.output}, book, arena);
        const std::vector<OpsBase*>& ops = builder.ops();
        ASSERT_EQ(ops.size(), static_cast<size_t>(graph.node_size()));
        EXPECT_EQ(ops.front()->name(), m.input);
        EXPECT_EQ(ops.front()->type(), "Placeholder");
        EXPECT_EQ(ops.back()->name(), m.output);
        std::unordered_set<const OpsBase*> seen;
        for (const OpsBase* op : ops) {
            for (const OpsBase* producer : op->input_ops())
                EXPECT_TRUE(seen.count(producer)) << producer->name() << " after " << op->name();
            for (const OpsBase* consumer : op->output_ops()) {
                const auto& ins = consumer->input_ops();
                EXPECT_NE(std::find(ins.begin(), ins.end(), op), ins.end()) << op->name() << " -> " << consumer->name();
            }
            seen.insert(op);
        }
    }
}

}  // namespace
}  // namespace velkor::v122::meshweave
