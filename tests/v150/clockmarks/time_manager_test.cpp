#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/clockmarks.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::clockmarks {
namespace {

// A full-form time command at address 0: type 3, next address 12, the cursor id.
std::vector<uint32_t> time_cmd(uint32_t cursor) { return {3, 12, cursor}; }

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(TimeManager, CursorIdsCountFromOneInWrappingOrder) {
    TimeManager tm;
    const std::vector<uint32_t> op_cmd = {0x41, 0x1234, 0x5678};
    EXPECT_EQ(tm.insert_time_cursor(op_cmd, "conv", v180::bitloom::EncoderContext{}), join({time_cmd(4097), op_cmd, time_cmd(8193)}));
    EXPECT_EQ(tm.insert_time_cursor({}, "empty", v180::bitloom::EncoderContext{}), join({time_cmd(4098), time_cmd(8194)}));

    // Both settings on: the inner pair has the smaller id.
    std::vector<uint32_t> inner = tm.insert_time_cursor(op_cmd, "conv", v180::bitloom::EncoderContext{});
    EXPECT_EQ(tm.insert_time_cursor(inner, "conv", v180::bitloom::EncoderContext{}),
              join({time_cmd(4100), time_cmd(4099), op_cmd, time_cmd(8195), time_cmd(8196)}));
    EXPECT_EQ(tm.time_table(),
              "TIME_ID: OP_NAME\n"
              "      1: conv\n"
              "      2: empty\n"
              "      3: conv\n"
              "      4: conv\n");

    ::testing::internal::CaptureStdout();
    TimeManager().dump_ops();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "TIME_ID: OP_NAME\n");
}

TEST(TimeManager, WrappedCommandsCompactToTwoWordsEach) {
    TimeManager tm;
    auto compact = v180::bitloom::remove_next_addr(tm.insert_time_cursor({}, "a", v180::bitloom::EncoderContext{}));
    EXPECT_EQ(compact, (std::vector<uint32_t>{3 | 0x20000, 4097, 3 | 0x20000, 8193}));
}

TEST(TimeManager, ACursorIdBeyondItsFieldRegistersNothing) {
    TimeManager tm;
    // The end cursor of id 57343 is 65535, the widest the field holds.
    for (int i = 1; i < 57343; ++i) tm.insert_time_cursor({}, "op", v180::bitloom::EncoderContext{});
    EXPECT_EQ(tm.insert_time_cursor({}, "last", v180::bitloom::EncoderContext{}).back(), 65535u);
    try {
        tm.insert_time_cursor({7}, "too_far", v180::bitloom::EncoderContext{});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] time_id cmd set overflow! value 0x10000, bit (16, 0)");
    }
    EXPECT_EQ(tm.time_ops().size(), 57343u);
    EXPECT_EQ(tm.time_ops().back(), (std::pair<int64_t, std::string>{57343, "last"}));
    EXPECT_ANY_THROW(tm.insert_time_cursor({7}, "still_too_far", v180::bitloom::EncoderContext{}));
}

}  // namespace
}  // namespace velkor::v150::clockmarks
