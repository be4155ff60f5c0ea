// Plain and depthwise convolutions: attributes, output geometry and pads, the road each takes,
// the filter re-layout, the limits, the staging of the input and the convolution command, and
// the padded plane a pool takes over.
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

template <class T>
const T& conv_extra(const OpsBase& op, const char* key) {
    const std::any* value = op.extra_attr(key);
    if (!value) throw std::runtime_error(std::string("no extra attribute ") + key);
    return std::any_cast<const T&>(*value);
}

TEST(Conv2DOp, ReadsItsAttributesAndLeavesThemForAMerge) {
    CompileContext ctx;
    auto* conv = ctx.make<OpsConv2D>("c", window_attrs("SAME", {1, 2, 2, 1}, "NHWC"));
    EXPECT_EQ(conv->padding_attr(), "SAME");
    EXPECT_EQ(conv->strides_attr(), (std::vector<int64_t>{1, 2, 2, 1}));
    EXPECT_EQ(conv->data_format_attr(), "NHWC");
    EXPECT_EQ(conv_extra<std::string>(*conv, "padding"), "SAME");
    EXPECT_EQ(conv_extra<std::vector<int64_t>>(*conv, "strides"), (std::vector<int64_t>{1, 2, 2, 1}));
    EXPECT_EQ(conv_extra<std::string>(*conv, "data_format"), "NHWC");
    EXPECT_EQ(conv->type_id(), 35);
    EXPECT_EQ(conv->input_num(), 2);
    EXPECT_EQ(conv->device(), Device::Npu);
    EXPECT_FALSE(conv->resident_mem());
    EXPECT_EQ(conv->dilation_h(), 1);
    EXPECT_FALSE(conv->use_fc());
    EXPECT_FALSE(conv->need_ds_padding_copy());

    auto* depthwise = ctx.make<OpsDepthwiseConv2dNative>("d", window_attrs("VALID", {1, 1, 1, 1}, "NCHW"));
    EXPECT_EQ(depthwise->type(), "DepthwiseConv2dNative");
    EXPECT_EQ(depthwise->type_id(), 89);

    // A missing attribute stops the parse where it is met: what came before stays, no entry is
    // left for a merge, and the shape step later names the attribute.
    AttrMap no_format = window_attrs("SAME", {1, 1, 1, 1}, "NHWC");
    AttrMap partial;
    partial["padding"] = no_format["padding"];
    partial["strides"] = no_format["strides"];
    WindowGraph<OpsConv2D> g({{1, 4, 4, 1}, {3, 3, 1, 1}}, partial);
    EXPECT_EQ(g.op->padding_attr(), "SAME");
    EXPECT_FALSE(g.op->data_format_attr().has_value());
    EXPECT_EQ(g.op->extra_attr("padding"), nullptr);
    EXPECT_EQ(error_of([&] { g.op->gen_shape(); }), "[ERROR] conv (Conv2D): attribute \"data_format\" is missing");
}

