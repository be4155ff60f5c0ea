// The README's quick start, run as written: its shell blocks, in a fresh directory with the built
// programs on PATH, take a real graph to a C file and a container on each road.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/cli.h"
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

testing::CliResult run_script(const fs::path& script, const fs::path& workdir, const fs::path& programs,
                              const fs::path& models) {
    return testing::run_shell("cd '" + workdir.string() + "' && PATH='" + programs.string() + "':\"$PATH\" MODELS='" +
                              models.string() + "' timeout 300 bash -euo pipefail '" + script.string() + "' 2>&1");
}

TEST(ReadmeQuickStart, CompilesARealGraphOnEachRoad) {
    const fs::path models = testing::models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    const std::string script = testing::joined_blocks(testing::readme_blocks("### Quick start"), "sh");
    ASSERT_NE(script.find("velkor quant"), std::string::npos) << "the quick start's shell blocks:\n" << script;

    testing::TempDir dir;
    const fs::path file = dir.write("quick_start.sh", script);
    const testing::CliResult shell = run_script(file, dir.path(), fs::path(VELKOR_CLI).parent_path(), models);
    ASSERT_EQ(shell.exit_code, 0) << shell.output;

    // Each road's C file and container, as the quick start names them.
    for (const char* road : {"v180", "v150", "v100"}) {
        const fs::path source = dir / "kws" / (std::string("dnn_") + road + ".c");
        const fs::path container = dir / "kws" / (std::string("dnn_") + road + ".bin");
        EXPECT_NE(read_text(source).find("cmd_content"), std::string::npos) << source << "\n" << shell.output;
        EXPECT_EQ(read_text(container).substr(0, 4), "NPUB") << container << "\n" << shell.output;
    }
    // The calibrated roads read the scale files their calibrations wrote.
    for (const char* scales : {"scales_v180.json", "scales_v150.json"})
        EXPECT_NE(read_text(dir / "kws" / scales).find("\"scale\""), std::string::npos) << scales;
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
