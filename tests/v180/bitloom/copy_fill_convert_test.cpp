// Copy, fill and format-conversion encoders: golden words from the worked examples.
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"

namespace velkor::v180::bitloom {
namespace {

// The words of one op command from the words that are not zero.
Words op_words(std::initializer_list<std::pair<int, uint32_t>> nonzero) {
    Words cmd(17, 0);
    for (const auto& [word, value] : nonzero) cmd[word] = value;
    return cmd;
}

CmdAttrs copy_attrs(Format data_format, Format out_format, Shape shape, int64_t data_cbw,
                    int64_t out_cbw, int64_t data_wbw, int64_t out_wbw) {
    return {{"cmd_addr", int64_t{0x1000}},
            {"data_addr", int64_t{0x2000}},
            {"out_addr", int64_t{0x4000}},
            {"data_format", data_format},
            {"out_format", out_format},
            {"data_scale", 1.0},
            {"out_scale", 0.5},
            {"shape", shape},
            {"data_channel_bias_width", data_cbw},
            {"out_channel_bias_width", out_cbw},
            {"data_width_bias_width", data_wbw},
            {"out_width_bias_width", out_wbw}};
}

TEST(CopyCmd, StridedBlockCutByChannels) {
    // 200 channels of 64 positions from fp16 to int8: four groups of the fp16 unit channel.
    const CmdResult result = gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Int8, {1, 64, 200}, 200, 200, 64, 64), EncoderContext{});
    ASSERT_EQ(result.names.size(), 4u);
    EXPECT_EQ(command(result, 0), op_words({{0, 0x101}, {1, 0x1044}, {2, 0x2000}, {5, 0x4000}, {6, 0x20000002},
                                            {7, 0x00104040}, {8, 0x00C800C8}, {9, 0x3200}, {10, 0x3200},
                                            {13, 0x3F000000}, {14, 0x3F800000}}));
    EXPECT_EQ(command(result, 1), op_words({{0, 0x001}, {1, 0x1088}, {2, 0x2080}, {5, 0x4040}, {6, 0x20000002},
                                            {7, 0x00104040}, {8, 0x00C800C8}, {9, 0x3200}, {10, 0x3200},
                                            {13, 0x3F000000}, {14, 0x3F800000}}));
    const Words last = command(result, 3);
    EXPECT_EQ(last[1], 0x1000u + 272);
    EXPECT_EQ(field(COPY_CMD_LIST, last, "channel"), 8u);
    EXPECT_EQ(last[2], 0x2000u + 192 * 2);
    EXPECT_EQ(last[5], 0x4000u + 192);
}

TEST(CopyCmd, Geometry) {
    {  // one flat run on both sides: 4096 positions fold into 2 rows of 2048
        const CmdResult result = gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int16, Format::Int16, {1, 4096, 16}, 16, 16, 1, 1), EncoderContext{});
        ASSERT_EQ(result.names.size(), 1u);
        const Words cmd = command(result, 0);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "height"), 2u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "width"), 2048u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "channel"), 16u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "in_wc_stride"), 32768u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "out_wc_stride"), 32768u);
        EXPECT_EQ(cmd[6], 0x50000002u);
    }
    // A flat rank-1 block is one position of all its channels; a scalar is one channel.
    for (const auto& [shape, commands, last_channel] : std::vector<std::tuple<Shape, size_t, uint32_t>>{
             {{16}, 1, 16}, {{130}, 3, 2}, {{}, 1, 1}}) {
        SCOPED_TRACE(shape_text(shape));
        const int64_t c = shape.empty() ? 1 : shape.back();
        const CmdResult result = gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int16, Format::Int16, shape, c, c, 1, 1), EncoderContext{});
        ASSERT_EQ(result.names.size(), commands);
        const Words cmd = command(result, commands - 1);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "height"), 1u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "width"), 1u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "channel"), last_channel);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "in_c_stride"), static_cast<uint32_t>(c));
    }
    {  // different pitches on the two sides; only one side flat, so nothing is folded
        const CmdResult result = gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int8, Format::Fp16, {3, 10, 16}, 16, 48, 10, 1), EncoderContext{});
        const Words cmd = command(result, 0);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "height"), 3u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "width"), 10u);
        EXPECT_EQ(cmd[8], (16u << 16) | 48u);
        EXPECT_EQ(cmd[9], 160u);
        EXPECT_EQ(cmd[10], 48u);
        EXPECT_EQ(cmd[6], 0x08000002u);
    }
    // 130 int16 channels in groups of the int16 unit channel (64): 64, 64, 2.
    const CmdResult groups = gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int16, Format::Int16, {2, 5, 130}, 130, 130, 5, 5), EncoderContext{});
    ASSERT_EQ(groups.names.size(), 3u);
    EXPECT_EQ(field(COPY_CMD_LIST, command(groups, 2), "channel"), 2u);
    EXPECT_EQ(command(groups, 1)[2], 0x2000u + 128);
    EXPECT_EQ(command(groups, 1)[5], 0x4000u + 128);
    EXPECT_TRUE(gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp16, {4, 0}, 1, 1, 4, 4), EncoderContext{}).words.empty());
}

