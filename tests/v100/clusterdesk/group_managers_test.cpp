// Group managers: the factory, everything in one group, and grouping by device as tables of
// small graphs.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/v100/clusterdesk.h"

namespace velkor::v100::clusterdesk {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;

// One group as a test reads it: number, device, open, its ops' names.
struct GroupView {
    int64_t index;
    std::string device;
    bool extended;
    std::vector<std::string> ops;
    bool operator==(const GroupView&) const = default;
};
std::vector<GroupView> view_of(const GroupManager& manager) {
    std::vector<GroupView> views;
    for (const auto& g : manager.groups())
        views.push_back({g->index(), std::string(ops::device_name(g->device())), g->extended(), names_of(g->ops())});
    return views;
}

TEST(GroupManagers, Factory) {
    EXPECT_NE(dynamic_cast<GroupManagerSimple*>(GroupManagerFactory::get_clusterdesk().get()), nullptr);
    EXPECT_NE(dynamic_cast<GroupManagerByDev*>(GroupManagerFactory::get_clusterdesk("dev").get()), nullptr);
    for (const char* name : {"Dev", "common ", "", "simple"})
        EXPECT_EQ(GroupManagerFactory::get_clusterdesk(name), nullptr) << name;

    // Everything in the first group, whatever the devices, in two calls.
    CompileContext ctx;
    auto simple = GroupManagerFactory::get_clusterdesk("common");
    simple->assign_ops_to_group({});
    EXPECT_EQ(view_of(*simple), (std::vector<GroupView>{{1, "ignore", true, {}}}));
    TestOp* a = placed_op(ctx, "Relu", "a", Device::Npu);
    TestOp* b = placed_op(ctx, "Relu", "b", Device::Cpu);
    TestOp* c = placed_op(ctx, "Relu", "c", Device::Skip);
    link(a, b), link(a, c);
    simple->assign_ops_to_group({a, b});
    simple->assign_ops_to_group({c});
    simple->simplify_groups();
    EXPECT_EQ(view_of(*simple), (std::vector<GroupView>{{1, "ignore", true, {"a", "b", "c"}}}));
    EXPECT_EQ(c->group_id(), 1);

    // The base groups nothing; a second manager numbers from 1 again.
    GroupManager base;
    base.assign_ops_to_group({a});
    EXPECT_TRUE(base.groups().empty());
    auto other = GroupManagerFactory::get_clusterdesk();
    other->assign_ops_to_group({});
    EXPECT_EQ(other->groups().front()->index(), 1);
}

// A graph as a list of ops: name, device, input names.
struct Node {
    std::string name;
    Device device;
    std::vector<std::string> inputs;
};

std::vector<OpsBase*> build(CompileContext& ctx, const std::vector<Node>& nodes) {
    std::map<std::string, OpsBase*> by_name;
    std::vector<OpsBase*> ops;
    for (const Node& node : nodes) {
        TestOp* op = placed_op(ctx, "Relu", node.name, node.device);
        for (const std::string& input : node.inputs) link(by_name.at(input), op);
        by_name[node.name] = op;
        ops.push_back(op);
    }
    return ops;
}

TEST(GroupManagers, GroupingByDevice) {
    constexpr Device NPU = Device::Npu, CPU = Device::Cpu, SKIP = Device::Skip, IGN = Device::Ignore,
                     CN = Device::CpuNpu;
    const struct {
        std::string what;
        std::vector<Node> nodes;
        std::vector<GroupView> groups;
    } cases[] = {
        {"a chain", {{"a", NPU, {}}, {"b", NPU, {"a"}}, {"c", NPU, {"b"}}}, {{1, "npu", true, {"a", "b", "c"}}}},
        {"no inputs: a new group", {{"a", NPU, {}}, {"b", NPU, {}}}, {{1, "npu", true, {"a"}}, {2, "npu", true, {"b"}}}},
        {"an input of skip taken over", {{"in", SKIP, {}}, {"a", NPU, {"in"}}}, {{1, "npu", true, {"in", "a"}}}},
        {"a fork closes its group",
         {{"f", NPU, {}}, {"l", NPU, {"f"}}, {"r", NPU, {"f"}}},
         {{1, "npu", false, {"f"}}, {2, "npu", true, {"l"}}, {3, "npu", true, {"r"}}}},
        {"two open groups merge into a new one",
         {{"x", NPU, {}}, {"y", NPU, {}}, {"j", NPU, {"x", "y"}}},
         {{3, "npu", true, {"x", "y", "j"}}}},
        {"ignore first, then cpu",
         {{"i", IGN, {}}, {"c", CPU, {}}, {"j", CPU, {"i", "c"}}},
         {{3, "cpu", true, {"i", "c", "j"}}}},
        {"another device starts a group", {{"a", NPU, {}}, {"c", CPU, {"a"}}}, {{1, "npu", true, {"a"}}, {2, "cpu", true, {"c"}}}},
        {"skip behind npu starts an ignore group", {{"a", NPU, {}}, {"s", SKIP, {"a"}}},
         {{1, "npu", true, {"a"}}, {2, "ignore", true, {"s"}}}},
        {"cpu_npu joins ignore, and runs as npu",
         {{"i", IGN, {}}, {"cn", CN, {"i"}}, {"n", NPU, {"cn"}}, {"cn2", CN, {"n"}}},
         {{1, "npu", true, {"i", "cn", "n"}}, {2, "npu", true, {"cn2"}}}},
        // Each merge takes the largest group over when it comes first, and copies otherwise;
        // every op ends with the number of its group.
        {"a chain of merges",
         {{"a", NPU, {}}, {"w1", NPU, {}}, {"b", NPU, {"a", "w1"}}, {"w2", NPU, {}}, {"c", NPU, {"b", "w2"}},
          {"w3", NPU, {}}, {"d", NPU, {"w3", "c"}}},
         {{7, "npu", true, {"w3", "a", "w1", "b", "w2", "c", "d"}}}},
        {"a group taken over moves to the end",
         {{"a", NPU, {}}, {"b", CPU, {}}, {"a2", NPU, {"a"}}},
         {{2, "cpu", true, {"b"}}, {1, "npu", true, {"a", "a2"}}}},
    };
    for (const auto& [what, nodes, groups] : cases) {
        CompileContext ctx;
        const std::vector<OpsBase*> ops = build(ctx, nodes);
        auto manager = GroupManagerFactory::get_clusterdesk("dev");
        manager->assign_ops_to_group(ops);
        EXPECT_EQ(view_of(*manager), groups) << what;
        for (const auto& g : manager->groups())
            for (const OpsBase* op : g->ops()) EXPECT_EQ(op->group_id(), g->index()) << what << ": " << op->name();
    }
}

TEST(GroupManagers, OpReadingOneInputTwice) {
    // x counts j once among its consumers but j reads it twice: one group, not a merge.
    CompileContext ctx;
    TestOp* x = placed_op(ctx, "Relu", "x");
    TestOp* j = placed_op(ctx, "Mul", "j");
    link(x, j);
    j->input_ops().push_back(x);
    auto manager = GroupManagerFactory::get_clusterdesk("dev");
    manager->assign_ops_to_group({x, j});
    EXPECT_EQ(view_of(*manager), (std::vector<GroupView>{{1, "npu", true, {"x", "j"}}}));
}

// A loop head reads its back edge, which comes after it: it is grouped without it, and the back
// edge finds its own group when its turn comes.
TEST(GroupManagers, ALoopHeadIsGroupedBeforeItsBackEdge) {
    CompileContext ctx;
    TestOp* enter = placed_op(ctx, "Enter", "enter", Device::Skip);
    TestOp* head = placed_op(ctx, "Merge", "head", Device::Ignore);
    TestOp* body = placed_op(ctx, "MatMul", "body", Device::Npu);
    TestOp* back = placed_op(ctx, "NextIteration", "back", Device::Skip);
    link(enter, head), link(back, head), link(head, body), link(body, back);
    auto manager = GroupManagerFactory::get_clusterdesk("dev");
    manager->assign_ops_to_group({enter, head, body, back});
    for (const OpsBase* op : {enter, head, body, back}) EXPECT_NE(op->group_id(), -1) << op->name();
}

TEST(GroupManagers, InputsMustBeGroupedAndLast) {
    CompileContext ctx;
    const std::vector<OpsBase*> ops = build(ctx, {{"a", Device::Npu, {}}, {"b", Device::Npu, {"a"}}, {"c", Device::Npu, {"a"}}});
    auto manager = GroupManagerFactory::get_clusterdesk("dev");
    EXPECT_EQ(error_of([&] { manager->assign_ops_to_group({ops[1]}); }),
              "[BUG] get input op group error: no group -1 holds a, which was never grouped");
    EXPECT_TRUE(manager->groups().empty());
    EXPECT_EQ(ops[1]->group_id(), -1);

    // a's links disagree: b reads a, and a lists only c: a's group goes on past a.
    ops[0]->output_ops() = {ops[2]};
    manager->assign_ops_to_group({ops[0], ops[2]});
    EXPECT_EQ(error_of([&] { manager->assign_ops_to_group({ops[1]}); }),
              "[BUG] last group op is not equal to input_op: group 1 ends past a");
    EXPECT_EQ(view_of(*manager), (std::vector<GroupView>{{1, "npu", true, {"a", "c"}}}));
}

TEST(GroupManagers, SimplifyKeepsChangingOffsets) {
    CompileContext ctx;
    const std::vector<OpsBase*> ops = build(ctx, {{"a", Device::Npu, {}}, {"b", Device::Cpu, {}}, {"c", Device::Npu, {}},
                                                  {"d", Device::Cpu, {}}, {"i", Device::Ignore, {}}});
    const struct {
        std::vector<int64_t> offsets;  // of the groups of a, b, c, d, i
        std::vector<int64_t> kept;
    } cases[] = {
        {{5, 5, 7, 5, 9}, {1, 3, 4}},
        {{0, 0, 0, 0, 0}, {1}},        // never written
        {{-1, 2, 2, 4, 3}, {2, 4}},    // a first -1 repeats the start
    };
    for (const auto& [offsets, kept] : cases) {
        auto manager = GroupManagerFactory::get_clusterdesk("dev");
        manager->assign_ops_to_group(ops);
        for (size_t i = 0; i < offsets.size(); ++i) manager->groups()[i]->set_npu_offs(offsets[i]);
        manager->simplify_groups();
        std::vector<int64_t> left;
        for (const auto& g : manager->groups()) left.push_back(g->index());
        EXPECT_EQ(left, kept);
    }

    // Nothing but ignore groups: nothing left.
    CompileContext idle;
    auto manager = GroupManagerFactory::get_clusterdesk("dev");
    manager->assign_ops_to_group(build(idle, {{"s", Device::Skip, {}}, {"i", Device::Ignore, {}}}));
    manager->simplify_groups();
    EXPECT_TRUE(manager->groups().empty());
}

}  // namespace
}  // namespace velkor::v100::clusterdesk
