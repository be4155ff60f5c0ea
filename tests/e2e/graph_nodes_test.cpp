// The node lister: every node with its type, output shapes and readers, control edges marked.
#include <gtest/gtest.h>

#include "graph_nodes.h"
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

}  // namespace
}  // namespace velkor
