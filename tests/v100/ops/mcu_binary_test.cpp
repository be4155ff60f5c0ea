// The two-input MCU ops and logical not: what each class is, broadcast shapes and devices, the
// private words and scratch layout of the MCU command, folds per type, and the floor ops' unit.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Settings npu64() {
    Settings settings;
    settings.NPU_UNIT = "NPU64";
    return settings;
}

TEST(McuTwoInputs, EveryClassIsItsTypeIdDeviceAndMemory) {
    const struct {
        const char* type;
        int64_t type_id;
        Device device;
        int64_t input_num;
        bool resident;
    } cases[] = {
        {"Less", 49, Device::Cpu, 2, false},          {"Equal", 69, Device::Npu, 2, false},
        {"GreaterEqual", 94, Device::Cpu, 2, false},  {"LessEqual", 95, Device::Cpu, 2, false},
        {"LogicalAnd", 78, Device::Cpu, 2, false},    {"LogicalOr", 79, Device::Cpu, 2, false},
        {"LogicalXor", 80, Device::Cpu, 2, false},    {"Maximum", 92, Device::Npu, 2, false},
        {"Minimum", 93, Device::Npu, 2, false},       {"SquaredDifference", 74, Device::Npu, 2, false},
        {"FloorDiv", 87, Device::Cpu, 2, false},      {"FloorMod", 88, Device::Cpu, 2, false},
        {"Div", 23, Device::Cpu, 2, false},           {"RealDiv", 44, Device::Cpu, 2, true},
        {"LogicalNot", 81, Device::Cpu, 1, true},
    };
    CompileContext ctx(npu64());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const OpsBase* op = ctx.adopt(OpsFactory::get_op_by_type(c.type)(std::string("n_") + c.type, {}, ctx));
        EXPECT_EQ(op->type(), c.type);
        EXPECT_EQ(op->type_id(), c.type_id);
        EXPECT_EQ(op->device(), c.device);
        EXPECT_EQ(op->input_num(), c.input_num);
        EXPECT_EQ(op->resident_mem(), c.resident);
    }
}

TEST(McuTwoInputs, BroadcastShapesTurnTheDeviceAndSizeTheOutput) {
    const struct {
        Shape a, b, out;
        Device device;  // of a Less, which starts on "cpu"
    } cases[] = {
        {{2, 3}, {3}, {2, 3}, Device::CpuNpu},
        {{}, {8}, {8}, Device::CpuNpu},
        {{2, 1}, {1, 3}, {2, 3}, Device::CpuNpu},
        {{4, 5}, {4, 5}, {4, 5}, Device::Cpu},
        {{3}, {1, 3}, {1, 3}, Device::Cpu},  // leading 1s are no broadcast
        {{}, {}, {}, Device::Cpu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.a) + " " + shape_text(c.b));
        FedOp<OpsLess> g(Shapes{c.a, c.b});
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->shape(), c.out);
        EXPECT_EQ(g.op->device(), c.device);
        EXPECT_EQ(g.op->size(), get_shape_num(c.out) * 2);
    }
    FedOp<OpsMaximum> bad(Shapes{{2, 3}, {4}}, {}, "mx");
    EXPECT_EQ(error_of([&] { (void)bad.op->gen_shape(); }),
              "[ERROR] mx Maximum operands of shapes [2, 3] and [4] do not broadcast");

    // An extent 0 meets only 0 or 1, and no command computes nothing.
    FedOp<OpsLess> none(Shapes{{0}, {8}}, {}, "ls");
    EXPECT_EQ(error_of([&] { (void)none.op->gen_shape(); }), "[ERROR] ls Less operands of shapes [0] and [8] do not broadcast");
    FedOp<OpsLess> empty(Shapes{{0}, {1}}, {}, "ls");
    empty.place_all();
    ASSERT_TRUE(empty.op->gen_shape());
    EXPECT_EQ(empty.op->shape(), Shape{0});
    EXPECT_EQ(error_of([&] { empty.emit(); }), "[ERROR] ls (Less) of shape [0] has no elements to compute");
    EXPECT_TRUE(empty.ctx.image.command_image().empty());

    FedOp<OpsEqual> waiting(Shapes{{2}, {2}});
    waiting.inputs[1]->set_shape(std::nullopt);
    EXPECT_FALSE(waiting.op->gen_shape());
    waiting.inputs[1]->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(waiting.op->gen_shape());
    EXPECT_FALSE(waiting.op->shape());
}

