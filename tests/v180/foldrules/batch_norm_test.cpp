// A fused batch norm's parameters folded into a scale and an offset.
#include <gtest/gtest.h>

#include "fold_fixture.h"

namespace velkor::v180::foldrules {
namespace {

using tf::DT_FLOAT;

struct BatchNormSpec {
    Shape param_shape = {2};
    Value gamma = {2, 3}, beta = {1, 1}, mean = {1, 2}, var = {3, 8};
    std::optional<double> epsilon = 1.0;
};

class BatchNormTest : public FoldTest {
protected:
    // x [1, 2, 2, 2] -> FusedBatchNormV3 "bn" (gamma, beta, mean, var) -> Identity "y".
    tf::GraphBuilder graph(const BatchNormSpec& s) {
        tf::GraphBuilder b;
        auto x = b.placeholder("x", DT_FLOAT, Shape{1, 2, 2, 2});
        std::vector<std::string> inputs = {x};
        for (const auto& [name, values] : {std::pair{"gamma", s.gamma}, std::pair{"beta", s.beta},
                                           std::pair{"mean", s.mean}, std::pair{"var", s.var}})
            inputs.push_back(b.constant(name, DT_FLOAT, s.param_shape, values));
        auto bn = b.op("FusedBatchNormV3", "bn", inputs)
                      .attr("T", DT_FLOAT)
                      .attr("U", DT_FLOAT)
                      .attr("data_format", "NHWC")
                      .attr("is_training", false);
        if (s.epsilon) bn.attr("epsilon", *s.epsilon);
        b.op("Identity", "y", {bn}).attr("T", DT_FLOAT);
        return b;
    }
    void load_bn(const BatchNormSpec& s, const std::vector<std::string>& extra_outputs = {},
                 const std::function<void(tf::GraphBuilder&)>& more = {}) {
        tf::GraphBuilder b = graph(s);
        if (more) more(b);
        std::vector<std::string> outputs = {"y"};
        outputs.insert(outputs.end(), extra_outputs.begin(), extra_outputs.end());
        load(b, outputs, {{"x", {1, 2, 2, 2}}});
    }
    const FoldBase& rule = *fold_class_list()[5];
};

TEST_F(BatchNormTest, ParametersBecomeAScaleAndAnOffset) {
    const struct {
        const char* what;
        BatchNormSpec spec;
        Value scale, offset;
    } cases[] = {
        {"worked example", {}, {1.0, 1.0}, {0.0, -1.0}},
        {"[1, 1, 1, C] parameters", {{1, 1, 1, 2}}, {1.0, 1.0}, {0.0, -1.0}},
        // Written without epsilon, the op runs with its default 0.0001, and so does the fold.
        {"no epsilon", {{2}, {2, 3}, {1, 1}, {1, 2}, {4, 9}, std::nullopt},
         {2 / std::sqrt(4 + double(0.0001f)), 3 / std::sqrt(9 + double(0.0001f))},
         {-(1 * 2 / std::sqrt(4 + double(0.0001f))) + 1, -(2 * 3 / std::sqrt(9 + double(0.0001f))) + 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        list.clear();
        load_bn(c.spec);
        OpsBase* bn = op("bn");
        OpsBase* gamma = op("gamma");
        OpsBase* beta = op("beta");
        fuse(rule);
        EXPECT_EQ(names(bn->input_ops()), (std::vector<std::string>{"x", "gamma", "beta"}));
        EXPECT_EQ(gamma->value(), c.scale);
        EXPECT_EQ(beta->value(), c.offset);
        EXPECT_EQ(gamma->shape(), c.spec.param_shape);
        EXPECT_EQ(beta->shape(), c.spec.param_shape);
        EXPECT_THROW(op("mean"), std::out_of_range);
        EXPECT_THROW(op("var"), std::out_of_range);
        EXPECT_EQ(op("bn"), bn) << "rewritten in place";
        // Three inputs match the pattern no more.
        const auto after = links();
        fuse(rule);
        EXPECT_EQ(links(), after);
        EXPECT_EQ(gamma->value(), c.scale);
    }
}

TEST_F(BatchNormTest, AParameterOthersAlsoReadIsFoldedAsACopy) {
    load_bn({}, {"g"}, [](tf::GraphBuilder& b) { b.op("Identity", "g", {std::string("gamma")}).attr("T", DT_FLOAT); });
    EXPECT_EQ(fuse(rule), "[INFO] bn folds its scale into a copy named bn/scale: gamma also feeds g\n");
    OpsBase* copy = op("bn/scale");
    EXPECT_EQ(names(op("bn")->input_ops()), (std::vector<std::string>{"x", "bn/scale", "beta"}));
    EXPECT_EQ(copy->value(), (Value{1.0, 1.0}));
    EXPECT_TRUE(copy->is_content_prepared());
    EXPECT_EQ(names(copy->output_ops()), std::vector<std::string>{"bn"});
    EXPECT_EQ(op("gamma")->value(), (Value{2, 3})) << "what g reads";
    EXPECT_EQ(names(op("gamma")->output_ops()), std::vector<std::string>{"g"});
    EXPECT_EQ(op("beta")->value(), (Value{0.0, -1.0}));
    const auto& l = list;
    EXPECT_EQ(std::find(l.begin(), l.end(), copy) - std::find(l.begin(), l.end(), op("gamma")), 1);
}

TEST_F(BatchNormTest, ParametersThatCannotBeFoldedChangeNothing) {
    const struct {
        const char* what;
        BatchNormSpec spec;
        const char* message;
    } cases[] = {
        {"negative variance", {{2}, {2, 3}, {1, 1}, {1, 2}, {-2, 8}},
         "[ERROR] bn: variance -2 plus epsilon 1 is not positive in channel 0"},
        {"three values for two channels", {{3}, {2, 3, 4}, {1, 1, 1}, {1, 2, 3}, {3, 8, 1}},
         "[ERROR] bn: its gamma gamma of shape [3] holds 3 values for data of 2 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        list.clear();
        load_bn(c.spec);
        const auto before = links();
        EXPECT_EQ(fuse_error(rule), c.message);
        EXPECT_EQ(links(), before);
        EXPECT_EQ(op("gamma")->value(), c.spec.gamma);
    }
}

}  // namespace
}  // namespace velkor::v180::foldrules
