// The activation, batch-norm and pooling op-unit commands: golden words of their worked
// examples, their tiling and their refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/bitloom/pool_cmd.h"

namespace velkor::v180::bitloom {
namespace {

using Ints = std::vector<int64_t>;
using Names = std::vector<std::string>;

// ---- Activation ----

CmdAttrs relu6_attrs(int64_t count) {
    return {
        {"cmd_addr", int64_t{0x20000000}}, {"out_addr", int64_t{0x10000100}}, {"shape", Ints{count}},
        {"calc_type", std::string("Relu")}, {"data_addr", int64_t{0x10000000}}, {"out_format", Format::Fp16},
        {"data_format", Format::Fp16}, {"out_scale", 1.0}, {"data_scale", 1.0},
        {"relu_max_value", int64_t{6}},
    };
}

TEST(ActiveCmd, Relu6GoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::Active, relu6_attrs(100), EncoderContext{});
    EXPECT_EQ(result.names, (Names{"op", "op"}));
    const Words tile0 = {0x00000101, 0x20000044, 0x10000000, 0, 0, 0x10000100, 0x00000010, 0x00100140, 0x00400040,
                         0x00000040, 0x00000040, 0x06000000, 0, 0x3F800000, 0x3F800000, 0, 0};
    const Words tile1 = {0x00000001, 0x20000088, 0x10000080, 0, 0, 0x10000180, 0x00000010, 0x00100124, 0x00240024,
                         0x00000024, 0x00000024, 0x06000000, 0, 0x3F800000, 0x3F800000, 0, 0};
    EXPECT_EQ(command(result, 0), tile0);
    EXPECT_EQ(command(result, 1), tile1);
}

TEST(ActiveCmd, ModesAndParameters) {
    // calc_type -> active_mode; word 11 (bound, para) and word 12 (para2, para3). Selu carries its
    // scale and scale x alpha in half precision: 1.0507 -> 0x3C34, 1.7581 -> 0x3F08, sign bit apart.
    const struct {
        const char* calc_type;
        uint32_t mode, word11, word12;
    } cases[] = {
        {"Relu", 1, 0x06000000, 0},
        {"Sigmoid", 2, 0, 0},
        {"Tanh", 3, 0, 0},
        {"Selu", 4, 0x00003C34, 0x3F08BF08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calc_type);
        CmdAttrs attrs = relu6_attrs(10);
        attrs.set("calc_type", std::string(c.calc_type));  // every kind but Relu ignores the bound
        const Words words = gen_op_cmd(CmdKind::Active, attrs, EncoderContext{}).words;
        EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "active_mode"), c.mode);
        EXPECT_EQ(words[11], c.word11);
        EXPECT_EQ(words[12], c.word12);
    }
}

TEST(ActiveCmd, FlatTilesAndFormats) {
    // element count -> (height, width, channel, offset) of each tile
    const struct {
        Ints shape;
        std::vector<Ints> tiles;
    } cases[] = {
        {{64}, {{1, 1, 64, 0}}},
        {{63}, {{1, 1, 63, 0}}},
        {{262080}, {{1, 4095, 64, 0}}},
        {{262081}, {{1, 4095, 64, 0}, {1, 1, 1, 262080}}},
        {{600000}, {{2, 4095, 64, 0}, {1, 1185, 64, 524160}}},
        {{}, {{1, 1, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        CmdAttrs attrs = relu6_attrs(0);
        attrs.set("shape", c.shape);
        attrs.set("data_format", Format::Int8);
        attrs.set("out_format", Format::Int16);
        const CmdResult result = gen_op_cmd(CmdKind::Active, attrs, EncoderContext{});
        ASSERT_EQ(result.names.size(), c.tiles.size());
        for (size_t i = 0; i < c.tiles.size(); ++i) {
            const Words words = command(result, i);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "height"), c.tiles[i][0]);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "width"), c.tiles[i][1]);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "channel"), c.tiles[i][2]);
            // int8 in, int16 out: one byte and two bytes per element.
            EXPECT_EQ(words[2], 0x10000000 + c.tiles[i][3]);
            EXPECT_EQ(words[5], 0x10000100 + 2 * c.tiles[i][3]);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "in0_format"), 1u);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "out_format"), 2u);
            EXPECT_EQ(field(ACTIVE_CMD_LIST, words, "clr_cache0"), i == 0 ? 1u : 0u);
            EXPECT_EQ(words[1], 0x20000000 + 68 * (i + 1));
        }
    }
}

