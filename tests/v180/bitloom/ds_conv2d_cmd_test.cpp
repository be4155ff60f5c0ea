// The depthwise command, its per-axis tiler and weight image, and the transpose command.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/conv_encoders.h"

namespace velkor::v180::bitloom {
namespace {

using Ints = std::vector<int64_t>;
using Doubles = std::vector<double>;

TEST(DepthwiseConv2dCmd, AxisTiling) {
    const struct {
        int64_t in_unit, data_length, filter_length, stride;
        bool is_width;
        DsAxisParams params;  // in_unit, in_last, in_stride_unit, out_unit, out_last, out_stride_unit, loop_num
    } cases[] = {
        {16, 40, 3, 1, false, {16, 12, 14, 14, 10, 14, 3}},
        {32, 100, 3, 1, false, {32, 10, 30, 30, 8, 30, 4}},
        {10, 10, 3, 1, false, {10, 10, 8, 8, 8, 8, 1}},  // a two-element last tile joins the one before
        {10, 10, 3, 3, false, {10, 4, 6, 3, 1, 2, 2}},
        {16, 15, 3, 1, false, {16, 15, 14, 14, 13, 14, 1}},
        {64, 64, 3, 1, true, {64, 64, 62, 62, 62, 62, 1}},
        {64, 40, 3, 1, true, {64, 40, 62, 62, 38, 62, 1}},
        {64, 100, 3, 1, true, {58, 44, 56, 56, 42, 56, 2}},  // width: 62 outputs cut to 56
        {64, 100, 3, 2, true, {58, 44, 56, 28, 21, 28, 2}},
        {16, 40, 3, 1, true, {10, 8, 8, 8, 6, 8, 5}},
        {16, 40, 5, 3, true, {10, 10, 6, 2, 2, 2, 6}},
        {16, 40, 3, 1, false, {16, 12, 14, 14, 10, 14, 3}},  // same arguments, height: no refinement
        {8, 9, 3, 1, false, {8, 3, 6, 6, 1, 6, 2}},          // a last tile of exactly the filter's length stays
        {8, 8, 3, 1, false, {8, 8, 6, 6, 6, 6, 1}},          // one element shorter and it joins the one before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in_unit << ", " << c.data_length << ", " << c.filter_length << ", "
                                        << c.stride << ", " << c.is_width);
        EXPECT_EQ(DepthwiseConv2dCmd::get_ds_conv2d_params(c.in_unit, c.data_length, c.filter_length, c.stride, c.is_width),
                  c.params);
    }
    expect_error<Error>([] { DepthwiseConv2dCmd::get_ds_conv2d_params(4, 10, 5, 1, false); },
                        "[ERROR] ds_conv2d height: a tile of 4 elements holds no filter step (filter 5, stride 1)");
    expect_error<Error>([] { DepthwiseConv2dCmd::get_ds_conv2d_params(16, 2, 3, 1, false); },
                        "[ERROR] ds_conv2d height: the padded input of 2 elements is shorter than the filter (3)");
    expect_error<Error>([] { DepthwiseConv2dCmd::get_ds_conv2d_params(6, 40, 3, 2, true); },
                        "[ERROR] ds_conv2d width: a tile of 6 elements is too short to cut to a multiple of 8 (filter 3, "
                        "stride 2)");
}

// The worked example: data [1, 16, 40, 100], filter 3x3 with multiplier 2, a bias, int8.
CmdAttrs ds_attrs() {
    return with_int8_example_quantisation({
        {"data_shape", Ints{1, 16, 40, 100}},
        {"weight_shape", Ints{3, 3, 16, 2}},
        {"weight_layout", std::string("HWCM")},
        {"out_shape", Ints{1, 32, 38, 98}},
        {"weight_value", Doubles{}},
        {"bias_value", Doubles(32, 0.0)},
        {"compress_enable", false},
        {"data_addr", int64_t{0x10000200}},
        {"weight_addr", int64_t{0x60000000}},
        {"out_addr", int64_t{0x10004000}},
        {"cmd_addr", int64_t{0x20000040}},
        {"stride_height", int64_t{1}},
        {"stride_width", int64_t{1}},
        {"padding_top", int64_t{0}},
        {"padding_bottom", int64_t{0}},
        {"padding_left", int64_t{0}},
        {"padding_right", int64_t{0}},
    });
}

EncoderContext example_units() {
    EncoderContext ctx;
    ctx.mac_row_unit = 16;
    ctx.mac_col_unit_8bit = 64;
    ctx.data_compress = true;
    return ctx;
}

uint32_t ds_field(const Words& words, const char* name) {
    return CmdAssist::get_cmd_domain(DS_CONV2D_CMD_LIST, name, words);
}

TEST(DepthwiseConv2dCmd, GoldenWords) {
    const EncoderContext ctx = example_units();
    const CmdResult result = gen_op_cmd(CmdKind::DepthwiseConv2d, ds_attrs(), ctx);
    EXPECT_EQ(result.names, std::vector<std::string>{"ds_conv2d"});
    const Words golden = {0x142,      0x20000078, 0x10000200, 0x60000000, 0x10004000, 0x103A0C2C, 0x0E380A2A,
                          0x0E380E38, 0x00280064, 0x87010010, 0x00260062, 0x40023311, 0x03020000, 0x00FF0040};
    EXPECT_EQ(result.words, golden);
}

TEST(DepthwiseConv2dCmd, OneColumnRunsAsOneRow) {
    const EncoderContext ctx = example_units();
    CmdAttrs attrs = ds_attrs();
    attrs.set("data_shape", Ints{1, 8, 100, 1});
    attrs.set("weight_shape", Ints{5, 1, 8, 1});
    attrs.set("out_shape", Ints{1, 8, 50, 1});
    attrs.erase("bias_value");
    attrs.set("stride_height", int64_t{2});
    attrs.set("padding_top", int64_t{2});
    attrs.set("padding_bottom", int64_t{1});
    const Words words = gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx).words;
    const struct { const char* name; uint32_t value; } fields[] = {
        {"filter_height", 1}, {"filter_width", 5},   {"stride_height", 1}, {"stride_width", 2},
        {"out_height", 1},    {"out_width", 50},     {"in_height", 1},     {"in_width", 103},
        {"padding_top", 0},   {"padding_bottom", 0}, {"padding_left", 2},  {"padding_right", 1},
        {"in_unit_width", 60}, {"width_loop_num", 2}, {"out_last_width", 22}, {"height_loop_num", 1},
        {"add_bias", 0},      {"multi_channel", 1},
    };
    for (const auto& f : fields) EXPECT_EQ(ds_field(words, f.name), f.value) << f.name;

