// Division: the road its shapes choose, the helper ops around an NPU division, the scalar road's
// one-multiplier command, the fall-back to the MCU, and the pre-op's link to itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using ::testing::ElementsAre;
using Names = std::vector<std::string>;

// Dividend and divisor of the given shapes, the division named "div" read by one consumer.
template <bool Answer = true>
struct DivGraph : FedOp<DivByConvAnswer<Answer>> {
    DivGraph(Shape dividend, Shape divisor) : FedOp<DivByConvAnswer<Answer>>(Shapes{dividend, divisor}, {}, "div") {
        consumer = placed_op(this->ctx, "Identity", "c");
        link(this->op, consumer);
    }
    TestOp* consumer;
};

TEST(DivisionOp, TheShapesChooseTheRoad) {
    const struct {
        Shape dividend, divisor;
        bool by_conv;  // what the arithmetic-by-convolution test answers
        bool optimize;
        Device device;
    } cases[] = {
        {{8}, {}, true, false, Device::CpuNpu},  // 8 elements stay on the MCU
        {{9}, {}, true, true, Device::CpuNpuCpu},
        {{16}, {16}, true, false, Device::Cpu},  // equal counts stay on the MCU
        {{}, {16}, true, false, Device::CpuNpu},
        {{2, 3, 4}, {}, false, false, Device::CpuNpu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.dividend) + " / " + shape_text(c.divisor));
        auto run = [&](auto& g) {
            ASSERT_TRUE(g.op->gen_shape());
            EXPECT_EQ(g.op->optimize(), c.optimize);
            EXPECT_EQ(g.op->need_expand(), c.optimize);
            EXPECT_EQ(g.op->device(), c.device);
        };
        if (c.by_conv) {
            DivGraph<true> g(c.dividend, c.divisor);
            run(g);
        } else {
            DivGraph<false> g(c.dividend, c.divisor);
            run(g);
        }
    }
}

TEST(DivisionOp, ExpansionSurroundsTheDivisionWithItsHelpers) {
    const struct {
        Shape dividend, divisor;
        const char* pre_type;
        int64_t pre_id;
    } cases[] = {
        {{1, 16}, {}, "Div_1", 5015},
        {{1, 4, 16}, {1, 1, 1}, "Div_1", 5015},  // one element, not a scalar
        {{2, 8, 8, 16}, {16}, "Div_Conv", 5021},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pre_type);
        DivGraph<> g(c.dividend, c.divisor);
        const std::vector<OpsBase*> helpers = g.settle();
        ASSERT_EQ(helpers.size(), 2u);
        OpsBase* pre = helpers[0];
        OpsBase* post = helpers[1];
        EXPECT_EQ(pre->type(), c.pre_type);
        EXPECT_EQ(pre->type_id(), c.pre_id);
        EXPECT_EQ(post->type(), "Div_2");
        EXPECT_EQ(post->type_id(), 5016);
        EXPECT_FALSE(g.op->need_expand());
        EXPECT_EQ(names_of(g.ctx.OPS_SEQUENCE.ops()), (Names{"in0", "in1", "div", "div", "div", "c"}));
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.ops()[2], pre);
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.ops()[4], post);
        // The divisor feeds the pre-op, which takes its place; the post-op reads the division for
        // its consumer and shares its buffer.
        EXPECT_EQ(g.op->input_ops(), (std::vector<OpsBase*>{g.inputs[0], pre}));
        EXPECT_EQ(g.inputs[1]->output_ops(), std::vector<OpsBase*>{pre});
        EXPECT_EQ(pre->shape(), c.divisor);
        EXPECT_EQ(pre->size(), 0);
        EXPECT_EQ(pre->device(), Device::Cpu);
        EXPECT_EQ(g.op->output_ops(), std::vector<OpsBase*>{post});
        EXPECT_EQ(g.consumer->input_ops(), std::vector<OpsBase*>{post});
        EXPECT_EQ(post->ref_op(), g.op);
        EXPECT_EQ(g.op->ops_ref_self(), std::vector<OpsBase*>{post});
        EXPECT_EQ(post->shape(), g.op->shape());
        EXPECT_EQ(post->size(), 0);
        // A repeated shape step keeps one alias entry.
        ASSERT_TRUE(post->gen_shape());
        EXPECT_EQ(g.op->ops_ref_self().size(), 1u);
    }
}

