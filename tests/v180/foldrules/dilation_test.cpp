// SpaceToBatchND -> convolution -> BatchToSpaceND folded into one dilated convolution, checked
// against the reference evaluator.
#include <cmath>

#include <gtest/gtest.h>

#include "fold_fixture.h"
#include "tf/golden_cases.h"
#include "velkor/tf/evaluator.h"

namespace velkor::v180::foldrules {
namespace {

using tf::DT_FLOAT;
using tf::DT_INT32;
using v150::layerset::OpsConv2DBase;

struct ChainSpec {
    Shape input;
    std::vector<int64_t> block;
    std::vector<int64_t> paddings;  // top, bottom, left, right
    std::vector<int64_t> crops;
    const char* type = "Conv2D";
    Shape filter = {3, 3, 4, 8};
};

std::vector<double> doubles(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// "x" -> SpaceToBatchND "s2b" -> `type` "conv" with filter "w" -> BatchToSpaceND "out" -> Identity "y".
tf::GraphBuilder chain_graph(const ChainSpec& c) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, c.input);
    auto sb_block = b.constant("sb_block", DT_INT32, {2}, doubles(c.block));
    auto sb_pad = b.constant("sb_pad", DT_INT32, {2, 2}, doubles(c.paddings));
    auto s2b = b.op("SpaceToBatchND", "s2b", {x, sb_block, sb_pad}).attr("T", DT_FLOAT);
    auto w = b.constant("w", DT_FLOAT, c.filter, weights(v180::numkit::get_shape_num(c.filter)));
    auto conv = b.op(c.type, "conv", {s2b, w});
    conv_attrs(conv, "VALID");
    auto bs_block = b.constant("bs_block", DT_INT32, {2}, doubles(c.block));
    auto bs_crops = b.constant("bs_crops", DT_INT32, {2, 2}, doubles(c.crops));
    auto out = b.op("BatchToSpaceND", "out", {conv, bs_block, bs_crops}).attr("T", DT_FLOAT);
    b.op("Identity", "y", {out}).attr("T", DT_FLOAT);
    return b;
}

class DilationTest : public FoldTest {
protected:
    void load_chain(const ChainSpec& c) {
        list.clear();
        graph = chain_graph(c);
        load(graph, {"y"}, {{"x", c.input}});
    }
    tf::GraphBuilder graph;
};

// The chain's output and that of one convolution with the folded op's dilations and padding,
// for the same input.
void expect_same_outputs(const tf::GraphBuilder& chain, const ChainSpec& c, const OpsConv2DBase& fused) {
    tf::GraphBuilder one;
    auto x = one.placeholder("x", DT_FLOAT, c.input);
    auto w = one.constant("w", DT_FLOAT, c.filter, weights(v180::numkit::get_shape_num(c.filter)));
    auto conv = one.op(c.type, "y", {x, w});
    conv_attrs(conv, fused.padding()->c_str()).attr("dilations", fused.dilations());
    const tf::FeedList feed = {
        {"x", tf::Tensor::from_doubles(DT_FLOAT, c.input, tf::golden::golden_input(7, tf::num_elements(c.input)))}};
    const tf::Tensor want = tf::Evaluator(chain.graph()).run(feed, "y");
    const tf::Tensor got = tf::Evaluator(one.graph()).run(feed, "y");
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.shape(), *fused.shape());
    const auto g = got.to_doubles(), wv = want.to_doubles();
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], wv[i], 1e-5 * std::max(std::abs(wv[i]), 1e-3)) << i;
}

TEST_F(DilationTest, ChainsBecomeOneDilatedConvolutionThatComputesTheSame) {
    const struct {
        const char* what;
        ChainSpec chain;
        const char* padding;
        std::vector<int64_t> dilations;
    } cases[] = {
        // 3x3 filter, block [2, 2], stride 1, input 8x8: output 8x8 is SAME, 4x4 VALID.
        {"8x8 out", {{1, 8, 8, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}}, "SAME", {1, 2, 2, 1}},
        {"4x4 out", {{1, 8, 8, 4}, {2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}}, "VALID", {1, 2, 2, 1}},
        // An odd input padded up to the block, the extra row and column cropped again.
        {"7x7 SAME", {{1, 7, 7, 4}, {2, 2}, {2, 3, 2, 3}, {0, 1, 0, 1}}, "SAME", {1, 2, 2, 1}},
        {"block 3x2", {{1, 9, 8, 4}, {3, 2}, {3, 3, 2, 2}, {0, 0, 0, 0}}, "SAME", {1, 3, 2, 1}},
        {"block 1x1", {{1, 8, 8, 4}, {1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}}, "SAME", {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_chain(c.chain);
        OpsBase* x = op("x");
        OpsBase* w = op("w");
        fuse(*fold_class_list()[3]);
        auto* fused = dynamic_cast<OpsConv2DBase*>(op("out"));
        ASSERT_NE(fused, nullptr);
        EXPECT_EQ(fused->type(), "Conv2D");
        EXPECT_EQ(fused->padding(), c.padding);
        EXPECT_EQ(fused->dilations(), c.dilations);
        EXPECT_EQ(fused->input_ops(), (OpList{x, w}));
        EXPECT_EQ(names(fused->output_ops()), std::vector<std::string>{"y"});
        auto left = names(list);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"out", "w", "x", "y"}));
        for (const char* gone : {"s2b", "conv", "sb_block", "sb_pad", "bs_block", "bs_crops"})
            EXPECT_THROW(op(gone), std::out_of_range) << gone;
        EXPECT_EQ(names(x->output_ops()), std::vector<std::string>{"out"});
        EXPECT_EQ(names(w->output_ops()), std::vector<std::string>{"out"});
        EXPECT_EQ(names(op("y")->input_ops()), std::vector<std::string>{"out"});
        expect_same_outputs(graph, c.chain, *fused);
    }
}

