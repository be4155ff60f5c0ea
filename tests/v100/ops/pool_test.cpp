// Max and average pools: output shapes, pads and roads, the MCU pre-pass and the pool command
// read back from the image, and the padded plane a pool writes for the convolution it feeds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_conv.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

TEST(PoolOp, ShapesPadsAndRoads) {
    const struct {
        const char* label;
        const char* format;
        Shape data;
        std::vector<int64_t> ksize, strides;
        const char* padding;
        Shape out;
        std::vector<int64_t> pads;  // top, bottom, left, right
        bool cpu_npu, expand;
    } cases[] = {
        {"NHWC SAME", "NHWC", {1, 7, 7, 8}, {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME", {1, 4, 4, 8}, {1, 1, 1, 1}, true, true},
        {"odd total after", "NHWC", {1, 8, 8, 8}, {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME", {1, 4, 4, 8}, {0, 1, 0, 1}, true, true},
        {"window below the stride", "NCHW", {1, 2, 8, 8}, {1, 1, 1, 1}, {1, 1, 2, 2}, "SAME", {1, 2, 4, 4}, {0, 0, 0, 0},
         false, false},
        {"NCHW without pads", "NCHW", {1, 8, 8, 8}, {1, 1, 2, 2}, {1, 1, 2, 2}, "SAME", {1, 8, 4, 4}, {0, 0, 0, 0}, false,
         false},
        {"NCHW with pads", "NCHW", {1, 8, 8, 8}, {1, 1, 2, 2}, {1, 1, 1, 1}, "SAME", {1, 8, 8, 8}, {0, 1, 0, 1}, true,
         false},
        {"VALID 8", "NCHW", {1, 2, 8, 7}, {1, 1, 3, 3}, {1, 1, 2, 2}, "VALID", {1, 2, 3, 3}, {0, 0, 0, 0}, false, false},
        {"NHWC one channel", "NHWC", {1, 8, 8, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, "VALID", {1, 4, 4, 1}, {0, 0, 0, 0}, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowGraph<OpsMaxPool> g({c.data}, window_attrs(c.padding, c.strides, c.format, c.ksize));
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->shape(), c.out);
        EXPECT_EQ(g.op->size(), get_shape_num(c.out) * 2);
        EXPECT_EQ((std::vector<int64_t>{g.op->pad_top(), g.op->pad_bottom(), g.op->pad_left(), g.op->pad_right()}), c.pads);
        EXPECT_EQ(g.op->device() == Device::CpuNpu, c.cpu_npu);
        EXPECT_EQ(g.op->need_expand(), c.expand);
        EXPECT_EQ(g.op->nhwc() == 1, std::string(c.format) == "NHWC");
    }
    WindowGraph<OpsAvgPool> g({{1, 7, 7, 8}}, window_attrs("SAME", {1, 2, 2, 1}, "NHWC", {1, 3, 3, 1}));
    ASSERT_TRUE(g.op->gen_shape());
    EXPECT_EQ(g.op->extra_info(), "b'NHWC', strides: [1, 2, 2, 1], k_size: [1, 3, 3, 1], b'SAME'");
    EXPECT_EQ(g.op->type_id(), 90);

    // Its helper takes the NHWC result to every consumer.
    TestOp* after = placed_op(g.ctx, "Relu", "after");
    link(g.op, after);
    const std::vector<OpsBase*> made = g.op->zu_expand_ops();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->type(), "AvgPool_1");
    EXPECT_EQ(made[0]->shape(), g.op->shape());
    EXPECT_EQ(after->input_ops(), made);
    EXPECT_FALSE(g.op->need_expand());

    const struct {
        std::vector<Shape> inputs;
        const char* padding;
        std::vector<int64_t> ksize;
        const char* message;
    } refused[] = {
        {{{1, 8, 8, 8}, {1}}, "SAME", {1, 2, 2, 1}, "[ERROR] conv MaxPool input num error"},
        {{{8, 8, 8}}, "SAME", {1, 2, 2, 1}, "[ERROR] conv MaxPool input0 shape error"},
        {{{1, 2, 2, 8}}, "VALID", {1, 3, 3, 1},
         "[ERROR] conv AvgPool VALID output 0 x 0: the window 3 x 3 does not fit the input 2 x 2"},
        {{{1, 8, 8, 8}}, "SAME", {1, 0, 2, 1}, "[ERROR] conv AvgPool ksize [1, 0, 2, 1] must be four entries of at least 1"},
    };
    for (const auto& r : refused) {
        WindowGraph<OpsAvgPool> bad(r.inputs, window_attrs(r.padding, {1, 1, 1, 1}, "NHWC", r.ksize));
        EXPECT_EQ(error_of([&] { bad.op->gen_shape(); }), r.message);
    }
}

TEST(PoolOp, PrePassThenPoolCommand) {
    const struct {
        const char* label;
        const char* format;
        Shape data;
        std::vector<int64_t> ksize, strides;
        const char* padding;
        bool avg;
        std::vector<std::string> commands;
        std::vector<uint32_t> input_dims, output_dims, priv;  // priv without the scratch offset
    } cases[] = {
        {"NHWC SAME", "NHWC", {1, 7, 7, 8}, {1, 3, 3, 1}, {1, 2, 2, 1}, "SAME", false, {"mcu", "pool"}, {1, 8, 9, 9},
         {1, 8, 4, 4}, {1, 1, 1, 1, 1}},
        {"NHWC VALID", "NHWC", {1, 6, 6, 8}, {1, 2, 2, 1}, {1, 2, 2, 1}, "VALID", true, {"mcu", "pool"}, {1, 8, 6, 6},
         {1, 8, 3, 3}, {1, 0, 0, 0, 0}},
        {"NCHW SAME pads", "NCHW", {1, 8, 8, 8}, {1, 1, 2, 2}, {1, 1, 1, 1}, "SAME", true, {"mcu", "pool"}, {1, 8, 9, 9},
         {1, 8, 8, 8}, {0, 0, 1, 0, 1}},
        {"NCHW plain", "NCHW", {1, 8, 8, 8}, {1, 1, 2, 2}, {1, 1, 2, 2}, "SAME", true, {"pool"}, {1, 8, 8, 8},
         {1, 8, 4, 4}, {}},
        {"NHWC one channel", "NHWC", {1, 8, 8, 1}, {1, 2, 2, 1}, {1, 2, 2, 1}, "VALID", false, {"pool"}, {1, 1, 8, 8},
         {1, 1, 4, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const AttrMap attrs = window_attrs(c.padding, c.strides, c.format, c.ksize);
        auto run = [&](auto& g) {
            ASSERT_TRUE(g.op->gen_shape());
            const int64_t ahead = g.command_ahead();
            const std::vector<DecodedCmd> cmds = g.emit(false);
            EXPECT_EQ(cmds[0].field("next_cmd_offs"), 0xFFFFFFFFu);
            const std::vector<DecodedCmd> own(cmds.begin() + 1, cmds.end());
            EXPECT_EQ(command_names(own), c.commands);
            const DecodedCmd& pool = own.back();
            if (own.size() == 2) {
                EXPECT_EQ(own[0].field("next_cmd_offs"), pool.offset);
            }
            EXPECT_EQ(operand_dims(pool, "input"), c.input_dims);
            EXPECT_EQ(operand_dims(pool, "output"), c.output_dims);
            EXPECT_EQ(pool.field("pool_type"), c.avg ? POOL_AVG : POOL_MAX);
            EXPECT_EQ((std::vector<uint32_t>{pool.field("plane_height"), pool.field("plane_width"), pool.field("top"),
                                             pool.field("left")}),
                      (std::vector<uint32_t>{c.output_dims[2], c.output_dims[3], 0, 0}));
            const AddrPara& a = g.op->addr_para();
            EXPECT_EQ(a.npu_offs, ahead);
            EXPECT_EQ(a.cpu_size, get_shape_num(*g.op->shape()) * 2);
            if (c.priv.empty()) {
                EXPECT_EQ(pool.field("input_kind"), CPU_COMMON_ADDR);
                EXPECT_EQ(pool.field("input_offs"), 0u);  // the producer's output
                EXPECT_EQ(a.common_offs, -1);
                EXPECT_EQ(a.common_size, 0);
                EXPECT_TRUE(g.op->priv_attr().empty());
                EXPECT_FALSE(g.op->need_fw());
            } else {
                EXPECT_EQ(own[0].field("type_id"), static_cast<uint32_t>(*g.op->type_id()));
                EXPECT_EQ(pool.field("input_offs"), static_cast<uint32_t>(a.common_offs));
                EXPECT_EQ(a.common_size, get_shape_num(Shape(c.input_dims.begin(), c.input_dims.end())) * 2);
                std::vector<uint32_t> priv = c.priv;
                priv.push_back(static_cast<uint32_t>(a.common_offs));
                EXPECT_EQ(g.op->priv_attr(), priv);
                EXPECT_TRUE(g.op->need_fw());
            }
        };
        if (c.avg) {
            WindowGraph<OpsAvgPool> g({c.data}, attrs);
            run(g);
        } else {
            WindowGraph<OpsMaxPool> g({c.data}, attrs);
            run(g);
        }
    }
}

// An NCHW pool [1, 8, 8, 8] -> [1, 8, 4, 4] whose only consumer is a SAME 3x3 convolution that
// owes a padded copy: the pool writes the 4x4 window into 6x6 planes at (1, 1) of a resident
// block, and the convolution reads that block.
TEST(PoolOp, WritesThePaddedPlaneOfTheConvolutionItFeeds) {
    const auto build = [](CompileContext& ctx, const std::string& consumer_type, bool second_consumer) {
        TestOp* in = placed_op(ctx, "Placeholder", "in", Device::Npu, 0);
        in->set_shape(Shape{1, 8, 8, 8});
        in->set_size(512 * 2);
        in->assign_exe_info(ExeInfo::Exe);
        in->set_cpu_type(CPU_COMMON_ADDR);
        in->addr_para().record(0, -1, -1, in->size(), 0, 0);
        ctx.addr.assign_size({.CPU_COMMON_SIZE = in->size(), .CPU_COMMON_OFFS = {}});
        auto* pool = ctx.make<OpsAvgPool>("pool", window_attrs("SAME", {1, 1, 2, 2}, "NCHW", {1, 1, 2, 2}));
        pool->gen_op_id();
        pool->assign_exe_info(ExeInfo::Exe);
        link(in, pool);
        TestOp* filter = placed_op(ctx, "Const", "w", Device::Npu, 0);
        filter->set_float_value(std::vector<double>(3 * 3 * 8 * 4, 0.5), Shape{3, 3, 8, 4});
        filter->set_prepared(true);
        filter->assign_exe_info(ExeInfo::Exe);
        OpsConv2DBase* conv = nullptr;
        const AttrMap attrs = window_attrs("SAME", {1, 1, 1, 1}, "NCHW");
        if (consumer_type == "DepthwiseConv2dNative") {
            filter->set_float_value(std::vector<double>(3 * 3 * 8, 0.5), Shape{3, 3, 8, 1});
            conv = ctx.make<OpsDepthwiseConv2dNative>("conv", attrs);
        } else {
            conv = ctx.make<OpsConv2D>("conv", attrs);
        }
        conv->gen_op_id();
        conv->assign_exe_info(ExeInfo::Exe);
        link(pool, conv), link(filter, conv);
        if (second_consumer) link(pool, placed_op(ctx, "Relu", "other"));
        EXPECT_TRUE(pool->gen_shape());
        EXPECT_TRUE(conv->gen_shape());
        return std::make_pair(pool, conv);
    };
    for (const char* type : {"Conv2D", "DepthwiseConv2dNative"}) {
        SCOPED_TRACE(type);
        CompileContext ctx;
        auto [pool, conv] = build(ctx, type, false);
        EXPECT_TRUE(conv->need_ds_padding_copy());
        for (OpsBase* op : std::vector<OpsBase*>{pool, conv}) {
            op->confirm_cpu_addr_type();
            op->write_op_cmd(true);
        }
        const std::vector<DecodedCmd> cmds = nativebridge::decode_commands(ctx.image.command_image());
        ASSERT_EQ(command_names(cmds), (std::vector<std::string>{"pool", std::string(type == std::string("Conv2D") ? "conv2d" : "depthwise_conv2d")}));
        const DecodedCmd& p = cmds[0];
        EXPECT_EQ((std::vector<uint32_t>{p.field("plane_height"), p.field("plane_width"), p.field("top"), p.field("left")}),
                  (std::vector<uint32_t>{6, 6, 1, 1}));
        EXPECT_EQ(p.field("output_d2"), 4u);
        EXPECT_EQ(pool->size(), 288 * 2);
        EXPECT_EQ(pool->addr_para().cpu_size, 288 * 2);
        EXPECT_TRUE(pool->resident_mem());
        EXPECT_FALSE(conv->need_ds_padding_copy());
        // The convolution reads the pool's planes as its padded input, with no copy of its own.
        const DecodedCmd& c = cmds[1];
        EXPECT_EQ(c.field("input_offs"), static_cast<uint32_t>(pool->addr_para().cpu_offs));
        EXPECT_EQ(c.field("input_d2"), 6u);
        EXPECT_EQ(conv->addr_para().common_size, 0);
    }

    // Two consumers, or a pool the model outputs (the runtime reads it as it is): nothing is
    // handed over.
    for (const bool model_output : {false, true}) {
        CompileContext ctx;
        auto [pool, conv] = build(ctx, "Conv2D", !model_output);
        if (model_output) pool->set_io_type(IoType::Out);
        pool->confirm_cpu_addr_type();
        pool->write_op_cmd(true);
        EXPECT_EQ(pool->size(), 128 * 2);
        EXPECT_TRUE(conv->need_ds_padding_copy());
    }
}

}  // namespace
}  // namespace velkor::v100::ops
