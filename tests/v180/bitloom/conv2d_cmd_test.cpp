// The conv2d and deconv commands and their weight images.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/conv_encoders.h"

namespace velkor::v180::bitloom {
namespace {

using Ints = std::vector<int64_t>;
using Doubles = std::vector<double>;

// A 3x3 convolution of [1, 10, 12, 64] into 40 channels with a bias, all formats int8.
CmdAttrs conv_attrs() {
    return with_int8_example_quantisation({
        {"weight_value", Doubles{}},
        {"bias_value", Doubles(40, 1.0)},
        {"weight_shape", Ints{3, 3, 64, 40}},
        {"weight_layout", std::string("HWIO")},
        {"data_shape", Ints{1, 10, 12, 64}},
        {"out_shape", Ints{1, 8, 10, 40}},
        {"compress_enable", false},
        {"data_addr", int64_t{0x10000000}},
        {"weight_addr", int64_t{0x60000040}},
        {"out_addr", int64_t{0x10000800}},
        {"cmd_addr", int64_t{0x20000100}},
        {"dilation_height", int64_t{1}},
        {"dilation_width", int64_t{1}},
        {"stride_height", int64_t{1}},
        {"stride_width", int64_t{1}},
        {"padding_top", int64_t{0}},
        {"padding_bottom", int64_t{0}},
        {"padding_left", int64_t{0}},
        {"padding_right", int64_t{0}},
        {"weight_len", int64_t{23080}},
    });
}

uint32_t conv2d_field(const Words& words, const char* name) { return CmdAssist::get_cmd_domain(CONV2D_CMD_LIST, name, words); }

TEST(Conv2DCmd, GoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::Conv2D, conv_attrs(), EncoderContext{});
    EXPECT_EQ(result.names, std::vector<std::string>{"conv2d"});
    // Scales 0.5 x 0.25 / 1 at 8 bits: k 4, multiplier 255; bias 0.5 / 1: shift 0, multiplier 64.
    const Words golden = {0x141,      0x20000130, 0x10000000, 0x60000040, 0x10000800, 0x00400028,
                          0x04021008, 0x000A000C, 0x01871133, 0x11400000, 0x0008000A, 0x00FF0040};
    EXPECT_EQ(result.words, golden);
}

TEST(Conv2DCmd, WeightTilesCountWholeAndLastTiles) {
    EncoderContext ctx;
    ctx.mac_row_unit = 32;
    const struct { int64_t channels, loops, last; } cases[] = {{64, 2, 32}, {65, 3, 1}, {20, 1, 20}, {32, 1, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        CmdAttrs attrs = conv_attrs();
        attrs.set("weight_shape", Ints{3, 3, c.channels, 40});
        const Words words = gen_op_cmd(CmdKind::Conv2D, attrs, ctx).words;
        EXPECT_EQ(conv2d_field(words, "in_channel"), c.channels);
        EXPECT_EQ(conv2d_field(words, "w_row_loop_num"), c.loops);
        EXPECT_EQ(conv2d_field(words, "w_last_row"), c.last);
    }
}

// Scales 1/16 x 1/2 / 1 give k 2 at 8 bits, k 10 at 16 bits, and k 2 again at 16 bits when an
// int8 weight scale is taken / 256.
TEST(Conv2DCmd, FormatsChooseColumnUnitFormatBitsAndAccumulationWidth) {
    const struct {
        Format data, weight, out;
        uint32_t col_loops, bits, k, scale_a_q;
    } cases[] = {
        {Format::Int8, Format::Int8, Format::Int8, 2, 0b111, 2, 255},
        {Format::Int8, Format::Int16, Format::Int8, 3, 0b101, 2, 255},
        {Format::Int16, Format::Int8, Format::Int16, 3, 0b010, 2, 65535},
        {Format::Int8, Format::Int8, Format::Int16, 3, 0b110, 2, 65535},
        {Format::Int16, Format::Int16, Format::Int16, 3, 0b000, 10, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}/{}", c.data, c.weight, c.out));
        const CmdAttrs attrs = unbiased_in_formats(conv_attrs(), c.data, c.weight, c.out);
        const Words words = gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}).words;
        EXPECT_EQ(conv2d_field(words, "w_col_loop_num"), c.col_loops);  // 40 channels by 32 or by 16
        EXPECT_EQ(conv2d_field(words, "w_last_col"), 8u);
        EXPECT_EQ((conv2d_field(words, "data_format") << 2) | (conv2d_field(words, "weight_format") << 1) | conv2d_field(words, "out_format"),
                  c.bits);
        EXPECT_EQ(conv2d_field(words, "k"), c.k);
        EXPECT_EQ(conv2d_field(words, "scale_a_q"), c.scale_a_q);
        EXPECT_EQ(conv2d_field(words, "add_bias"), 0u);
        EXPECT_EQ(conv2d_field(words, "bias_k"), 0u);
        EXPECT_EQ(conv2d_field(words, "scale_b_q"), 0u);
    }
}

