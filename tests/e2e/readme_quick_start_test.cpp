// The README's quick start, run as written: its shell blocks, in a fresh directory with an
// installed velkor on PATH, take a real graph to a C file and a container on each road.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/installed.h"
#include "support/readme.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the quick start's shell blocks in `workdir` as a user of the installed velkor would: a
// bare environment whose PATH holds the system's programs only, PREFIX the installed prefix and
// MODELS the graphs' folder; then says where the programs were found.
testing::CliResult run_script(const std::string& blocks, const fs::path& workdir, const fs::path& prefix,
                              const fs::path& models) {
    const fs::path script = workdir / "quick_start.sh";
    std::ofstream(script) << blocks << "echo \"velkor from $(command -v velkor), list_graph_nodes from $(command -v list_graph_nodes)\"\n";
    return testing::run_shell(fmt::format("cd '{}' && env -i HOME='{}' PATH=/usr/bin:/bin PREFIX='{}' MODELS='{}' timeout 300 "
                                          "bash -euo pipefail '{}' 2>&1",
                                          workdir.string(), workdir.string(), prefix.string(), models.string(),
                                          script.string()));
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ReadmeQuickStart, CompilesARealGraphOnEachRoadWithTheInstalledPrograms) {
    const fs::path models = testing::models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    const std::vector<testing::FencedBlock> blocks = testing::readme_blocks("### Quick start");
    const std::string script = testing::joined_blocks(blocks, "sh");
    ASSERT_NE(script.find("velkor quant"), std::string::npos) << "the quick start's shell blocks:\n" << script;
    const testing::InstalledPrefix installed;
    ASSERT_EQ(installed.failure(), "");

    testing::TempDir dir;
    const testing::CliResult shell = run_script(script, dir.path(), installed.path(), models);
    ASSERT_EQ(shell.exit_code, 0) << shell.output;
    EXPECT_NE(shell.output.find(fmt::format("velkor from {}, list_graph_nodes from {}\n",
                                            installed.program("velkor").string(),
                                            installed.program("list_graph_nodes").string())),
              std::string::npos)
        << shell.output;

    // What the README says the commands print: the node lister's rows as its text block shows
    // them, a record count per calibration, a summary per compile, and on v100 one warning each.
    const std::string rows = testing::joined_blocks(blocks, "text");
    EXPECT_NE(shell.output.find(rows), std::string::npos) << rows << "\nis not in\n" << shell.output;
    for (const char* scales : {"scales_v180.json", "scales_v150.json"}) {
        EXPECT_NE(shell.output.find("Scale records of 22 tensors written to " + (dir / "kws" / scales).string() + "\n"),
                  std::string::npos)
            << shell.output;
        EXPECT_NE(read_text(dir / "kws" / scales).find("\"scale\""), std::string::npos) << scales;
    }
    EXPECT_EQ(count_of(shell.output, "\nCompile OK.\n"), 6u) << shell.output;
    EXPECT_EQ(testing::lines_starting(shell.output, "[WARN] "),
              std::vector<std::string>(2, "[WARN] IN_FEATS_FILE is set, but the v100 road does not read it: v180, v150, "
                                          "v120 read it"))
        << shell.output;
    EXPECT_TRUE(testing::lines_starting(shell.output, "[ERROR] ").empty()) << shell.output;

    // Each road's C file and container, as the quick start names them.
    for (const char* road : {"v180", "v150", "v100"}) {
        const fs::path source = dir / "kws" / (std::string("dnn_") + road + ".c");
        const fs::path container = dir / "kws" / (std::string("dnn_") + road + ".bin");
        EXPECT_NE(read_text(source).find("cmd_content"), std::string::npos) << source << "\n" << shell.output;
        EXPECT_EQ(read_text(container).substr(0, 4), "NPUB") << container << "\n" << shell.output;
    }
}

// The extraction itself: only the named section's sh blocks, up to the next heading of its level.
TEST(ReadmeQuickStart, TakesTheSectionsShellBlocksOnly) {
    const std::string markdown =
        "## Before\n```sh\nnot this\n```\n### Quick start\ntext\n```sh\necho one\n```\n```yaml\nA: 1\n```\n"
        "#### Inner\n```sh\necho two\n```\n### Next\n```sh\nnot this either\n```\n";
    EXPECT_EQ(testing::joined_blocks(testing::markdown_blocks(markdown, "### Quick start"), "sh"), "echo one\necho two\n");
    EXPECT_TRUE(testing::markdown_blocks(markdown, "### Missing").empty());
}

}  // namespace
}  // namespace velkor
