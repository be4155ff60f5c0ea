// Layer-output calibration on a real model: abs-max maxima of DS_CNN_S against an independent
// run of the same graph on the same features (the numbers below, 4 samples from seeds 1 to 4).
#include <cmath>

#include <gtest/gtest.h>

#include "support/typed_ops.h"
#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

// Largest magnitude of each node's output over the four samples.
const std::pair<const char*, double> kDsCnnMaxima[] = {
    {"MobileNet/SpatialSqueeze", 0.9088899493217468},
    {"MobileNet/avg_pool/AvgPool", 0.9088899493217468},
    {"MobileNet/conv_1/BiasAdd", 1.7696453332901},
    {"MobileNet/conv_1/Conv2D", 1.7523770332336426},
    {"MobileNet/conv_1/batch_norm/FusedBatchNorm", 1.3204190731048584},
    {"MobileNet/conv_1/batch_norm/Relu", 1.3204190731048584},
    {"MobileNet/conv_ds_1/depthwise_conv/BiasAdd", 0.35367316007614136},
    {"MobileNet/conv_ds_1/depthwise_conv/depthwise", 0.26086437702178955},
    {"MobileNet/conv_ds_1/dw_batch_norm/FusedBatchNorm", 2.4141957759857178},
    {"MobileNet/conv_ds_1/dw_batch_norm/Relu", 2.27299165725708},
    {"MobileNet/conv_ds_1/pointwise_conv/BiasAdd", 1.5803313255310059},
    {"MobileNet/conv_ds_1/pointwise_conv/Conv2D", 1.5126144886016846},
    {"MobileNet/conv_ds_1/pw_batch_norm/FusedBatchNorm", 2.2199594974517822},
    {"MobileNet/conv_ds_1/pw_batch_norm/Relu", 2.0821046829223633},
    {"MobileNet/conv_ds_2/depthwise_conv/BiasAdd", 0.5999753475189209},
    {"MobileNet/conv_ds_2/depthwise_conv/depthwise", 0.5552440881729126},
    {"MobileNet/conv_ds_2/dw_batch_norm/FusedBatchNorm", 3.1927330493927},
    {"MobileNet/conv_ds_2/dw_batch_norm/Relu", 3.1927330493927},
    {"MobileNet/conv_ds_2/pointwise_conv/BiasAdd", 2.9153823852539062},
    {"MobileNet/conv_ds_2/pointwise_conv/Conv2D", 2.8668012619018555},
    {"MobileNet/conv_ds_2/pw_batch_norm/FusedBatchNorm", 3.100602865219116},
    {"MobileNet/conv_ds_2/pw_batch_norm/Relu", 2.2905030250549316},
    {"MobileNet/conv_ds_3/depthwise_conv/BiasAdd", 0.8372814655303955},
    {"MobileNet/conv_ds_3/depthwise_conv/depthwise", 0.8234209418296814},
    {"MobileNet/conv_ds_3/dw_batch_norm/FusedBatchNorm", 3.520545482635498},
    {"MobileNet/conv_ds_3/dw_batch_norm/Relu", 3.520545482635498},
    {"MobileNet/conv_ds_3/pointwise_conv/BiasAdd", 2.7218217849731445},
    {"MobileNet/conv_ds_3/pointwise_conv/Conv2D", 2.7212324142456055},
    {"MobileNet/conv_ds_3/pw_batch_norm/FusedBatchNorm", 2.4226880073547363},
    {"MobileNet/conv_ds_3/pw_batch_norm/Relu", 2.4226880073547363},
    {"MobileNet/conv_ds_4/depthwise_conv/BiasAdd", 0.9532936215400696},
    {"MobileNet/conv_ds_4/depthwise_conv/depthwise", 0.9246557354927063},
    {"MobileNet/conv_ds_4/dw_batch_norm/FusedBatchNorm", 4.366461753845215},
    {"MobileNet/conv_ds_4/dw_batch_norm/Relu", 3.850919723510742},
    {"MobileNet/conv_ds_4/pointwise_conv/BiasAdd", 2.2811121940612793},
    {"MobileNet/conv_ds_4/pointwise_conv/Conv2D", 2.3155760765075684},
    {"MobileNet/conv_ds_4/pw_batch_norm/FusedBatchNorm", 3.481529474258423},
    {"MobileNet/conv_ds_4/pw_batch_norm/Relu", 3.481529474258423},
    {"MobileNet/fc1/BiasAdd", 11.321267127990723},
    {"MobileNet/fc1/MatMul", 11.454185485839844},
    {"labels_softmax", 0.6213023066520691},
};

TEST(ModelsCalibration, DsCnnAbsMaxAgreesWithTheReference) {
    const auto models = velkor::testing::models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    ConfigScope scope{Config()};
    const tf::GraphDef graph =
        tf::TransformGraph(tf::read_graph_def(velkor::testing::model_path("DS_CNN_S.pb").string()), {"Reshape_1"}, {"labels_softmax"},
                           {"strip_unused_nodes", "fold_constants"}, {{"Reshape_1", {1, 49, 10, 1}}});
    std::string text;
    for (uint64_t seed = 1; seed <= 4; ++seed) text += velkor::testing::lcg_features(1, 490, seed);
    const Samples features = parse_features(text, "ds_cnn", {1, 49, 10, 1});

    testing::OpMaker make;
    std::vector<OpsBase*> ops;
    for (const auto& [name, max] : kDsCnnMaxima) ops.push_back(make("Layer", name));
    ::testing::internal::CaptureStdout();
    const ScaleList records = _get_scale_by_abs_minmax(features, graph, {"Reshape_1:0"}, {"labels_softmax:0"},
                                                       {{1, 49, 10, 1}}, ops);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(records.size(), ops.size());
    for (size_t k = 0; k < records.size(); ++k) {
        const auto& [name, max] = kDsCnnMaxima[k];
        EXPECT_EQ(records[k].name, name);
        EXPECT_NEAR(records[k].max, max, 1e-4 * max) << name;
        EXPECT_EQ(records[k].scale, records[k].max / 32767);
    }
}

}  // namespace
}  // namespace velkor::v180::scalewise
