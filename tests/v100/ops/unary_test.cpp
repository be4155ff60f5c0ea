// The one-input math ops and AddN: folds with their IEEE results, the input-count tests, the
// device and road each takes, AddN's chain of adds and the Log update op.
#include <cmath>
#include <cstring>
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
using Names = std::vector<std::string>;

Settings unary_settings(bool act_npu, bool nre = true, std::string unit = "") {
    Settings settings;
    settings.ACT_FUNC_USE_NPU = act_npu;
    settings.NRE = nre;
    settings.NPU_UNIT = std::move(unit);
    return settings;
}

// Bit-exact comparison, so that -0.0 differs from 0.0 and NaN equals NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

TEST(UnaryOps, FoldsKeepTheirIeeeResults) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const struct {
        const char* type;
        std::vector<double> x;
        tf::DataType dtype;
        std::vector<double> expected;
        tf::DataType result;
    } cases[] = {
        {"Reciprocal", {2, 4, 0.5, 0}, tf::DT_FLOAT, {0.5, 0.25, 2, inf}, tf::DT_FLOAT},
        {"Reciprocal", {3, -0.0}, tf::DT_INT32, {0.3333333432674408, inf}, tf::DT_FLOAT},  // int 0: +inf
        {"Reciprocal", {-0.0}, tf::DT_FLOAT, {-inf}, tf::DT_FLOAT},
        {"Square", {1, -2, 3, 4}, tf::DT_INT32, {1, 4, 9, 16}, tf::DT_INT64},
        {"Square", {1.5, -0.5}, tf::DT_DOUBLE, {2.25, 0.25}, tf::DT_DOUBLE},
        {"Square", {0.1}, tf::DT_DOUBLE, {0.010000000000000002}, tf::DT_DOUBLE},
        {"Sqrt", {4, 2, 9, -1, -0.0}, tf::DT_FLOAT, {2, 1.4142135381698608, 3, nan, -0.0}, tf::DT_FLOAT},
        // Root and reciprocal each rounded to float32.
        {"Rsqrt", {4, 2, 0.25, 0, -0.0, inf, -4}, tf::DT_FLOAT, {0.5, 0.7071067690849304, 2, inf, -inf, 0, nan}, tf::DT_FLOAT},
        {"Neg", {1, -2, 3, 0}, tf::DT_INT32, {-1, 2, -3, 0}, tf::DT_INT64},
        {"Neg", {0.5, -0.0, 0.0}, tf::DT_FLOAT, {-0.5, 0.0, -0.0}, tf::DT_DOUBLE},
        {"Log", {1, 0, -1, -0.0, inf, nan}, tf::DT_FLOAT, {0, -inf, nan, -inf, inf, nan}, tf::DT_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + tf::dtype_name(c.dtype));
        FedOp<OpsBase> g(Shapes{{static_cast<int64_t>(c.x.size())}}, unary_settings(true, false), "u", {},
                         OpsFactory::get_op_by_type(c.type));
        g.constant(0, c.x, c.dtype);
        g.settle(false);
        ASSERT_TRUE(g.op->content_prepared());
        EXPECT_EQ(g.op->value()->dtype(), c.result);
        const std::vector<double> got = g.folded();
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bits(got[i], c.expected[i])) << i << ": " << got[i];
        // A folded Log spares itself the update op.
        EXPECT_FALSE(g.op->need_expand());
    }
}

TEST(UnaryOps, InputCountsAndShapes) {
    // Reciprocal takes the first of several inputs; the others want exactly one, AddN two or more.
    FedOp<OpsReciprocal> two(Shapes{{2, 3}, {4}});
    ASSERT_TRUE(two.op->gen_shape());
    EXPECT_EQ(two.op->shape(), (Shape{2, 3}));
    EXPECT_EQ(two.op->size(), 12);
    for (const char* type : {"Square", "Rsqrt", "Neg", "Log", "Sqrt"}) {
        FedOp<OpsBase> g(Shapes{{2}, {2}}, {}, "u", {}, OpsFactory::get_op_by_type(type));
        EXPECT_EQ(error_of([&] { (void)g.op->gen_shape(); }), fmt::format("[ERROR] u {} input_ops error!", type));
    }
    FedOp<OpsAddN> one(Shapes{{2}}, {}, "n");
    EXPECT_EQ(error_of([&] { (void)one.op->gen_shape(); }), "[ERROR] n AddN input_ops error!");
    FedOp<OpsAddN> differ(Shapes{{2, 3}, {6}, {5}}, {}, "n");
    EXPECT_EQ(error_of([&] { (void)differ.op->gen_shape(); }), "[ERROR] n AddN input shapes differ");
    FedOp<OpsAddN> many(std::vector<Shape>(33, Shape{2}), {}, "n");
    EXPECT_EQ(error_of([&] { (void)many.op->gen_shape(); }), "[ERROR] n has 33 inputs, at most 32");
    FedOp<OpsAddN> five(std::vector<Shape>(5, Shape{2}));
    EXPECT_TRUE(five.op->gen_shape());

    FedOp<OpsNeg> scalar(Shapes{{}});
    ASSERT_TRUE(scalar.op->gen_shape());
    EXPECT_EQ(scalar.op->size(), 2);
    FedOp<OpsNeg> idle(Shapes{{3}});
    idle.inputs[0]->assign_exe_info(ExeInfo::NoExe);
    idle.constant(0, {1, 2, 3});
    idle.settle();
    EXPECT_FALSE(idle.op->shape());
    EXPECT_FALSE(idle.op->content_prepared());
}

