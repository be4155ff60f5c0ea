// The fc command, the block copies of a run-time right operand, their scratch size, and the
// weight image of a constant right operand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_words.h"
#include "expect_error.h"
#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"

namespace velkor::v180::bitloom {
namespace {

using Ints = std::vector<int64_t>;
using Doubles = std::vector<double>;

// 8 rows of 64 times a frozen [64, 40] weight with a bias, all formats int8.
CmdAttrs fc_attrs() {
    return with_int8_example_quantisation({
        {"bias_value", Doubles(40, 1.0)},
        {"data_shape", Ints{8, 64}},
        {"weight_shape", Ints{64, 40}},
        {"weight_layout", std::string("IO")},
        {"out_shape", Ints{8, 40}},
        {"weight_len", int64_t{2600}},
        {"frozen_weight", true},
        {"weight_addr", int64_t{0x60000040}},
        {"data_addr", int64_t{0x10000000}},
        {"out_addr", int64_t{0x10000800}},
        {"cmd_addr", int64_t{0x20000100}},
    });
}

// A run-time right operand of `shape` at A = 0x10000100, scratch at T = 0x10004000.
CmdAttrs runtime_attrs(const Ints& shape, const std::string& format_name) {
    const Format format = *numkit::parse_format(format_name);
    CmdAttrs attrs = fc_attrs();
    attrs.erase("bias_value");
    attrs.erase("bias_scale");
    attrs.erase("weight_len");
    attrs.set("frozen_weight", false);
    attrs.set("weight_shape", shape);
    attrs.set("data_shape", Ints{1, shape[0]});
    attrs.set("out_shape", Ints{1, shape[1]});
    attrs.set("weight_format", format);
    attrs.set("weight_addr", int64_t{0x10000100});
    attrs.set("tmp_addr", int64_t{0x10004000});
    return attrs;
}

uint32_t fc_field(const Words& words, const char* name, size_t pos = 0) {
    return CmdAssist::get_cmd_domain(MATMUL_CMD_LIST, name, std::span<const uint32_t>(words).subspan(pos));
}

EncoderContext units(int64_t row, int64_t col_8bit, int64_t col_16bit, bool compress) {
    EncoderContext ctx;
    ctx.mac_row_unit = row;
    ctx.mac_col_unit_8bit = col_8bit;
    ctx.mac_col_unit_16bit = col_16bit;
    ctx.data_compress = compress;
    return ctx;
}

TEST(MatMulCmd, GoldenWords) {
    const EncoderContext ctx = units(16, 32, 16, true);
    const CmdResult result = gen_op_cmd(CmdKind::MatMul, fc_attrs(), ctx);
    EXPECT_EQ(result.names, std::vector<std::string>{"fc"});
    // 64 rows in 4 tiles of 16, 40 columns in tiles of 32 and 8; scales 0.5 x 0.25 / 1 at 8 bits:
    // k 4, multiplier 255; bias 0.5 / 1: shift 0, multiplier 64.
    const Words golden = {0x140,      0x20000124, 0x10000000, 0x60000040, 0x10000800,
                          0x00400028, 0x04021008, 0x08804007, 0x00FF0040};
    EXPECT_EQ(result.words, golden);
}

TEST(MatMulCmd, TilesCountWholeAndLastTiles) {
    const struct {
        Ints shape;
        uint32_t row_loops, last_row, col_loops, last_col;
    } cases[] = {
        {{300, 100}, 5, 44, 4, 4},
        {{128, 64}, 2, 64, 2, 32},
        {{20, 7}, 1, 20, 1, 7},
    };
    for (bool compress : {true, false}) {
        // The column unit follows DATA_COMPRESS_ENABLE alone, whatever the formats.
        const EncoderContext ctx = compress ? units(64, 32, 5, true) : units(64, 5, 32, false);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shape[0]);
            CmdAttrs attrs = fc_attrs();
            attrs.erase("bias_value");
            attrs.set("weight_shape", c.shape);
            const Words words = gen_op_cmd(CmdKind::MatMul, attrs, ctx).words;
            EXPECT_EQ(fc_field(words, "w_total_row"), c.shape[0]);
            EXPECT_EQ(fc_field(words, "w_total_col"), c.shape[1]);
            EXPECT_EQ(fc_field(words, "w_row_loop_num"), c.row_loops);
            EXPECT_EQ(fc_field(words, "w_last_row"), c.last_row);
            EXPECT_EQ(fc_field(words, "w_col_loop_num"), c.col_loops);
            EXPECT_EQ(fc_field(words, "w_last_col"), c.last_col);
        }
    }
}

