#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/common/text_table.h"

namespace velkor {
namespace {

TEST(TextTable, DisplayWidthCountsWideCharactersTwice) {
    struct Case {
        const char* text;
        int width;
    };
    const Case cases[] = {{"", 0}, {"Abs", 3}, {"维度", 4}, {"（权重）", 8}, {"H*W<=49，H", 10}, {"池化窗口H", 9}};
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(TextTable, RendersRuledSortedAlignedRows) {
    TextTable table({"KEY", "NOTE"});
    table.add_row({"b", "第1行\nsecond"});
    table.add_row({"B", ""});
    table.add_row({"a", "x"});
    EXPECT_EQ(table.render(),
              "+-----+--------+\n"
              "| KEY |  NOTE  |\n"
              "+-----+--------+\n"
              "|  b  | 第1行  |\n"
              "|     | second |\n"
              "|  B  |        |\n"
              "|  a  |   x    |\n"
              "+-----+--------+");
    table.set_align("KEY", 'l');
    table.set_align("NOTE", 'r');
    table.set_sortby("KEY");
    EXPECT_EQ(table.render(),
              "+-----+--------+\n"
              "| KEY |   NOTE |\n"
              "+-----+--------+\n"
              "| B   |        |\n"
              "| a   |      x |\n"
              "| b   |  第1行 |\n"
              "|     | second |\n"
              "+-----+--------+");
    EXPECT_THROW(table.set_sortby("nope"), Error);
    EXPECT_THROW(table.add_row({"only one"}), Bug);
}

}  // namespace
}  // namespace velkor