    // Only the width decides: a one-row case stays as it is.
    attrs.set("data_shape", Ints{1, 8, 1, 100});
    attrs.set("weight_shape", Ints{1, 5, 8, 1});
    attrs.set("out_shape", Ints{1, 8, 1, 48});
    attrs.set("stride_height", int64_t{1});
    attrs.set("padding_top", int64_t{0});
    attrs.set("padding_bottom", int64_t{0});
    const Words row = gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx).words;
    EXPECT_EQ(ds_field(row, "filter_width"), 5u);
    EXPECT_EQ(ds_field(row, "in_width"), 100u);
}

TEST(DepthwiseConv2dCmd, FormatsAndScales) {
    // Scales 1/16 x 1/2 / 1: k 2 at 8 bits, 10 at 16 bits, 2 again when int8 weights are / 256.
    const struct {
        Format data, weight, out;
        uint32_t k;
    } cases[] = {
        {Format::Int8, Format::Int8, Format::Int8, 2},   {Format::Int8, Format::Int16, Format::Int8, 2},   {Format::Int16, Format::Int8, Format::Int8, 2},
        {Format::Int8, Format::Int8, Format::Int16, 2},  {Format::Int16, Format::Int16, Format::Int16, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}/{}", c.data, c.weight, c.out));
        const CmdAttrs attrs = unbiased_in_formats(ds_attrs(), c.data, c.weight, c.out);
        const Words words = gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, EncoderContext{}).words;
        EXPECT_EQ(ds_field(words, "k"), c.k);
        EXPECT_EQ(ds_field(words, "add_bias"), 0u);
        EXPECT_EQ(ds_field(words, "scale_b_q"), 0u);
    }
    CmdAttrs attrs = ds_attrs();
    attrs.set("out_scale", 0.0);
    const Words zero = gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, EncoderContext{}).words;
    for (const char* name : {"k", "scale_a_q", "bias_k", "scale_b_q"}) EXPECT_EQ(ds_field(zero, name), 0u) << name;
}

