// Every command layout: its shape (fields inside the words, no overlap, the common header) and
// golden words packed from the layout's own worked examples.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {
namespace {

using Words = std::vector<uint32_t>;

struct Layout {
    const char* name;
    const FieldTable& table;
    int64_t ins_num;
    const char* cmd_type;  // the command-type row the kind emits
    size_t fields;         // number of fields the layout lists
};

const Layout kLayouts[] = {
    {"MCU_CMD_LIST", MCU_CMD_LIST, MCU_INS_NUM, "mcu", 7},
    {"TIME_CMD_LIST", TIME_CMD_LIST, TIME_INS_NUM, "time", 5},
};

TEST(Layouts, FieldsFitTheirWordsWithoutOverlap) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        EXPECT_EQ(layout.table.size(), layout.fields);
        EXPECT_EQ(layout.ins_num, CmdAssist::get_cmd_length_by_name(layout.cmd_type));
        std::vector<uint32_t> used(static_cast<size_t>(layout.ins_num), 0);
        std::vector<std::string> names;
        for (const auto& [name, field] : layout.table) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(std::find(names.begin(), names.end(), name) == names.end()) << "duplicate field";
            names.push_back(name);
            ASSERT_GE(field.word, 0);
            ASSERT_LT(field.word, layout.ins_num);
            ASSERT_LE(0, field.begin_bit);
            ASSERT_LE(field.begin_bit, field.end_bit);
            ASSERT_LE(field.end_bit, 31);
            const uint32_t mask = static_cast<uint32_t>(((uint64_t{1} << field.width()) - 1) << field.begin_bit);
            EXPECT_EQ(used[field.word] & mask, 0u) << "overlaps another field";
            used[field.word] |= mask;
        }
        // The common header: the compact flag the chain functions set is the table's own
        // next-address mode, and the type code sits in bits 7..0.
        const struct { const char* name; Field where; } header[] = {
            {"op_type", {0, 7, 0}}, {"addr_mode", {0, 16, 16}}, {"next_addr_mode", {0, 17, 17}},
            {"next_cmd_addr", {1, 31, 0}},
        };
        for (const auto& h : header) {
            const Field* field = layout.table.find(h.name);
            ASSERT_NE(field, nullptr) << h.name;
            EXPECT_EQ(field->word, h.where.word) << h.name;
            EXPECT_EQ(field->end_bit, h.where.end_bit) << h.name;
            EXPECT_EQ(field->begin_bit, h.where.begin_bit) << h.name;
        }
    }
}

// Packs `values` into a zero command of `layout` and checks the words; decoding gives the
// values back.
void expect_packed(const FieldTable& table, int64_t ins_num,
                   const std::vector<std::pair<std::string, int64_t>>& values, const Words& expected) {
    Words cmd(static_cast<size_t>(ins_num), 0);
    for (const auto& [name, value] : values) CmdAssist::set_cmd_domain(table, name, value, cmd);
    EXPECT_EQ(cmd, expected);
    for (const auto& [name, value] : decode_cmd(table, cmd)) {
        int64_t written = 0;
        for (const auto& [set_name, set_value] : values)
            if (set_name == name) written = set_value;
        EXPECT_EQ(value, static_cast<uint32_t>(written)) << name;
    }
}

TEST(Layouts, McuAndTimeGoldenWords) {
    expect_packed(MCU_CMD_LIST, MCU_INS_NUM,
                  {{"op_type", 2}, {"clr_cache", 1}, {"next_cmd_addr", 0x50}, {"struct_addr", 0x120}, {"sub_id", 0xFFFF}},
                  {0x102, 0x50, 0x120, 0xFFFF});
    expect_packed(TIME_CMD_LIST, TIME_INS_NUM, {{"op_type", 3}, {"next_cmd_addr", 12}, {"time_id", 0x1005}},
                  {3, 12, 0x1005});
}

}  // namespace
}  // namespace velkor::v180::bitloom
