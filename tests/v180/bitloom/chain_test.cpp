#include <vector>

#include <gtest/gtest.h>

#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {
namespace {

using Words = std::vector<uint32_t>;

const Words kTime = {3, 12, 5};
const Words kMcu = {0x102, 0x50, 0x120, 0x10};

Words join(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(RemoveNextAddr, DropsWordOneOfEveryCommandByItsOwnHeader) {
    const struct {
        Words full, compact;
    } cases[] = {
        {kTime, {0x20003, 5}},
        {kMcu, {0x20102, 0x120, 0x10}},
        {join({kTime, {0x102, 0x1C, 0x120, 0x10}}), {0x20003, 5, 0x20102, 0x120, 0x10}},
        {{0x102, 0x102, 7, 8}, {0x20102, 7, 8}},  // word 1 equal to word 0 is dropped all the same
    };
    for (const auto& c : cases) {
        const Words before = c.full;
        EXPECT_EQ(remove_next_addr(c.full), c.compact);
        EXPECT_EQ(c.full, before);
    }
}

TEST(RemoveNextAddr, RefusesStreamsThatDoNotParse) {
    expect_error<Bug>([] { remove_next_addr(Words{}); }, "[BUG] remove_next_addr of an empty command list");
    expect_error<Bug>([] { remove_next_addr(Words{0x45, 0, 0}); }, "[BUG] command type 69 unknown");
    expect_error<Bug>([] { remove_next_addr(Words{0x102, 0x50, 0x120}); },
                      "[BUG] mcu command at word 0 needs 4 words, 3 remain");
    // Compacting twice would read the lengths of the full form against compact words.
    expect_error<Bug>([] { remove_next_addr(remove_next_addr(join({kTime, kMcu}))); },
                      "[BUG] time command at word 0 is not in the full form");
}

TEST(SetLastCmd, ClosesTheChainAtTheLastCommand) {
    Words compact = remove_next_addr(join({kTime, kMcu}));
    EXPECT_EQ(set_last_cmd(compact, false), (Words{0x20003, 5, 0x102, 0x70000000, 0x120, 0x10}));

    Words full = kMcu;
    EXPECT_EQ(set_last_cmd(full, true), (Words{0x102, 0x70000000, 0x120, 0x10}));

    Words single = remove_next_addr(kTime);
    EXPECT_EQ(set_last_cmd(single, false), (Words{3, 0x70000000, 5}));

    // An op wrapped in time commands keeps the type list of its own command: the end marker
    // still goes behind the header of the time command that really ends the list.
    Words wrapped = remove_next_addr(join({kTime, kMcu, {3, 12, 0x2001}}));
    EXPECT_EQ(set_last_cmd(wrapped, false), (Words{0x20003, 5, 0x20102, 0x120, 0x10, 3, 0x70000000, 0x2001}));
}

TEST(SetLastCmd, RefusesAListInTheOtherFormWithoutChangingIt) {
    Words full = join({kTime, kMcu});
    const Words before = full;
    expect_error<Bug>([&] { set_last_cmd(full, false); }, "[BUG] time command at word 0 is not in the compact form");
    EXPECT_EQ(full, before);
    Words empty;
    expect_error<Bug>([&] { set_last_cmd(empty, true); }, "[BUG] set_last_cmd of an empty command list");
}

TEST(SetLastCmd, OpCommandsOfAFill) {
    const CmdResult fill = gen_op_cmd(CmdKind::FILL, {{"cmd_addr", int64_t{0x20000000}}, {"out_addr", int64_t{0x10000000}},
                                               {"shape", std::vector<int64_t>{100}}, {"out_format", Format::Fp16}}, EncoderContext{});
    Words cmd = remove_next_addr(fill.words);
    ASSERT_EQ(cmd.size(), 32u);
    EXPECT_EQ(cmd[0], 0x20101u);
    EXPECT_EQ(cmd[16], 0x20001u);
    EXPECT_EQ(cmd[1], 0x80000000u) << "word 2 moved up";
    set_last_cmd(cmd, false);
    ASSERT_EQ(cmd.size(), 33u);
    EXPECT_EQ(cmd[16], 0x1u);
    EXPECT_EQ(cmd[17], CMD_CHAIN_END);
    EXPECT_EQ(cmd[18], 0x80000000u);
}

TEST(SplitCmds, FindsEveryCommand) {
    const std::vector<CmdSpan> spans = split_cmds(join({kTime, kMcu}), false);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].pos, 0u);
    EXPECT_EQ(spans[0].type_id, 3);
    EXPECT_EQ(spans[1].pos, 3u);
    EXPECT_EQ(spans[1].length, 4u);
    EXPECT_EQ(spans[1].type_id, 2);
}

}  // namespace
}  // namespace velkor::v180::bitloom