// Scales 1/16 x 1/2 / 1 give k 2 at 8 bits; at 16 bits an int8 weight scale is taken / 256.
TEST(MatMulCmd, FormatsChooseFormatBitsAndAccumulationWidth) {
    const EncoderContext ctx;
    const struct {
        const char *data, *weight, *out;
        uint32_t bits, k, scale_a_q;
    } cases[] = {
        {"int8", "int8", "int8", 0b111, 2, 255},
        {"int8", "int8", "int16", 0b110, 2, 65535},
        {"int8", "int16", "int8", 0b101, 2, 255},
        {"int16", "int16", "int16", 0b000, 10, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data) + "/" + c.weight + "/" + c.out);
        const CmdAttrs attrs = unbiased_in_formats(fc_attrs(), *numkit::parse_format(c.data),
                                                   *numkit::parse_format(c.weight), *numkit::parse_format(c.out));
        const Words words = gen_op_cmd(CmdKind::MatMul, attrs, ctx).words;
        EXPECT_EQ((fc_field(words, "data_format") << 2) | (fc_field(words, "weight_format") << 1) |
                      fc_field(words, "out_format"),
                  c.bits);
        EXPECT_EQ(fc_field(words, "k"), c.k);
        EXPECT_EQ(fc_field(words, "scale_a_q"), c.scale_a_q);
        for (const char* name : {"add_bias", "bias_k", "scale_b_q"}) EXPECT_EQ(fc_field(words, name), 0u) << name;
    }
    CmdAttrs zero = fc_attrs();
    zero.set("out_scale", 0.0);
    const Words words = gen_op_cmd(CmdKind::MatMul, zero, ctx).words;
    for (const char* name : {"k", "scale_a_q", "bias_k", "scale_b_q"}) EXPECT_EQ(fc_field(words, name), 0u) << name;
}

TEST(MatMulCmd, RefusesWhatTheCommandCannotHold) {
    const EncoderContext ctx;
    const struct {
        CmdKey key;
        CmdValue value;
        const char* message;
    } cases[] = {
        {"data_format", Format::Fp16, "[ERROR] data_format fp16 not supported"},
        {"weight_format", Format::Fp16, "[ERROR] weight_format fp16 not supported"},
        {"out_format", Format::Fp32, "[ERROR] out_format fp32 not supported"},
        {"data_shape", Ints{256, 64}, "[ERROR] batch cmd set overflow! value 0x100, bit (32, 24)"},
    };
    for (const auto& c : cases) {
        CmdAttrs attrs = fc_attrs();
        attrs.set(c.key, c.value);
        expect_error<Error>([&] { gen_op_cmd(CmdKind::MatMul, attrs, ctx); }, c.message);
    }
    CmdAttrs attrs = fc_attrs();
    attrs.set("data_shape", Ints{255, 64});
    EXPECT_EQ(fc_field(gen_op_cmd(CmdKind::MatMul, attrs, ctx).words, "batch"), 255u);
    // A bias needs its scale; without a bias none is read.
    attrs.erase("bias_scale");
    EXPECT_THROW(gen_op_cmd(CmdKind::MatMul, attrs, ctx), Bug);
    attrs.erase("bias_value");
    EXPECT_EQ(fc_field(gen_op_cmd(CmdKind::MatMul, attrs, ctx).words, "add_bias"), 0u);
    // Past the tiles its field counts, the refusal says where MAC_ROW_UNIT was given.
    Config given;
    given.apply_override("MAC_ROW_UNIT=16");
    CmdAttrs rows = fc_attrs();
    rows.set("data_shape", Ints{8, 4864});
    rows.set("weight_shape", Ints{4864, 40});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::MatMul, rows, EncoderContext::from_config(given)); },
                        "[ERROR] w_row_loop_num cmd set overflow! value 0x130, bit (32, 24): 4864 rows are 304 tiles of "
                        "MAC_ROW_UNIT 16 rows, past the 255 the field counts; set MAC_ROW_UNIT to 20 or more, as the "
                        "hardware has it, in --set");
}

