// SAME depthwise convolutions split into a Pad and a VALID convolution: which nodes change, the
// amounts, and that the rewritten graphs compute what the originals did.
#include <cmath>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "tf/golden_cases.h"
#include "v122/graphpolish/graph_checks.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

using testing::expect_records;
using testing::find_node;
using testing::with_records;

// Every element within 1e-5 of the original, relative to that element.
void expect_same_values(const tf::GraphDef& original, const tf::GraphDef& rewritten, const ShapeMap& inputs,
                        const std::string& fetch) {
    tf::FeedList feeds;
    for (const auto& [name, shape] : inputs)
        feeds.emplace_back(name, tf::Tensor::from_doubles(tf::DT_FLOAT, shape,
                                                          tf::golden::golden_input(7, tf::num_elements(shape))));
    const tf::Tensor want = tf::Evaluator(original).run(feeds, fetch);
    const tf::Tensor got = tf::Evaluator(rewritten).run(feeds, fetch);
    ASSERT_EQ(got.shape(), want.shape());
    const auto w = want.to_doubles(), g = got.to_doubles();
    size_t off = 0;
    for (size_t i = 0; i < w.size(); ++i)
        if (std::fabs(g[i] - w[i]) > 1e-5 * std::fabs(w[i]) + 1e-30) ++off;
    EXPECT_EQ(off, 0u) << "of " << w.size() << " elements of " << fetch;
}

struct Case {
    const char* what;
    const char* type;
    Shape data;
    Shape filter;
    std::vector<int64_t> strides, dilations;
    const char* padding;
    std::vector<int64_t> pads;  // top, bottom, left, right of the Pad; empty: no Pad
    const char* padding_after;
};

const Case kCases[] = {
    {"3x3 depthwise", "DepthwiseConv2dNative", {1, 8, 6, 4}, {3, 3, 4, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", {1, 1, 1, 1}, "VALID"},
    {"even input, stride 2", "DepthwiseConv2dNative", {1, 8, 6, 2}, {3, 3, 2, 2}, {1, 2, 2, 1}, {1, 1, 1, 1}, "SAME", {0, 1, 0, 1}, "VALID"},
    {"dilated", "DepthwiseConv2dNative", {1, 9, 9, 1}, {3, 3, 1, 1}, {1, 1, 1, 1}, {1, 2, 2, 1}, "SAME", {2, 2, 2, 2}, "VALID"},
    // The first layer of the keyword-spotting models: 49x10 input, 10x4 filter, strides 2.
    {"Conv2D of one input channel", "Conv2D", {1, 49, 10, 1}, {10, 4, 1, 8}, {1, 2, 2, 1}, {1, 1, 1, 1}, "SAME", {4, 5, 1, 1}, "VALID"},
    {"1x1 pads nothing", "DepthwiseConv2dNative", {1, 4, 4, 3}, {1, 1, 3, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", {}, "VALID"},
    {"Conv2D of three input channels stays", "Conv2D", {1, 6, 6, 3}, {3, 3, 3, 2}, {1, 1, 1, 1}, {1, 1, 1, 1}, "SAME", {}, "SAME"},
    {"VALID stays", "DepthwiseConv2dNative", {1, 6, 6, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, "VALID", {}, "VALID"},
};

TEST(SplitDsConv2dSameToValid, PadsWhatSameWouldAndComputesTheSame) {
    // Reading the model input, whose shape is configured, and behind a node, whose shape is
    // inferred.
    for (const bool behind_node : {false, true})
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (behind_node ? ", behind a node" : ""));
            tf::GraphBuilder b;
            auto x = b.placeholder("x", tf::DT_FLOAT, c.data);
            if (behind_node) b.op("Relu", "pre", {x}).attr("T", tf::DT_FLOAT);
            const std::string data = behind_node ? "pre" : "x";
            auto w = tf::golden::weights(b, "w", c.filter, 3);
            b.op(c.type, "conv", {data, w})
                .attr("T", tf::DT_FLOAT)
                .attr("strides", c.strides)
                .attr("dilations", c.dilations)
                .attr("padding", c.padding);
            b.op("Relu", "out", {"conv"}).attr("T", tf::DT_FLOAT);
            const ShapeMap inputs = {{"x", c.data}};

            const tf::GraphDef rewritten = split_ds_conv2d_same_to_valid(b.graph(), inputs);
            const tf::NodeDef& conv = find_node(rewritten, "conv");
            EXPECT_EQ(tf::get_attr_string(conv, "padding"), c.padding_after);
            if (c.pads.empty()) {
                EXPECT_EQ(conv.input(0), data);
                EXPECT_EQ(rewritten.node_size(), b.graph().node_size());
            } else {
                EXPECT_EQ(conv.input(0), "conv/same_pad");
                const tf::NodeDef& pad = find_node(rewritten, "conv/same_pad");
                EXPECT_EQ(pad.op(), "Pad");
                EXPECT_EQ(pad.input(0), data);
                const auto amounts = values_from_const(find_node(rewritten, "conv/same_pad/paddings")).to_int64s();
                EXPECT_EQ(amounts, (std::vector<int64_t>{0, 0, c.pads[0], c.pads[1], c.pads[2], c.pads[3], 0, 0}));
            }
            expect_same_values(b.graph(), rewritten, inputs, "out");
            // The version record and the function library come along with the moved nodes.
            expect_records(split_ds_conv2d_same_to_valid(with_records(b.graph()), inputs));
        }
}

TEST(SplitDsConv2dSameToValid, AGraphWithoutSameDepthwiseComesBackUnchanged) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 4});
    b.op("Relu", "out", {x}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef rewritten = split_ds_conv2d_same_to_valid(b.graph(), {{"x", {1, 4}}});
    EXPECT_EQ(tf::serialize_graph_def(rewritten), tf::serialize_graph_def(b.graph()));
}

TEST(SplitDsConv2dSameToValid, DsCnnSComputesTheSameAfterTheSplit) {
    if (velkor::testing::models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    const ShapeMap inputs = {{"Reshape_1", {1, 49, 10, 1}}};
    const std::string output = "MobileNet/conv_ds_4/pw_batch_norm/Relu";
    const tf::GraphDef graph = remove_training_nodes(
        tf::TransformGraph(tf::read_graph_def(velkor::testing::model_path("DS_CNN_S.pb").string()), {"Reshape_1"},
                           {output}, {"strip_unused_nodes", "fold_constants"}, inputs),
        {output});
    const tf::GraphDef rewritten = split_ds_conv2d_same_to_valid(graph, inputs);
    int same_left = 0, pads = 0;
    for (const auto& node : rewritten.node()) {
        same_left += (node.op() == "DepthwiseConv2dNative" || node.op() == "Conv2D") &&
                     tf::get_attr_string(node, "padding", "") == "SAME" &&
                     (node.op() == "DepthwiseConv2dNative" || node.name() == "MobileNet/conv_1/convolution");
        pads += node.op() == "Pad";
    }
    EXPECT_EQ(same_left, 0);
    EXPECT_EQ(pads, 5);  // the first convolution and four depthwise ones
    expect_same_values(graph, rewritten, inputs, output);
}

}  // namespace
}  // namespace velkor::v122::graphpolish