TEST(McuTwoInputs, TheCommandNamesBroadcastOperandsAndTheirScratchBlocks) {
    // Inputs at 0 and 400 of the common area; F = 2.
    const struct {
        Shape a, b;
        uint32_t flags;
        int64_t common_size;
        int64_t scratch0, scratch1;  // offsets in the scratch area; -1: the input's own block
    } cases[] = {
        {{4, 5}, {4, 5}, 0, 0, -1, -1},
        {{2, 3}, {3}, 1, 12, -1, 0},
        {{}, {8}, 65536, 16, 0, -1},
        {{2, 1}, {1, 3}, 65537, 24, 0, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        FedOp<OpsMinimum> g(Shapes{c.a, c.b});
        g.placed(0, 0);
        g.placed(1, 400);
        ASSERT_TRUE(g.op->gen_shape());
        const auto cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].name, "mcu");
        EXPECT_EQ(cmds[0].field("type_id"), 93u);
        const AddrPara& rec = g.op->addr_para();
        EXPECT_EQ(rec.common_size, c.common_size);
        EXPECT_EQ(rec.cpu_size, g.op->size());
        EXPECT_EQ(rec.npu_offs, cmds[0].offset);
        const auto word = [&](int64_t scratch, int64_t own) {
            return static_cast<uint32_t>(scratch < 0 ? own : rec.common_offs + scratch);
        };
        EXPECT_THAT(g.op->priv_attr(), ElementsAreArray({c.flags, word(c.scratch0, 0), word(c.scratch1, 400)}));
        EXPECT_TRUE(g.op->need_fw());
        EXPECT_EQ(g.op->tail_cmd_offset(), cmds[0].offset);
        // The output lies behind the scratch blocks, which do not overlap it.
        EXPECT_EQ(rec.cpu_offs, rec.common_offs + c.common_size);
    }
}

