// The fold lists of both generations, and the bias add folded into its producer.
#include <gtest/gtest.h>

#include "fold_fixture.h"
#include "velkor/v150/foldtable.h"

namespace velkor::v180::foldrules {
namespace {

using tf::DT_FLOAT;

// The root type and the type of input 0 of each rule's pattern, in list order.
std::vector<std::string> shapes_of(const std::vector<const FoldBase*>& rules) {
    std::vector<std::string> result;
    for (const FoldBase* rule : rules) {
        const Pattern& p = rule->pattern();
        result.push_back(p.types + "(" + p.inputs.at(0).types + ")/" + std::to_string(p.inputs.size()));
    }
    return result;
}

TEST(FoldLists, BothGenerationsApplyTheSixRulesInOneOrder) {
    const std::vector<std::string> expected = {
        "BiasAdd(MatMul)/2",           "BiasAdd(Conv2D)/2",
        "BiasAdd(DepthwiseConv2dNative)/2", "BatchToSpaceND(Conv2D)/3",
        "BatchToSpaceND(DepthwiseConv2dNative)/3", "FusedBatchNorm(*)/5"};
    EXPECT_EQ(shapes_of(fold_class_list()), expected);
    EXPECT_EQ(shapes_of(v150::foldtable::fold_class_list()), expected);
    // The rules FUSE_BIASADD gates are the very first two of the v150 list.
    const auto& gated = v150::foldtable::quant_fold_class_list();
    ASSERT_EQ(gated.size(), 2u);
    EXPECT_EQ(gated[0], v150::foldtable::fold_class_list()[0]);
    EXPECT_EQ(gated[1], v150::foldtable::fold_class_list()[1]);
    // The dilation chain: SpaceToBatchND under the convolution, three inputs each.
    const Pattern& chain = fold_class_list()[3]->pattern().inputs[0];
    EXPECT_EQ(chain.inputs.at(0).types, "SpaceToBatchND");
    EXPECT_EQ(chain.inputs.at(0).inputs.size(), 3u);
}

class BiasAddTest : public FoldTest {
protected:
    // input [1, 8, 8, 4] -> `type` "conv" (3x3 filter "w" of `filter_shape`) -> BiasAdd "ba" with
    // bias "b" of `bias_count` -> Identity "y".
    void chain(const char* type, const Shape& filter_shape, const char* padding, int64_t bias_count) {
        auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
        auto w = b.constant("w", DT_FLOAT, filter_shape, weights(v180::numkit::get_shape_num(filter_shape)));
        auto conv = b.op(type, "conv", {input, w});
        conv_attrs(conv, padding);
        auto bias = b.constant("b", DT_FLOAT, {bias_count}, weights(bias_count));
        auto ba = b.op("BiasAdd", "ba", {conv, bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
        b.op("Identity", "y", {ba}).attr("T", DT_FLOAT);
    }
    void load_chain() {
        load(b, {"y"}, {{"input", {1, 8, 8, 4}}});
        op("ba")->scale = 0.25;
    }

    tf::GraphBuilder b;
};

TEST_F(BiasAddTest, ConvolutionAndBiasBecomeOneOpUnderTheBiasAddsName) {
    const struct {
        const char* type;
        Shape filter;
        const char* padding;
        int64_t bias;
        const FoldBase& rule;
        const char* fused_type;
        Shape shape;
        bool records_producer;
    } cases[] = {
        {"Conv2D", {3, 3, 4, 8}, "SAME", 8, *fold_class_list()[1], "Conv2DBiasAdd", {1, 8, 8, 8}, true},
        {"DepthwiseConv2dNative", {3, 3, 4, 2}, "VALID", 8, *fold_class_list()[2], "DepthwiseConv2dBiasAdd",
         {1, 6, 6, 8}, true},
        {"Conv2D", {3, 3, 4, 8}, "SAME", 8, *v150::foldtable::fold_class_list()[1], "Conv2DBiasAdd", {1, 8, 8, 8},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        b = tf::GraphBuilder();
        list.clear();
        chain(c.type, c.filter, c.padding, c.bias);
        load_chain();
        OpsBase* conv = op("conv");
        const OpList before = list;
        fuse(c.rule);
        OpsBase* fused = op("ba");
        EXPECT_EQ(fused->type(), c.fused_type);
        EXPECT_EQ(fused->shape(), c.shape);
        EXPECT_EQ(fused->scale, 0.25) << "the BiasAdd's tensor, and its scale";
        EXPECT_EQ(fused->inner_ops, c.records_producer ? OpList{conv} : OpList{});
        // The fused op stands where the producer stood; the bias stays behind it.
        std::vector<std::string> expected;
        for (const OpsBase* o : before)
            if (o->name() != "ba") expected.push_back(o->name() == "conv" ? "ba" : o->name());
        EXPECT_EQ(names(list), expected);
        EXPECT_EQ(fused->attrs().map().at("padding").s(), c.padding) << "the producer's attributes";
        const auto l = links();
        for (const char* line : {"input <- -> ba", "w <- -> ba", "b <- -> ba", "ba <- input w b -> y", "y <- ba ->"})
            EXPECT_NE(std::find(l.begin(), l.end(), line), l.end()) << line;
    }
}

TEST_F(BiasAddTest, TwoLayersInARowAreBothFolded) {
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 4});
    std::string data = input;
    for (const char* layer : {"1", "2"}) {
        auto w = b.constant(std::string("w") + layer, DT_FLOAT, {1, 1, 4, 4}, weights(16));
        auto conv = b.op("Conv2D", std::string("conv") + layer, {data, w});
        conv_attrs(conv, "VALID");
        auto bias = b.constant(std::string("b") + layer, DT_FLOAT, {4}, weights(4));
        data = b.op("BiasAdd", std::string("ba") + layer, {conv, bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    }
    load(b, {"ba2"}, {{"input", {1, 8, 8, 4}}});
    fuse(*fold_class_list()[1]);
    EXPECT_EQ(op("ba1")->type(), "Conv2DBiasAdd");
    EXPECT_EQ(op("ba2")->type(), "Conv2DBiasAdd");
    EXPECT_EQ(names(op("ba2")->input_ops()), (std::vector<std::string>{"ba1", "w2", "b2"}));
    EXPECT_EQ(names(op("ba1")->output_ops()), std::vector<std::string>{"ba2"});
}

// The convolution's own result, and a bias the fused op would empty when it lays its weights
// out, stay for their other readers: no fold, and the reason on one line.
TEST_F(BiasAddTest, AProducerOrBiasOthersAlsoReadIsNotFolded) {
    const struct {
        const char* shared;
        const char* printed;
    } cases[] = {
        {"conv", "[INFO] ba is not folded into conv: conv also feeds z\n"},
        {"b", "[INFO] ba is not folded into conv: its bias b also feeds z\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shared);
        b = tf::GraphBuilder();
        list.clear();
        chain("Conv2D", {3, 3, 4, 8}, "SAME", 8);
        b.op("Identity", "z", {std::string(c.shared)}).attr("T", DT_FLOAT);
        load(b, {"y", "z"}, {{"input", {1, 8, 8, 4}}});
        const auto before = links();
        EXPECT_EQ(fuse(*fold_class_list()[1]), c.printed);
        EXPECT_EQ(links(), before);
        EXPECT_EQ(op("ba")->type(), "BiasAdd");
    }
}

TEST_F(BiasAddTest, AMatMulOfTwoRunTimeTensorsIsDeclined) {
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 4});
    auto y = b.placeholder("z", DT_FLOAT, Shape{4, 3});
    auto mm = b.op("MatMul", "mm", {x, y}).attr("T", DT_FLOAT);
    auto bias = b.constant("b", DT_FLOAT, {3}, weights(3));
    b.op("BiasAdd", "ba", {mm, bias}).attr("T", DT_FLOAT).attr("data_format", "NHWC");
    load(b, {"ba"}, {{"x", {2, 4}}, {"z", {4, 3}}});
    const auto before = links();
    EXPECT_EQ(fuse(*fold_class_list()[0]), "");
    EXPECT_EQ(links(), before);
    EXPECT_EQ(op("ba")->type(), "BiasAdd");
}

}  // namespace
}  // namespace velkor::v180::foldrules