TEST(Conv2DCmd, BiasScaleOfInt16DataAndOutputWithInt8WeightsIsTakenOver256) {
    CmdAttrs attrs = conv_attrs();
    attrs.set("data_format", Format::Int16);
    attrs.set("out_format", Format::Int16);
    attrs.set("data_scale", 0.01);
    attrs.set("out_scale", 0.02);
    // 0.5 / 256 / 0.02 at 16 bits: shift 0, multiplier 3200.
    const Words words = gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}).words;
    EXPECT_EQ(conv2d_field(words, "bias_k"), 0u);
    EXPECT_EQ(conv2d_field(words, "scale_b_q"), 3200u);
    attrs.set("out_scale", 0.0);
    const Words zero = gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}).words;
    for (const char* name : {"k", "scale_a_q", "bias_k", "scale_b_q"}) EXPECT_EQ(conv2d_field(zero, name), 0u) << name;
}

TEST(Conv2DCmd, RefusesWhatTheCommandCannotHold) {
    CmdAttrs attrs = conv_attrs();
    attrs.set("data_shape", Ints{256, 10, 12, 64});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}); }, "[ERROR] batch cmd set overflow! value 0x100, bit (32, 24)");
    attrs.set("data_shape", Ints{255, 10, 12, 64});
    EXPECT_EQ(conv2d_field(gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}).words, "batch"), 255u);

    attrs.set("weight_shape", Ints{16, 16, 64, 40});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}); },
                        "[ERROR] filter_height cmd set overflow! value 0x10, bit (8, 4)");
    attrs.set("weight_shape", Ints{3, 3, 64, 40});

    attrs.set("data_format", Format::Int16);
    attrs.set("weight_format", Format::Fp16);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}); }, "[BUG] weight_format fp16 not supported");
    for (const CmdKey key : {CmdKey("data_format"), CmdKey("out_format")}) attrs.set(key, Format::Fp16);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Conv2D, attrs, EncoderContext{}); },
                      "[BUG] conv2d has no column unit for data_format fp16, weight_format fp16, out_format fp16");

    CmdAttrs missing = conv_attrs();
    missing.erase("weight_len");
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Conv2D, missing, EncoderContext{}); }, "[BUG] command attribute weight_len missing");
    missing = conv_attrs();
    missing.erase("bias_scale");
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Conv2D, missing, EncoderContext{}); }, "[BUG] command attribute bias_scale missing");
    missing.erase("bias_value");
    EXPECT_NO_THROW(gen_op_cmd(CmdKind::Conv2D, missing, EncoderContext{})) << "no bias, no bias scale";
    // An emptied bias is no bias, for the command as for its image.
    missing.set("bias_value", Doubles{});
    EXPECT_EQ(conv2d_field(gen_op_cmd(CmdKind::Conv2D, missing, EncoderContext{}).words, "add_bias"), 0u);
}

// Weight-image requests: filter values numbered by their position in "weight_value", bias
// values 100 and up, scale 0 so the stored form is the numbers themselves.
CmdAttrs image_attrs(Ints shape, int64_t bias_count) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    Doubles weights, bias;
    for (int64_t i = 0; i < count; ++i) weights.push_back(static_cast<double>(i));
    for (int64_t i = 0; i < bias_count; ++i) bias.push_back(100.0 + static_cast<double>(i));
    CmdAttrs attrs = {
        {"weight_shape", shape},         {"weight_value", weights},
        {"data_format", Format::Int8}, {"weight_format", Format::Int8},
        {"out_format", Format::Int8},  {"bias_format", Format::Int8},
        {"weight_scale", 0.0},           {"bias_scale", 0.0},
    };
    if (bias_count) attrs.set("bias_value", bias);
    return attrs;
}

