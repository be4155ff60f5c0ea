// The recurrent real model, read as the drivers read it, becomes a v100 op list: every type
// registered, producers first but for the loops' back edges, both branch ops of every Switch,
// each loop's Exit after an Enter of its frame.
#include <algorithm>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/v100/netweave.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v100::netweave {
namespace {

// The loop frame an op belongs to: its name up to the last "/".
std::string frame_of(const std::string& name) { return name.substr(0, name.rfind('/')); }

TEST(RealModelsV100, RecurrentModelBuildsItsOpList) {
    const auto dir = velkor::testing::models_dir();
    if (dir.empty()) GTEST_SKIP() << "no models folder";
    v122::graphpolish::ModelReading reading;
    reading.input_ops = {{"Reshape_1", {1, 25, 10}}};
    reading.output_ops = {"labels_softmax"};
    const auto model = v122::graphpolish::load_model(velkor::testing::model_path("LSTM_S.pb").string(), reading);
    std::set<std::string> types;
    for (const tf::NodeDef& node : model.graph_def.node()) {
        types.insert(node.op());
        EXPECT_NE(ops::OpsFactory::get_op_by_type(node.op()), nullptr) << node.op();
    }
    // The loop's Identity of its body port stays for the constants that wait on it.
    EXPECT_EQ(model.graph_def.node_size(), 73);
    EXPECT_EQ(types.size(), 23u);
    EXPECT_TRUE(types.count("Identity"));

    CompileContext ctx;
    GGOpsGraph builder(model.graph_def.node(), reading.output_ops, ctx);
    const std::vector<OpsBase*>& ops = builder.ops();
    EXPECT_EQ(ops.front()->name(), "Reshape_1");
    EXPECT_EQ(ops.back()->name(), "labels_softmax");

    std::unordered_set<const OpsBase*> placed;
    std::set<std::string> entered_frames;
    int switches = 0, exits = 0;
    for (const OpsBase* op : ops) {
        SCOPED_TRACE(op->name());
        for (const OpsBase* producer : op->input_ops())
            EXPECT_TRUE(producer->type() == "NextIteration" || placed.count(producer)) << producer->name();
        for (const OpsBase* consumer : op->output_ops()) {
            const auto& ins = consumer->input_ops();
            EXPECT_NE(std::find(ins.begin(), ins.end(), op), ins.end()) << consumer->name();
        }
        if (op->type() == "Switch") {
            ++switches;
            ASSERT_EQ(op->output_ops().size(), 2u);
            EXPECT_EQ(op->output_ops()[0]->type(), "Switch_1");
            EXPECT_EQ(op->output_ops()[1]->name(), op->name() + ":1");
        }
        if (op->type() == "Enter") entered_frames.insert(frame_of(op->name()));
        if (op->type() == "Exit") {
            ++exits;
            EXPECT_TRUE(entered_frames.count(frame_of(op->name()))) << frame_of(op->name());
        }
        placed.insert(op);
    }
    EXPECT_GT(switches, 0);
    EXPECT_GT(exits, 0);
}

}  // namespace
}  // namespace velkor::v100::netweave
