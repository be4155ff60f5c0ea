// The driver takes a division's helper ops out when the division falls back to the MCU: the
// divisor feeds the division again, the consumers read it again, and its command is the MCU's.
#include <gtest/gtest.h>

#include "support/v100_ops.h"
#include "velkor/common/config.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::runwright {
namespace {

using namespace velkor::testing::v100;

TEST(V100Driver, ADivisionOfAModelInputGetsItsLinksBack) {
    Config cfg;
    cfg.set("NRE", "false");
    Config::install(cfg);
    OpsManager driver;
    driver.start_compile();
    ops::CompileContext& ctx = driver.ctx();
    TestOp* x = placed_op(ctx, "Placeholder", "x");
    TestOp* k = placed_op(ctx, "Const", "k");
    auto* div = ctx.make<DivByConvAnswer<true>>("div");
    div->gen_op_id();
    TestOp* c = placed_op(ctx, "Identity", "c");
    link(x, div);
    link(k, div);
    link(div, c);
    for (auto [op, shape] : {std::pair{x, Shape{1, 16}}, std::pair{k, Shape{}}}) {
        op->set_shape(shape);
        op->set_size(get_shape_num(shape) * 2);
        op->assign_exe_info(ExeInfo::Exe);
    }
    ASSERT_TRUE(div->gen_shape());
    ASSERT_EQ(div->zu_expand_ops().size(), 2u);
    ASSERT_EQ(ctx.OPS_SEQUENCE.size(), 6u);

    x->set_cpu_type(CPU_IN_ADDR);
    x->addr_para().record(0, -1, -1, 32, 0, 0);
    k->set_cpu_type(CPU_COMMON_ADDR);
    k->addr_para().record(0, -1, -1, 2, 0, 0);
    driver.remove_unused_ops();
    EXPECT_EQ(ctx.OPS_SEQUENCE.ops(), (std::vector<OpsBase*>{x, k, div, c}));
    EXPECT_EQ(div->input_ops(), (std::vector<OpsBase*>{x, k}));
    EXPECT_EQ(k->output_ops(), std::vector<OpsBase*>{div});
    EXPECT_EQ(div->output_ops(), std::vector<OpsBase*>{c});
    EXPECT_EQ(c->input_ops(), std::vector<OpsBase*>{div});
    EXPECT_TRUE(div->ops_ref_self().empty());
    EXPECT_EQ(div->device(), Device::CpuNpu);

    // One MCU command that reads the divisor where it lies, broadcast into scratch.
    div->confirm_cpu_addr_type();
    div->write_op_cmd(false);
    const auto cmds = nativebridge::decode_commands(ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].field("type_id"), 44u);
    EXPECT_EQ(div->priv_attr().at(0), 1u);
    EXPECT_EQ(div->priv_attr().at(1), 0u);
    Config::install(Config());
}

}  // namespace
}  // namespace velkor::v100::runwright