Ints numbers(const Doubles& values) { return Ints(values.begin(), values.end()); }

TEST(Conv2DCmd, WeightImageOrder) {
    EncoderContext ctx;
    ctx.mac_row_unit = 2;
    ctx.mac_col_unit_8bit = 4;
    ctx.mac_col_unit_16bit = 3;
    const struct {
        const char* what;
        Ints shape;
        int64_t bias;
        Ints image;
    } cases[] = {
        // 1x1, 3 in x 5 out: tiles 2x4, 2x1, 1x4, 1x1; the bias slices follow the first band.
        {"1x1 filter", {1, 1, 3, 5}, 5, {0, 1, 2, 3, 5, 6, 7, 8, 100, 101, 102, 103, 4, 9, 104, 10, 11, 12, 13, 14}},
        // One tile per tap: taps in order, the whole bias after the first.
        {"1x2 filter", {1, 2, 2, 2}, 2, {0, 1, 2, 3, 100, 101, 4, 5, 6, 7}},
        {"no bias", {1, 1, 3, 5}, 0, {0, 1, 2, 3, 5, 6, 7, 8, 4, 9, 10, 11, 12, 13, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WeightImage image = update_weights(CmdKind::Conv2D, image_attrs(c.shape, c.bias), ctx);
        EXPECT_EQ(image.count, c.image.size());
        EXPECT_EQ(image.hard_value.widen(), c.image);
    }
}

// The command and its image take their column unit from the same element formats.
TEST(Conv2DCmd, CommandAndImageShareTheColumnUnit) {
    EncoderContext ctx;
    ctx.mac_col_unit_8bit = 4;
    ctx.mac_col_unit_16bit = 3;
    for (bool compress : {true, false}) {
        ctx.data_compress = compress;
        for (Format format : {Format::Int8, Format::Int16}) {
            SCOPED_TRACE(fmt::format("{} with DATA_COMPRESS_ENABLE {}", format, compress));
            CmdAttrs attrs = image_attrs({1, 1, 1, 5}, 5);
            attrs.set("data_format", format);
            const WeightImage image = update_weights(CmdKind::Conv2D, attrs, ctx);
            CmdAttrs cmd = conv_attrs();
            cmd.set("data_format", format);
            cmd.set("weight_shape", Ints{1, 1, 1, 5});
            const Words words = gen_op_cmd(CmdKind::Conv2D, cmd, ctx).words;
            const int64_t unit = format == Format::Int8 ? 4 : 3;
            EXPECT_EQ(conv2d_field(words, "w_col_loop_num"), 2u);
            EXPECT_EQ(conv2d_field(words, "w_last_col"), static_cast<uint32_t>(5 - unit));
            // First column tile, its bias slice, then the rest.
            Ints expected;
            for (int64_t o = 0; o < unit; ++o) expected.push_back(o);
            for (int64_t o = 0; o < unit; ++o) expected.push_back(100 + o);
            for (int64_t o = unit; o < 5; ++o) expected.push_back(o);
            for (int64_t o = unit; o < 5; ++o) expected.push_back(100 + o);
            EXPECT_EQ(image.hard_value.widen(), expected);
        }
    }
}

TEST(Conv2DCmd, WeightConversionFollowsTheScale) {
    CmdAttrs attrs = image_attrs({1, 1, 1, 3}, 0);
    attrs.set("weight_value", Doubles{2.7, -2.7, 300.5});
    EXPECT_EQ(update_weights(CmdKind::Conv2D, attrs, EncoderContext{}).hard_value.widen(), (Ints{2, -2, 300})) << "scale 0: codes already";
    attrs.set("weight_value", Doubles{1.0, -2.0, 0.5});
    attrs.set("weight_scale", 0.5);
    EXPECT_EQ(update_weights(CmdKind::Conv2D, attrs, EncoderContext{}).hard_value.widen(), (Ints{2, -4, 1})) << "scale 0.5, int8";
    attrs.set("weight_value", Doubles{100.0, -100.0, 0.625});
    attrs.set("weight_scale", 0.25);
    EXPECT_EQ(update_weights(CmdKind::Conv2D, attrs, EncoderContext{}).hard_value.widen(), (Ints{127, -128, 2})) << "clamped, half to even";
    attrs.erase("weight_scale");
    attrs.set("weight_value", Doubles{1.0, -2.0, 0.5});
    EXPECT_EQ(update_weights(CmdKind::Conv2D, attrs, EncoderContext{}).hard_value.widen(), (Ints{0x3C00, 0xC000, 0x3800})) << "no scale: half precision";
    EXPECT_EQ(update_weights(CmdKind::Conv2D, attrs, EncoderContext{}).head, (Doubles{1.0, -2.0, 0.5})) << "values stay as they were";

    attrs.set("weight_value", Doubles{1.0, 2.0});
    expect_error<Bug>([&] { update_weights(CmdKind::Conv2D, attrs, EncoderContext{}); }, "[BUG] weight_value holds 2 values, weight_shape [1, 1, 1, 3] needs 3");
}

// A deconvolution filter [H, W, out, in].
TEST(DeConvCmd, GoldenFieldsAndColumnUnitByConfiguration) {
    CmdAttrs attrs = conv_attrs();
    attrs.set("weight_shape", Ints{3, 3, 8, 16});
    const CmdResult result = gen_op_cmd(CmdKind::DeConv, attrs, EncoderContext{});
    EXPECT_EQ(result.names, std::vector<std::string>{"deconv"});
    EXPECT_EQ(result.words[0], 0x144u);
    EXPECT_EQ(result.words[1], 0x20000130u);
    EXPECT_EQ(conv2d_field(result.words, "in_channel"), 16u);
    EXPECT_EQ(conv2d_field(result.words, "out_channel"), 8u);
    EXPECT_EQ(conv2d_field(result.words, "filter_height"), 3u);

    EncoderContext ctx;
    ctx.mac_col_unit_8bit = 4;
    ctx.mac_col_unit_16bit = 3;
    for (bool compress : {true, false}) {
        ctx.data_compress = compress;
        for (Format format : {Format::Int8, Format::Int16}) {
            attrs.set("data_format", format);
            // 8 output channels by 4, or by 3.
            const uint32_t last = compress ? 4 : 2;
            EXPECT_EQ(conv2d_field(gen_op_cmd(CmdKind::DeConv, attrs, ctx).words, "w_last_col"), last) << compress << " " << format;
        }
    }

    attrs.set("weight_format", Format::Fp16);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::DeConv, attrs, ctx); }, "[BUG] weight format fp16 not supported");
    attrs.set("weight_format", Format::Int8);
    attrs.set("out_format", Format::Fp16);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::DeConv, attrs, ctx); }, "[BUG] out format fp16 not supported");
}