TEST(DepthwiseConv2dCmd, WidthUnitFollowsTheConfigurationNotTheFormats) {
    EncoderContext ctx;
    ctx.mac_col_unit_8bit = 64;
    ctx.mac_col_unit_16bit = 32;
    for (bool compress : {true, false}) {
        ctx.data_compress = compress;
        for (Format format : {Format::Int8, Format::Int16}) {
            CmdAttrs attrs = ds_attrs();
            attrs.set("data_format", format);
            const uint32_t unit = compress ? 58 : 26;  // 64 or 32 cut to whole steps
            EXPECT_EQ(ds_field(gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx).words, "in_unit_width"), unit) << compress << format;
        }
    }
}

TEST(DepthwiseConv2dCmd, Refusals) {
    EncoderContext ctx = example_units();
    ctx.mac_row_unit = 32;
    CmdAttrs attrs = ds_attrs();
    attrs.set("data_shape", Ints{1, 1, 40, 100});
    attrs.set("out_shape", Ints{1, 255, 38, 98});
    EXPECT_EQ(ds_field(gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx).words, "multi_channel"), 255u);
    attrs.set("out_shape", Ints{1, 256, 38, 98});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx); }, "[ERROR] multi_channel 256 not supported");
    // 48 output channels over 32 input channels is no whole multiplier.
    attrs = ds_attrs();
    attrs.set("data_shape", Ints{1, 32, 40, 100});
    attrs.set("out_shape", Ints{1, 48, 38, 98});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx); },
                        "[ERROR] ds_conv2d out channel 48 is not a whole multiple of channel 32");

    attrs = ds_attrs();
    attrs.set("data_format", Format::Fp16);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx); }, "[BUG] data_format fp16 not supported");

    attrs = ds_attrs();
    attrs.set("weight_shape", Ints{16, 3, 16, 2});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, ctx); },
                        "[ERROR] filter_height cmd set overflow! value 0x10, bit (16, 12)");
}

// A tile that a larger unit would mend names the unit that sets it, the next one that tiles the
// axis and where it was given; a refusal that no unit mends stays as it is.
TEST(DepthwiseConv2dCmd, ATileTooShortNamesItsUnit) {
    testing::TempDir dir;
    const std::string file = dir.write("cfg.yaml", "MEMINFO: false\nMAC_ROW_UNIT: 2\n").string();
    const struct {
        std::vector<std::string> overrides;
        Ints data_shape;
        std::string message;
    } cases[] = {
        {{}, {1, 16, 40, 100},
         "[ERROR] ds_conv2d height: a tile of 2 elements holds no filter step (filter 3, stride 1): MAC_ROW_UNIT 2 sets "
         "the tile; the next MAC_ROW_UNIT that tiles the axis is 4, at line 2 of " + file},
        {{"MAC_ROW_UNIT=16", "MAC_COL_UNIT_16BIT=5"}, {1, 16, 40, 100},
         "[ERROR] ds_conv2d width: a tile of 5 elements is too short to cut to a multiple of 8 (filter 3, stride 1): "
         "MAC_COL_UNIT_16BIT 5 sets the tile; the next MAC_COL_UNIT_16BIT that tiles the axis is 10, in --set"},
        {{"DATA_COMPRESS_ENABLE=true", "MAC_ROW_UNIT=16", "MAC_COL_UNIT_8BIT=2"}, {1, 16, 40, 100},
         "[ERROR] ds_conv2d width: a tile of 2 elements holds no filter step (filter 3, stride 1): MAC_COL_UNIT_8BIT 2 "
         "sets the tile; the next MAC_COL_UNIT_8BIT that tiles the axis is 10, in --set"},
        {{"MAC_ROW_UNIT=16"}, {1, 16, 2, 100}, "[ERROR] ds_conv2d height: the padded input of 2 elements is shorter than the filter (3)"},
    };
    for (const auto& c : cases) {
        const Config cfg = Config::load_file(file, c.overrides);
        CmdAttrs attrs = ds_attrs();
        attrs.set("data_shape", c.data_shape);
        expect_error<Error>([&] { gen_op_cmd(CmdKind::DepthwiseConv2d, attrs, EncoderContext::from_config(cfg)); }, c.message);
    }
}