CmdAttrs prelu_attrs() {
    return {
        {"cmd_addr", int64_t{0x20000000}}, {"out_addr", int64_t{0x10000800}}, {"shape", Ints{100}},
        {"calc_type", std::string("PRelu")}, {"data0_addr", int64_t{0x10000000}},
        {"data1_addr", int64_t{0x10000400}}, {"out_format", Format::Fp16},
        {"data0_format", Format::Fp16}, {"data1_format", Format::Fp16}, {"out_scale", 1.0},
        {"data0_scale", 1.0}, {"data1_scale", 0.5}, {"relu_max_value", int64_t{0}},
    };
}

TEST(ActiveCmd, PReluGoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::Active, prelu_attrs(), EncoderContext{});
    EXPECT_EQ(result.names, (Names{"op", "op"}));
    const Words tile0 = {0x00000301, 0x20000044, 0x10000000, 0x10000400, 0, 0x10000800, 0, 0x00100140, 0x00400040,
                         0x00000040, 0x00000040, 0, 0, 0x3F800000, 0x3F800000, 0x3F000000, 0};
    const Words tile1 = {0x00000001, 0x20000088, 0x10000080, 0x10000480, 0, 0x10000880, 0, 0x00100124, 0x00240024,
                         0x00000024, 0x00000024, 0, 0, 0x3F800000, 0x3F800000, 0x3F000000, 0};
    EXPECT_EQ(command(result, 0), tile0);
    EXPECT_EQ(command(result, 1), tile1);

    CmdAttrs mixed = prelu_attrs();
    mixed.set("data0_format", Format::Int8);
    mixed.set("out_format", Format::Int16);
    const Words second = command(gen_op_cmd(CmdKind::Active, mixed, EncoderContext{}), 1);
    EXPECT_EQ(second[6], 0x48000000u);
    EXPECT_EQ(second[2], 0x10000040u);
    EXPECT_EQ(second[3], 0x10000480u);
    EXPECT_EQ(second[5], 0x10000880u);

    CmdAttrs bound = prelu_attrs();
    bound.set("relu_max_value", int64_t{15});
    EXPECT_EQ(gen_op_cmd(CmdKind::Active, bound, EncoderContext{}).words[11], 0x0F000000u);
}

TEST(ActiveCmd, Refusals) {
    CmdAttrs lower = relu6_attrs(10);
    lower.set("calc_type", std::string("relu"));
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Active, lower, EncoderContext{}); }, "[BUG] calc_type relu not supported");
    CmdAttrs bound = relu6_attrs(10);
    bound.set("relu_max_value", int64_t{16});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Active, bound, EncoderContext{}); },
                        "[ERROR] relu_max_value cmd set overflow! value 0x10, bit (28, 24)");
    CmdAttrs format = relu6_attrs(10);
    format.set("data_format", Format::Fp32);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Active, format, EncoderContext{}); }, "[BUG] in0_format fp32 not supported");
    CmdAttrs missing = relu6_attrs(10);
    missing.erase("out_format");
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Active, missing, EncoderContext{}); }, "[BUG] command attribute out_format missing");
    CmdAttrs prelu = prelu_attrs();
    prelu.set("data1_format", Format::Fp32);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Active, prelu, EncoderContext{}); }, "[BUG] in1_format fp32 not supported");
}

// ---- Batch norm ----

CmdAttrs bn_attrs() {
    return {
        {"cmd_addr", int64_t{0x20000000}}, {"data0_addr", int64_t{0x10000000}}, {"data1_addr", int64_t{0x60000000}},
        {"data2_addr", int64_t{0x60000100}}, {"out_addr", int64_t{0x10002000}}, {"shape", Ints{1, 8, 8, 80}},
        {"out_format", Format::Fp16}, {"data0_format", Format::Fp16},
        {"data1_format", Format::Fp16}, {"data2_format", Format::Fp16}, {"out_scale", 1.0},
        {"data0_scale", 1.0}, {"data1_scale", 1.0}, {"data2_scale", 1.0},
    };
}