// A request whose pitches do not fit their fields: each position's run of channels is copied on
// its own, in dense tiles (rows of 4095 positions of the unit channel, one short row, the rest).
TEST(CopyCmd, RunsWhosePitchesDoNotFitAreCopiedInDenseTiles) {
    // Two positions of 70000 int16 channels, 80000 apart in the destination.
    const CmdResult result =
        gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int16, Format::Int16, {1, 2, 70000}, 70000, 80000, 1, 1), EncoderContext{});
    ASSERT_EQ(result.names.size(), 4u) << "a row of 1093 positions of 64 and one of 48 channels, twice";
    const struct {
        uint32_t width, channel, from, to;
    } tiles[] = {{1093, 64, 0, 0}, {1, 48, 69952, 69952}, {1093, 64, 70000, 80000}, {1, 48, 139952, 149952}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Words cmd = command(result, i);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "clr_cache"), i == 0 ? 1u : 0u);
        EXPECT_EQ(cmd[1], 0x1000u + 68 * (i + 1));
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "height"), 1u);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "width"), tiles[i].width);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "channel"), tiles[i].channel);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "in_c_stride"), tiles[i].channel);
        EXPECT_EQ(field(COPY_CMD_LIST, cmd, "out_wc_stride"), tiles[i].width * tiles[i].channel);
        EXPECT_EQ(cmd[2], 0x2000u + 2 * tiles[i].from);
        EXPECT_EQ(cmd[5], 0x4000u + 2 * tiles[i].to);
    }
}

TEST(CopyCmd, PitchesBeyondTheirFieldsAreNoRefusal) {
    // A row pitch of 2^24 and a position pitch of 65536: one run of 8 channels each.
    for (const CmdAttrs& attrs : {copy_attrs(Format::Fp16, Format::Fp16, {1, 8}, 8, 8, 1 << 21, 2),
                                  copy_attrs(Format::Fp16, Format::Fp16, {1, 8}, 65536, 8, 2, 2)}) {
        const CmdResult result = gen_op_cmd(CmdKind::Copy, attrs, EncoderContext{});
        ASSERT_EQ(result.names.size(), 1u);
        EXPECT_EQ(field(COPY_CMD_LIST, command(result, 0), "channel"), 8u);
        EXPECT_EQ(field(COPY_CMD_LIST, command(result, 0), "in_wc_stride"), 8u);
    }
}

TEST(CopyCmd, UnitChannelFollowsTheFormats) {
    EncoderContext ctx;
    ctx.op_unit_channels.fp16 = 32;
    ctx.op_unit_channels.int8 = 200;
    // Formats that differ take the fp16 unit; equal formats their own, at most 128.
    EXPECT_EQ(gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int8, Format::Fp16, {1, 1, 100}, 100, 100, 1, 1), ctx).names.size(), 4u);
    EXPECT_EQ(gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Int8, Format::Int8, {1, 1, 130}, 130, 130, 1, 1), ctx).names.size(), 2u);
}

