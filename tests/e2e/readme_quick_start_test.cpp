// The README's quick start, run as written: its shell blocks, in a fresh directory with an
// installed velkor on PATH, take a real graph to a C file and a container on each road; the run it
// shows before the calibration prints the line it quotes, and the pipe "Using it" gives for its
// folder finds the files in place.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Runs `commands` in `workdir` as a user of the installed velkor would: a bare environment whose
// HOME is `workdir`, whose PATH holds the system's programs only, PREFIX the installed prefix and
// MODELS the folder of the graph it compiles; then says where the programs were found.
testing::CliResult run_script(const std::string& commands, const fs::path& workdir, const fs::path& prefix,
                              const fs::path& models) {
    const fs::path script = workdir / "quick_start.sh";
    std::ofstream(script) << commands << "echo \"velkor from $(command -v velkor), list_graph_nodes from $(command -v list_graph_nodes)\"\n";
    return testing::run_shell(fmt::format("cd '{}' && env -i HOME='{}' PATH=/usr/bin:/bin PREFIX='{}' MODELS='{}' timeout 300 "
                                          "bash -euo pipefail '{}' 2>&1",
                                          workdir.string(), workdir.string(), prefix.string(), models.string(),
                                          script.string()));
}

// The one line of `block`, an indented block of the README.
std::string only_line(const std::string& block) {
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 1) << block;
    return block.substr(0, block.find('\n'));
}

// The run the quick start shows before its calibration, and the line it says that run prints.
struct RunBeforeQuant {
    std::string command, line;
};
RunBeforeQuant run_before_quant() {
    RunBeforeQuant shown;
    for (const std::string& block : testing::readme_indented_blocks("### Quick start")) {
        if (shown.command.empty() && block.starts_with("velkor run ")) shown.command = only_line(block);
        if (shown.line.empty() && block.starts_with("[ERROR] ") && block.find(" is missing; ") != std::string::npos)
            shown.line = only_line(block);
    }
    return shown;
}

// The code span of the README's "## Using it" prose that holds `part`.
std::string using_it_span(const std::string& part) {
    std::string prose;
    for (const std::string& line : testing::section_lines(testing::readme_text(), "## Using it"))
        if (!line.starts_with("    ")) prose += line + "\n";
    for (const testing::TextPiece& piece : testing::text_pieces(prose)) {
        std::string span = piece.text;
        std::replace(span.begin(), span.end(), '\n', ' ');
        if (piece.code && span.find(part) != std::string::npos) return span;
    }
    return "";
}

// The quick start's shell blocks in order, with `before` run ahead of the first calibration and
// `after` at the end, in the folder the blocks end in.
std::string quick_start_commands(const std::vector<testing::FencedBlock>& blocks, const std::string& before,
                                 const std::string& after) {
    std::string commands;
    bool placed = false;
    for (const testing::FencedBlock& block : blocks) {
        if (block.language != "sh") continue;
        if (!placed && block.text.find("velkor quant") != std::string::npos) {
            commands += before;
            placed = true;
        }
        commands += block.text;
    }
    return commands + after;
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
    const RunBeforeQuant before = run_before_quant();
    ASSERT_NE(before.command, "") << "the quick start shows no run before its calibration";
    ASSERT_NE(before.line, "") << "the quick start quotes no line of a run before its calibration";
    const std::string pipe = using_it_span("| grep -q 'Compile OK'");
    ASSERT_NE(pipe, "") << "\"Using it\" gives no pipe that stops at the success line";
    const testing::InstalledPrefix installed;
    ASSERT_EQ(installed.failure(), "");

    testing::TempDir dir;
    const std::string early = fmt::format(
        "status=0\n{} >\"$HOME/before_quant.log\" 2>&1 || status=$?\necho \"run before its calibration: status $status\"\n",
        before.command);
    const testing::CliResult shell =
        run_script(quick_start_commands(blocks, early, pipe + "\n"), dir.path(), installed.path(),
                   testing::model_path("DNN_S.pb").parent_path());
    ASSERT_EQ(shell.exit_code, 0) << shell.output;
    EXPECT_NE(shell.output.find("run before its calibration: status 1\n"), std::string::npos) << shell.output;
    const std::string printed_early = read_text(dir / "before_quant.log");
    const std::string line = testing::replaced(before.line, testing::kReadmeDir, (dir / "kws").string());
    EXPECT_EQ(testing::lines_starting(printed_early, "[ERROR] "), std::vector<std::string>{line}) << printed_early;
    // The pipe stops at the success line and finds the file in place: the default OUTPUT_FILE.
    EXPECT_NE(read_text(dir / "kws" / "model.c").find("cmd_content"), std::string::npos) << pipe << "\n" << shell.output;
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
    // The records whose scale is not their own max's, as docs/calibration.md names them: the Relus,
    // which share the scale of the bias add each reads.
    std::vector<std::string> shared;
    for (const auto& record : nlohmann::json::parse(read_text(dir / "kws" / "scales_v180.json"))) {
        const double max = record.at("max"), scale = record.at("scale");
        if (std::abs(scale * 32767 - max) > 1e-9 * max) shared.push_back(record.at("name"));
    }
    EXPECT_EQ(shared, (std::vector<std::string>{"fc1/Relu", "fc2/Relu", "fc3/Relu"}));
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