TEST(BNCmd, GoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::BN, bn_attrs(), EncoderContext{});
    EXPECT_EQ(result.names, (Names{"op", "op"}));
    const Words cmd0 = {0x00000301, 0x20000044, 0x10000000, 0x60000000, 0x60000100, 0x10002000,
                        0x00000008, 0x00104040, 0x00500050, 0x00001400, 0x00001400, 0,
                        0,          0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
    const Words cmd1 = {0x00000001, 0x20000088, 0x10000080, 0x60000080, 0x60000180, 0x10002080,
                        0x00000008, 0x00104010, 0x00500050, 0x00001400, 0x00001400, 0,
                        0,          0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
    EXPECT_EQ(command(result, 0), cmd0);
    EXPECT_EQ(command(result, 1), cmd1);
    // Compacted, the first command is 16 words with bit 17 of its header set.
    const std::vector<uint32_t> compact = remove_next_addr(result.words);
    ASSERT_EQ(compact.size(), 32u);
    EXPECT_EQ(compact[0], 0x00020301u);

    CmdAttrs mixed = bn_attrs();
    mixed.set("data0_format", Format::Int8);
    mixed.set("out_format", Format::Int16);
    mixed.set("data0_scale", 0.125);
    const CmdResult mixed_result = gen_op_cmd(CmdKind::BN, mixed, EncoderContext{});
    const Words second = command(mixed_result, 1);
    EXPECT_EQ(second[6], 0x48000008u);
    EXPECT_EQ(second[14], 0x3E000000u);
    EXPECT_EQ(second[2], 0x10000040u);  // one byte per channel step
    EXPECT_EQ(second[3], 0x60000080u);
    EXPECT_EQ(second[4], 0x60000180u);
    EXPECT_EQ(second[5], 0x10002080u);
}

TEST(BNCmd, ChannelGroupTiling) {
    // The tile generator: a chunk per OP_FP16_UNIT_CHANNEL channels over the whole grid, pitches
    // of the whole tensor, offsets in each operand's own element size.
    CmdAttrs attrs = bn_attrs();
    attrs.set("shape", Ints{1, 2, 3, 300});
    attrs.set("data0_format", Format::Int8);
    attrs.set("data1_format", Format::Int16);
    attrs.set("data2_format", Format::Int16);
    const CmdResult result = gen_op_cmd(CmdKind::BN, attrs, EncoderContext{});
    ASSERT_EQ(result.names.size(), 5u);
    const int64_t chunks[] = {64, 64, 64, 64, 44};
    for (int64_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Words words = command(result, static_cast<size_t>(i));
        const int64_t offset = 64 * i;
        EXPECT_EQ(field(BN_CMD_LIST, words, "channel"), chunks[i]);
        EXPECT_EQ(field(BN_CMD_LIST, words, "in_c_stride"), 300u);
        EXPECT_EQ(field(BN_CMD_LIST, words, "out_c_stride"), 300u);
        EXPECT_EQ(field(BN_CMD_LIST, words, "in_wc_stride"), 6u * 300);
        EXPECT_EQ(field(BN_CMD_LIST, words, "height"), 1u);
        EXPECT_EQ(field(BN_CMD_LIST, words, "width"), 6u);
        EXPECT_EQ(words[0], i == 0 ? 0x301u : 0x1u);
        EXPECT_EQ(words[1], 0x20000000u + 68 * (i + 1));
        EXPECT_EQ(words[2], 0x10000000u + offset);
        EXPECT_EQ(words[3], 0x60000000u + 2 * offset);
        EXPECT_EQ(words[4], 0x60000100u + 2 * offset);
        EXPECT_EQ(words[5], 0x10002000u + 2 * offset);
    }

    // shape -> (height, width) of the position grid
    const struct {
        Ints shape;
        uint32_t height, width;
    } grids[] = {
        {{1, 56, 56, 64}, 1, 3136}, {{1, 64, 64, 32}, 2, 2048}, {{1, 112, 112, 32}, 4, 3136},
        {{4095, 2}, 1, 4095},       {{4096, 3}, 2, 2048},       {{8190, 3}, 2, 4095},
        {{7}, 1, 1},                {{0, 7}, 1, 1},
    };
    for (const auto& g : grids) {
        SCOPED_TRACE(shape_text(g.shape));
        CmdAttrs grid = bn_attrs();
        grid.set("shape", g.shape);
        const Words words = command(gen_op_cmd(CmdKind::BN, grid, EncoderContext{}), 0);
        EXPECT_EQ(field(BN_CMD_LIST, words, "height"), g.height);
        EXPECT_EQ(field(BN_CMD_LIST, words, "width"), g.width);
    }

    EncoderContext ctx;
    ctx.op_unit_channels.fp16 = 100;
    EXPECT_EQ(gen_op_cmd(CmdKind::BN, attrs, ctx).names.size(), 3u);  // the chunk is the setting, whatever the formats
    attrs.set("shape", Ints{1, 2, 3, 0});
    EXPECT_TRUE(gen_op_cmd(CmdKind::BN, attrs, EncoderContext{}).words.empty());
}

TEST(BNCmd, Refusals) {
    CmdAttrs prime = bn_attrs();
    prime.set("shape", Ints{4099, 8});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::BN, prime, EncoderContext{}); },
                        "[ERROR] batch-norm shape [4099, 8] cannot be cut into at most 4094 rows of at most 4095 "
                        "positions");
    CmdAttrs empty = bn_attrs();
    empty.set("shape", Ints{});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::BN, empty, EncoderContext{}); }, "[ERROR] batch-norm shape [] has no channel dimension");
    CmdAttrs wide = bn_attrs();
    wide.set("shape", Ints{1, 4094, 1, 4100});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::BN, wide, EncoderContext{}); },
                        "[ERROR] in_wc_stride cmd set overflow! value 0x1001ff8, bit (24, 0)");
    // The first operand with a bad format is reported, before any other.
    CmdAttrs formats = bn_attrs();
    formats.set("data0_format", Format::Fp32);
    formats.set("data1_format", Format::Fp32);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::BN, formats, EncoderContext{}); }, "[BUG] in0_format fp32 not supported");
}

