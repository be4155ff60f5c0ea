// Batch-norm folding on the shared real models: the folded graphs compute what the unfolded ones
// do. Skipped when the models folder is absent.
#include <cmath>

#include <gtest/gtest.h>

#include "tf/golden_cases.h"
#include "support/cli.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

struct Model {
    const char* file;
    const char* input;
    Shape shape;
    const char* output;
    int batch_norms;  // how many the folds take
};

// CNN_S's batch norms stand behind an Add, not a BiasAdd: neither fold takes them.
const Model kModels[] = {
    {"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "MobileNet/fc1/BiasAdd", 9},
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "add_4", 0},
    {"DNN_S.pb", "Reshape", {1, 250}, "add", 0},
};

TEST(BatchNormFoldModels, FoldedGraphsComputeWhatTheUnfoldedOnesDo) {
    if (testing::models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.file);
        const tf::GraphDef graph = remove_training_nodes(
            tf::TransformGraph(tf::read_graph_def(testing::model_path(m.file).string()), {m.input}, {m.output},
                               {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}}),
            {m.output});
        ::testing::internal::CaptureStdout();
        const tf::GraphDef folded = fold_batch_norms(graph, {});
        const std::string out = ::testing::internal::GetCapturedStdout();

        int printed_names = 0;
        for (size_t pos = 0; (pos = out.find("batch_norm/FusedBatchNorm\n", pos)) != std::string::npos; ++pos) ++printed_names;
        EXPECT_EQ(printed_names, m.batch_norms) << out;
        int left = 0, before = 0;
        for (const auto& node : graph.node()) before += node.op().find("BatchNorm") != std::string::npos;
        for (const auto& node : folded.node()) left += node.op().find("BatchNorm") != std::string::npos;
        EXPECT_EQ(left, before - m.batch_norms);

        const tf::FeedList feed = {
            {m.input, tf::Tensor::from_doubles(tf::DT_FLOAT, m.shape, tf::golden::golden_input(42, tf::num_elements(m.shape)))}};
        const auto want = tf::Evaluator(graph).run(feed, m.output).to_doubles();
        const auto got = tf::Evaluator(folded).run(feed, m.output).to_doubles();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * std::abs(want[i])) << i;
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
