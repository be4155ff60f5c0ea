// Every program and module the build links: a frame description (FDE) of no length that starts
// where another does hides that other from the unwinder's search table, and a throw through it ends
// in std::terminate. Read as the unwinder's table is made, from the FDEs' ranges.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor::testing {
namespace {

std::vector<std::string> linked_files() {
    std::vector<std::string> files;
    std::ifstream list(VELKOR_LINKED_FILES);
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) files.push_back(line);
    return files;
}

struct Frame {
    uint64_t start = 0, end = 0;
};

// The FDEs of `file`'s .eh_frame as readelf lists them ("... FDE cie=... pc=START..END").
std::vector<Frame> frames_of(const std::string& file, int& status) {
    std::vector<Frame> frames;
    const CliResult listed = run_shell(fmt::format("'{}' --debug-dump=frames '{}' 2>&1", VELKOR_READELF, file));
    status = listed.exit_code;
    const std::string& text = listed.output;
    for (size_t at = text.find(" FDE "); at != std::string::npos; at = text.find(" FDE ", at + 5)) {
        const size_t pc = text.find("pc=", at);
        const size_t line_end = text.find('\n', at);
        if (pc == std::string::npos || pc > line_end) continue;
        const size_t dots = text.find("..", pc);
        Frame frame;
        frame.start = std::stoull(text.substr(pc + 3, dots - pc - 3), nullptr, 16);
        frame.end = std::stoull(text.substr(dots + 2, line_end - dots - 2), nullptr, 16);
        frames.push_back(frame);
    }
    return frames;
}

// The function at `address`, by the program's symbols, for the message.
std::string function_at(const std::string& file, uint64_t address) {
    const std::string symbols = run_shell(fmt::format("nm -C --defined-only '{}' 2>/dev/null", file)).output;
    const std::string key = fmt::format("{:016x} ", address);
    std::string names;
    for (size_t at = symbols.find(key); at != std::string::npos; at = symbols.find(key, at + 1)) {
        if (at > 0 && symbols[at - 1] != '\n') continue;
        const size_t end = symbols.find('\n', at);
        names += (names.empty() ? "" : "; ") + symbols.substr(at + key.size() + 2, end - at - key.size() - 2);
    }
    return names.empty() ? "no symbol" : names;
}

class FramesApart : public ::testing::TestWithParam<std::string> {};

TEST_P(FramesApart, NoFrameOfNoLengthSharesItsStart) {
    const std::string& file = GetParam();
    int status = -1;
    const std::vector<Frame> frames = frames_of(file, status);
    ASSERT_EQ(status, 0) << VELKOR_READELF << " cannot read " << file;
    // A program of ours holds thousands; a module a few.
    ASSERT_FALSE(frames.empty()) << file << " holds no frame descriptions";
    std::map<uint64_t, std::vector<Frame>> by_start;
    for (const Frame& frame : frames) by_start[frame.start].push_back(frame);
    for (const auto& [start, sharing] : by_start) {
        if (sharing.size() < 2) continue;
        for (const Frame& frame : sharing)
            EXPECT_NE(frame.start, frame.end) << file << ": a frame description of no length at 0x" << std::hex << start
                                              << " shares its start with another, so that a throw through the code there ("
                                              << function_at(file, start) << ") may find no frame";
    }
}

// By its place in the build tree: two modules may share a name.
std::string file_name(const ::testing::TestParamInfo<std::string>& info) {
    const std::string tree = VELKOR_BINARY_DIR "/";
    std::string name = info.param.starts_with(tree) ? info.param.substr(tree.size()) : info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Linkage, FramesApart, ::testing::ValuesIn(linked_files()), file_name);

// The list is the build's own: an empty one would pass every program unread.
TEST(Linkage, ListsTheProgramsAndModules) {
    const std::vector<std::string> files = linked_files();
    const auto listed = [&](const std::string& tail) {
        for (const std::string& file : files)
            if (file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) return true;
        return false;
    };
    EXPECT_TRUE(listed("/bin/velkor")) << VELKOR_LINKED_FILES;
    EXPECT_TRUE(listed("/libvelkor_draw.so")) << VELKOR_LINKED_FILES;
    EXPECT_TRUE(listed("/test_linkage")) << VELKOR_LINKED_FILES;
}

}  // namespace
}  // namespace velkor::testing