TEST(UnaryOps, DevicesAndRoads) {
    // Sqrt's device: ACT_FUNC_USE_NPU and not the 64-bit unit.
    const struct {
        bool act;
        const char* unit;
        Device device;
    } sqrt_cases[] = {
        {true, "NPU32", Device::Npu}, {true, "NPU64", Device::Cpu}, {false, "NPU32", Device::Cpu}, {true, "", Device::Npu}};
    for (const auto& c : sqrt_cases) {
        CompileContext ctx(unary_settings(c.act, true, c.unit));
        EXPECT_EQ(ctx.make<OpsSqrt>("s")->device(), c.device) << c.act << " " << c.unit;
    }
    CompileContext ctx(unary_settings(true));
    EXPECT_EQ(ctx.make<OpsRsqrt>("r")->device(), Device::Cpu);

    // MCU roads: one command of the op's type id.
    const struct {
        const char* type;
        Settings settings;
        uint32_t type_id;
    } mcu_cases[] = {
        {"Reciprocal", unary_settings(true), 50},
        {"Square", unary_settings(true, false), 51},  // no square command before NRE
        {"Rsqrt", unary_settings(true), 52},
        {"Sqrt", unary_settings(false), 71},
        {"Log", unary_settings(false), 68},
    };
    for (const auto& c : mcu_cases) {
        SCOPED_TRACE(c.type);
        FedOp<OpsBase> g(Shapes{{16}}, c.settings, "u", {}, OpsFactory::get_op_by_type(c.type));
        g.place_all();
        g.settle();
        const auto cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].name, "mcu");
        EXPECT_EQ(cmds[0].field("type_id"), c.type_id);
        EXPECT_TRUE(g.op->need_fw());
    }

    FedOp<OpsSquare> square(Shapes{{16}}, unary_settings(true, true));
    square.place_all();
    square.settle();
    const auto sq = square.emit(true);
    ASSERT_EQ(sq.size(), 1u);
    EXPECT_EQ(sq[0].name, "square");
    EXPECT_EQ(sq[0].field("src_count"), 16u);
    EXPECT_FALSE(square.op->need_fw());
    EXPECT_EQ(square.op->addr_para().common_offs, -1);
}

