// The rewrites on the shared real models: the rewritten graphs compute what the originals did.
// Skipped when the models folder is absent.
#include <gtest/gtest.h>

#include "graph_checks.h"
#include "support/cli.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

using Names = std::vector<std::string>;

class Models : public ::testing::Test {
protected:
    void SetUp() override {
        if (velkor::testing::models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    }
    // The model cut at its input and folded, as the compile road reads it.
    static tf::GraphDef load(const char* file, const ShapeMap& input_ops, const Names& outputs) {
        const tf::GraphDef graph = tf::read_graph_def(velkor::testing::model_path(file).string());
        return tf::TransformGraph(graph, {input_ops[0].first}, outputs, {"strip_unused_nodes", "fold_constants"}, input_ops);
    }
};

TEST_F(Models, DnnS) {
    const ShapeMap input_ops = {{"Reshape", {1, 250}}};
    const Names outputs = {"add", "labels_softmax"};
    const tf::GraphDef graph = load("DNN_S.pb", input_ops, outputs);

    // 250 x 144 and two 144 x 144 weights are cut into parts of 32 channels; 144 x 12 stays.
    SplitInfo matmul_split;
    const tf::GraphDef split = split_matmul(graph, input_ops, outputs, matmul_split);
    ASSERT_EQ(matmul_split.groups.size(), 3u);
    EXPECT_EQ(matmul_split.groups[0], (Names{"fc1/MatMul_split0", "fc1/MatMul_split1", "fc1/MatMul_split2",
                                             "fc1/MatMul_split3", "fc1/MatMul_split4"}));
    testing::expect_same_outputs(graph, split, input_ops, outputs);

    const MatMulToConv2D conv = matmul_to_conv2d(graph, input_ops);
    EXPECT_EQ(conv.matmul_op_names, (Names{"fc1/MatMul_conv2d", "fc2/MatMul_conv2d", "fc3/MatMul_conv2d", "MatMul_conv2d"}));
    testing::expect_same_outputs(graph, conv.graph, input_ops, outputs);

    // Once their weight reshapes are folded, the 1x1 convolutions split for a cache of 32 rows of
    // 250 16-bit weights (504 bytes aligned): fc1 in parts of 32, fc2 and fc3 (288 bytes a
    // channel) in parts of 56; the last layer's 12 channels stay whole.
    const tf::GraphDef folded = tf::fold_constants(conv.graph, {"Reshape"}, outputs);
    SplitInfo conv_split;
    conv_split.conv_cache_size = 32 * 504;
    conv_split.matmul_ops = conv.matmul_op_names;
    const tf::GraphDef cut = split_conv2d(folded, input_ops, outputs, conv_split);
    ASSERT_EQ(conv_split.groups.size(), 3u);
    EXPECT_EQ(conv_split.groups[0].size(), 5u);
    EXPECT_EQ(conv_split.groups[1], (Names{"fc2/MatMul_conv2d_split0", "fc2/MatMul_conv2d_split1", "fc2/MatMul_conv2d_split2"}));
    EXPECT_EQ(conv_split.matmul_ops.size(), 5u + 3u + 3u + 1u);
    EXPECT_EQ(conv_split.matmul_ops.back(), "MatMul_conv2d");
    testing::expect_same_outputs(graph, cut, input_ops, outputs);
}

TEST_F(Models, CnnS) {
    const ShapeMap input_ops = {{"Reshape_1", {1, 49, 10, 1}}};
    const Names outputs = {"add_4", "labels_softmax"};
    const tf::GraphDef graph = load("CNN_S.pb", input_ops, outputs);

    // Filters 10 x 4 x 1 x 28 and 10 x 4 x 28 x 30: per output channel 8 and 56 bytes as the
    // survey counts them (kernel size aside), whole 56 and 1680.
    const WeightCacheNeed need = get_weight_max_min_size(graph, input_ops, false, false);
    EXPECT_EQ(need.min_size, 56);
    EXPECT_EQ(need.max_size, 1680);

    // A cache of 800 bytes cuts Conv2D (80 bytes a channel) into parts of 8 and leaves
    // Conv2D_1 (2240 bytes a channel) whole; a cache of 8960 then cuts Conv2D_1 into parts of 4
    // and leaves the parts of Conv2D whole.
    SplitInfo split_info;
    split_info.conv_cache_size = 800;
    const tf::GraphDef once = split_conv2d(graph, input_ops, outputs, split_info);
    split_info.conv_cache_size = 8960;
    const tf::GraphDef twice = split_conv2d(once, input_ops, outputs, split_info);
    ASSERT_EQ(split_info.groups.size(), 2u);
    EXPECT_EQ(split_info.groups[0], (Names{"Conv2D_split0", "Conv2D_split1", "Conv2D_split2", "Conv2D_split3"}));
    EXPECT_EQ(split_info.groups[1].size(), 8u);
    testing::expect_same_outputs(graph, twice, input_ops, outputs);

    const MatMulToConv2D conv = matmul_to_conv2d(graph, input_ops);
    EXPECT_EQ(conv.matmul_op_names, (Names{"MatMul_conv2d", "MatMul_1_conv2d", "MatMul_2_conv2d"}));
    testing::expect_same_outputs(graph, conv.graph, input_ops, outputs);

    // Its fully-connected weights are small or have 32 output channels at most.
    SplitInfo matmul_split;
    EXPECT_EQ(testing::summary(split_matmul(graph, input_ops, outputs, matmul_split)), testing::summary(graph));
    EXPECT_TRUE(matmul_split.groups.empty());
}

}  // namespace
}  // namespace velkor::v122::graphpolish