TEST(DeConvCmd, WeightImageSwapsChannelsAndTurnsTheFilter) {
    EncoderContext ctx;
    ctx.mac_row_unit = 2;
    ctx.mac_col_unit_8bit = 2;
    ctx.data_compress = true;
    // [1, 2, 3 out, 2 in]: x index (j * 3 + o) * 2 + c; columns swap, bias after tile (0, 0, 0, m).
    const Ints golden = {6, 8, 7, 9, 100, 101, 10, 11, 102, 0, 2, 1, 3, 4, 5};
    CmdAttrs attrs = image_attrs({1, 2, 3, 2}, 3);
    const WeightImage image = update_weights(CmdKind::DeConv, attrs, ctx);
    EXPECT_EQ(numbers(image.head), Ints(golden.begin(), golden.begin() + 5));
    EXPECT_EQ(image.hard_value.widen(), golden);
    EXPECT_EQ(update_weights(CmdKind::DeConv, attrs, ctx).hard_value.widen(), golden) << "the request is left unchanged";

    // One channel each way: the taps reversed, the bias behind the first image tap.
    const WeightImage single = update_weights(CmdKind::DeConv, image_attrs({3, 3, 1, 1}, 1), ctx);
    EXPECT_EQ(single.hard_value.widen(), (Ints{8, 100, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(UpdateWeights, DispatchesByCommandKind) {
    expect_error<Bug>([] { update_weights(CmdKind::Pool, {}, EncoderContext{}); }, "[BUG] update_weights can't find op: Pool");
    EXPECT_THROW(update_weights(CmdKind::MatMul, {}, EncoderContext{}), Bug) << "the fc image needs its attributes";
}

}  // namespace
}  // namespace velkor::v180::bitloom
