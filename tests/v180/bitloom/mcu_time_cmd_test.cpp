#include <vector>

#include <gtest/gtest.h>

#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {
namespace {

using Words = std::vector<uint32_t>;

TEST(McuCmd, GoldenWords) {
    const struct {
        int64_t cmd_addr, struct_addr, type_id;
        Words words;
    } cases[] = {
        {0x40, 0x120, 0x10, {0x102, 0x50, 0x120, 0x10}},
        {0, 0, 0, {0x102, 16, 0, 0}},
        {0x20000010, 0xFFFFFFFF, 65535, {0x102, 0x20000020, 0xFFFFFFFF, 0xFFFF}},
    };
    for (const auto& c : cases) {
        const CmdAttrs attrs = {{"cmd_addr", c.cmd_addr},
                                {"mcu_struct_addr", c.struct_addr},
                                {"mcu_type_id", c.type_id},
                                {"data_addr", int64_t{7}}};
        const CmdResult result = gen_op_cmd(CmdKind::MCU, attrs, EncoderContext{});
        EXPECT_EQ(result.names, std::vector<std::string>{"mcu"});
        EXPECT_EQ(result.words, c.words);
        EXPECT_EQ(gen_op_cmd(CmdKind::MCU, attrs, EncoderContext{}).words, c.words) << "encoders keep nothing between calls";
    }
}

TEST(McuCmd, RefusesValuesTheFieldsCannotHold) {
    auto mcu = [](int64_t cmd_addr, int64_t struct_addr, int64_t type_id) {
        return gen_op_cmd(CmdKind::MCU, {{"cmd_addr", cmd_addr}, {"mcu_struct_addr", struct_addr}, {"mcu_type_id", type_id}}, EncoderContext{});
    };
    expect_error<Error>([&] { mcu(0, 0, 65536); }, "[ERROR] sub_id cmd set overflow! value 0x10000, bit (16, 0)");
    expect_error<Bug>([&] { mcu(0, 0, -1); }, "[BUG] sub_id cmd set negative value -1");
    expect_error<Error>([&] { mcu(0xFFFFFFF0, 0, 1); },
                        "[ERROR] next_cmd_addr cmd set overflow! value 0x100000000, bit (32, 0)");
    expect_error<Error>([&] { mcu(0, int64_t{1} << 32, 1); },
                        "[ERROR] struct_addr cmd set overflow! value 0x100000000, bit (32, 0)");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::MCU, {{"cmd_addr", int64_t{0}}, {"mcu_struct_addr", int64_t{0}}}, EncoderContext{}); },
                      "[BUG] command attribute mcu_type_id missing");
}

TEST(TimeCmd, GoldenWords) {
    const struct {
        int64_t cmd_addr, time_id;
        Words words;
    } cases[] = {
        {0, 0x1005, {3, 12, 0x1005}},
        {0x100, 65535, {3, 0x10C, 0xFFFF}},
    };
    for (const auto& c : cases) {
        const CmdResult result = gen_op_cmd(CmdKind::TIME, {{"cmd_addr", c.cmd_addr}, {"time_id", c.time_id}}, EncoderContext{});
        EXPECT_EQ(result.names, std::vector<std::string>{"time"});
        EXPECT_EQ(result.words, c.words);
    }
    expect_error<Error>([] { gen_op_cmd(CmdKind::TIME, {{"cmd_addr", int64_t{0}}, {"time_id", int64_t{65536}}}, EncoderContext{}); },
                        "[ERROR] time_id cmd set overflow! value 0x10000, bit (16, 0)");
    expect_error<Bug>([] { gen_op_cmd(CmdKind::TIME, {{"time_id", int64_t{1}}}, EncoderContext{}); }, "[BUG] command attribute cmd_addr missing");
}

TEST(GenOpCmd, KindsAreExactNames) {
    for (const char* kind : {"conv2d", "Time", "Fill", "mcu", ""})
        EXPECT_EQ(parse_cmd_kind(kind), std::nullopt) << kind;
    for (const std::string_view name : CMD_KIND_NAMES) {
        const std::optional<CmdKind> kind = parse_cmd_kind(name);
        ASSERT_TRUE(kind) << name;
        EXPECT_EQ(cmd_kind_name(*kind), name);
    }
    expect_error<Bug>([] { get_tmp_size(CmdKind::Conv2D, {}, EncoderContext{}); }, "[BUG] get_tmp_size can't find op: Conv2D");
}

}  // namespace
}  // namespace velkor::v180::bitloom
