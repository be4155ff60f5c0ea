// The gathered code (.text.velkor_hot, from the build type's list in tools/hot_text) fits the
// build it is in: the functions a compile runs lie in it. A list written from another build type
// names clones this one does not have, and a stale one misses what was added since; either leaves
// the code a compile runs spread over the rest of the program, which costs resident memory that no
// other test would see.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

#ifndef VELKOR_HOT_TEXT_GATHERED
TEST(HotText, ACompileRunsInTheGatheredCode) {
    GTEST_SKIP() << "this build gathers no code (VELKOR_HOT_TEXT off, or a sanitizer build)";
}
#else
// Of the functions a compile of a small generated model runs (static initialisers apart, which lie
// in a section of their own), at least this share lies in the gathered code. Measured on a DNN_S
// compile: 0.93 in the default and the Release build with lists written from each, 0.87 in a
// Release build gathering the list of the default build. What stays outside
// is code without a section of its own to gather (the YAML and protobuf libraries, the digest).
constexpr double kLeastShare = 0.90;

// The functions a callgrind profile says ran in `program`, by their symbol names.
std::set<std::string> functions_run(const std::string& profile_text, const fs::path& program) {
    std::map<std::string, std::string> objects, functions;
    std::set<std::string> ran;
    bool in_program = false;
    std::istringstream lines(profile_text);
    const std::string own = fs::weakly_canonical(program).string();
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find("=(");
        if (eq == std::string::npos) continue;
        const std::string kind = line.substr(0, eq);
        if (kind != "ob" && kind != "cob" && kind != "fn" && kind != "cfn") continue;
        const size_t close = line.find(')', eq);
        const std::string id = line.substr(eq + 2, close - eq - 2);
        auto& names = kind.ends_with("ob") ? objects : functions;
        if (close + 1 < line.size()) names[id] = line.substr(close + 2);
        if (kind == "ob") {
            // The gathered section lies before .text, where valgrind names no object.
            const std::string& object = names[id];
            std::error_code ec;
            in_program = object == "???" || fs::weakly_canonical(object, ec).string() == own;
        } else if (kind == "fn" && in_program) {
            ran.insert(names[id]);
        }
    }
    return ran;
}

TEST(HotText, ACompileRunsInTheGatheredCode) {
    if (run_shell("command -v valgrind >/dev/null").exit_code != 0) GTEST_SKIP() << "valgrind is not installed";
    TempDir dir;
    const CliResult made = run_program(VELKOR_MAKE_KWS_MODEL, fmt::format("'{}' --shapes DNN --sizes S --generations v180", dir.path().string()));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const fs::path profile = dir / "compile.callgrind";
    const CliResult run = run_shell(fmt::format(
        "cd '{}' && valgrind --tool=callgrind --demangle=no --callgrind-out-file='{}' '{}' run -c DNN_S_v180.yaml "
        "--set OUTPUT_FILE=out.c 2>&1",
        dir.path().string(), profile.string(), VELKOR_CLI));
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const CliResult sections = run_shell(fmt::format("'{}' -SW '{}'", VELKOR_READELF, VELKOR_CLI));
    std::istringstream section_lines(sections.output);
    uint64_t start = 0, end = 0;
    for (std::string line; std::getline(section_lines, line);) {
        std::istringstream words(line.substr(line.find(']') + 1));
        std::string name, type, address, offset, size;
        if (words >> name >> type >> address >> offset >> size && name == ".text.velkor_hot") {
            start = std::stoull(address, nullptr, 16);
            end = start + std::stoull(size, nullptr, 16);
        }
    }
    ASSERT_LT(start, end) << VELKOR_CLI << " has no .text.velkor_hot section: the list of functions did not reach the linker";

    std::map<std::string, uint64_t> addresses;
    std::istringstream symbols(run_shell(fmt::format("nm --defined-only '{}'", VELKOR_CLI)).output);
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name && (type == "t" || type == "T" || type == "w" || type == "W"))
            addresses.emplace(name, std::stoull(address, nullptr, 16));
    }

    std::ifstream file(profile);
    const std::string profile_text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t inside = 0, outside = 0;
    std::vector<std::string> outsiders;
    // Those outside that the list does not name are told first: they are what makes it stale.
    std::ifstream list_file(VELKOR_HOT_TEXT_LIST);
    std::set<std::string> listed;
    for (std::string name; list_file >> name;) listed.insert(name);
    for (const std::string& name : functions_run(profile_text, VELKOR_CLI)) {
        const auto found = addresses.find(name);
        if (found == addresses.end() || name.starts_with("_GLOBAL__sub_I")) continue;
        if (found->second >= start && found->second < end) {
            ++inside;
        } else {
            ++outside;
            outsiders.push_back(name);
        }
    }
    ASSERT_GT(inside + outside, 1000u) << "the profile names too few of the program's functions to judge";
    std::stable_partition(outsiders.begin(), outsiders.end(), [&](const std::string& name) { return !listed.count(name); });
    const double share = static_cast<double>(inside) / static_cast<double>(inside + outside);
    EXPECT_GE(share, kLeastShare) << fmt::format(
        "{} of the {} functions a DNN_S compile runs lie outside the gathered code (.text.velkor_hot), a share of {:.3f} "
        "inside, below {:.2f}: {} no longer fits this build; write it again (scripts/hot-text BUILD_DIR, from a build of "
        "each type, RelWithDebInfo and Release). The first outside: {}",
        outside, inside + outside, share, kLeastShare, VELKOR_HOT_TEXT_LIST,
        fmt::join(outsiders.begin(), outsiders.begin() + std::min<size_t>(outsiders.size(), 20), ", "));
}
#endif

}  // namespace
}  // namespace velkor::testing