// Past the column tiles their field counts, the refusal names the column unit of the data's
// width, and where it was given; a unit at its default is named with no place.
TEST(MatMulCmd, ColumnTilesPastTheirFieldNameTheirUnit) {
    testing::TempDir dir;
    const std::string file = dir.write("cfg.yaml", "MEMINFO: false\nMAC_COL_UNIT_16BIT: 1\n").string();
    const std::string overflow = "[ERROR] w_col_loop_num cmd set overflow! value 0x1b4, bit (24, 16): 436 columns are ";
    const struct {
        std::vector<std::string> overrides;
        bool from_file;
        std::string message;
    } cases[] = {
        {{}, true,
         overflow + "436 tiles of MAC_COL_UNIT_16BIT 1 column, past the 255 the field counts; set MAC_COL_UNIT_16BIT to 2 "
                    "or more, as the hardware has it, at line 2 of " + file},
        {{"MAC_COL_UNIT_16BIT=1"}, false,
         overflow + "436 tiles of MAC_COL_UNIT_16BIT 1 column, past the 255 the field counts; set MAC_COL_UNIT_16BIT to 2 "
                    "or more, as the hardware has it, in --set"},
        {{"DATA_COMPRESS_ENABLE=true", "MAC_COL_UNIT_8BIT=1"}, true,
         overflow + "436 tiles of MAC_COL_UNIT_8BIT 1 column, past the 255 the field counts; set MAC_COL_UNIT_8BIT to 2 "
                    "or more, as the hardware has it, in --set"},
    };
    for (const auto& c : cases) {
        Config cfg;
        if (c.from_file) cfg = Config::load_file(file, c.overrides);
        for (const std::string& assignment : c.from_file ? std::vector<std::string>{} : c.overrides) cfg.apply_override(assignment);
        CmdAttrs attrs = fc_attrs();
        attrs.set("weight_shape", Ints{64, 436});
        attrs.set("out_shape", Ints{8, 436});
        attrs.set("bias_value", Doubles(436, 1.0));
        expect_error<Error>([&] { gen_op_cmd(CmdKind::MatMul, attrs, EncoderContext::from_config(cfg)); }, c.message);
    }
    // Set in memory: named, with no place.
    EncoderContext units;
    units.mac_col_unit_16bit = 1;
    CmdAttrs attrs = fc_attrs();
    attrs.set("weight_shape", Ints{64, 436});
    expect_error<Error>([&] { gen_op_cmd(CmdKind::MatMul, attrs, units); },
                        overflow + "436 tiles of MAC_COL_UNIT_16BIT 1 column, past the 255 the field counts; set "
                                   "MAC_COL_UNIT_16BIT to 2 or more, as the hardware has it");
}

