#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "expect_error.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {
namespace {

const FieldTable kTable = {
    {"low", {0, 5, 2}},
    {"mid", {2, 15, 8}},
    {"flag", {0, 17, 17}},
    {"full", {1, 31, 0}},
};

TEST(SetCmdDomain, WritesTheFieldAndKeepsEveryOtherBit) {
    std::vector<uint32_t> cmd = {0x37, 0, 0};
    CmdAssist::set_cmd_domain(kTable, "low", 0xA, cmd);
    EXPECT_EQ(cmd[0], 0x2Bu);
    CmdAssist::set_cmd_domain(kTable, "mid", 5, cmd);
    CmdAssist::set_cmd_domain(kTable, "mid", 2, cmd);
    EXPECT_EQ(cmd[2], 0x200u) << "a second write replaces the first";
    CmdAssist::set_cmd_domain(kTable, "mid", 0, cmd);
    EXPECT_EQ(cmd[2], 0u);
    CmdAssist::set_cmd_domain(kTable, "full", 0xFFFFFFFF, cmd);
    EXPECT_EQ(cmd[1], 0xFFFFFFFFu);
    EXPECT_EQ(CmdAssist::get_cmd_domain(kTable, "low", cmd), 0xAu);
    EXPECT_EQ(cmd[0], 0x2Bu);
}

TEST(SetCmdDomain, RefusesValuesOutsideTheFieldBeforeWriting) {
    struct Case {
        const char* field;
        int64_t value;
        bool accepted;
        const char* message;
    };
    const Case cases[] = {
        {"mid", 0xFF, true, ""},
        {"mid", 0x1FF, false, "[ERROR] mid cmd set overflow! value 0x1ff, bit (16, 8)"},
        {"flag", 1, true, ""},
        {"flag", 2, false, "[ERROR] flag cmd set overflow! value 0x2, bit (18, 17)"},
        {"full", int64_t{1} << 32, false, "[ERROR] full cmd set overflow! value 0x100000000, bit (32, 0)"},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> cmd = {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F};
        const std::vector<uint32_t> before = cmd;
        if (c.accepted) {
            EXPECT_NO_THROW(CmdAssist::set_cmd_domain(kTable, c.field, c.value, cmd));
            EXPECT_EQ(CmdAssist::get_cmd_domain(kTable, c.field, cmd), static_cast<uint32_t>(c.value));
        } else {
            expect_error<Error>([&] { CmdAssist::set_cmd_domain(kTable, c.field, c.value, cmd); }, c.message);
            EXPECT_EQ(cmd, before);
        }
    }
    std::vector<uint32_t> cmd = {0, 0, 0};
    expect_error<Bug>([&] { CmdAssist::set_cmd_domain(kTable, "mid", -1, cmd); }, "[BUG] mid cmd set negative value -1");
    expect_error<Bug>([&] { CmdAssist::set_cmd_domain(kTable, "nope", 1, cmd); }, "[BUG] doamin nope error");
    std::vector<uint32_t> short_cmd = {0};
    expect_error<Bug>([&] { CmdAssist::set_cmd_domain(kTable, "mid", 1, short_cmd); },
                      "[BUG] field mid lies in word 2 of a command of 1 words");
    EXPECT_EQ(cmd, (std::vector<uint32_t>{0, 0, 0}));
}

TEST(CmdAssist, CeilDiv) {
    const struct { int64_t x, y, expected; } cases[] = {
        {7, 2, 4}, {8, 2, 4}, {0, 5, 0}, {-7, 2, -3}, {7, -2, -3}, {-7, -2, 4}, {1, 3, 1},
        {(int64_t{1} << 62) + 1, 2, (int64_t{1} << 61) + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(CmdAssist::ceil_div(c.x, c.y), c.expected) << c.x << " / " << c.y;
    EXPECT_THROW(CmdAssist::ceil_div(3, 0), Bug);
}

TEST(CmdAssist, CommandTypeLookups) {
    EXPECT_EQ(CmdAssist::get_cmd_name_by_id(65), "conv2d");
    EXPECT_EQ(CmdAssist::get_cmd_name_by_id(2), "mcu");
    EXPECT_EQ(CmdAssist::get_cmd_length_by_name("mcu"), 4);
    EXPECT_EQ(CmdAssist::get_cmd_length_by_name("op"), 17);
    EXPECT_EQ(CmdAssist::get_cmd_length_by_id(3), 3);
    EXPECT_EQ(CmdAssist::get_cmd_length_by_id(0), 13);
    EXPECT_EQ(CmdAssist::get_cmd_length_by_id(68), 12);
    expect_error<Bug>([] { CmdAssist::get_cmd_length_by_name("TIME"); }, "[BUG] command type TIME unknown");
    expect_error<Bug>([] { CmdAssist::get_cmd_length_by_id(69); }, "[BUG] command type 69 unknown");
}

// The table built from the encoders' layouts is the fixed command-type table, row for row.
TEST(CmdAssist, CommandTypesComeFromTheLayouts) {
    const struct { std::string_view name; int64_t type_id, ins_num; } expected[] = {
        {"mc", 0, 13}, {"op", 1, 17}, {"mcu", 2, 4}, {"time", 3, 3}, {"fc", 64, 9},
        {"conv2d", 65, 12}, {"ds_conv2d", 66, 14}, {"transpose", 67, 7}, {"deconv", 68, 12},
    };
    const std::vector<CmdInfo>& info = CmdAssist::CMD_INFO();
    ASSERT_EQ(info.size(), std::size(expected));
    for (size_t i = 0; i < info.size(); ++i) {
        EXPECT_EQ(info[i].name, expected[i].name) << i;
        EXPECT_EQ(info[i].type_id, expected[i].type_id) << i;
        EXPECT_EQ(info[i].ins_num, expected[i].ins_num) << i;
    }
    // Every command kind has its dispatch row and writes one of these types.
    for (size_t k = 0; k < std::size(CMD_KIND_NAMES); ++k) {
        const CmdLayout& layout = cmd_layout(static_cast<CmdKind>(k));
        EXPECT_EQ(CmdAssist::get_cmd_name_by_id(layout.type_id), layout.name) << CMD_KIND_NAMES[k];
    }
}

TEST(CmdAssist, Prune) {
    const struct {
        std::vector<double> value;
        double ratio;
        std::vector<double> expected;
    } cases[] = {
        {{0.5, -0.1, 0.3, -0.7, 0.2}, 40, {0.5, 0.0, 0.3, -0.7, 0.0}},
        {{0.5, -0.1, 0.3, -0.7, 0.2}, 50, {0.5, 0.0, 0.0, -0.7, 0.0}},  // 2.5 rounds up to 3
        {{1, -1, 1, 1}, 50, {1, -1, 1, 1}},                               // ties at the gate stay
        {{3, -1, 2}, 50, {3, 0, 0}},
        {{2, -2, 5, 1}, 0, {2, -2, 5, 1}},
        {{2, -2, 5, 0.5}, 10, {2, -2, 5, 0.5}},                          // 0.4 rounds to none
        {{0.9, -0.8, 0.1, 0.6, -0.3, 0.2, 0.7, -0.4}, 62.5, {0.9, -0.8, 0, 0, 0, 0, 0.7, 0}},
        {{0, 0, 0.5, 0.25}, 25, {0, 0, 0.5, 0.25}},
    };
    for (const auto& c : cases) {
        std::vector<double> value = c.value;
        std::vector<double>& result = CmdAssist::prune(value, c.ratio);
        EXPECT_EQ(&result, &value);
        EXPECT_EQ(value, c.expected) << "ratio " << c.ratio;
    }
    std::vector<double> value = {1.0, 2.0};
    expect_error<Error>([&] { prune(value, 100); },
                        "[ERROR] prune ratio 100 not supported: it must be at least 0 and below 100");
    expect_error<Error>([&] { prune(value, -5); },
                        "[ERROR] prune ratio -5 not supported: it must be at least 0 and below 100");
    expect_error<Error>([&] { prune(value, 75); }, "[ERROR] prune ratio 75 would prune 2 of 2 weights");
    std::vector<double> empty;
    EXPECT_THROW(prune(empty, 10), Error);
    EXPECT_EQ(value, (std::vector<double>{1.0, 2.0}));
}

TEST(TileUnits, ComeFromTheConfigurationWithinOneByte) {
    Config cfg;
    cfg.set("MAC_ROW_UNIT", "32");
    cfg.set("TRANS_COL_UNIT", "255");
    const EncoderContext ctx = EncoderContext::from_config(cfg);
    EXPECT_EQ(ctx.ROW_UNIT(), 32);
    EXPECT_EQ(ctx.TRANS_COL_UNIT(), 255);
    EXPECT_EQ(ctx.COL_UNIT_16BIT(), 16);
    EXPECT_EQ(ctx.COL_UNIT_8BIT(), 32);
    // A unit out of range is refused as it is set, and by the encoder that uses it, by one rule.
    expect_error<Error>([&] { cfg.set("MAC_COL_UNIT_8BIT", "256"); },
                        "[ERROR] MAC_COL_UNIT_8BIT 256 not supported: a tile unit is 1 to 255");
    EncoderContext bad;
    bad.trans_row_unit_8bit = 0;
    expect_error<Error>([&] { bad.TRANS_ROW_UNIT_8BIT(); },
                        "[ERROR] TRANS_ROW_UNIT_8BIT 0 not supported: a tile unit is 1 to 255");
}

// A context built from the defaults of the configuration is the one a test gets without any.
TEST(EncoderContext, DefaultsAreTheConfigurationDefaults) {
    const EncoderContext from_defaults = EncoderContext::from_config(Config{});
    const EncoderContext plain;
    EXPECT_EQ(from_defaults.mac_row_unit, plain.mac_row_unit);
    EXPECT_EQ(from_defaults.mac_col_unit_16bit, plain.mac_col_unit_16bit);
    EXPECT_EQ(from_defaults.mac_col_unit_8bit, plain.mac_col_unit_8bit);
    EXPECT_EQ(from_defaults.trans_row_unit_16bit, plain.trans_row_unit_16bit);
    EXPECT_EQ(from_defaults.trans_row_unit_8bit, plain.trans_row_unit_8bit);
    EXPECT_EQ(from_defaults.trans_col_unit, plain.trans_col_unit);
    EXPECT_EQ(from_defaults.data_compress, plain.data_compress);
    EXPECT_EQ(from_defaults.op_unit_channels.fp16, plain.op_unit_channels.fp16);
    EXPECT_EQ(from_defaults.op_unit_channels.int8, plain.op_unit_channels.int8);
    EXPECT_EQ(from_defaults.op_unit_channels.int16, plain.op_unit_channels.int16);
    EXPECT_EQ(from_defaults.ctypes_float, plain.ctypes_float);
}

// Each reading returns the value set last under its name, widened where the kind allows it; a
// missing name or another kind is a bug of the op that handed the attributes over.
TEST(CmdAttrs, ReadingsTakeTheLastValueOfTheirNameAndRefuseOtherKinds) {
    const std::vector<double> bias = {0.5, -1.0};
    CmdAttrs attrs{{"kernel_h", int64_t{3}}, {"relu", true}, {"scale", 0.25}, {"bias", bias}};
    attrs.set("kernel_h", int64_t{5});
    attrs.set(std::string("data_") + "format", Format::Int8);
    EXPECT_EQ(attrs.entries().size(), 5u);
    EXPECT_EQ(attrs.get_int("kernel_h"), 5);
    EXPECT_EQ(attrs.get_int("relu"), 1);
    EXPECT_EQ(attrs.get_double("kernel_h"), 5.0);
    EXPECT_EQ(attrs.get_double("scale"), 0.25);
    EXPECT_EQ(attrs.get_format("data_format"), Format::Int8);
    const LentValues lent = attrs.get_values("bias");
    ASSERT_EQ(lent.size(), 2u);
    EXPECT_EQ(std::get<std::span<const double>>(lent.numbers)[1], -1.0);

    expect_error<Bug>([&] { attrs.get_int("kernel_w"); }, "[BUG] command attribute kernel_w missing");
    expect_error<Bug>([&] { attrs.get_int("scale"); }, "[BUG] command attribute scale has the wrong kind");
    expect_error<Bug>([&] { attrs.get_double("relu"); }, "[BUG] command attribute relu has the wrong kind");
    expect_error<Bug>([&] { attrs.get_values("kernel_h"); }, "[BUG] command attribute kernel_h has the wrong kind");
    attrs.erase("kernel_h");
    EXPECT_FALSE(attrs.contains("kernel_h"));
    EXPECT_TRUE(attrs.contains("relu"));
}

}  // namespace
}  // namespace velkor::v180::bitloom