TEST(CopyCmd, RefusesWhatNoCommandCanHold) {
    expect_error<Bug>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp32, Format::Fp32, {1, 8}, 8, 8, 1, 1), EncoderContext{}); },
                      "[BUG] data_format fp32 not supported");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp32, {1, 8}, 8, 8, 1, 1), EncoderContext{}); },
                      "[BUG] out_format fp32 not supported");
    expect_error<Error>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp16, {4099, 8}, 8, 8, 1, 1), EncoderContext{}); },
                        "[ERROR] copy shape [4099, 8] cannot be cut into rows of at most 4095 positions");
    expect_error<Error>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp16, {2, 4096, 8}, 8, 8, 4096, 4096), EncoderContext{}); },
                        "[ERROR] width 4096 or height 2 not supported");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp16, {8}, 8, 8, 2, 2), EncoderContext{}); },
                      "[BUG] strided copy shape [8] needs a position and a channel dimension");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::Copy, copy_attrs(Format::Fp16, Format::Fp16, {1, 8}, -8, 8, 2, 2), EncoderContext{}); },
                      "[BUG] in_wc_stride cmd set negative value -16");
    CmdAttrs missing = copy_attrs(Format::Fp16, Format::Fp16, {1, 8}, 8, 8, 1, 1);
    missing.erase("out_width_bias_width");
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Copy, missing, EncoderContext{}); }, "[BUG] command attribute out_width_bias_width missing");
}

CmdAttrs fill_attrs(Shape shape, Format out_format) {
    return {{"cmd_addr", int64_t{0x20000000}}, {"out_addr", int64_t{0x10000000}}, {"shape", shape},
            {"out_format", out_format}};
}

TEST(FillCmd, GoldenWords) {
    EXPECT_EQ(gen_op_cmd(CmdKind::FILL, fill_attrs({10}, Format::Fp16), EncoderContext{}).words,
              op_words({{0, 0x101}, {1, 0x20000044}, {2, 0x80000000}, {5, 0x10000000}, {6, 0x2}, {7, 0x0010010A},
                        {8, 0x000A000A}, {9, 0xA}, {10, 0xA}}));

    const CmdResult fp16 = gen_op_cmd(CmdKind::FILL, fill_attrs({2, 3, 40}, Format::Fp16), EncoderContext{});
    ASSERT_EQ(fp16.names.size(), 2u);
    EXPECT_EQ(command(fp16, 0), op_words({{0, 0x101}, {1, 0x20000044}, {2, 0x80000000}, {5, 0x10000000}, {6, 0x2},
                                          {7, 0x00100340}, {8, 0x00400040}, {9, 192}, {10, 192}}));
    EXPECT_EQ(command(fp16, 1), op_words({{0, 0x001}, {1, 0x20000088}, {2, 0x80000000}, {5, 0x10000000 + 384},
                                          {6, 0x2}, {7, 0x00100130}, {8, 0x00300030}, {9, 48}, {10, 48}}));
    const CmdResult int8 = gen_op_cmd(CmdKind::FILL, fill_attrs({2, 3, 40}, Format::Int8), EncoderContext{});
    EXPECT_EQ(command(int8, 1)[5], 0x10000000u + 192);
    EXPECT_EQ(command(int8, 0)[6], 0x20000002u);

    const CmdResult int16 = gen_op_cmd(CmdKind::FILL, fill_attrs({2, 4095, 64}, Format::Int16), EncoderContext{});
    EXPECT_EQ(command(int16, 0), op_words({{0, 0x101}, {1, 0x20000044}, {2, 0x80000000}, {5, 0x10000000},
                                           {6, 0x40000002}, {7, 0x002FFF40}, {8, 0x00400040}, {9, 0x3FFC0},
                                           {10, 0x3FFC0}}));
    // Three pieces, the last two after whole rows; an empty shape or a zero dimension is one element.
    const CmdResult three = gen_op_cmd(CmdKind::FILL, fill_attrs({2 * 4095 * 64 + 130}, Format::Int8), EncoderContext{});
    ASSERT_EQ(three.names.size(), 3u);
    EXPECT_EQ(command(three, 1)[7], 0x00100240u);
    EXPECT_EQ(command(three, 2)[7], 0x00100102u);
    EXPECT_EQ(command(three, 2)[5], 0x10000000u + 2 * 4095 * 64 + 128);
    EXPECT_EQ(command(three, 2)[1], 0x20000000u + 204);
    EXPECT_EQ(command(gen_op_cmd(CmdKind::FILL, fill_attrs({}, Format::Fp16), EncoderContext{}), 0)[7], 0x00100101u);
    EXPECT_EQ(command(gen_op_cmd(CmdKind::FILL, fill_attrs({3, 0}, Format::Fp16), EncoderContext{}), 0)[7], 0x00100101u);

    expect_error<Bug>([] { gen_op_cmd(CmdKind::FILL, fill_attrs({4}, Format::Fp32), EncoderContext{}); }, "[BUG] out_format fp32 not supported");
    expect_error<Error>([] { gen_op_cmd(CmdKind::FILL, fill_attrs({4095 * 4095 * 64 + 1}, Format::Int8), EncoderContext{}); },
                        "[ERROR] op-unit run of 1073217601 elements exceeds 1073217600 elements");
}