TEST_F(DilationTest, TheFoldedOpStandsWhereTheBlockShapeStood) {
    load_chain({{1, 8, 8, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}});
    list = {op("x"), op("sb_block"), op("sb_pad"), op("s2b"), op("w"), op("conv"), op("bs_block"), op("bs_crops"),
            op("out"), op("y")};
    fuse(*fold_class_list()[3]);
    EXPECT_EQ(names(list), (std::vector<std::string>{"x", "out", "w", "y"}));
    // Never before the op whose result it reads.
    load_chain({{1, 8, 8, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}});
    list = {op("sb_block"), op("sb_pad"), op("x"), op("s2b"), op("w"), op("conv"), op("bs_block"), op("bs_crops"),
            op("out"), op("y")};
    fuse(*fold_class_list()[3]);
    EXPECT_EQ(names(list), (std::vector<std::string>{"x", "out", "w", "y"}));
}

// Chains that no dilated convolution of the chosen padding computes: folding them would
// compile another computation, so the compile stops and the list stays as it was.
TEST_F(DilationTest, ChainsNoDilatedConvolutionComputesAreRefused) {
    const struct {
        const char* what;
        ChainSpec chain;
        const char* message;
    } cases[] = {
        {"pads off centre", {{1, 8, 8, 4}, {2, 2}, {1, 3, 2, 2}, {0, 0, 0, 0}},
         "[ERROR] out: the chain s2b -> conv -> out is no dilated Conv2D of padding b'SAME': the chain pads the "
         "height by 1 before the data, the convolution by 2"},
        // Height as SAME, width as VALID: the Part's size rule says VALID, which the height is not.
        {"height only", {{1, 8, 8, 4}, {2, 2}, {2, 2, 0, 0}, {0, 0, 0, 0}},
         "[ERROR] out: the chain s2b -> conv -> out is no dilated Conv2D of padding b'VALID': the chain pads the "
         "height by 2 before the data, the convolution by 0"},
        {"one input channel", {{1, 8, 8, 1}, {2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, "Conv2D", {3, 3, 1, 4}},
         "[ERROR] out: the dilated Conv2D of the chain s2b -> conv -> out (dilations [1, 2, 2, 1]) runs as a "
         "depthwise command, which has no dilation"},
        {"depthwise VALID", {{1, 8, 8, 4}, {2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, "DepthwiseConv2dNative", {3, 3, 4, 1}},
         "[ERROR] out: the dilated DepthwiseConv2dNative of the chain s2b -> conv -> out (dilations [1, 2, 2, 1]) "
         "runs as a depthwise command, which has no dilation"},
        // The depthwise op's own refusal of any padding but VALID.
        {"depthwise SAME", {{1, 8, 8, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}, "DepthwiseConv2dNative", {3, 3, 4, 1}},
         "[ERROR] out padding mode: b'SAME' is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_chain(c.chain);
        const OpList before = list;
        const auto before_links = links();
        const FoldBase& rule = *fold_class_list()[std::string(c.chain.type) == "Conv2D" ? 3 : 4];
        EXPECT_EQ(fuse_error(rule), c.message);
        EXPECT_EQ(list, before);
        EXPECT_EQ(links(), before_links);
    }
}

TEST_F(DilationTest, SharedOpsAreKeptOrRefused) {
    // One block-shape constant serves both reshuffles, and another op reads the crops: the
    // block shape leaves the list once, the crops stay for their other reader.
    {
        tf::GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8, 8, 4});
        auto block = b.constant("block", DT_INT32, {2}, {2, 2});
        auto pad = b.constant("pad", DT_INT32, {2, 2}, {2, 2, 2, 2});
        auto crops = b.constant("crops", DT_INT32, {2, 2}, {0, 0, 0, 0});
        auto s2b = b.op("SpaceToBatchND", "s2b", {x, block, pad}).attr("T", DT_FLOAT);
        auto w = b.constant("w", DT_FLOAT, {3, 3, 4, 8}, weights(288));
        auto conv = b.op("Conv2D", "conv", {s2b, w});
        conv_attrs(conv, "VALID");
        b.op("BatchToSpaceND", "out", {conv, block, crops}).attr("T", DT_FLOAT);
        b.op("Identity", "z", {crops}).attr("T", DT_INT32);
        load(b, {"out", "z"}, {{"x", {1, 8, 8, 4}}});
        fuse(*fold_class_list()[3]);
        EXPECT_EQ(op("out")->type(), "Conv2D");
        EXPECT_THROW(op("block"), std::out_of_range);
        EXPECT_EQ(names(op("crops")->output_ops()), std::vector<std::string>{"z"});
    }
    // The reshuffled data also feeds another op: no fold, and the reason on one line.
    {
        list.clear();
        tf::GraphBuilder b = chain_graph({{1, 8, 8, 4}, {2, 2}, {2, 2, 2, 2}, {0, 0, 0, 0}});
        b.op("Identity", "z", {std::string("s2b")}).attr("T", DT_FLOAT);
        load(b, {"y", "z"}, {{"x", {1, 8, 8, 4}}});
        const auto before = links();
        EXPECT_EQ(fuse(*fold_class_list()[3]),
                  "[INFO] s2b -> conv -> out is not folded into one dilated convolution: s2b also feeds z\n");
        EXPECT_EQ(links(), before);
    }
}

}  // namespace
}  // namespace velkor::v180::foldrules