TEST(DivisionOp, TheScalarRoadMultipliesByAFactorThePreOpFillsIn) {
    DivGraph<> g({1, 16}, {});
    g.place_all();
    g.settle();
    const auto cmds = g.emit(true);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "onemultipilier");
    EXPECT_EQ(cmds[0].field("src_offs"), 0u);
    EXPECT_EQ(cmds[0].field("src_count"), 16u);
    EXPECT_EQ(cmds[0].field("scalar"), 0u);  // binary16 0.0
    EXPECT_EQ(cmds[0].field("dst_count"), 16u);
    // The output block runs 64 elements past the tensor, and that is the block booked.
    const AddrPara& rec = g.op->addr_para();
    EXPECT_EQ(cmds[0].field("dst_offs"), static_cast<uint32_t>(rec.cpu_offs));
    EXPECT_EQ(g.op->size(), (16 + 64) * 2);
    EXPECT_EQ(rec.cpu_size, (16 + 64) * 2);
    EXPECT_EQ(rec.common_offs, -1);
    EXPECT_EQ(rec.common_size, 0);
    EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, rec.cpu_offs + rec.cpu_size);
    EXPECT_FALSE(g.op->need_fw());
    // Emitted again, it books the same size.
    g.op->write_op_cmd(true);
    EXPECT_EQ(g.op->size(), (16 + 64) * 2);
}

TEST(DivisionOp, ChannelDivisorsRunByConvolution) {
    // One value per channel of NCHW data: the arithmetic-by-convolution road.
    FedOp<OpsRealDiv> g(Shapes{{1, 4, 4, 4}, {4, 1, 1}}, {}, "div");
    g.place_all();
    const std::vector<OpsBase*> helpers = g.settle();
    ASSERT_EQ(helpers.size(), 2u);
    EXPECT_EQ(helpers[0]->type(), "Div_Conv");
    const auto cmds = g.emit(false);
    ASSERT_FALSE(cmds.empty());
    for (const auto& cmd : cmds) EXPECT_EQ(cmd.name, "arith_by_conv");
    EXPECT_TRUE(g.op->resident_mem());
    EXPECT_EQ(g.op->priv_attr().size(), 5u);
}

TEST(DivisionOp, AModelInputDividendFallsBackToTheMcu) {
    for (const int64_t kind : {CPU_IN_ADDR, CPU_OUT_ADDR, CPU_COMMON_ADDR}) {
        SCOPED_TRACE(kind);
        DivGraph<> g({1, 16}, {});
        const std::vector<OpsBase*> helpers = g.settle();
        // The driver settles the shapes again after the expansion.
        ASSERT_TRUE(g.op->gen_shape());
        OpsBase* post = helpers[1];
        TestRefOp* view = new_op<TestRefOp>(g.ctx, "Reshape", "view");
        view->reference_register(post);
        g.placed(0, 0, kind);
        const std::vector<OpsBase*> dropped = g.op->remove_unused_ops();
        if (kind == CPU_COMMON_ADDR) {
            EXPECT_TRUE(dropped.empty());
            EXPECT_TRUE(g.op->optimize());
            EXPECT_EQ(g.op->device(), Device::CpuNpuCpu);
            continue;
        }
        EXPECT_EQ(dropped, helpers);
        EXPECT_FALSE(g.op->optimize());
        // Back to what the shape step chose: the divisor is broadcast.
        EXPECT_EQ(g.op->device(), Device::CpuNpu);
        EXPECT_EQ(view->ref_op(), g.op);
        EXPECT_EQ(g.op->ops_ref_self(), std::vector<OpsBase*>{view});
        EXPECT_EQ(post->ref_op(), nullptr);
        EXPECT_TRUE(post->ops_ref_self().empty());
    }
    DivGraph<> mcu({8}, {});
    mcu.settle();
    EXPECT_TRUE(mcu.op->remove_unused_ops().empty());
}

TEST(DivisionOp, ThePreOpLinksItsCommandToItself) {
    DivGraph<> g({1, 16}, {});
    g.place_all();
    OpsBase* pre = g.settle()[0];
    // No command yet: nothing to link.
    pre->set_next_exec_addr(nullptr, 900);
    EXPECT_EQ(pre->next_cmd_offset(), -1);

    pre->confirm_cpu_addr_type();
    pre->write_op_cmd(false);
    pre->set_next_exec_addr(g.op, 900);
    const auto cmds = nativebridge::decode_commands(g.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "mcu");
    EXPECT_EQ(cmds[0].field("type_id"), 5015u);
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[0].offset));
    EXPECT_EQ(pre->next_cmd_offset(), cmds[0].offset);
    EXPECT_TRUE(pre->need_fw());
    // No data of its own.
    EXPECT_EQ(pre->addr_para().cpu_offs, -1);
    EXPECT_EQ(pre->addr_para().cpu_size, 0);
}

}  // namespace
}  // namespace velkor::v100::ops