CmdAttrs convert_attrs(Shape shape, double data_scale = 1.0, double out_scale = 0.5) {
    return {{"cmd_addr", int64_t{0x20000100}}, {"data_addr", int64_t{0x30000000}}, {"out_addr", int64_t{0x10000000}},
            {"shape", shape}, {"data_scale", data_scale}, {"out_scale", out_scale}};
}

TEST(ConvertCmd, ConversionUnitGoldenWords) {
    // 300 elements: a row of 9 groups of 32, then 12.
    const CmdResult fp16 = gen_op_cmd(CmdKind::Fp16ToFp32, convert_attrs({1, 10, 10, 3}), EncoderContext{});
    ASSERT_EQ(fp16.names.size(), 2u);
    EXPECT_EQ(command(fp16, 0), op_words({{0, 0x101}, {1, 0x20000144}, {2, 0x30000000}, {5, 0x10000000},
                                          {6, 0x00080007}, {7, 0x00100920}, {8, 0x00200020}, {9, 288}, {10, 288}}));
    EXPECT_EQ(command(fp16, 1), op_words({{0, 0x001}, {1, 0x20000188}, {2, 0x30000000 + 576}, {5, 0x10000000 + 1152},
                                          {6, 0x00080007}, {7, 0x0010010C}, {8, 0x000C000C}, {9, 12}, {10, 12}}));
    const CmdResult to_int16 = gen_op_cmd(CmdKind::Fp32ToInt16, convert_attrs({1, 10, 10, 3}), EncoderContext{});
    EXPECT_EQ(command(to_int16, 1), op_words({{0, 0x001}, {1, 0x20000188}, {2, 0x30000000 + 1152},
                                              {5, 0x10000000 + 576}, {6, 0x00180007}, {7, 0x0010010C},
                                              {8, 0x000C000C}, {9, 12}, {10, 12}, {13, 0x3F000000}, {14, 0x3F800000}}));

    // The tile at offset 96 of a 100-element run, on each conversion-unit kind: word 6, the
    // address steps of the two element sizes; strides and scales do not change.
    const struct {
        CmdKind kind;
        uint32_t word6;
        uint32_t data_step, out_step;
    } kinds[] = {
        {CmdKind::Fp16ToFp32, 0x00080007, 96 * 2, 96 * 4}, {CmdKind::Fp32ToInt8, 0x00100007, 96 * 4, 96 * 1},
        {CmdKind::Fp32ToInt16, 0x00180007, 96 * 4, 96 * 2}, {CmdKind::Int8ToFp32, 0x00200007, 96 * 1, 96 * 4},
        {CmdKind::Int16ToFp32, 0x00280007, 96 * 2, 96 * 4},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(cmd_kind_name(k.kind));
        const bool scales = k.kind != CmdKind::Fp16ToFp32;
        const CmdResult result = gen_op_cmd(k.kind, convert_attrs({100}), EncoderContext{});
        ASSERT_EQ(result.names.size(), 2u);
        EXPECT_EQ(command(result, 1),
                  op_words({{0, 0x1}, {1, 0x20000100 + 136}, {2, 0x30000000 + k.data_step}, {5, 0x10000000 + k.out_step},
                            {6, k.word6}, {7, 0x00100104}, {8, 0x00040004}, {9, 4}, {10, 4},
                            {13, scales ? 0x3F000000u : 0u}, {14, scales ? 0x3F800000u : 0u}}));
    }

    const CmdResult wide = gen_op_cmd(CmdKind::Int16ToFp32, convert_attrs({2, 4095, 32}), EncoderContext{});
    ASSERT_EQ(wide.names.size(), 1u);
    EXPECT_EQ(command(wide, 0)[6], 0x00280007u);
    EXPECT_EQ(command(wide, 0)[7], 0x002FFF20u);
    EXPECT_EQ(command(wide, 0)[8], 0x00200020u);
    EXPECT_EQ(command(wide, 0)[9], 131040u);
}

