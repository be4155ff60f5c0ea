// The fold list on the shared real models: every batch norm the op-level fold rewrites still
// computes what the model's batch norm does. Skipped when the models folder is absent.
#include <cmath>

#include <gtest/gtest.h>

#include "fold_fixture.h"
#include "support/cli.h"
#include "tf/golden_cases.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v180::foldrules {
namespace {

struct Model {
    const char* file;
    const char* input;
    Shape shape;
    const char* output;
    int batch_norms;      // rewritten by the batch-norm rule
    int bias_adds;        // folded into their convolutions
};

// CNN_S's batch norms follow an Add, which the graph-level fold does not take: here they run as
// a scale and an offset. DNN_S has none and no BiasAdd: the list changes nothing. DS_CNN_S's
// depthwise convolutions pad "SAME", which only the v150 road's rewrite makes loadable.
const Model kModels[] = {
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "add_4", 2, 0},
    {"DNN_S.pb", "Reshape", {1, 250}, "add", 0, 0},
};

class FoldModels : public FoldTest {};

TEST_F(FoldModels, FoldedBatchNormsComputeWhatTheModelsDo) {
    if (testing::models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.file);
        list.clear();
        const tf::GraphDef graph = v122::graphpolish::remove_training_nodes(
            tf::TransformGraph(tf::read_graph_def(testing::model_path(m.file).string()), {m.input}, {m.output},
                               {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}}),
            {m.output});
        load(graph, {m.output}, {{m.input, m.shape}});
        OpList batch_norms;
        for (OpsBase* o : list)
            if (o->type() == "FusedBatchNorm") batch_norms.push_back(o);
        const auto before = links();
        // Every rule but the MatMul's, whose fused op belongs to a family not built yet.
        fuse({fold_class_list().begin() + 1, fold_class_list().end()});
        int fused_bias_adds = 0;
        for (const OpsBase* o : list) fused_bias_adds += o->type().ends_with("BiasAdd") && o->type() != "BiasAdd";
        EXPECT_EQ(fused_bias_adds, m.bias_adds);
        ASSERT_EQ(static_cast<int>(batch_norms.size()), m.batch_norms);
        if (batch_norms.empty()) {
            EXPECT_EQ(links(), before);
        }

        const tf::FeedList feed = {{m.input, tf::Tensor::from_doubles(tf::DT_FLOAT, m.shape,
                                                                       tf::golden::golden_input(42, tf::num_elements(m.shape)))}};
        double worst = 0;
        for (const OpsBase* bn : batch_norms) {
            ASSERT_EQ(bn->input_ops().size(), 3u) << bn->name();
            const Value& scale = *bn->input_ops()[1]->value();
            const Value& offset = *bn->input_ops()[2]->value();
            const auto fetched = tf::Evaluator(graph).run(feed, {bn->input_ops()[0]->name(), bn->name()});
            const auto data = fetched[0].to_doubles(), want = fetched[1].to_doubles();
            ASSERT_EQ(data.size(), want.size());
            for (size_t i = 0; i < data.size(); ++i) {
                const size_t c = i % scale.size();
                const double got = data[i] * scale[c] + offset[c];
                // Relative to the size of the terms: where they cancel to near zero, the
                // model's own float32 arithmetic is no closer than that.
                const double size = std::max(std::abs(want[i]), std::abs(data[i] * scale[c]) + std::abs(offset[c]));
                EXPECT_NEAR(got, want[i], 1e-5 * size) << bn->name() << " " << i;
                worst = std::max(worst, std::abs(got - want[i]) / size);
            }
        }
        std::cout << m.file << ": largest difference relative to the terms " << worst << "\n";
    }
}

}  // namespace
}  // namespace velkor::v180::foldrules