TEST(Conv2DOp, OutputGeometryAndPads) {
    // One axis: input, dilated kernel extent, stride, padding -> output, pad before, pad after.
    const struct {
        int64_t in, kernel, stride;
        const char* padding;
        int64_t out, before, after;
    } axes[] = {
        {224, 7, 2, "SAME", 112, 2, 3}, {6, 3, 2, "SAME", 3, 0, 1},  {7, 1, 4, "SAME", 2, 0, 0},
        {5, 5, 1, "SAME", 5, 2, 2},      {224, 7, 2, "VALID", 109, 0, 0}, {6, 3, 2, "VALID", 2, 0, 0},
        {3, 5, 1, "VALID", 0, 0, 0},
    };
    for (const auto& a : axes) {
        const AxisWindow w = conv_window(a.in, a.kernel, a.stride, a.padding);
        EXPECT_EQ((std::vector<int64_t>{w.out, w.pad_before, w.pad_after}), (std::vector<int64_t>{a.out, a.before, a.after}))
            << a.in << " " << a.kernel << " " << a.stride << " " << a.padding;
    }

    // The op: shapes in its data format, pads, and a dilated kernel's extent.
    const struct {
        const char* format;
        Shape data, filter;
        std::vector<int64_t> strides;
        const char* padding;
        int64_t dilation;
        Shape out;
        std::vector<int64_t> pads;  // top, bottom, left, right
    } cases[] = {
        {"NHWC", {1, 224, 224, 3}, {7, 7, 3, 4}, {1, 2, 2, 1}, "SAME", 1, {1, 112, 112, 4}, {2, 3, 2, 3}},
        {"NCHW", {1, 3, 224, 224}, {7, 7, 3, 4}, {1, 1, 2, 2}, "SAME", 1, {1, 4, 112, 112}, {2, 3, 2, 3}},
        {"NCHW", {2, 3, 6, 5}, {3, 3, 3, 4}, {1, 1, 2, 1}, "SAME", 1, {2, 4, 3, 5}, {0, 1, 1, 1}},
        {"NHWC", {1, 5, 5, 2}, {3, 3, 2, 2}, {1, 1, 1, 1}, "SAME", 2, {1, 5, 5, 2}, {2, 2, 2, 2}},
        {"NHWC", {1, 224, 224, 3}, {7, 7, 3, 4}, {1, 2, 2, 1}, "VALID", 1, {1, 109, 109, 4}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << shape_text(c.data) << " " << c.padding);
        WindowGraph<DilatedTestConv> g({c.data, c.filter}, window_attrs(c.padding, c.strides, c.format));
        g.op->set_dilation(c.dilation, c.dilation);
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->shape(), c.out);
        EXPECT_EQ(g.op->size(), get_shape_num(c.out) * 2);
        EXPECT_EQ((std::vector<int64_t>{g.op->pad_top(), g.op->pad_bottom(), g.op->pad_left(), g.op->pad_right()}), c.pads);
        EXPECT_EQ(g.op->nhwc() == 1, std::string(c.format) == "NHWC");
        EXPECT_EQ(conv_extra<int64_t>(*g.op, "pad_bottom"), c.pads[1]);
        EXPECT_EQ(conv_extra<std::string>(*g.op, "conv_type"), "Conv2D");
    }

    // Depthwise: always NCHW; the channels multiply.
    WindowGraph<OpsDepthwiseConv2dNative> dw({{1, 8, 10, 10}, {3, 3, 8, 2}}, window_attrs("SAME", {1, 1, 1, 1}, "NCHW"));
    ASSERT_TRUE(dw.op->gen_shape());
    EXPECT_EQ(dw.op->shape(), (Shape{1, 16, 10, 10}));
    EXPECT_EQ(dw.op->nhwc(), 0);
    EXPECT_EQ(dw.op->extra_info(), "b'NCHW', strides: [1, 1, 1, 1], b'SAME'");

    // An input without a shape waits; one that never runs settles without a shape.
    WindowGraph<OpsConv2D> waiting({{1, 4, 4, 1}, {3, 3, 1, 1}}, window_attrs("SAME", {1, 1, 1, 1}, "NHWC"));
    waiting.inputs[1]->set_shape(std::nullopt);
    EXPECT_FALSE(waiting.op->gen_shape());
    waiting.inputs[1]->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(waiting.op->gen_shape());
    EXPECT_FALSE(waiting.op->shape().has_value());
}

