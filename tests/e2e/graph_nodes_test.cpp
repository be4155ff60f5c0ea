// The node lister: every node with its type, output shapes and readers, control edges marked.
#include <gtest/gtest.h>

#include "graph_nodes.h"
#include "support/cli.h"
#include "velkor/tf/graph_builder.h"

namespace velkor {
namespace {

TEST(GraphNodes, ListsTypesShapesAndReaders) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x", tf::DT_FLOAT);
    auto w = b.constant("w", tf::DT_FLOAT, {8, 4}, {0.5});
    auto guard = b.constant("guard", tf::DT_BOOL, {}, {1});
    auto fc = b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    b.op("Softmax", "out", {fc}).attr("T", tf::DT_FLOAT).control_input(guard);
    const std::string table = tools::list_graph_nodes(b.graph(), {{"x", {1, 8}}});
    for (const char* row : {"| x     | Placeholder | DT_FLOAT [1, 8] | fc                        |",
                            "| w     | Const       | DT_FLOAT [8, 4] | fc                        |",
                            "| guard | Const       | DT_BOOL []      | ^out                      |",
                            "| fc    | MatMul      | DT_FLOAT [1, 4] | out                       |",
                            "| out   | Softmax     | DT_FLOAT [1, 4] | (none: a possible output) |"})
        EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
    // Without the input's shape, what follows from it is known in part.
    const std::string unfed = tools::list_graph_nodes(b.graph());
    EXPECT_NE(unfed.find("| fc    | MatMul      | DT_FLOAT [?, 4]    | out "), std::string::npos) << unfed;
}

// A name shows as on every line, a byte that is no UTF-8 and a bidi override escaped, and each
// column is as wide as what it shows.
TEST(GraphNodes, NamesShowEscapedInColumnsAsWideAsWhatShows) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x\xc3", tf::DT_FLOAT);
    b.op("Relu", "out\xe2\x80\xae", {x}).attr("T", tf::DT_FLOAT);
    const std::string table = tools::list_graph_nodes(b.graph(), {{"x\xc3", {1, 8}}});
    for (const char* row : {"| x\\xc3     | Placeholder | DT_FLOAT [1, 8] | out\\u202E                 |",
                            "| out\\u202E | Relu        | DT_FLOAT [1, 8] | (none: a possible output) |"})
        EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
}

// The command line refuses what it cannot use as velkor does: one "[ERROR] " line, with the usage
// and status 2 for a command line that does not parse, status 1 for a graph it cannot read or a
// node it does not have; nothing on standard output then.
TEST(GraphNodes, TheCommandLineRefusesWhatItCannotUse) {
    testing::TempDir dir;
    tf::GraphBuilder b;
    auto x = b.placeholder("x", tf::DT_FLOAT);
    b.op("Relu", "out", {x}).attr("T", tf::DT_FLOAT);
    b.write((dir / "model.pb").string());
    testing::make_socket(dir / "model.sock");
    const std::filesystem::path program = std::filesystem::path(VELKOR_CLI).parent_path() / "list_graph_nodes";
    const std::string usage = "usage: list_graph_nodes MODEL.pb [--input NAME=d0,d1,... ...]\n";
    const struct {
        const char* args;
        int status;
        const char* error;  // the whole "[ERROR] " line
    } cases[] = {
        {"", 2, "[ERROR] list_graph_nodes: model is required"},
        {"''", 2, "[ERROR] list_graph_nodes: the graph's path is empty"},
        {"model.pb --bogus", 2, "[ERROR] list_graph_nodes: The following argument was not expected: --bogus"},
        {"model.pb --input x=1x8", 2,
         "[ERROR] list_graph_nodes: --input x=1x8: \"1x8\" is not a dimension; write the shape as d0,d1,... (x=1,49,10,1)"},
        {"model.pb --input x=1,-8", 2,
         "[ERROR] list_graph_nodes: --input x=1,-8: \"-8\" is not a dimension; write the shape as d0,d1,... (x=1,49,10,1)"},
        {"model.pb --input x=1,8,", 2, "[ERROR] list_graph_nodes: --input x=1,8,: the shape ends in a comma"},
        {"model.pb --input 1,8", 2, "[ERROR] list_graph_nodes: --input 1,8 is not NAME=d0,d1,..."},
        {"model.pb --input nope=1,8", 1, "[ERROR] --input nope: the graph model.pb has no node named \"nope\""},
        {"absent.pb", 1, "[ERROR] cannot read file absent.pb: No such file or directory"},
        {"model.sock", 1, "[ERROR] cannot read file model.sock: it is a socket, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const testing::CliResult result = testing::run_program(program, std::string(c.args) + " 2>/dev/null", dir.path());
        EXPECT_EQ(result.output, "") << "standard output";
        const testing::CliResult both = testing::run_program(program, c.args, dir.path());
        EXPECT_EQ(both.exit_code, c.status) << both.output;
        EXPECT_EQ(testing::lines_starting(both.output, "[ERROR] "), std::vector<std::string>{c.error}) << both.output;
        EXPECT_EQ(both.output.find(usage) != std::string::npos, c.status == 2) << both.output;
    }
    const testing::CliResult listed = testing::run_program(program, "model.pb --input x=1,8", dir.path());
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_NE(listed.output.find("| out  | Relu        | DT_FLOAT [1, 8] |"), std::string::npos) << listed.output;
}

// A listing, or the help, that cannot be written fails as velkor does: the reason on standard
// error, status 1.
TEST(GraphNodes, AStandardOutputThatFailsFailsTheCommand) {
    testing::TempDir dir;
    tf::GraphBuilder b;
    b.op("Relu", "out", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
    b.write((dir / "model.pb").string());
    const std::filesystem::path program = std::filesystem::path(VELKOR_CLI).parent_path() / "list_graph_nodes";
    for (const char* args : {"--help", "model.pb", "model.pb --input x=1,8"}) {
        for (const auto& [redirect, reason] : {std::pair{" >/dev/full", "No space left on device"}, std::pair{" >&-", "Bad file descriptor"}}) {
            SCOPED_TRACE(std::string(args) + redirect);
            const testing::CliResult result = testing::run_program(program, args + std::string(redirect), dir.path());
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.output, std::string("[ERROR] cannot write the standard output: ") + reason + "\n");
        }
    }
}

}  // namespace
}  // namespace velkor