TEST(McuTwoInputs, FoldsFollowNumPysTypes) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* type;
        Shape a, b;
        std::vector<double> x, y;
        tf::DataType dtype;
        std::vector<double> expected;
        tf::DataType result;
    } cases[] = {
        {"Less", {3}, {3}, {1, 5, 3}, {2, 2, 2}, tf::DT_FLOAT, {1, 0, 0}, tf::DT_BOOL},
        // A loop's condition: its int32 counter against the step count.
        {"Less", {}, {}, {4}, {5}, tf::DT_INT32, {1}, tf::DT_BOOL},
        {"GreaterEqual", {3}, {}, {1, 2, 3}, {2}, tf::DT_INT32, {0, 1, 1}, tf::DT_BOOL},
        {"LessEqual", {2, 1}, {2}, {1, 2}, {1, 2}, tf::DT_FLOAT, {1, 1, 0, 1}, tf::DT_BOOL},
        {"Equal", {2}, {2}, {1, 2}, {1, 3}, tf::DT_FLOAT, {1, 0}, tf::DT_BOOL},
        {"LogicalAnd", {4}, {4}, {0, 0, 1, 1}, {0, 1, 0, 1}, tf::DT_BOOL, {0, 0, 0, 1}, tf::DT_BOOL},
        {"LogicalOr", {4}, {4}, {0, 0, 1, 1}, {0, 1, 0, 1}, tf::DT_BOOL, {0, 1, 1, 1}, tf::DT_BOOL},
        {"LogicalXor", {4}, {4}, {0, 0, 1, 1}, {0, 1, 0, 1}, tf::DT_BOOL, {0, 1, 1, 0}, tf::DT_BOOL},
        {"Maximum", {2, 2}, {}, {1, 5, 3, 0}, {2}, tf::DT_FLOAT, {2, 5, 3, 2}, tf::DT_FLOAT},
        {"Minimum", {2}, {2}, {1, 5}, {3, 3}, tf::DT_INT32, {1, 3}, tf::DT_INT32},
        {"FloorDiv", {2}, {2}, {7, -7}, {2, 2}, tf::DT_INT32, {3, -4}, tf::DT_DOUBLE},
        {"FloorMod", {2}, {2}, {7, -7}, {2, 2}, tf::DT_INT32, {1, 1}, tf::DT_DOUBLE},
        {"Div", {1}, {1}, {1}, {2}, tf::DT_INT32, {0.5}, tf::DT_DOUBLE},
        {"RealDiv", {2}, {2}, {1, -1}, {0, 0}, tf::DT_FLOAT, {inf, -inf}, tf::DT_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        FedOp<OpsBase> g(Shapes{c.a, c.b}, npu64(), "f", {}, OpsFactory::get_op_by_type(c.type));
        OpsBase* op = g.op;
        g.constant(0, c.x, c.dtype);
        g.constant(1, c.y, c.dtype);
        ASSERT_TRUE(op->gen_shape());
        op->prepare_content();
        ASSERT_TRUE(op->content_prepared());
        EXPECT_EQ(op->value()->dtype(), c.result);
        EXPECT_THAT(op->value()->to_doubles(), ElementsAreArray(c.expected));
    }

    // Truth values become hardware data as 1.0 and 0.0.
    FedOp<OpsLess> truth(Shapes{{3}, {3}});
    truth.constant(0, {1, 5, 3});
    truth.constant(1, {2, 2, 2});
    truth.settle();
    const HardValues& data = truth.op->hard_value();
    EXPECT_THAT((std::vector<uint32_t>{data.at(0), data.at(1), data.at(2)}), ElementsAre(0x3C00u, 0u, 0u));

    // 0/0 is NaN, as TensorFlow gives it.
    FedOp<OpsRealDiv> zero(Shapes{{1}, {1}});
    zero.constant(0, {0});
    zero.constant(1, {0});
    zero.settle();
    EXPECT_TRUE(std::isnan(zero.folded().at(0)));

    // A squared difference of two constants still runs on the MCU.
    FedOp<OpsSquaredDifference> sq(Shapes{{2}, {2}});
    sq.constant(0, {1, 2});
    sq.constant(1, {3, 4});
    sq.settle();
    EXPECT_FALSE(sq.op->content_prepared());

    FedOp<OpsLogicalNot> no(Shapes{{3}});
    no.constant(0, {1, 0, 2});
    no.settle();
    EXPECT_THAT(no.folded(), ElementsAreArray({0, 1, 0}));
    EXPECT_EQ(no.op->size(), 6);

    // An integer floor division by zero stops, where a float one folds to an infinity.
    for (const char* type : {"FloorDiv", "FloorMod"}) {
        FedOp<OpsBase> floor(Shapes{{2}, {2}}, npu64(), "f", {}, OpsFactory::get_op_by_type(type));
        floor.constant(0, {7, 8}, tf::DT_INT32);
        floor.constant(1, {2, 0}, tf::DT_INT32);
        ASSERT_TRUE(floor.op->gen_shape());
        EXPECT_EQ(error_of([&] { floor.op->prepare_content(); }),
                  fmt::format("[ERROR] f {} integer division by zero: the divisor in1 holds 0", type));
        EXPECT_FALSE(floor.op->content_prepared());
    }
    FedOp<OpsFloorDiv> float_floor(Shapes{{1}, {1}}, npu64());
    float_floor.constant(0, {7});
    float_floor.constant(1, {0});
    float_floor.settle();
    EXPECT_EQ(float_floor.folded().at(0), inf);

    // Not all known: nothing folds.
    FedOp<OpsLess> half(Shapes{{2}, {2}});
    half.constant(1, {1, 2});
    half.settle();
    EXPECT_FALSE(half.op->content_prepared());
}

TEST(McuTwoInputs, FloorOpsNeedTheNpu64Unit) {
    for (const char* unit : {"NPU32", ""}) {
        Settings settings;
        settings.NPU_UNIT = unit;
        CompileContext ctx(settings);
        EXPECT_EQ(error_of([&] { ctx.make<OpsFloorDiv>("fd"); }),
                  fmt::format("[ERROR] fd FloorDiv only supported on NPU64 (NPU_UNIT is \"{}\")", unit));
        EXPECT_EQ(error_of([&] { ctx.make<OpsFloorMod>("fm"); }),
                  fmt::format("[ERROR] fm FloorMod only supported on NPU64 (NPU_UNIT is \"{}\")", unit));
    }
    CompileContext ctx(npu64());
    EXPECT_EQ(ctx.make<OpsFloorMod>("fm")->type_id(), 88);
}

TEST(McuTwoInputs, LogicalNotIsTheGenericMcuCommand) {
    FedOp<OpsLogicalNot> g(Shapes{{2, 3}});
    g.placed(0, 0);
    ASSERT_TRUE(g.op->gen_shape());
    EXPECT_EQ(g.op->shape(), (Shape{2, 3}));
    const auto cmds = g.emit(false);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].field("type_id"), 81u);
    EXPECT_TRUE(g.op->priv_attr().empty());
    EXPECT_EQ(g.op->addr_para().cpu_size, 12);
}

}  // namespace
}  // namespace velkor::v100::ops