TEST(Conv2DOp, SettlesItsRoad) {
    const struct {
        const char* label;
        const char* format;
        Shape data, filter;
        const char* padding;
        bool use_fc, cpu_npu, padded_copy, expand;
    } cases[] = {
        {"NHWC, 3 channels in", "NHWC", {1, 8, 8, 3}, {3, 3, 3, 16}, "SAME", false, true, false, true},
        {"NHWC, 1 channel in", "NHWC", {1, 8, 8, 1}, {3, 3, 1, 16}, "SAME", false, false, true, true},
        {"NHWC, 1 channel out", "NHWC", {1, 8, 8, 3}, {3, 3, 3, 1}, "VALID", false, true, false, false},
        {"NCHW SAME", "NCHW", {1, 3, 8, 8}, {3, 3, 3, 16}, "SAME", false, false, true, false},
        {"NCHW VALID", "NCHW", {1, 3, 8, 8}, {3, 3, 3, 16}, "VALID", false, false, false, false},
        {"1x1, one channel", "NCHW", {1, 1, 8, 8}, {1, 1, 1, 1}, "SAME", true, false, false, false},
        {"NHWC 5 and 5", "NHWC", {1, 8, 8, 5}, {3, 3, 5, 5}, "SAME", true, false, false, false},
        {"NHWC 4 and 64", "NHWC", {1, 8, 8, 4}, {3, 3, 4, 64}, "SAME", false, true, false, true},
        {"NCHW 31 and 64", "NCHW", {1, 31, 8, 8}, {3, 3, 31, 64}, "SAME", false, false, true, false},
        {"NCHW 32 and 32", "NCHW", {1, 32, 8, 8}, {3, 3, 32, 32}, "SAME", true, false, false, false},
        {"1x3 is not 1x1", "NCHW", {1, 1, 8, 8}, {1, 3, 1, 1}, "VALID", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowGraph<OpsConv2D> g({c.data, c.filter}, window_attrs(c.padding, {1, 1, 1, 1}, c.format));
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(g.op->use_fc(), c.use_fc);
        EXPECT_EQ(g.op->device() == Device::CpuNpu, c.cpu_npu);
        EXPECT_EQ(g.op->need_ds_padding_copy(), c.padded_copy);
        EXPECT_EQ(conv_extra<bool>(*g.op, "need_ds_padding_copy"), c.padded_copy);
        EXPECT_EQ(g.op->need_expand(), c.expand);
    }

    // A depthwise convolution never takes the matrix path, even 1x1.
    WindowGraph<OpsDepthwiseConv2dNative> dw({{1, 32, 8, 8}, {1, 1, 32, 1}}, window_attrs("SAME", {1, 1, 1, 1}, "NCHW"));
    ASSERT_TRUE(dw.op->gen_shape());
    EXPECT_FALSE(dw.op->use_fc());
    EXPECT_TRUE(dw.op->need_ds_padding_copy());

    // The helper behind an NHWC result: between the convolution and all its consumers, the
    // convolution's shape, and the convolution no longer asks for it.
    WindowGraph<OpsConv2D> g({{1, 8, 8, 3}, {3, 3, 3, 16}}, window_attrs("SAME", {1, 1, 1, 1}, "NHWC"));
    TestOp* a = placed_op(g.ctx, "Relu", "a");
    TestOp* b = placed_op(g.ctx, "Relu", "b");
    link(g.op, a), link(g.op, b);
    ASSERT_TRUE(g.op->gen_shape());
    const std::vector<OpsBase*> made = g.op->zu_expand_ops();
    ASSERT_EQ(made.size(), 1u);
    OpsBase* helper = made[0];
    EXPECT_EQ(helper->type(), "Conv2D_1");
    EXPECT_EQ(helper->type_id(), 5003);
    EXPECT_EQ(helper->device(), Device::Cpu);
    EXPECT_EQ(helper->name(), "conv");
    EXPECT_EQ(helper->shape(), g.op->shape());
    EXPECT_EQ(names_of(g.op->output_ops()), (std::vector<std::string>{"conv"}));
    EXPECT_EQ(helper->input_ops(), (std::vector<OpsBase*>{g.op}));
    EXPECT_EQ(a->input_ops(), (std::vector<OpsBase*>{helper}));
    EXPECT_EQ(b->input_ops(), (std::vector<OpsBase*>{helper}));
    EXPECT_EQ(helper->op_id(), g.op->op_id() + 1);
    EXPECT_FALSE(g.op->need_expand());
}

TEST(Conv2DOp, RefusesWhatItCannotRun) {
    const struct {
        const char* format;
        Shape data, filter;
        std::vector<int64_t> strides;
        const char* padding;
        const char* message;
    } cases[] = {
        {"NHWC", {1, 64, 64, 1}, {3, 3, 1, 1}, {1, 20, 21, 1}, "SAME",
         "[ERROR] conv strides H: 20, W: 21 should not be larger than 20"},
        {"NCHW", {1, 1, 64, 64}, {3, 3, 1, 1}, {1, 1, 0, 1}, "SAME",
         "[ERROR] conv Conv2D strides [1, 1, 0, 1] must be four entries of at least 1"},
        {"NCHW", {1, 1, 2, 8}, {3, 3, 1, 1}, {1, 1, 1, 1}, "VALID",
         "[ERROR] conv Conv2D VALID output 0 x 6: the kernel 3 x 3 does not fit the input 2 x 8"},
        {"NCHW", {1, 1, 8, 8}, {3, 3, 1, 1}, {1, 1, 1, 1}, "FULL",
         "[ERROR] conv Conv2D padding FULL is not supported, only SAME or VALID"},
        {"NCWH", {1, 1, 8, 8}, {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME",
         "[ERROR] conv Conv2D data format NCWH is not supported, only NHWC or NCHW"},
        {"NCHW", {1, 2, 8, 8}, {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "[ERROR] conv in channel error"},
        {"NCHW", {2, 8, 8}, {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "[ERROR] conv input0 shape error"},
    };
    for (const auto& c : cases) {
        WindowGraph<OpsConv2D> g({c.data, c.filter}, window_attrs(c.padding, c.strides, c.format));
        EXPECT_EQ(error_of([&] { g.op->gen_shape(); }), c.message);
    }
    // Stride 20 is the largest that passes.
    WindowGraph<OpsConv2D> twenty({{1, 64, 64, 1}, {3, 3, 1, 1}}, window_attrs("SAME", {1, 20, 20, 1}, "NHWC"));
    EXPECT_TRUE(twenty.op->gen_shape());

    // Depthwise in NHWC is refused first, even while its inputs have no shape.
    WindowGraph<OpsDepthwiseConv2dNative> dw({{1, 8, 8, 3}, {3, 3, 3, 1}}, window_attrs("SAME", {1, 1, 1, 1}, "NHWC"));
    dw.inputs[0]->set_shape(std::nullopt);
    EXPECT_EQ(error_of([&] { dw.op->gen_shape(); }), "[ERROR] conv DepthwiseConv2dNative data format must be NCHW");

    // A node that dilates its kernel leaves the op at dilation 1, and its shape step refuses it.
    AttrMap dilated = window_attrs("VALID", {1, 1, 1, 1}, "NCHW");
    for (const int64_t d : {1, 1, 2, 3}) dilated["dilations"].mutable_list()->add_i(d);
    WindowGraph<OpsConv2D> spread({{1, 1, 8, 8}, {3, 3, 1, 1}}, dilated);
    EXPECT_EQ(spread.op->dilation_h(), 1);
    EXPECT_EQ(error_of([&] { spread.op->gen_shape(); }), "[ERROR] conv Conv2D dilations [1, 1, 2, 3] are not supported, only 1");
    EXPECT_FALSE(spread.op->shape());
}

TEST(Conv2DOp, FilterTransfer) {
    CompileContext ctx;
    auto* conv = ctx.make<OpsConv2D>("c", window_attrs("SAME", {1, 1, 1, 1}, "NCHW"));
    TestOp* filter = new_op(ctx, "Const", "w");
    const auto transfer = [&](Shape shape, std::vector<double> values, bool reverse, std::array<int64_t, 2> dilation) {
        filter->set_float_value(values, shape);
        return conv->filter_transfer(*filter, reverse, dilation);
    };
    const struct {
        const char* label;
        Shape shape;
        std::vector<double> values;  // H, W, I, O
        bool reverse;
        std::array<int64_t, 2> dilation;
        std::vector<double> expected;  // O, I, H, W
    } cases[] = {
        // 1x1: the channels swap, input channel inner.
        {"1x1", {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}, false, {1, 1}, {1, 4, 2, 5, 3, 6}},
        {"2x2 turned", {2, 2, 1, 1}, {1, 2, 3, 4}, true, {1, 1}, {4, 3, 2, 1}},
        {"2x2 dilation [2, 2]", {2, 2, 1, 1}, {1, 2, 3, 4}, false, {2, 2}, {1, 0, 2, 0, 0, 0, 3, 0, 4}},
        {"2x2 dilation [1, 2]", {2, 2, 1, 1}, {1, 2, 3, 4}, false, {1, 2}, {1, 0, 2, 3, 0, 4}},
        // Two output channels, each its own kernel.
        {"1x2, two out", {1, 2, 1, 2}, {1, 10, 2, 20}, false, {1, 1}, {1, 2, 10, 20}},
    };
    for (const auto& c : cases) EXPECT_EQ(transfer(c.shape, c.values, c.reverse, c.dilation), c.expected) << c.label;
}

TEST(Conv2DOp, LimitsOfTheConvolutionCommand) {
    const struct {
        Shape data, filter;
        const char* padding;
        int64_t dilation;
        const char* message;  // nullptr: passes
    } cases[] = {
        {{1, 1, 255, 257}, {3, 3, 1, 1}, "SAME", 1, nullptr},
        {{1, 1, 256, 256}, {3, 3, 1, 1}, "SAME", 1,
         "[ERROR] conv Conv2D can't support output height * width > 65535: [1, 1, 256, 256]"},
        {{1, 1, 16, 16}, {11, 11, 1, 1}, "VALID", 1, nullptr},
        {{1, 1, 16, 16}, {3, 3, 1, 1}, "VALID", 6, "[ERROR] conv Conv2D can't support filter shape: [1, 1, 13, 13]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + shape_text(c.filter));
        WindowGraph<DilatedTestConv> g({c.data, c.filter}, window_attrs(c.padding, {1, 1, 1, 1}, "NCHW"));
        g.op->set_dilation(c.dilation, c.dilation);
        g.constant(1, std::vector<double>(get_shape_num(c.filter), 0.5));
        ASSERT_TRUE(g.op->gen_shape());
        if (c.message) {
            EXPECT_EQ(error_of([&] { g.emit(); }), c.message);
            EXPECT_TRUE(g.ctx.image.command_image().empty());
        } else {
            EXPECT_EQ(command_names(g.emit()).back(), "conv2d");
        }
    }

    // A filter not known at compile time, or read by another op too, cannot be embedded.
    WindowGraph<OpsConv2D> g({{1, 1, 8, 8}, {3, 3, 1, 1}}, window_attrs("VALID", {1, 1, 1, 1}, "NCHW"));
    ASSERT_TRUE(g.op->gen_shape());
    EXPECT_EQ(error_of([&] { g.emit(); }),
              "[ERROR] conv Conv2D input op1 must be prepared: its filter in1 is not known at compile time");
    g.constant(1, std::vector<double>(9, 1));
    link(g.inputs[1], placed_op(g.ctx, "Relu", "other"));
    EXPECT_EQ(error_of([&] { g.emit(); }),
              "[ERROR] conv Conv2D input op1 must be prepared: its filter in1 has 2 consumers, where the command "
              "embeds a filter read by one op only");
}

// The four ways an input reaches the convolution, read back from the image.
TEST(Conv2DOp, StagesItsInputThenConvolves) {
    const struct {
        const char* label;
        const char* format;
        Shape data, filter;
        const char* padding;
        bool model_input;
        std::vector<std::string> commands;
        std::vector<uint32_t> input_dims;  // of the convolution command, N, C, H, W
        int64_t common_elements;           // the scratch
        bool reads_scratch, resident;
    } cases[] = {
        {"MCU layout of NHWC", "NHWC", {1, 6, 6, 3}, {3, 3, 3, 4}, "SAME", false, {"mcu", "conv2d"}, {1, 3, 8, 8},
         3 * 8 * 8, true, false},
        {"MCU layout, VALID", "NHWC", {1, 6, 6, 3}, {3, 3, 3, 4}, "VALID", false, {"mcu", "conv2d"}, {1, 3, 6, 6},
         3 * 6 * 6, true, false},
        {"padded copy", "NCHW", {1, 2, 5, 5}, {3, 3, 2, 4}, "SAME", false,
         {"matrix_copy", "matrix_copy", "conv2d"}, {1, 2, 7, 7}, 2 * 7 * 7, true, true},
        {"padded copy beats the input copy", "NCHW", {1, 2, 5, 5}, {2, 2, 2, 4}, "SAME", true,
         {"matrix_copy", "matrix_copy", "conv2d"}, {1, 2, 6, 6}, 2 * 6 * 6, true, true},
        {"copy out of the input area", "NCHW", {1, 8, 10, 10}, {2, 2, 8, 4}, "VALID", true, {"vector_copy", "conv2d"},
         {1, 8, 10, 10}, 800, true, true},
        {"an odd kernel reads the input area", "NCHW", {1, 8, 10, 10}, {3, 3, 8, 4}, "VALID", true, {"conv2d"},
         {1, 8, 10, 10}, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowGraph<OpsConv2D> g({c.data, c.filter}, window_attrs(c.padding, {1, 1, 1, 1}, c.format));
        if (c.model_input) g.model_input(0);
        g.constant(1, std::vector<double>(get_shape_num(c.filter), 0.25));
        ASSERT_TRUE(g.op->gen_shape());
        // A command ahead of the op's: the op's first command is linked to it only when asked.
        const int64_t ahead = g.command_ahead();
        const std::vector<DecodedCmd> cmds = g.emit(false);
        ASSERT_EQ(cmds.size(), c.commands.size() + 1);
        EXPECT_EQ(cmds[0].field("next_cmd_offs"), 0xFFFFFFFFu);
        std::vector<DecodedCmd> own(cmds.begin() + 1, cmds.end());
        EXPECT_EQ(command_names(own), c.commands);
        for (size_t i = 0; i + 1 < own.size(); ++i) EXPECT_EQ(own[i].field("next_cmd_offs"), own[i + 1].offset);
        EXPECT_EQ(own.back().field("next_cmd_offs"), 0xFFFFFFFFu);
        EXPECT_EQ(own[0].offset, ahead);

        const AddrPara& a = g.op->addr_para();
        const DecodedCmd& conv = own.back();
        EXPECT_EQ(operand_dims(conv, "input"), c.input_dims);
        EXPECT_EQ(a.common_size, c.common_elements * 2);
        if (c.reads_scratch) {
            EXPECT_EQ(conv.field("input_kind"), CPU_COMMON_ADDR);
            EXPECT_EQ(conv.field("input_offs"), static_cast<uint32_t>(a.common_offs));
            EXPECT_EQ(a.cpu_offs, a.common_offs + a.common_size);
        } else {
            EXPECT_EQ(conv.field("input_kind"), CPU_IN_ADDR);
            EXPECT_EQ(a.common_offs, -1);
        }
        EXPECT_EQ(conv.field("output_offs"), static_cast<uint32_t>(a.cpu_offs));
        EXPECT_EQ(g.op->resident_mem(), c.resident);
        EXPECT_EQ(a.npu_offs, ahead);
        EXPECT_EQ(a.npu_size, static_cast<int64_t>(g.ctx.image.command_image().size()) * 4 - ahead);
        EXPECT_EQ(g.op->tail_cmd_offset(), conv.offset);
        if (std::string(c.label).starts_with("MCU")) {
            EXPECT_EQ(own[0].field("type_id"), 35u);
            EXPECT_TRUE(g.op->need_fw());
            const uint32_t pad = std::string(c.padding) == "SAME" ? 1 : 0;
            EXPECT_EQ(g.op->priv_attr(),
                      (std::vector<uint32_t>{1, pad, pad, pad, pad, static_cast<uint32_t>(a.common_offs)}));
        }
        if (own[0].name == "matrix_copy") {
            // Each plane's window lands at the pads of its padded plane.
            EXPECT_EQ(own[1].field("dst_offs") - own[0].field("dst_offs"), c.input_dims[2] * c.input_dims[3] * 2);
            EXPECT_EQ(own[0].field("dst_rows"), c.input_dims[2]);
            EXPECT_EQ(own[0].field("src_rows"), static_cast<uint32_t>(c.data[2]));
            EXPECT_EQ(own[0].field("top"), static_cast<uint32_t>(g.op->pad_top()));
        }
        if (own[0].name == "vector_copy") {
            EXPECT_EQ(own[0].field("src_kind"), CPU_IN_ADDR);
            EXPECT_EQ(own[0].field("src_count"), 800u);
        }
    }

    // Asked to append, the op's first command follows the one ahead.
    WindowGraph<OpsConv2D> g({{1, 8, 10, 10}, {3, 3, 8, 4}}, window_attrs("VALID", {1, 1, 1, 1}, "NCHW"));
    g.constant(1, std::vector<double>(3 * 3 * 8 * 4, 0.25));
    ASSERT_TRUE(g.op->gen_shape());
    g.command_ahead();
    const std::vector<DecodedCmd> cmds = g.emit(true);
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), cmds[1].offset);
}

TEST(Conv2DOp, HandsItsPaddedPlaneToAPool) {
    // NCHW [1, 8, 14, 14] with a 4x4 kernel: SAME pads 1 above, 2 below, 1 left, 2 right.
    WindowGraph<OpsConv2D> g({{1, 8, 14, 14}, {4, 4, 8, 2}}, window_attrs("SAME", {1, 1, 1, 1}, "NCHW"));
    ASSERT_TRUE(g.op->gen_shape());
    EXPECT_EQ(g.op->padding_optimize(), (std::vector<int64_t>{17, 17, 1, 1}));
    EXPECT_FALSE(g.op->need_ds_padding_copy());
    EXPECT_TRUE(g.op->padding_optimize().empty());

    // An NHWC input of one channel, even pads: rows and columns from entries 1 and 2.
    WindowGraph<OpsConv2D> nhwc({{1, 6, 9, 1}, {3, 3, 1, 2}}, window_attrs("SAME", {1, 1, 1, 1}, "NHWC"));
    ASSERT_TRUE(nhwc.op->gen_shape());
    EXPECT_EQ(nhwc.op->padding_optimize(), (std::vector<int64_t>{8, 11, 1, 1}));

    // No padded copy owed: VALID, the MCU layout, the matrix path.
    for (const auto& [format, data, filter, padding] :
         std::vector<std::tuple<const char*, Shape, Shape, const char*>>{{"NCHW", {1, 8, 8, 8}, {3, 3, 8, 2}, "VALID"},
                                                                         {"NHWC", {1, 8, 8, 3}, {3, 3, 3, 2}, "SAME"},
                                                                         {"NCHW", {1, 8, 8, 8}, {1, 1, 8, 2}, "SAME"}}) {
        WindowGraph<OpsConv2D> none({data, filter}, window_attrs(padding, {1, 1, 1, 1}, format));
        ASSERT_TRUE(none.op->gen_shape());
        EXPECT_TRUE(none.op->padding_optimize().empty()) << format << " " << padding;
    }
}

}  // namespace
}  // namespace velkor::v100::ops