// ---- Pooling ----

CmdAttrs pool_attrs() {
    return {
        {"cmd_addr", int64_t{0x1000}}, {"data_addr", int64_t{0x2000}}, {"out_addr", int64_t{0x3000}},
        {"out_format", Format::Fp16}, {"data_format", Format::Fp16}, {"out_scale", 1.0},
        {"data_scale", 1.0}, {"shape", Ints{1, 8, 8, 96}}, {"pool_mode", std::string("AvgPool")},
        {"pool_height", int64_t{2}}, {"pool_width", int64_t{2}}, {"pool_h_w", int64_t{0x4400}},
        {"data_channel_bias_width", int64_t{96}}, {"out_channel_bias_width", int64_t{96}},
        {"data_width_bias_width", int64_t{8}}, {"out_width_bias_width", int64_t{4}},
    };
}

TEST(PoolCmd, AvgPoolGoldenWords) {
    const CmdResult result = gen_op_cmd(CmdKind::Pool, pool_attrs(), EncoderContext{});
    EXPECT_EQ(result.names, (Names{"op", "op"}));
    const Words tile0 = {0x00000101, 0x00001044, 0x00002000, 0, 0, 0x00003000, 0x00400001, 0x00800840, 0x00600060,
                         0x00000300, 0x00000180, 0x00224400, 0, 0x3F800000, 0x3F800000, 0, 0};
    const Words tile1 = {0x00000001, 0x00001088, 0x00002080, 0, 0, 0x00003080, 0x00400001, 0x00800820, 0x00600060,
                         0x00000300, 0x00000180, 0x00224400, 0, 0x3F800000, 0x3F800000, 0, 0};
    EXPECT_EQ(command(result, 0), tile0);
    EXPECT_EQ(command(result, 1), tile1);
}

