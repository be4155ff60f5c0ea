// A device group's rules for taking ops, and its text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/v100/group.h"

namespace velkor::v100::group {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;

TEST(Group, AddTakesTheDeviceOfTheFirstRealOp) {
    CompileContext ctx;
    const auto op = [&](const std::string& name, Device device, int consumers = 1) {
        TestOp* o = placed_op(ctx, "Relu", name, device);
        for (int i = 0; i < consumers; ++i) o->output_ops().push_back(o);
        return o;
    };
    const struct {
        std::vector<Device> added;
        Device device;
        std::string error;  // of adding the last op
    } cases[] = {
        {{Device::Skip, Device::Ignore}, Device::Ignore, ""},
        {{Device::Skip, Device::CpuNpu, Device::Npu}, Device::Npu, ""},
        {{Device::CpuNpu, Device::CpuNpu}, Device::Npu, "[BUG] group device is not equal to op device: group 1 on npu, op1 on cpu_npu"},
        {{Device::Npu, Device::Cpu}, Device::Npu, "[BUG] group device is not equal to op device: group 1 on npu, op1 on cpu"},
        {{Device::NpuCpu, Device::Skip, Device::NpuCpu}, Device::NpuCpu, ""},
    };
    for (const auto& [added, device, message] : cases) {
        Group g(1);
        for (size_t i = 0; i + 1 < added.size(); ++i) g.add(op("op" + std::to_string(i), added[i]));
        OpsBase* last = op("op" + std::to_string(added.size() - 1), added.back());
        EXPECT_EQ(error_of([&] { g.add(last); }), message.empty() ? "(no error)" : message);
        EXPECT_EQ(g.device(), device);
        EXPECT_EQ(g.ops().size(), added.size() - (message.empty() ? 0 : 1));
    }

    // An op with two consumers is added and closes the group, also for a "skip" op after it.
    Group g(2);
    g.add(op("none", Device::Npu, 0));
    EXPECT_TRUE(g.extended());
    g.add(op("fork", Device::Npu, 2));
    EXPECT_FALSE(g.extended());
    EXPECT_EQ(error_of([&] { g.add(op("late", Device::Skip)); }),
              "[BUG] this group cannot be extended! group 2 refuses late");
    EXPECT_EQ(g.ops().size(), 2u);
}

TEST(Group, Text) {
    CompileContext ctx;
    Group empty(3);
    EXPECT_EQ(empty.str(false), "Group index: 3, extended: True, device: ignore\nFLOAT16: False\n");
    Group g(4);
    TestOp* a = placed_op(ctx, "Relu", "a");
    g.add(a);
    EXPECT_EQ(g.str(true), "Group index: 4, extended: True, device: npu\nFLOAT16: True\n" + a->str());
}

}  // namespace
}  // namespace velkor::v100::group