TEST(UnaryOps, NegChoosesByItsSizeAndPlace) {
    const struct {
        Shape shape;
        int64_t input_kind, own_kind;
        Device device;
        int64_t size;  // in elements
    } cases[] = {
        {{8}, CPU_COMMON_ADDR, CPU_COMMON_ADDR, Device::Cpu, 8},
        {{}, CPU_COMMON_ADDR, CPU_COMMON_ADDR, Device::Cpu, 1},
        {{9}, CPU_COMMON_ADDR, CPU_COMMON_ADDR, Device::Npu, 73},
        {{3, 3}, CPU_COMMON_ADDR, CPU_COMMON_ADDR, Device::Npu, 73},
        {{16}, CPU_IN_ADDR, CPU_COMMON_ADDR, Device::Cpu, 16},
        {{16}, CPU_COMMON_ADDR, CPU_OUT_ADDR, Device::Cpu, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        FedOp<OpsNeg> g(Shapes{c.shape});
        g.placed(0, 0, c.input_kind);
        g.settle();
        const auto cmds = g.emit(true, c.own_kind);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(g.op->device(), c.device);
        EXPECT_EQ(g.op->size(), c.size * 2);
        EXPECT_EQ(g.op->addr_para().cpu_size, c.size * 2);
        if (c.device == Device::Cpu) {
            EXPECT_EQ(cmds[0].field("type_id"), 53u);
            continue;
        }
        EXPECT_EQ(cmds[0].name, "onemultipilier");
        EXPECT_EQ(cmds[0].field("src_count"), 9u);
        EXPECT_EQ(cmds[0].field("dst_count"), 9u);
        EXPECT_EQ(cmds[0].field("scalar"), 0xBC00u);  // binary16 -1.0
        EXPECT_EQ(g.op->addr_para().common_size, 0);
        EXPECT_FALSE(g.op->need_fw());
    }
}

TEST(UnaryOps, AddNChainsItsAddsThroughTheOutput) {
    FedOp<OpsAddN> g(Shapes{{2, 3}, {2, 3}, {2, 3}});
    g.place_all();  // inputs at 0, 12 and 24
    g.settle();
    const auto cmds = g.emit(false);
    ASSERT_EQ(cmds.size(), 2u);
    const uint32_t out = static_cast<uint32_t>(g.op->addr_para().cpu_offs);
    EXPECT_THAT((std::vector<uint32_t>{cmds[0].field("a_offs"), cmds[0].field("b_offs"), cmds[0].field("out_offs")}),
                ElementsAre(0u, 12u, out));
    EXPECT_THAT((std::vector<uint32_t>{cmds[1].field("a_offs"), cmds[1].field("b_offs"), cmds[1].field("out_offs")}),
                ElementsAre(out, 24u, out));
    for (const auto& cmd : cmds) EXPECT_EQ(cmd.field("out_count"), 6u);
    // The chain: the first add leads to the second, which ends the op.
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[1].offset));
    EXPECT_EQ(g.op->tail_cmd_offset(), cmds[1].offset);
    EXPECT_EQ(g.op->addr_para().npu_size, 4 * static_cast<int64_t>(g.ctx.image.command_image().size()));

    FedOp<OpsAddN> known(Shapes{{2, 3}, {6}, {2, 3}});
    for (size_t i = 0; i < 3; ++i) known.constant(i, {1, 2, 3, 1, 1, 1}, tf::DT_INT32);
    known.settle();
    EXPECT_THAT(known.folded(), ElementsAre(3, 6, 9, 3, 3, 3));
    FedOp<OpsAddN> mixed(Shapes{{}, {}});
    mixed.constant(0, {1.5}, tf::DT_FLOAT);
    mixed.constant(1, {2}, tf::DT_INT32);
    mixed.settle();
    EXPECT_THAT(mixed.folded(), ElementsAre(3.5));
}

TEST(UnaryOps, LogUpdateRunsOnTheLogBuffer) {
    FedOp<OpsLog> g(Shapes{{4}}, unary_settings(true, false), "log");
    TestOp* c = placed_op(g.ctx, "Identity", "c");
    link(g.op, c);
    link(g.op, c);  // read on two ports
    g.place_all();
    EXPECT_TRUE(g.op->need_expand());
    const std::vector<OpsBase*> update = g.settle();
    ASSERT_EQ(update.size(), 1u);
    OpsBase* u = update[0];
    EXPECT_EQ(u->type_id(), 5013);
    EXPECT_EQ(u->name(), "log");
    EXPECT_EQ(names_of(g.ctx.OPS_SEQUENCE.ops()), (Names{"in0", "log", "log", "c"}));
    EXPECT_EQ(g.op->output_ops(), std::vector<OpsBase*>{u});
    EXPECT_EQ(c->input_ops(), (std::vector<OpsBase*>{u, u}));
    EXPECT_EQ(u->ref_op(), g.op);
    // Settled again, it stays one alias of the Log op.
    ASSERT_TRUE(u->gen_shape());
    EXPECT_EQ(g.op->ops_ref_self(), std::vector<OpsBase*>{u});
    EXPECT_EQ(u->size(), g.op->size());
    EXPECT_FALSE(u->content_prepared());

    // The Log op's buffer, as the Log op would have placed it in the output area.
    g.op->addr_para().set_cpu_type(CPU_OUT_ADDR);
    g.op->addr_para().record(40, -1, -1, 8, 0, 0);
    u->addr_para().set_cpu_type(CPU_COMMON_ADDR);
    const int64_t common_before = g.ctx.addr.get_all_addr().CPU_COMMON_OFFS;
    u->write_op_cmd(false);
    const AddrPara& rec = u->addr_para();
    EXPECT_EQ(rec.cpu_type, CPU_OUT_ADDR);
    EXPECT_EQ(rec.cpu_offs, 40);
    EXPECT_EQ(rec.cpu_size, 8);
    EXPECT_EQ(rec.common_offs, -1);
    EXPECT_GT(rec.npu_size, 0);
    EXPECT_TRUE(u->need_fw());
    // Only its command was booked.
    EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, common_before);
    EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_OUT_OFFS, 0);

    // No update op on the MCU, nor with the newer revision.
    for (const bool npu : {true, false}) {
        CompileContext ctx(unary_settings(npu, npu));
        EXPECT_FALSE(ctx.make<OpsLog>("l")->need_expand());
    }
}

}  // namespace
}  // namespace velkor::v100::ops
