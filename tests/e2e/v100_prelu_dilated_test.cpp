// A PReLU block and a dilated convolution, as TensorFlow names their ops, on the v100 road
// through `velkor run --generation v100`: each sub-graph becomes one op, the container's images
// read back pass the structural check and hold that op's commands.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/v100_image.h"
#include "support/v100_merged_graphs.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

namespace nb = velkor::v100::nativebridge;

std::vector<nb::DecodedCmd> merged_commands_named(const std::vector<nb::DecodedCmd>& cmds, std::string_view name) {
    std::vector<nb::DecodedCmd> picked;
    std::copy_if(cmds.begin(), cmds.end(), std::back_inserter(picked), [&](const nb::DecodedCmd& c) { return c.name == name; });
    return picked;
}

// Writes the graph, compiles it on the v100 road with the input x of `x_shape` and the output
// `out`, and checks the image read back; empty when the compile failed.
std::optional<Container> compile_merged_graph(const TempDir& dir, const tf::GraphBuilder& b, const std::string& x_shape,
                                              const std::string& out) {
    b.write((dir / "model.pb").string());
    auto c = compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: " + x_shape +
                                              "\nOUTPUT_OPS: [" + out + "]\n");
    if (c) {
        EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    }
    return c;
}

// x [1, 3, 4, 4] -> PReLU of three slopes: one polynomial command per plane, from the input
// area into the output area, whether the add is the output or a Relu reads it.
TEST(V100Merged, PreluBlockBecomesOneOp) {
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "a Relu behind it" : "the add is the output");
        TempDir dir;
        tf::GraphBuilder b;
        const std::string x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 3, 4, 4});
        std::string out = tf_prelu(b, "net/prelu1", x, {0.25, -0.5, 2.0}, {3});
        if (behind) out = b.op("Relu", "out", {out}).attr("T", tf::DT_FLOAT);
        const auto c = compile_merged_graph(dir, b, "[1, 3, 4, 4]", out);
        ASSERT_TRUE(c);
        const auto cmds = nb::decode_commands(c->cmd);
        const auto prelu = merged_commands_named(cmds, "maclaurin");
        ASSERT_EQ(prelu.size(), behind ? 4u : 3u);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(prelu[k].field("src_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
            EXPECT_EQ(prelu[k].field("src_offs"), k * 16 * 2);
            EXPECT_EQ(prelu[k].field("src_count"), 16u);
            EXPECT_FALSE(prelu[k].block.empty()) << "three slopes, three tables";
        }
        EXPECT_EQ(prelu[0].field("dst_kind"), static_cast<uint32_t>(behind ? nb::CPU_COMMON_ADDR : nb::CPU_OUT_ADDR));
        EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 3, 4, 4]"));
    }
}

// A PReLU on the branch of a Switch whose predicate is known to take the other one: its ops
// settle without shapes, are not merged and write nothing; the Relu of the taken branch runs.
TEST(V100Merged, PreluOnABranchThatNeverRuns) {
    TempDir dir;
    tf::GraphBuilder b;
    const std::string x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 3, 4, 4});
    const std::string pred = b.constant("pred", tf::DT_BOOL, {}, {1});
    const std::string sw = b.op("Switch", "sw", {x, pred}).attr("T", tf::DT_FLOAT);
    const std::string dead = tf_prelu(b, "net/prelu", sw, {0.25, -0.5, 2.0}, {3});
    const std::string taken = b.op("Relu", "taken", {sw + ":1"}).attr("T", tf::DT_FLOAT);
    b.op("Merge", "out", {dead, taken}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
    const auto c = compile_merged_graph(dir, b, "[1, 3, 4, 4]", "out");
    ASSERT_TRUE(c);
    EXPECT_EQ(merged_commands_named(nb::decode_commands(c->cmd), "maclaurin").size(), 1u) << "the taken Relu only";
}

// x -> a 3x3 convolution of 4 to 8 channels at dilation 2, SAME (padded by the SpaceToBatchND)
// and VALID, and with the channels first: one convolution on the matrix-multiply road (between
// two MCU layout steps for NCHW), nothing left of the rearranging ops.
TEST(V100Merged, DilatedConvolutionBecomesOneOp) {
    struct Case {
        const char* what;
        const char* x_shape;
        TfDilatedConv conv;
        const char* out_shape;
    };
    const Case cases[] = {
        {"SAME", "[1, 16, 16, 4]", {{3, 3, 4, 8}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}}, "[1, 16, 16, 8]"},
        {"VALID", "[1, 16, 16, 4]", {{3, 3, 4, 8}, {2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}}, "[1, 12, 12, 8]"},
        {"NCHW", "[1, 4, 16, 16]",
         {{3, 3, 4, 8}, {1, 2, 2}, {0, 0, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1}, "NCHW"}, "[1, 8, 16, 16]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        tf::GraphBuilder b;
        const std::string x = b.placeholder("x", tf::DT_FLOAT);
        const std::string out = tf_dilated_conv(b, "conv2d_1/convolution/", x, k.conv);
        const auto c = compile_merged_graph(dir, b, k.x_shape, out);
        ASSERT_TRUE(c);
        const auto cmds = nb::decode_commands(c->cmd);
        EXPECT_FALSE(merged_commands_named(cmds, "matmul").empty());
        EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse(k.out_shape));
    }
}

// x [1, 32, 4] -> a one-dimensional convolution of kernel 3 to 8 channels at dilation 2, SAME:
// the ExpandDims and Squeeze around the convolution stay, the rearranging ops go.
TEST(V100Merged, OneDimensionalDilatedConvolutionBecomesOneOp) {
    TempDir dir;
    tf::GraphBuilder b;
    const std::string x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 32, 4});
    const std::string y = tf_dilated_conv1d(b, "conv1d_1/convolution/", x, {{3, 4, 8}, {2}, {2, 2}, {0, 0}});
    b.op("Relu", "out", {y}).attr("T", tf::DT_FLOAT);
    const auto c = compile_merged_graph(dir, b, "[1, 32, 4]", "out");
    ASSERT_TRUE(c);
    const auto cmds = nb::decode_commands(c->cmd);
    EXPECT_FALSE(merged_commands_named(cmds, "matmul").empty());
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[1, 32, 8]"));
}

}  // namespace
}  // namespace velkor::testing