TEST(PoolCmd, WindowRulesAndTiles) {
    // MaxPool reads no window area and writes para 0.
    CmdAttrs max = pool_attrs();
    max.set("pool_mode", std::string("MaxPool"));
    max.erase("pool_h_w");
    const Words max_words = command(gen_op_cmd(CmdKind::Pool, max, EncoderContext{}), 0);
    EXPECT_EQ(field(POOL_CMD_LIST, max_words, "pool_mode"), 0u);
    EXPECT_EQ(field(POOL_CMD_LIST, max_words, "para"), 0u);
    EXPECT_EQ(max_words[11], 0x00220000u);

    // channels -> commands, the last one's channel count and next-command address
    const struct {
        int64_t channels;
        size_t commands;
        uint32_t last_channel;
    } tiles[] = {{64, 1, 64}, {65, 2, 1}, {0, 0, 0}};
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.channels);
        CmdAttrs attrs = pool_attrs();
        attrs.set("shape", Ints{1, 8, 8, t.channels});
        attrs.set("data_format", Format::Int8);
        attrs.set("out_format", Format::Int16);
        const CmdResult result = gen_op_cmd(CmdKind::Pool, attrs, EncoderContext{});
        ASSERT_EQ(result.names.size(), t.commands);
        if (t.commands == 0) continue;
        const Words last = command(result, t.commands - 1);
        EXPECT_EQ(field(POOL_CMD_LIST, last, "channel"), t.last_channel);
        EXPECT_EQ(last[1], 0x1000 + 68 * t.commands);
        EXPECT_EQ(last[2], 0x2000 + 64 * (t.commands - 1));
        EXPECT_EQ(last[5], 0x3000 + 128 * (t.commands - 1));
        EXPECT_EQ(last[6] & 0x78000000u, (2u << 29) | (1u << 27));
        EXPECT_EQ(field(POOL_CMD_LIST, last, "clr_cache"), t.commands == 1 ? 1u : 0u);
    }

    // The batch runs as more rows: 2 x 2047 fits the 12-bit height, 2 x 2048 does not.
    CmdAttrs batch = pool_attrs();
    batch.set("shape", Ints{2, 2047, 8, 16});
    EXPECT_EQ(field(POOL_CMD_LIST, command(gen_op_cmd(CmdKind::Pool, batch, EncoderContext{}), 0), "height"), 4094u);
    batch.set("shape", Ints{2, 2048, 8, 16});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Pool, batch, EncoderContext{}); }, "[ERROR] height 4096 or width 8 error");

    CmdAttrs half_scale = pool_attrs();
    half_scale.set("data_scale", 0.5);
    EXPECT_EQ(command(gen_op_cmd(CmdKind::Pool, half_scale, EncoderContext{}), 0)[14], 0x3F000000u);
}

TEST(PoolCmd, Refusals) {
    CmdAttrs rank3 = pool_attrs();
    rank3.set("shape", Ints{1, 8, 8});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Pool, rank3, EncoderContext{}); }, "[ERROR] pool shape [1, 8, 8] error");
    CmdAttrs mode = pool_attrs();
    mode.set("pool_mode", std::string("MinPool"));
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Pool, mode, EncoderContext{}); }, "[BUG] pool_mode MinPool error");
    CmdAttrs window = pool_attrs();
    window.set("pool_height", int64_t{16});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::Pool, window, EncoderContext{}); },
                        "[ERROR] pool_height cmd set overflow! value 0x10, bit (24, 20)");
    CmdAttrs format = pool_attrs();
    format.set("data_format", Format::Fp32);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Pool, format, EncoderContext{}); }, "[BUG] in_format fp32 not supported");
    CmdAttrs out_format = pool_attrs();
    out_format.set("out_format", Format::Fp32);
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Pool, out_format, EncoderContext{}); }, "[BUG] out_format fp32 not supported");
    CmdAttrs avg = pool_attrs();
    avg.erase("pool_h_w");
    expect_error<Bug>([&] { gen_op_cmd(CmdKind::Pool, avg, EncoderContext{}); }, "[BUG] command attribute pool_h_w missing");
}

}  // namespace
}  // namespace velkor::v180::bitloom
