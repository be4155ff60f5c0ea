// Convolution ops: attributes, output geometry and limits, weight preparation, command
// attributes, weight and FLOP counts.
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support/encoders.h"

#include "conv_fixture.h"
#include "support/cli.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/conv_encoders.h"

namespace velkor::v150::layerset {
namespace {

using Ints = std::vector<int64_t>;

using v180::bitloom::expect_error;

TEST_F(ConvTest, ClassesFixTheirIdentity) {
    const struct {
        OpsBase* op;
        const char* type;
        int64_t inputs;
    } cases[] = {
        {arena.make<OpsConv2D>("a", AttrMap{}, book()), "Conv2D", 2},
        {arena.make<OpsConv2DBiasAdd>("b", AttrMap{}, book()), "Conv2DBiasAdd", 3},
        {arena.make<OpsDepthwiseConv2dNative>("c", AttrMap{}, book()), "DepthwiseConv2dNative", 2},
        {arena.make<OpsDepthwiseConv2dBiasAdd>("d", AttrMap{}, book()), "DepthwiseConv2dBiasAdd", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op->type(), c.type);
        EXPECT_EQ(c.op->input_num(), c.inputs);
        EXPECT_EQ(c.op->device(), Device::Npu);
        EXPECT_FALSE(c.op->is_resident());
        auto create = OpsFactory::get_op_by_type(c.type);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(arena.adopt(create("x", AttrMap{}, book()))->type(), c.type) << "registered under its type";
    }
}

TEST_F(ConvTest, AttributesAreReadInOrderUntilOneIsMissing) {
    AttrMap all = conv_attrs("SAME", {1, 2, 2, 1}, Ints{1, 2, 2, 1});
    AttrMap no_dilations = conv_attrs("VALID", {1, 1, 1, 1});
    ProtoAttrMap without_strides = conv_attrs("SAME", {}, Ints{1, 3, 3, 1});
    without_strides.erase("strides");
    const AttrMap no_strides = without_strides;
    AttrMap list_padding = conv_attrs("SAME", {1, 1, 1, 1});
    list_padding["padding"].mutable_list()->add_i(3);

    const struct {
        const char* what;
        AttrMap attrs;
        std::optional<std::string> padding;
        std::optional<Ints> strides;
        std::optional<std::string> data_format;
        Ints dilations;
    } cases[] = {
        {"all four", all, "SAME", Ints{1, 2, 2, 1}, "NHWC", {1, 2, 2, 1}},
        {"no dilations", no_dilations, "VALID", Ints{1, 1, 1, 1}, "NHWC", {1, 1, 1, 1}},
        {"no strides", no_strides, "SAME", std::nullopt, std::nullopt, {1, 1, 1, 1}},
        {"empty map", AttrMap{}, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1, 1}},
        {"padding of another kind", list_padding, "", Ints{1, 1, 1, 1}, "NHWC", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* op = arena.make<OpsConv2D>("conv", c.attrs, book());
        EXPECT_EQ(op->padding(), c.padding);
        EXPECT_EQ(op->strides(), c.strides);
        EXPECT_EQ(op->data_format(), c.data_format);
        EXPECT_EQ(op->dilations(), c.dilations);
    }
    // An op without its attributes fails at its first shape step, naming the attribute.
    auto* bare = conv<OpsConv2D>("bare", AttrMap{}, {data("x", Shape{1, 4, 4, 1}), constant("w", {3, 3, 1, 1})});
    expect_error<Error>([&] { bare->gen_shape(); }, "[ERROR] bare has no attribute \"data_format\"");
}

TEST(Conv2DInfo, OutputShapeAndPads) {
    const struct {
        const char* what;
        Shape data, weight;
        Ints strides;
        const char* padding;
        Ints dilations;
        const char* type;
        Shape out;
        std::array<int64_t, 4> pads;
    } cases[] = {
        {"SAME stride 2", {1, 224, 224, 3}, {3, 3, 3, 32}, {1, 2, 2, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 112, 112, 32}, {0, 1, 0, 1}},
        {"SAME dilation 2", {1, 7, 7, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "SAME", {1, 2, 2, 1}, "Conv2D", {1, 7, 7, 8}, {2, 2, 2, 2}},
        {"SAME odd total", {1, 6, 6, 3}, {4, 4, 3, 8}, {1, 1, 1, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 6, 6, 8}, {1, 2, 1, 2}},
        {"SAME negative total", {1, 8, 8, 3}, {2, 2, 3, 8}, {1, 4, 4, 1}, "SAME", {1, 1, 1, 1}, "Conv2D", {1, 2, 2, 8}, {0, 0, 0, 0}},
        {"VALID stride 2", {1, 7, 7, 3}, {3, 3, 3, 8}, {1, 2, 2, 1}, "VALID", {1, 1, 1, 1}, "Conv2D", {1, 3, 3, 8}, {0, 0, 0, 0}},
        {"VALID dilation 2", {1, 7, 7, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "VALID", {1, 2, 2, 1}, "Conv2D", {1, 3, 3, 8}, {0, 0, 0, 0}},
        {"VALID, filter as large as the input", {1, 5, 5, 3}, {5, 5, 3, 8}, {1, 1, 1, 1}, "VALID", {1, 1, 1, 1}, "Conv2D", {1, 1, 1, 8}, {0, 0, 0, 0}},
        {"depthwise channels", {1, 8, 8, 32}, {3, 3, 32, 2}, {1, 1, 1, 1}, "VALID", {1, 1, 1, 1}, "DepthwiseConv2dNative", {1, 6, 6, 64}, {0, 0, 0, 0}},
        {"strides and dilations 15", {1, 30, 30, 3}, {3, 3, 3, 8}, {1, 15, 15, 1}, "SAME", {1, 15, 15, 1}, "Conv2D", {1, 2, 2, 8}, {8, 8, 8, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Conv2DInfo info = OpsConv2DBase::gen_conv2d_info(c.data, c.weight, c.strides, c.padding, c.dilations, c.type, "op");
        EXPECT_EQ(info.shape, c.out);
        EXPECT_EQ(info.pads, c.pads);
    }
}

TEST(Conv2DInfo, Refusals) {
    const struct {
        Shape data, weight;
        Ints strides, dilations;
        const char *padding, *type, *message;
    } cases[] = {
        {{1, 8, 8}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D", "[ERROR] c1 input0 shape error: its data have shape [1, 8, 8] where [N, H, W, 3] is expected; INPUT_OPS sets the shapes of the model's inputs"},
        {{1, 8, 8, 3}, {3, 3, 3}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D", "[ERROR] c1 input1 shape error: filter shape [3, 3, 3], not four positive dimensions"},
        {{1, 8, 8, 3}, {3, 0, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D", "[ERROR] c1 input1 shape error: filter shape [3, 0, 3, 8], not four positive dimensions"},
        {{1, 8, 8, 4}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D", "[ERROR] c1 in channel error: data shape [1, 8, 8, 4] has 4 channels, filter shape [3, 3, 3, 8] takes 3"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 16, 16, 1}, {1, 1, 1, 1}, "SAME", "Conv2D",
         "[ERROR] c1 strides H: 16, W: 16 should not be larger than 15"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 16, 1}, "SAME", "Conv2D",
         "[ERROR] c1 dilation H: 1, W: 16 should not be larger than 15"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 0, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D",
         "[ERROR] c1 strides H: 0, W: 1 should be at least 1"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 0, 1}, "SAME", "Conv2D",
         "[ERROR] c1 dilation H: 1, W: 0 should be at least 1"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1}, {1, 1, 1, 1}, "SAME", "Conv2D", "[ERROR] c1 strides [1, 1, 1] must have 4 entries"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, "EXPLICIT", "Conv2D",
         "[ERROR] c1 padding mode: b'EXPLICIT' is not supported"},
        {{1, 4, 8, 3}, {5, 3, 3, 8}, {1, 1, 1, 1}, {1, 1, 1, 1}, "VALID", "Conv2D",
         "[ERROR] c1 VALID padding needs the filter inside the input: filter H: 5, W: 3 (with dilation), input H: 4, W: 8"},
        {{1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, {1, 4, 4, 1}, "VALID", "Conv2D",
         "[ERROR] c1 VALID padding needs the filter inside the input: filter H: 9, W: 9 (with dilation), input H: 8, W: 8"},
    };
    for (const auto& c : cases)
        expect_error<Error>([&] { OpsConv2DBase::gen_conv2d_info(c.data, c.weight, c.strides, c.padding, c.dilations, c.type, "c1"); },
                            c.message);
    expect_error<Bug>([] { OpsConv2DBase::gen_conv2d_info({1, 8, 8, 3}, {3, 3, 3, 8}, {1, 1, 1, 1}, "SAME", {1, 1, 1, 1}, "Conv3D", "c1"); },
                      "[BUG] Unsupported conv2d type \"Conv3D\"");
}

TEST_F(ConvTest, ShapeStepWaitsForItsInputs) {
    TensorOp* x = data("x", std::nullopt);
    auto* op = conv<OpsConv2D>("c", conv_attrs("SAME", {1, 1, 1, 1}), {x, constant("w", {3, 3, 4, 8})});
    EXPECT_FALSE(op->gen_shape());
    EXPECT_FALSE(op->shape());
    auto* nchw = conv<OpsConv2D>("n", conv_attrs("SAME", {1, 1, 1, 1}, std::nullopt, "NCHW"), {x, constant("w2", {3, 3, 4, 8})});
    expect_error<Error>([&] { nchw->gen_shape(); }, "[ERROR] n data format error");

    x->set_shape(Shape{1, 4, 4, 4});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(*op->shape(), (Shape{1, 4, 4, 8}));
    EXPECT_EQ(op->size(), 128) << "int8 output, one byte an element";
    EXPECT_EQ(op->cmd_op, CmdKind::Conv2D);
    EXPECT_EQ(op->extra_info(), "b'NHWC', strides: [1, 1, 1, 1], b'SAME'");
}

TEST_F(ConvTest, ShapeStepLimits) {
    auto shape_of = [&](Shape data_shape, Shape filter, Ints strides, const char* padding) {
        auto* op = conv<OpsConv2D>("c1", conv_attrs(padding, strides), {data("x", data_shape), constant("w", filter)});
        op->gen_shape();
        return op;
    };
    EXPECT_EQ(shape_of({255, 8, 8, 4}, {3, 3, 4, 8}, {1, 1, 1, 1}, "SAME")->shape()->at(0), 255);
    expect_error<Error>([&] { shape_of({256, 8, 8, 4}, {3, 3, 4, 8}, {1, 1, 1, 1}, "SAME"); },
                        "[ERROR] Conv2D input op0 batch 256 not supported,             batch should less than 256, op c1");
    EXPECT_EQ(shape_of({1, 8, 8, 1}, {3, 3, 1, 8}, {1, 1, 1, 1}, "VALID")->cmd_op, CmdKind::DepthwiseConv2d);
    EXPECT_EQ(shape_of({1, 8, 8, 1}, {3, 3, 1, 8}, {1, 1, 1, 1}, "SAME")->cmd_op, CmdKind::Conv2D) << "padded: no depthwise";
    expect_error<Error>([&] { shape_of({1, 20, 20, 1}, {7, 8, 1, 8}, {1, 1, 1, 1}, "VALID"); },
                        "[ERROR] c1 when Conv2D input_channel is 1, filter height * width should <= 49");
    expect_error<Error>([&] { shape_of({1, 20, 20, 1}, {12, 1, 1, 8}, {1, 1, 1, 1}, "VALID"); },
                        "[ERROR] c1 when Conv2D input_channel is 1, filter height and width should <= 11");
    expect_error<Error>([&] { shape_of({1, 20, 20, 1}, {3, 3, 1, 8}, {1, 5, 1, 1}, "VALID"); },
                        "[ERROR] c1 when Conv2D input_channel is 1, strides must <= 4");
    expect_error<Error>([&] { shape_of({1, 20, 20, 4}, {16, 3, 4, 8}, {1, 1, 1, 1}, "SAME"); },
                        "[ERROR] c1 filter H: 16, W: 3 should not be larger than 15");
    EXPECT_EQ(shape_of({1, 20, 20, 4}, {15, 15, 4, 8}, {1, 1, 1, 1}, "SAME")->cmd_op, CmdKind::Conv2D);

    auto* unprepared = conv<OpsConv2D>("c2", conv_attrs("SAME", {1, 1, 1, 1}), {data("x", Shape{1, 4, 4, 4}), data("w", Shape{3, 3, 4, 8})});
    expect_error<Error>([&] { unprepared->gen_shape(); }, "[ERROR] c2 Conv2D input op1 must be prepared");
    auto* two = conv<OpsConv2DBiasAdd>("c3", conv_attrs("SAME", {1, 1, 1, 1}), {data("x", Shape{1, 4, 4, 4}), constant("w", {3, 3, 4, 8})});
    expect_error<Error>([&] { two->gen_shape(); }, "[ERROR] c3 input num error");
    auto* one = conv<OpsConv2D>("c4", conv_attrs("SAME", {1, 1, 1, 1}), {data("x", Shape{1, 4, 4, 4})});
    expect_error<Error>([&] { one->gen_shape(); }, "[ERROR] c4 input num error");
}

TEST_F(ConvTest, WidthMergesIntoChannelsWhenTheFilterStepsByItsWidth) {
    const struct {
        Shape data, filter;
        Ints strides, dilations;
        const char* padding;
        bool merge;
    } cases[] = {
        {{1, 64, 64, 4}, {2, 2, 4, 8}, {1, 2, 2, 1}, {1, 1, 1, 1}, "SAME", true},
        {{1, 63, 63, 4}, {2, 2, 4, 8}, {1, 2, 2, 1}, {1, 1, 1, 1}, "SAME", false},  // width not divisible
        {{1, 64, 64, 4}, {2, 3, 4, 8}, {1, 2, 2, 1}, {1, 1, 1, 1}, "SAME", false},  // width 3, stride 2
        {{1, 64, 64, 4}, {2, 2, 4, 8}, {1, 2, 2, 1}, {1, 2, 1, 1}, "SAME", false},  // dilated
        {{1, 12, 12, 1}, {3, 3, 1, 8}, {1, 3, 3, 1}, {1, 1, 1, 1}, "VALID", true},  // also on the depthwise path
    };
    for (const auto& c : cases) {
        auto* op = conv<OpsConv2D>("c", conv_attrs(c.padding, c.strides, c.dilations), {data("x", c.data), constant("w", c.filter)});
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(op->merge_width_channel(), c.merge) << shape_text(c.data) << " " << shape_text(c.filter);
    }
}

TEST_F(ConvTest, AConvolutionOfConstantsIsNotFolded) {
    auto* folded = conv<OpsConv2D>("c", conv_attrs("SAME", {1, 1, 1, 1}), {constant("x", {1, 4, 4, 4}), constant("w", {3, 3, 4, 8})});
    expect_error<Error>([&] { folded->prepare_content(); },
                        "[ERROR] c (Conv2D): every input is a compile-time constant; a constant convolution is not folded");
    auto* live = conv<OpsConv2D>("d", conv_attrs("SAME", {1, 1, 1, 1}), {data("y", Shape{1, 4, 4, 4}), constant("w2", {3, 3, 4, 8})});
    EXPECT_NO_THROW(live->prepare_content());
    EXPECT_FALSE(live->is_content_prepared());
}

// A shaped convolution with int8 operands and scales, ready for its weight step.
class ConvWeightsTest : public ConvTest {
protected:
    template <class T = OpsConv2D>
    T* shaped(const std::string& name, Shape data_shape, Shape filter, Ints strides, const char* padding,
              std::optional<Shape> bias = std::nullopt) {
        std::vector<OpsBase*> inputs = {data(name + "_x", data_shape), constant(name + "_w", filter)};
        if (bias) inputs.push_back(constant(name + "_b", *bias));
        T* op = conv<T>(name, conv_attrs(padding, strides), inputs);
        EXPECT_TRUE(op->gen_shape());
        return op;
    }
    static std::vector<std::string> keys(const OpsBase& op) {
        std::vector<std::string> names;
        for (const auto& [key, value] : op.cmd_attrs().entries()) names.emplace_back(key);
        return names;
    }
};

// Addresses after memory planning, as the driver leaves them.
void place(OpsBase& op, int64_t data_addr, int64_t cmd_addr = -1, int64_t tmp_addr = -1) {
    op.data_addr = data_addr;
    op.cmd_addr = cmd_addr;
    op.tmp_addr = tmp_addr;
}

TEST_F(ConvWeightsTest, PlainPathRecordsShapesAndStoresTheImageInItsFormat) {
    auto* op = shaped("c", {1, 6, 6, 3}, {3, 3, 3, 4}, {1, 1, 1, 1}, "SAME");
    OpsBase* filter = op->input_ops()[1];
    op->update_weights(testing::encoders());
    const CmdAttrs& attrs = op->cmd_attrs();
    EXPECT_EQ(keys(*op), (std::vector<std::string>{"weight_shape", "weight_layout", "data_shape", "out_shape",
                                                    "compress_enable", "data_format", "weight_format", "out_format",
                                                    "data_scale", "weight_scale", "out_scale"}))
        << "no weight_value once the image is made";
    EXPECT_FALSE(attrs.contains("bias_value"));
    EXPECT_EQ(attrs.get_ints("weight_shape"), (Ints{3, 3, 3, 4}));
    EXPECT_EQ(attrs.get_text("weight_layout"), "HWIO");
    EXPECT_EQ(attrs.get_ints("data_shape"), (Ints{1, 6, 6, 3}));
    EXPECT_EQ(attrs.get_ints("out_shape"), (Ints{1, 6, 6, 4}));
    EXPECT_EQ(attrs.get_format("weight_format"), Format::Int8);
    EXPECT_EQ(attrs.get_double("out_scale"), 1.0);
    EXPECT_TRUE(filter->weights_processed());
    // One tile per tap: the image is the filter as it was; stored as int8 codes (scale 0.5).
    ASSERT_TRUE(filter->hard_value());
    HardValue codes;
    for (const double v : counting({3, 3, 3, 4})) codes.push_back(std::min<int64_t>(static_cast<int64_t>(v) * 2, 127));
    EXPECT_EQ(*filter->hard_value(), codes) << "never half-precision patterns";
    EXPECT_EQ(filter->size(), 108) << "one byte per int8 entry";
    // Of the image's values the filter keeps only the count (and the first few, for the dump).
    EXPECT_EQ(filter->value_count(), 108u);
    expect_error<Bug>([&] { filter->value(); }, "[BUG] c_w is laid out in its weight image; its values are not kept");
}

TEST_F(ConvWeightsTest, MergedAndDepthwisePathsHandOverTheirOwnShapes) {
    auto* merged = shaped("m", {1, 10, 12, 4}, {3, 2, 4, 8}, {1, 1, 2, 1}, "VALID");
    ASSERT_TRUE(merged->merge_width_channel());
    merged->update_weights(testing::encoders());
    EXPECT_EQ(merged->cmd_attrs().get_ints("weight_shape"), (Ints{3, 1, 8, 8}));
    EXPECT_EQ(merged->cmd_attrs().get_ints("data_shape"), (Ints{1, 10, 6, 8}));
    EXPECT_EQ(merged->cmd_attrs().get_ints("out_shape"), (Ints{1, 8, 6, 8}));

    Config cfg;
    cfg.set("CONV2D_COMPRESS_ENABLE", "true");
    ConfigScope scope(cfg);
    auto* ds = shaped("d", {1, 5, 6, 1}, {3, 3, 1, 8}, {1, 1, 1, 1}, "VALID");
    ASSERT_EQ(ds->cmd_op, CmdKind::DepthwiseConv2d);
    ds->update_weights(testing::encoders());
    const CmdAttrs& attrs = ds->cmd_attrs();
    EXPECT_EQ(attrs.get_ints("weight_shape"), (Ints{3, 3, 1, 8}));
    EXPECT_EQ(attrs.get_text("weight_layout"), "HWCM");
    EXPECT_EQ(attrs.get_ints("data_shape"), (Ints{1, 1, 5, 6}));
    EXPECT_EQ(attrs.get_ints("out_shape"), (Ints{1, 8, 3, 4}));
    EXPECT_FALSE(attrs.get_bool("compress_enable")) << "depthwise weights are never compressed";
    // The depthwise image: one row per output channel (int8 codes of scale 0.5).
    EXPECT_EQ(ds->input_ops()[1]->hard_value()->at(1), 16);
}

TEST_F(ConvWeightsTest, TheBiasMovesIntoTheFilterImage) {
    auto* op = shaped<OpsConv2DBiasAdd>("c", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{3});
    OpsBase* bias = op->input_ops()[2];
    op->update_weights(testing::encoders());
    EXPECT_EQ(op->cmd_attrs().get_doubles("bias_value"), (Value{0, 1, 2}));
    EXPECT_EQ(op->cmd_attrs().get_format("bias_format"), Format::Int8);
    EXPECT_EQ(*op->input_ops()[1]->hard_value(), (HardValue{0, 2, 4, 6, 8, 10, 0, 2, 4}));
    EXPECT_TRUE(bias->weights_processed());
    EXPECT_TRUE(bias->value()->empty());
    EXPECT_EQ(bias->size(), 0);
}

TEST_F(ConvWeightsTest, PruningFollowsTheFilterName) {
    Config cfg;
    cfg.set("PRUNE_OPS_RATIO", "{c_w: 50, c: 99}");  // 99 would prune all four
    ConfigScope scope(cfg);
    auto* op = shaped("c", {1, 4, 4, 1}, {1, 1, 1, 4}, {1, 1, 1, 1}, "SAME");
    op->input_ops()[1]->set_value({-4, 1, -2, 3});
    op->update_weights(testing::encoders());
    EXPECT_EQ(*op->input_ops()[1]->hard_value(), (HardValue{-8, 0, 0, 6}));
}

TEST_F(ConvWeightsTest, CompressionWithinItsLimit) {
    Config cfg;
    cfg.set("CONV2D_COMPRESS_ENABLE", "true");
    cfg.set("PRINT_WEIGHTS", "true");
    cfg.set("MAC_UNIT", "8");
    cfg.set("COMPRESS_MAX_WEIGHT_NUMS", "575");
    {
        ConfigScope scope(cfg);
        auto* op = shaped<OpsConv2DBiasAdd>("conv1", {1, 4, 4, 16}, {1, 1, 16, 20}, {1, 1, 1, 1}, "SAME", Shape{20});
        expect_error<Error>([&] { op->update_weights(testing::encoders()); },
                            "[ERROR] conv1 Conv2D weight num cannot be greater than 575, weight h(1), w(1), ci(17->24), co(20->24)");
        EXPECT_FALSE(op->input_ops()[1]->weights_compress_info()) << "refused before compressing";
    }
    cfg.set("COMPRESS_MAX_WEIGHT_NUMS", "576");
    {
        // Settings are read once per compile: each setting here is a compile of its own.
        new_compile();
        ConfigScope scope(cfg);
        auto* op = shaped<OpsConv2DBiasAdd>("conv2", {1, 4, 4, 16}, {1, 1, 16, 20}, {1, 1, 1, 1}, "SAME", Shape{20});
        OpsBase* filter = op->input_ops()[1];
        const Value filter_values = *filter->value();
        ::testing::internal::CaptureStdout();
        op->update_weights(testing::encoders());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "conv2_w: [1, 1, 16, 20]\n");
        // The image with its bias (340 values; 0, 100, 200 and 300 are zeros) becomes 22 mask
        // words, then scale, bias and 168 codes two to a word.
        CmdAttrs laid_out = op->cmd_attrs();
        laid_out.set("weight_value", filter_values);
        const Value image = v180::bitloom::update_weights(CmdKind::Conv2D, laid_out, testing::encoders()).value;
        ASSERT_EQ(image.size(), 340u);
        EXPECT_EQ(filter->value_count(), 340u);
        const std::optional<CompressInfo>& info = filter->weights_compress_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mask_len, 22 * 2);
        EXPECT_EQ(info->compress_len, (2 + 168) * 2);
        const HardValue& stored = *filter->hard_value();
        EXPECT_EQ(static_cast<int64_t>(stored.size()) * 2, info->mask_len + info->compress_len);
        EXPECT_EQ(filter->size(), info->mask_len + info->compress_len);
        EXPECT_EQ(stored[22], info->scale_f16);
        EXPECT_EQ(stored[23], info->bias_f16);
        const std::vector<uint16_t> block(stored.begin(), stored.end());
        const std::vector<double> restored = v180::bitloom::decompress(block, 340);
        const double step = v180::numkit::scalar_float16_to_float32(info->scale_f16);
        for (size_t i = 0; i < image.size(); ++i) {
            if (image[i] == 0) {
                EXPECT_EQ(restored[i], 0.0) << i;
            }
            EXPECT_NEAR(restored[i], image[i], step / 2) << i;
        }
        // The command step hands scale and bias to the command.
        place(*op, 0x200, 0x40);
        place(*op->input_ops()[0], 0x100);
        place(*filter, 0);
        op->write_op_cmd(testing::encoders());
        EXPECT_EQ(op->cmd_attrs().get_int("scale"), info->scale_f16);
        EXPECT_EQ(op->cmd_attrs().get_int("bias"), info->bias_f16);
        EXPECT_EQ(op->cmd_attrs().get_int("weight_len"), 340) << "the weights, not the words";
    }
    for (const char* list : {"EXCLUDE_COMPRESS_OPS", "EXCLUDE_CONV2D_COMPRESS_OPS"}) {
        Config excluded = cfg;
        excluded.set(list, "[conv3_w]");
        new_compile();
        ConfigScope scope(excluded);
        auto* op = shaped("conv3", {1, 4, 4, 16}, {1, 1, 16, 20}, {1, 1, 1, 1}, "SAME");
        ::testing::internal::CaptureStdout();
        EXPECT_NO_THROW(op->update_weights(testing::encoders())) << list;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing compressed, nothing printed";
        EXPECT_FALSE(op->cmd_attrs().get_bool("compress_enable"));
        EXPECT_FALSE(op->input_ops()[1]->weights_compress_info());
    }
    Config by_op_name = cfg;
    by_op_name.set("EXCLUDE_CONV2D_COMPRESS_OPS", "[conv4]");
    by_op_name.set("COMPRESS_MAX_WEIGHT_NUMS", "1");
    new_compile();
    ConfigScope scope(by_op_name);
    auto* op = shaped("conv4", {1, 4, 4, 16}, {1, 1, 16, 20}, {1, 1, 1, 1}, "SAME");
    EXPECT_THROW(op->update_weights(testing::encoders()), Error) << "the lists name weights, not convolutions";
}

TEST_F(ConvWeightsTest, RefusesUnfitFormats) {
    // Half precision by a record that says so, and by the lack of one: the scale is what is missing.
    auto* half = shaped("h", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME");
    half->input_ops()[0]->format = Format::Fp16;
    half->input_ops()[0]->scale_recorded = true;
    expect_error<Error>([&] { half->update_weights(testing::encoders()); }, "[ERROR] h (Conv2D) takes int8 or int16 elements; its data h_x is fp16");
    EXPECT_FALSE(half->input_ops()[1]->weights_processed()) << "refused before anything changes";
    half->input_ops()[0]->scale_recorded = false;
    expect_error<Error>([&] { half->update_weights(testing::encoders()); },
                        "[ERROR] h (Conv2D) needs the scale of its data h_x: SCALE_FILE scales.json is missing; "
                        "velkor quant -c <config> writes it");

    auto* unscaled = shaped("u", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME");
    unscaled->input_ops()[1]->scale.reset();
    // No scale file at all here: the message says so rather than blame one record.
    expect_error<Error>([&] { unscaled->update_weights(testing::encoders()); },
                        "[ERROR] u (Conv2D) needs the scale of its weights u_w: SCALE_FILE scales.json is missing; "
                        "velkor quant -c <config> writes it");

    auto* mixed = shaped<OpsConv2DBiasAdd>("m", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{3});
    mixed->input_ops()[2]->format = Format::Int16;
    expect_error<Error>([&] { mixed->update_weights(testing::encoders()); },
                        "[ERROR] m (Conv2DBiasAdd): its bias m_b is int16 but its weights m_w are int8; the bias lies "
                        "inside the weight image and takes the weights' format");

    auto* short_bias = shaped<OpsConv2DBiasAdd>("s", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{2});
    expect_error<Error>([&] { short_bias->update_weights(testing::encoders()); },
                        "[ERROR] s (Conv2DBiasAdd): its bias s_b must hold one value per output channel (3)");
}

// A filter value that no weight code holds is refused naming its first index in memory order,
// before anything else that is wrong with the op, whether the values are looked at first (when
// they are pruned) or as the image is made.
class FilterValueTest : public ConvWeightsTest {
protected:
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::optional<Shape> bias;
        bool drop_weight_scale;
        std::vector<std::pair<size_t, double>> bad;
        std::string message;
    };
    void expect_refusal(const Case& c) {
        SCOPED_TRACE(c.what);
        OpsConv2DBase* op = c.bias ? static_cast<OpsConv2DBase*>(shaped<OpsConv2DBiasAdd>("c", {1, 6, 6, 3}, {3, 3, 3, 4}, {1, 1, 1, 1}, "SAME", c.bias))
                                   : shaped("c", {1, 6, 6, 3}, {3, 3, 3, 4}, {1, 1, 1, 1}, "SAME");
        OpsBase* filter = op->input_ops()[1];
        Value values = counting({3, 3, 3, 4});
        for (const auto& [index, v] : c.bad) values[index] = v;
        filter->set_value(values);
        if (c.drop_weight_scale) filter->scale.reset();
        expect_error<Error>([&] { op->update_weights(testing::encoders()); }, c.message);
    }
    const std::string nan_at_50 = "its filter c_w holds nan at index 50, which int8 weights cannot store";
};

TEST_F(FilterValueTest, TheFirstValueNoCodeHoldsIsNamedBeforeAnyOtherFault) {
    const Case cases[] = {
        {"two in later taps", std::nullopt, false, {{90, kInf}, {50, kNaN}}, "[ERROR] c (Conv2D): " + nan_at_50},
        {"an infinity alone", std::nullopt, false, {{90, -kInf}}, "[ERROR] c (Conv2D): its filter c_w holds -inf at index 90, which int8 weights cannot store"},
        {"a bias of the wrong count too", Shape{3}, false, {{50, kNaN}}, "[ERROR] c (Conv2DBiasAdd): " + nan_at_50},
        {"no weight scale too", std::nullopt, true, {{50, kNaN}}, "[ERROR] c (Conv2D): " + nan_at_50},
    };
    for (const Case& c : cases) expect_refusal(c);
}

// The settings that draw each filter's histogram into `dir`.
Config histogram_config(const velkor::testing::TempDir& dir) {
    Config cfg;
    cfg.set("SAVE_HIST", "true");
    cfg.set("SAVE_HIST_DIR", dir.path().string());
    return cfg;
}

TEST_F(FilterValueTest, APrunedFilterIsCheckedBeforeItIsRanked) {
    Config cfg;
    cfg.set("PRUNE_OPS_RATIO", "{c_w: 10}");
    ConfigScope scope(cfg);
    expect_refusal({"pruned", std::nullopt, false, {{90, kInf}, {50, kNaN}}, "[ERROR] c (Conv2D): " + nan_at_50});
}

TEST_F(FilterValueTest, NoHistogramIsDrawnOfAFilterThatIsRefused) {
    velkor::testing::TempDir dir;
    ConfigScope scope(histogram_config(dir));
    expect_refusal({"plotted", std::nullopt, false, {{50, kNaN}}, "[ERROR] c (Conv2D): " + nan_at_50});
    EXPECT_FALSE(std::filesystem::exists(dir / "c_w.jpg"));
}

// Convolutions that lay a shared filter out alike share its one image; any difference in path,
// shapes, formats, scales or bias is refused.
TEST_F(ConvWeightsTest, SharedFilters) {
    // A second convolution on the first one's filter (and bias), built like the first.
    auto twin = [&](OpsConv2DBase* first, const std::string& name, Shape data_shape, Ints strides, bool with_bias,
                    bool depthwise = false) -> OpsConv2DBase* {
        std::vector<OpsBase*> inputs = {data(name + "_x", data_shape), first->input_ops()[1]};
        if (with_bias) inputs.push_back(first->input_ops().size() > 2 ? first->input_ops()[2] : constant(name + "_b", {3}));
        const AttrMap attrs = conv_attrs(depthwise ? "VALID" : "SAME", strides);
        OpsConv2DBase* op = depthwise ? static_cast<OpsConv2DBase*>(conv<OpsDepthwiseConv2dNative>(name, attrs, inputs))
                            : with_bias ? static_cast<OpsConv2DBase*>(conv<OpsConv2DBiasAdd>(name, attrs, inputs))
                                        : conv<OpsConv2D>(name, attrs, inputs);
        EXPECT_TRUE(op->gen_shape());
        return op;
    };

    auto* a = shaped<OpsConv2DBiasAdd>("a", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{3});
    OpsBase* filter = a->input_ops()[1];
    a->update_weights(testing::encoders());
    const HardValue image = *filter->hard_value();
    OpsConv2DBase* b = twin(a, "b", {1, 8, 8, 2}, {1, 1, 1, 1}, true);
    b->update_weights(testing::encoders());
    EXPECT_EQ(*filter->hard_value(), image) << "laid out once";
    EXPECT_FALSE(b->cmd_attrs().contains("weight_value")) << "it takes the first one's image";
    EXPECT_EQ(b->cmd_attrs().get_doubles("bias_value"), (Value{0, 1, 2})) << "the bias values, not the emptied bias";
    for (OpsConv2DBase* op : {static_cast<OpsConv2DBase*>(a), b}) {
        place(*op, 0x200, 0x40);
        place(*op->input_ops()[0], 0x100);
        place(*filter, 0);
        op->write_op_cmd(testing::encoders());
        EXPECT_EQ(cmd_field(v180::bitloom::CONV2D_CMD_LIST, op->cmd, 0, "add_bias"), 1u) << op->name();
    }

    auto* c = shaped("c", {1, 4, 8, 2}, {1, 2, 2, 3}, {1, 1, 2, 1}, "VALID");
    ASSERT_TRUE(c->merge_width_channel());
    c->update_weights(testing::encoders());
    auto* d = shaped<OpsDepthwiseConv2dNative>("d", {1, 4, 4, 3}, {1, 1, 3, 2}, {1, 1, 1, 1}, "VALID");
    d->update_weights(testing::encoders());
    const struct {
        const char* what;
        std::function<OpsConv2DBase*()> make;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"another output format", [&] {
             OpsConv2DBase* op = twin(a, "f", {1, 4, 4, 2}, {1, 1, 1, 1}, true);
             op->format = Format::Int16;
             return op;
         },
         "[ERROR] f (Conv2DBiasAdd): its filter a_w is laid out already by a (Conv2DBiasAdd) with another out_format; "
         "convolutions share a filter only when they lay it out alike (same path, shapes, formats and scales)"},
        {"no merged width", [&] { return twin(c, "m", {1, 4, 7, 2}, {1, 1, 2, 1}, false); },
         "[ERROR] m (Conv2D): its filter c_w is laid out already by c (Conv2D) with another weight_shape; "
         "convolutions share a filter only when they lay it out alike (same path, shapes, formats and scales)"},
        {"the same merged width", [&] { return twin(c, "n", {1, 6, 8, 2}, {1, 1, 2, 1}, false); }, nullptr},
        {"without the bias", [&] { return twin(a, "w", {1, 4, 4, 2}, {1, 1, 1, 1}, false); },
         "[ERROR] w (Conv2D): its filter a_w is laid out already by a (Conv2DBiasAdd) with bias a_b; convolutions "
         "share a filter only with the same bias"},
        {"with another bias", [&] { return twin(c, "o", {1, 4, 8, 2}, {1, 1, 2, 1}, true); },
         "[ERROR] o (Conv2DBiasAdd): its filter c_w is laid out already by c (Conv2D) with no bias; convolutions "
         "share a filter only with the same bias"},
        {"a bias laid out with another filter", [&] {
             auto* op = shaped<OpsConv2DBiasAdd>("p", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{3});
             op->input_ops()[2] = a->input_ops()[2];
             return op;
         },
         "[ERROR] p (Conv2DBiasAdd): bias a_b is already laid out inside another filter's image; a bias shared by "
         "convolutions must come with the same filter"},
        {"a depthwise convolution", [&] { return twin(d, "q", {1, 4, 4, 3}, {1, 1, 1, 1}, false, true); }, nullptr},
        {"a convolution on a depthwise filter", [&] { return twin(d, "r", {1, 4, 4, 3}, {1, 1, 1, 1}, false); },
         "[ERROR] r (Conv2D): its filter d_w is laid out already by d (DepthwiseConv2dNative) with another command "
         "kind; convolutions share a filter only when they lay it out alike (same path, shapes, formats and scales)"},
        {"an op of another kind", [&] {
             auto* op = shaped("s", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME");
             op->input_ops()[1]->set_weights_processed(true);
             return op;
         },
         "[ERROR] s (Conv2D): constant s_w is already laid out as another op's weights; a filter shared with an op "
         "of another kind is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpsConv2DBase* op = c.make();
        if (c.message)
            expect_error<Error>([&] { op->update_weights(testing::encoders()); }, c.message);
        else
            EXPECT_NO_THROW(op->update_weights(testing::encoders()));
    }
}

TEST_F(ConvWeightsTest, HistogramOfThePrunedFilter) {
    velkor::testing::TempDir dir;
    ConfigScope scope(histogram_config(dir));
    auto* op = shaped("c", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME");
    op->update_weights(testing::encoders());
    EXPECT_TRUE(std::filesystem::exists(dir / "c_w.jpg"));
}

TEST_F(ConvWeightsTest, CommandAttributesAndWords) {
    auto* op = shaped("c", {1, 12, 13, 4}, {3, 3, 4, 8}, {1, 2, 3, 1}, "VALID");
    ASSERT_FALSE(op->merge_width_channel()) << "13 is not a multiple of the width stride";
    op->update_weights(testing::encoders());
    op->acquire_tmp_size(testing::encoders());
    EXPECT_EQ(op->tmp_size, 0);
    op->set_io_type(IoType::Out);
    place(*op, 0x400, 0x80);
    place(*op->input_ops()[0], 0x100);
    place(*op->input_ops()[1], 0x20);
    op->write_op_cmd(testing::encoders());

    const CmdAttrs& attrs = op->cmd_attrs();
    EXPECT_FALSE(attrs.contains("scale")) << "no compression record, no key";
    EXPECT_FALSE(attrs.contains("bias"));
    const struct { const char* key; int64_t value; } values[] = {
        {"data_addr", 0x10000100}, {"weight_addr", 0x60000020}, {"out_addr", 0x10000400}, {"cmd_addr", 0x20000080},
        {"dilation_height", 1}, {"dilation_width", 1}, {"stride_height", 2}, {"stride_width", 3},
        {"padding_top", 0}, {"padding_bottom", 0}, {"padding_left", 0}, {"padding_right", 0}, {"weight_len", 288},
    };
    for (const auto& v : values) EXPECT_EQ(attrs.get_int(v.key), v.value) << v.key;

    using v180::bitloom::CONV2D_CMD_LIST;
    EXPECT_EQ(op->cmd_type, std::vector<std::string>{"conv2d"});
    ASSERT_EQ(op->cmd.size(), 12u);
    EXPECT_EQ(op->cmd[0], 0x141u);
    const struct { const char* name; uint32_t value; } fields[] = {
        {"data_height", 12}, {"data_width", 13}, {"in_channel", 4}, {"out_channel", 8}, {"filter_height", 3},
        {"filter_width", 3}, {"stride_height", 2}, {"stride_width", 3}, {"out_height", 5}, {"out_width", 4},
        {"data_format", 1}, {"weight_format", 1}, {"out_format", 1}, {"add_bias", 0},
    };
    for (const auto& f : fields) EXPECT_EQ(cmd_field(CONV2D_CMD_LIST, op->cmd, 0, f.name), f.value) << f.name;
}

// The encoders see no op; what they refuse reaches the user with the op's name.
TEST_F(ConvWeightsTest, EncoderFailuresNameTheOp) {
    const struct {
        const char* what;
        bool depthwise;
        double weight_scale, out_scale;
        const char* message;
    } cases[] = {
        {"a combined scale above 1", false, 0.5, 1e-6,
         "[ERROR] c (Conv2D): combined scale 250000 (data scale 0.5, weight scale 0.5, output scale 1e-06) is out of "
         "the range a 8-bit multiplier can express"},
        {"a zero weight scale", false, 0.0, 1.0,
         "[ERROR] c (Conv2D): combined scale 0 (data scale 0.5, weight scale 0, output scale 1) is out of the range a "
         "8-bit multiplier can express"},
        {"a depthwise requantiser", true, 0.5, 1e-6,
         "[ERROR] c (DepthwiseConv2dNative): combined scale 250000 (data scale 0.5, weight scale 0.5, output scale "
         "1e-06) is out of the range a 8-bit multiplier can express"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpsConv2DBase* op = c.depthwise
                                ? static_cast<OpsConv2DBase*>(shaped<OpsDepthwiseConv2dNative>(
                                      "c", {1, 6, 6, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "VALID"))
                                : shaped("c", {1, 6, 6, 2}, {3, 3, 2, 4}, {1, 1, 1, 1}, "SAME");
        op->input_ops()[1]->scale = c.weight_scale;
        op->scale = c.out_scale;
        op->update_weights(testing::encoders());
        op->acquire_tmp_size(testing::encoders());
        place(*op, 0x400, 0x80, 0x800);
        place(*op->input_ops()[0], 0x100);
        place(*op->input_ops()[1], 0);
        expect_error<Error>([&] { op->write_op_cmd(testing::encoders()); }, c.message);
    }
}

TEST_F(ConvWeightsTest, RegionsFollowTheIoTypes) {
    auto* op = shaped("c", {1, 12, 12, 4}, {3, 3, 4, 8}, {1, 2, 3, 1}, "VALID");
    ASSERT_TRUE(op->merge_width_channel());
    op->update_weights(testing::encoders());
    op->set_io_type(IoType::SeparateOut);
    op->input_ops()[1]->set_io_type(IoType::ConstCache);
    place(*op, 0x40, 0);
    place(*op->input_ops()[0], 0);
    place(*op->input_ops()[1], 0x10);
    op->write_op_cmd(testing::encoders());
    EXPECT_EQ(op->cmd_attrs().get_int("out_addr"), 0x40000040);
    EXPECT_EQ(op->cmd_attrs().get_int("weight_addr"), 0x50000010);
    EXPECT_EQ(op->cmd_attrs().get_int("stride_height"), 2);
    EXPECT_EQ(op->cmd_attrs().get_int("stride_width"), 1) << "merged width steps by 1";
}

TEST_F(ConvWeightsTest, BiasAddFormAddsTheSameCommandKeys) {
    auto* plain = shaped("p", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME");
    auto* fused = shaped<OpsConv2DBiasAdd>("f", {1, 4, 4, 2}, {1, 1, 2, 3}, {1, 1, 1, 1}, "SAME", Shape{3});
    for (OpsConv2DBase* op : {static_cast<OpsConv2DBase*>(plain), static_cast<OpsConv2DBase*>(fused)}) {
        op->update_weights(testing::encoders());
        place(*op, 0x200, 0x40);
        place(*op->input_ops()[0], 0x100);
        place(*op->input_ops()[1], 0);
        op->write_op_cmd(testing::encoders());
    }
    for (const char* key : {"data_addr", "weight_addr", "out_addr", "cmd_addr", "stride_width", "padding_right"})
        EXPECT_EQ(plain->cmd_attrs().get_int(key), fused->cmd_attrs().get_int(key)) << key;
    EXPECT_EQ(plain->cmd_attrs().get_int("weight_len"), 6);
    EXPECT_EQ(fused->cmd_attrs().get_int("weight_len"), 9) << "the bias lies inside the image";
    EXPECT_EQ(cmd_field(v180::bitloom::CONV2D_CMD_LIST, fused->cmd, 0, "add_bias"), 1u);
}

TEST_F(ConvWeightsTest, WeightAndFlopCounts) {
    auto* conv_op = shaped("c", {1, 4, 4, 16}, {3, 3, 16, 32}, {1, 1, 1, 1}, "SAME");
    auto* conv_bias = shaped<OpsConv2DBiasAdd>("cb", {1, 4, 4, 16}, {3, 3, 16, 32}, {1, 1, 1, 1}, "SAME", Shape{32});
    auto* ds = shaped<OpsDepthwiseConv2dNative>("d", {1, 6, 6, 16}, {3, 3, 16, 2}, {1, 1, 1, 1}, "VALID");
    auto* ds_bias = shaped<OpsDepthwiseConv2dBiasAdd>("db", {1, 6, 6, 16}, {3, 3, 16, 2}, {1, 1, 1, 1}, "VALID", Shape{32});
    EXPECT_EQ(conv_op->get_weights_num(), 4608);
    EXPECT_EQ(conv_bias->get_weights_num(), 4640);
    EXPECT_EQ(ds->get_weights_num(), 288);
    EXPECT_EQ(ds_bias->get_weights_num(), 320);

    // [1, 2, 2, 8] out of a 3x3x4x8 filter; [1, 4, 4, 16] out of 3x3x8x2.
    auto* small = shaped("s", {1, 4, 4, 4}, {3, 3, 4, 8}, {1, 1, 1, 1}, "VALID");
    auto* small_bias = shaped<OpsConv2DBiasAdd>("sb", {1, 4, 4, 4}, {3, 3, 4, 8}, {1, 1, 1, 1}, "VALID", Shape{8});
    auto* dw = shaped<OpsDepthwiseConv2dNative>("w", {1, 6, 6, 8}, {3, 3, 8, 2}, {1, 1, 1, 1}, "VALID");
    auto* dw_bias = shaped<OpsDepthwiseConv2dBiasAdd>("wb", {1, 6, 6, 8}, {3, 3, 8, 2}, {1, 1, 1, 1}, "VALID", Shape{16});
    EXPECT_EQ(small->get_flops(), 2304);
    EXPECT_EQ(small_bias->get_flops(), 2336);
    EXPECT_EQ(dw->get_flops(), 4608);
    EXPECT_EQ(dw_bias->get_flops(), 4864);
    // A convolution on the depthwise path is still counted as a convolution.
    auto* one_channel = shaped("o", {1, 4, 4, 1}, {3, 3, 1, 8}, {1, 1, 1, 1}, "VALID");
    ASSERT_EQ(one_channel->cmd_op, CmdKind::DepthwiseConv2d);
    EXPECT_EQ(one_channel->get_flops(), 2 * 2 * 2 * 9 * 8);
}

}  // namespace
}  // namespace velkor::v150::layerset