TEST(DepthwiseConv2dCmd, WeightImageHasOneRowPerOutputChannel) {
    const struct {
        const char* what;
        Ints shape;
        Doubles weights, bias;
        Ints image;
    } cases[] = {
        {"taps regrouped, bias last", {2, 1, 2, 1}, {1, 2, 3, 4}, {10, 20}, {1, 3, 10, 2, 4, 20}},
        {"1x1 with multiplier", {1, 1, 2, 2}, {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 5, 2, 6, 3, 7, 4, 8}},
        {"no bias", {2, 1, 2, 1}, {1, 2, 3, 4}, {}, {1, 3, 2, 4}},
        {"truncated codes", {1, 1, 2, 1}, {-1.7, 2.9}, {}, {-1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CmdAttrs attrs = {{"weight_shape", c.shape},           {"weight_value", c.weights},
                          {"weight_format", Format::Int8}, {"bias_format", Format::Int8},
                          {"weight_scale", 0.0},               {"bias_scale", 0.0}};
        if (!c.bias.empty()) attrs.set("bias_value", c.bias);
        const WeightImage image = update_weights(CmdKind::DepthwiseConv2d, attrs, EncoderContext{});
        EXPECT_EQ(image.hard_value.widen(), c.image);
        ASSERT_EQ(image.count, c.image.size());
    }
    CmdAttrs half = {{"weight_shape", Ints{1, 1, 1, 1}}, {"weight_value", Doubles{1.0}},
                     {"weight_format", Format::Int8}};
    EXPECT_EQ(update_weights(CmdKind::DepthwiseConv2d, half, EncoderContext{}).hard_value.widen(), Ints{0x3C00}) << "no scale: half precision";
    EXPECT_EQ(update_weights(CmdKind::DepthwiseConv2d, half, EncoderContext{}).head, Doubles{1.0});
}

TEST(TransposeCmd, GoldenWordsAndTiles) {
    EncoderContext ctx;
    ctx.trans_row_unit_8bit = 32;
    ctx.trans_row_unit_16bit = 16;
    ctx.trans_col_unit = 16;
    auto transpose = [&](int64_t batch, int64_t rows, int64_t cols, Format format) {
        return gen_op_cmd(CmdKind::Transpose, {{"cmd_addr", int64_t{0x20000000}},
                                        {"data_addr", int64_t{0x10000000}},
                                        {"out_addr", int64_t{0x40000010}},
                                        {"batch", batch},
                                        {"total_row", rows},
                                        {"total_col", cols},
                                        {"data_format", format}}, ctx);
    };
    const CmdResult result = transpose(2, 70, 33, Format::Int8);
    EXPECT_EQ(result.names, std::vector<std::string>{"transpose"});
    // 70 rows by 32: 3 tiles, the last of 6; 33 columns by 16: 3 tiles, the last of 1.
    EXPECT_EQ(result.words, (Words{0x143, 0x2000001C, 0x10000000, 0x40000010, 0x00030003, 0x80020601, 0x00460021}));
    // int16 rows go by 16: 5 tiles, the last of 6; the format bit is 0.
    EXPECT_EQ(transpose(2, 70, 33, Format::Int16).words[4], 0x00050003u);
    EXPECT_EQ(transpose(2, 70, 33, Format::Int16).words[5], 0x00020601u);
    EXPECT_EQ(transpose(1, 64, 16, Format::Int8).words[5], 0x80012010u) << "full last tiles, never 0";
    EXPECT_EQ(transpose(255, 1, 1, Format::Int8).words[5], 0x80FF0101u);
    expect_error<Error>([&] { transpose(256, 1, 1, Format::Int8); }, "[ERROR] batch cmd set overflow! value 0x100, bit (24, 16)");
    expect_error<Bug>([&] { transpose(1, 1, 1, Format::Fp16); }, "[BUG] data_format fp16 not supported");
}

}  // namespace
}  // namespace velkor::v180::bitloom