// Units 2 x 2, an int8 operand of 3 x 3: four copies, then the fc command reading the scratch.
TEST(MatMulCmd, RuntimeOperandIsCopiedBlockByBlock) {
    const EncoderContext ctx = units(2, 2, 7, true);
    const CmdAttrs attrs = runtime_attrs({3, 3}, "int8");
    const CmdResult result = gen_op_cmd(CmdKind::MatMul, attrs, ctx);
    EXPECT_EQ(result.names, std::vector<std::string>{"fc"}) << "one name for all the op's commands";
    ASSERT_EQ(result.words.size(), 4 * COPY_INS_NUM + MATMUL_INS_NUM);
    const uint32_t A = 0x10000100, T = 0x10004000;
    const struct {
        uint32_t width, channel, data_addr, out_addr, in_c_stride, out_c_stride;
    } copies[] = {
        {2, 2, A + 0, T + 0, 3, 2},
        {2, 1, A + 2, T + 4, 3, 1},
        {1, 2, A + 6, T + 6, 3, 2},
        {1, 1, A + 8, T + 8, 3, 1},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::span<const uint32_t> copy = std::span<const uint32_t>(result.words).subspan(i * COPY_INS_NUM);
        auto field = [&](const char* name) { return CmdAssist::get_cmd_domain(COPY_CMD_LIST, name, copy); };
        EXPECT_EQ(field("op_type"), 1u);
        EXPECT_EQ(field("next_cmd_addr"), 0x20000100 + (i + 1) * COPY_INS_NUM * 4) << "the copies form one chain";
        EXPECT_EQ(field("height"), 1u);
        EXPECT_EQ(field("width"), copies[i].width);
        EXPECT_EQ(field("channel"), copies[i].channel);
        EXPECT_EQ(field("data_addr"), copies[i].data_addr);
        EXPECT_EQ(field("out_addr"), copies[i].out_addr);
        EXPECT_EQ(field("in_c_stride"), copies[i].in_c_stride);
        EXPECT_EQ(field("out_c_stride"), copies[i].out_c_stride);
        EXPECT_EQ(field("in_format"), 1u);
        EXPECT_EQ(field("out_format"), 1u);
    }
    const size_t fc = 4 * COPY_INS_NUM;
    EXPECT_EQ(fc_field(result.words, "op_type", fc), 64u);
    EXPECT_EQ(fc_field(result.words, "weight_addr", fc), T);
    EXPECT_EQ(fc_field(result.words, "next_cmd_addr", fc), 0x20000100 + (fc + MATMUL_INS_NUM) * 4);
    EXPECT_EQ(fc_field(result.words, "w_row_loop_num", fc), 2u);
    EXPECT_EQ(fc_field(result.words, "w_last_col", fc), 1u);
    EXPECT_EQ(get_tmp_size(CmdKind::MatMul, attrs, ctx), 9);
    EXPECT_EQ(get_tmp_size(CmdKind::MatMul, runtime_attrs({3, 3}, "int16"), ctx), 18);

    // 2-byte elements move the copies' addresses 2 bytes per element.
    const Words wide = gen_op_cmd(CmdKind::MatMul, runtime_attrs({3, 3}, "int16"), ctx).words;
    const std::span<const uint32_t> last = std::span<const uint32_t>(wide).subspan(3 * COPY_INS_NUM);
    EXPECT_EQ(CmdAssist::get_cmd_domain(COPY_CMD_LIST, "data_addr", last), A + 16);
    EXPECT_EQ(CmdAssist::get_cmd_domain(COPY_CMD_LIST, "out_addr", last), T + 16);
}

TEST(MatMulCmd, RuntimeOperandWithinOneBlockIsReadWhereItStands) {
    const EncoderContext ctx = units(2, 2, 7, true);
    const CmdAttrs attrs = runtime_attrs({2, 2}, "int8");
    const CmdResult result = gen_op_cmd(CmdKind::MatMul, attrs, ctx);
    ASSERT_EQ(result.words.size(), static_cast<size_t>(MATMUL_INS_NUM));
    EXPECT_EQ(fc_field(result.words, "weight_addr"), 0x10000100u);
    EXPECT_EQ(get_tmp_size(CmdKind::MatMul, attrs, ctx), 0);

    // One more row: two copies, the second ROW_UNIT x columns elements into the scratch.
    const Words rows = gen_op_cmd(CmdKind::MatMul, runtime_attrs({3, 2}, "int8"), ctx).words;
    ASSERT_EQ(rows.size(), 2 * COPY_INS_NUM + MATMUL_INS_NUM);
    EXPECT_EQ(CmdAssist::get_cmd_domain(COPY_CMD_LIST, "out_addr", std::span<const uint32_t>(rows).subspan(COPY_INS_NUM)),
              0x10004000u + 4);
    // A scale of 0 has no reciprocal: the copies cannot be written.
    CmdAttrs zero = runtime_attrs({3, 2}, "int8");
    zero.set("weight_scale", 0.0);
    expect_error<Error>([&] { gen_op_cmd(CmdKind::MatMul, zero, ctx); },
                        "[ERROR] weight_scale 0: a run-time right operand cannot be copied into block order");
}