TEST(ConvertCmd, ConversionUnitEdges) {
    const CmdResult one = gen_op_cmd(CmdKind::Fp32ToInt8, convert_attrs({}, -1.0, 2.0), EncoderContext{});
    ASSERT_EQ(one.names.size(), 1u);
    EXPECT_EQ(command(one, 0)[7], 0x00100101u);
    EXPECT_EQ(command(one, 0)[14], 0xBF800000u);
    EXPECT_EQ(command(one, 0)[13], 0x40000000u);
    const CmdResult split = gen_op_cmd(CmdKind::Fp16ToFp32, convert_attrs({131041}), EncoderContext{});
    ASSERT_EQ(split.names.size(), 2u);
    EXPECT_EQ(command(split, 1)[2], 0x30000000u + 262080);
    EXPECT_EQ(command(split, 1)[5], 0x10000000u + 524160);
    EXPECT_EQ(gen_op_cmd(CmdKind::Fp32ToInt16, convert_attrs({33}), EncoderContext{}).names.size(), 2u);
    EXPECT_EQ(gen_op_cmd(CmdKind::Fp32ToInt16, convert_attrs({32}), EncoderContext{}).names.size(), 1u);

    CmdAttrs no_scale = convert_attrs({4});
    no_scale.erase("data_scale");
    EXPECT_NO_THROW(gen_op_cmd(CmdKind::Fp16ToFp32, no_scale, EncoderContext{}));
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Int8ToFp32, no_scale, EncoderContext{}); }, "[BUG] command attribute data_scale missing");
    CmdAttrs high = convert_attrs({4});
    high.set("out_addr", int64_t{1} << 32);
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Int8ToFp32, high, EncoderContext{}); },
                        "[ERROR] out_addr cmd set overflow! value 0x100000000, bit (32, 0)");
}

TEST(ConvertCmd, CopyBasedConversions) {
    const struct {
        CmdKind kind;
        uint32_t word6;
        uint32_t data_step, out_step;  // bytes of 64 channels on each side
    } kinds[] = {
        {CmdKind::Fp16ToInt16, 0x40000002, 128, 128},
        {CmdKind::Fp16ToInt8, 0x20000002, 128, 64},
        {CmdKind::Int16ToFp16, 0x10000002, 128, 128},
        {CmdKind::Int8ToFp16, 0x08000002, 64, 128},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(cmd_kind_name(k.kind));
        // The conversion's own format keys, if any, do not reach the copy.
        CmdAttrs attrs = copy_attrs(Format::Int8, Format::Int8, {1, 1, 100}, 100, 100, 1, 1);
        const CmdResult result = gen_op_cmd(k.kind, attrs, EncoderContext{});
        ASSERT_EQ(result.names.size(), 2u);
        const Words second = command(result, 1);
        EXPECT_EQ(second[6], k.word6);
        EXPECT_EQ(field(COPY_CMD_LIST, second, "channel"), 36u);
        EXPECT_EQ(second[2], 0x2000u + k.data_step);
        EXPECT_EQ(second[5], 0x4000u + k.out_step);
        EXPECT_EQ(second[13], 0x3F000000u);
        EXPECT_EQ(second[14], 0x3F800000u);
        attrs.erase("data_format");
        attrs.erase("out_format");
        EXPECT_EQ(gen_op_cmd(k.kind, attrs, EncoderContext{}).words, result.words);
    }
}

}  // namespace
}  // namespace velkor::v180::bitloom
