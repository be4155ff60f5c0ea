// The README's quick start, run as written: its shell blocks, in a fresh directory with the built
// programs on PATH, take a real graph to a C file and a container on each road.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bodies of the ```sh blocks between the heading `heading` and the next heading of its level
// or above, joined in order; empty when the section or its blocks are missing.
std::string shell_blocks(const std::string& markdown, const std::string& heading) {
    std::istringstream in(markdown);
    std::string line, script;
    bool in_section = false, in_block = false;
    const size_t level = heading.find(' ');
    while (std::getline(in, line)) {
        if (in_block) {
            if (line.rfind("```", 0) == 0)
                in_block = false;
            else
                script += line + "\n";
            continue;
        }
        if (line == heading) {
            in_section = true;
            continue;
        }
        const size_t hashes = line.find_first_not_of('#');
        if (in_section && hashes > 0 && hashes <= level && hashes != std::string::npos && line[hashes] == ' ') break;
        if (in_section && line == "```sh") in_block = true;
    }
    return script;
}

struct Shell {
    int exit_code = -1;
    std::string output;
};

Shell run_script(const fs::path& script, const fs::path& workdir, const fs::path& programs, const fs::path& models) {
    const std::string command = "cd '" + workdir.string() + "' && PATH='" + programs.string() + "':\"$PATH\" MODELS='" +
                                models.string() + "' timeout 300 bash -euo pipefail '" + script.string() + "' 2>&1";
    Shell result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(ReadmeQuickStart, CompilesARealGraphOnEachRoad) {
    const fs::path models = testing::models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    const std::string script = shell_blocks(read_text(fs::path(VELKOR_SOURCE_DIR) / "README.md"), "### Quick start");
    ASSERT_NE(script.find("velkor quant"), std::string::npos) << "the quick start's shell blocks:\n" << script;

    testing::TempDir dir;
    const fs::path file = dir.write("quick_start.sh", script);
    const Shell shell = run_script(file, dir.path(), fs::path(VELKOR_CLI).parent_path(), models);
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
    EXPECT_EQ(shell_blocks(markdown, "### Quick start"), "echo one\necho two\n");
    EXPECT_EQ(shell_blocks(markdown, "### Missing"), "");
}

}  // namespace
}  // namespace velkor