// The scratch size and the copies follow one column unit: an int8 operand of 16 x 20 with
// 16-column tiles is copied and needs its 320 bytes, an int16 one with 32-column tiles is not.
TEST(MatMulCmd, ScratchSizeAndCopiesAgree) {
    const struct {
        bool compress;
        const char* format;
        size_t copies;
        int64_t tmp_size;
    } cases[] = {
        {false, "int8", 2, 320},
        {true, "int16", 0, 0},
        {true, "int8", 0, 0},
        {false, "int16", 2, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const EncoderContext ctx = units(16, 32, 16, c.compress);
        const CmdAttrs attrs = runtime_attrs({16, 20}, c.format);
        EXPECT_EQ(gen_op_cmd(CmdKind::MatMul, attrs, ctx).words.size(), c.copies * COPY_INS_NUM + MATMUL_INS_NUM);
        EXPECT_EQ(get_tmp_size(CmdKind::MatMul, attrs, ctx), c.tmp_size);
    }
}

// Units 2 x 2, a 3 x 3 matrix W (Wrc = 10 r + c) with the bias 100, 101, 102.
TEST(MatMulCmd, WeightImageOrder) {
    const EncoderContext ctx = units(2, 2, 5, true);
    CmdAttrs attrs = fc_attrs();
    attrs.set("weight_shape", Ints{3, 3});
    attrs.set("weight_value", Doubles{0, 1, 2, 10, 11, 12, 20, 21, 22});
    attrs.set("bias_value", Doubles{100, 101, 102});
    attrs.set("weight_scale", 0.0);
    attrs.set("bias_scale", 0.0);
    const Ints golden = {0, 1, 10, 11, 100, 101, 2, 12, 102, 20, 21, 22};
    const WeightImage image = update_weights(CmdKind::MatMul, attrs, ctx);
    EXPECT_EQ(image.hard_value.widen(), golden);
    // The plain numbers: the first few and the count, the whole image only for compression.
    EXPECT_EQ(image.head, (Doubles{0, 1, 10, 11, 100}));
    EXPECT_EQ(image.count, golden.size());
    EXPECT_TRUE(image.value.empty());
    attrs.set("compress_enable", true);
    EXPECT_EQ(Doubles(golden.begin(), golden.end()), update_weights(CmdKind::MatMul, attrs, ctx).value);
    attrs.erase("compress_enable");

    // Without a bias: the blocks alone. Another column unit changes the order.
    attrs.erase("bias_value");
    EXPECT_EQ(update_weights(CmdKind::MatMul, attrs, ctx).hard_value.widen(), (Ints{0, 1, 10, 11, 2, 12, 20, 21, 22}));
    const EncoderContext ctx_wide = units(2, 2, 5, false);
    EXPECT_EQ(update_weights(CmdKind::MatMul, attrs, ctx_wide).hard_value.widen(), (Ints{0, 1, 2, 10, 11, 12, 20, 21, 22}));
}

TEST(MatMulCmd, WeightsAndBiasConvertByTheirOwnScale) {
    const EncoderContext ctx;
    CmdAttrs attrs = fc_attrs();
    attrs.set("weight_shape", Ints{1, 2});
    attrs.set("weight_value", Doubles{2.9, -2.9});
    attrs.set("bias_value", Doubles{1.0, -1.0});
    attrs.set("weight_scale", 0.0);
    attrs.set("bias_format", Format::Int16);
    attrs.set("bias_scale", 1.0 / 1024);
    const WeightImage image = update_weights(CmdKind::MatMul, attrs, ctx);
    EXPECT_EQ(image.head, (Doubles{2.9, -2.9, 1.0, -1.0}));
    EXPECT_EQ(image.hard_value.widen(), (Ints{2, -2, 1024, -1024})) << "codes truncated; the bias quantised to int16";
    // No scale at all: half-precision patterns whatever the format.
    attrs.erase("weight_scale");
    attrs.erase("bias_scale");
    EXPECT_EQ(update_weights(CmdKind::MatMul, attrs, ctx).hard_value.widen()[0], 0x41CD);
}

}  // namespace
}  // namespace velkor::v180::bitloom
