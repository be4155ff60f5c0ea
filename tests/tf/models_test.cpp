// The shared real models: read, cut at their input node, stripped and folded. Skipped when the
// models folder is absent.
#include <fstream>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden_cases.h"
#include "support/cli.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/transforms.h"

namespace velkor::tf {
namespace {

struct Model {
    const char* file;
    const char* input;
    Shape shape;
    std::vector<std::string> outputs;  // the first is the configured output
    bool has_loop;
};

const Model kModels[] = {
    {"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, {"MobileNet/fc1/BiasAdd", "labels_softmax"}, false},
    {"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, {"add_4", "labels_softmax"}, false},
    {"DNN_S.pb", "Reshape", {1, 250}, {"add", "labels_softmax"}, false},
    {"LSTM_S.pb", "Reshape_1", {1, 25, 10}, {"labels_softmax"}, true},
};

// Everything the named node depends on, itself excluded.
std::unordered_set<std::string> ancestors(const GraphDef& graph, const std::string& name) {
    const auto nodes = map_nodes(graph);
    std::unordered_set<std::string> seen;
    std::vector<std::string> pending(nodes.at(name)->input().begin(), nodes.at(name)->input().end());
    while (!pending.empty()) {
        const std::string next = node_name_from_input(pending.back());
        pending.pop_back();
        if (!seen.insert(next).second) continue;
        for (const auto& input : nodes.at(next)->input()) pending.push_back(input);
    }
    return seen;
}

class Models : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::models_dir().empty()) GTEST_SKIP() << "no shared models folder";
    }
    static GraphDef read(const Model& m) { return read_graph_def(testing::model_path(m.file).string()); }
    static GraphDef transform(const GraphDef& graph, const Model& m) {
        return TransformGraph(graph, {m.input}, m.outputs, {"strip_unused_nodes", "fold_constants"}, {{m.input, m.shape}});
    }
    static Tensor input(const Model& m) {
        return Tensor::from_doubles(DT_FLOAT, m.shape, golden::golden_input(42, num_elements(m.shape)));
    }
};

TEST_F(Models, StripAndFoldLeaveNoFrontEndAndNothingFoldable) {
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.file);
        const GraphDef graph = read(m);
        const GraphDef out = transform(graph, m);
        const auto nodes = map_nodes(out);

        const NodeDef& input = *nodes.at(m.input);
        EXPECT_EQ(input.op(), "Placeholder");
        EXPECT_EQ(get_attr_type(input, "dtype"), DT_FLOAT);
        EXPECT_EQ(get_attr_shape(input, "shape"), m.shape);
        for (const auto& output : m.outputs) EXPECT_TRUE(nodes.count(output)) << output;

        // Nothing of what fed the input survives: the audio front end is gone.
        const auto front_end = ancestors(graph, m.input);
        EXPECT_FALSE(front_end.empty());
        for (const NodeDef& node : out.node()) {
            EXPECT_FALSE(front_end.count(node.name())) << node.name();
            EXPECT_NE(node.op(), "DecodeWav");
            EXPECT_NE(node.op(), "AudioSpectrogram");
            EXPECT_NE(node.op(), "Mfcc");
        }

        // No node the evaluator could compute from constants alone is left.
        for (const NodeDef& node : out.node()) {
            if (node.op() == "Const" || node.op() == "Placeholder" || !has_kernel(node.op())) continue;
            bool all_constant = true;
            for (const auto& in : node.input()) {
                const NodeDef& from = *nodes.at(node_name_from_input(in));
                all_constant &= from.op() == "Const" && from.input_size() == 0;
            }
            EXPECT_FALSE(all_constant) << node.name() << " was not folded";
        }
        EXPECT_LT(out.node_size(), graph.node_size());
    }
}

TEST_F(Models, TransformedGraphsComputeWhatTheOriginalsDo) {
    std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/tests/tf/golden/models.json");
    const auto golden = nlohmann::json::parse(in);
    for (const Model& m : kModels) {
        if (m.has_loop) continue;
        SCOPED_TRACE(m.file);
        const GraphDef graph = read(m);
        const FeedList feed = {{m.input, input(m)}};
        const auto original = Evaluator(graph).run(feed, m.outputs);
        const auto transformed = Evaluator(transform(graph, m)).run(feed, m.outputs);
        const std::string model = std::string(m.file).substr(0, std::string(m.file).size() - 3);
        for (size_t i = 0; i < m.outputs.size(); ++i) {
            SCOPED_TRACE(m.outputs[i]);
            EXPECT_EQ(transformed[i], original[i]);  // the same kernels on the same numbers
            // ... and the numbers of an independent engine.
            const auto& want = golden.at(model).at(m.outputs[i]);
            EXPECT_EQ(original[i].shape(), want.at("shape").get<Shape>());
            const auto values = original[i].to_doubles();
            for (size_t k = 0; k < values.size(); ++k) EXPECT_NEAR(values[k], want.at("values")[k].get<double>(), 1e-5);
        }
        EXPECT_EQ(find_tensor_info(infer_shapes(transform(graph, m)), m.outputs[0]).shape, StaticShape::of({1, 12}));
    }
}

TEST_F(Models, EveryNodeIsTheOriginalOrItsValue) {
    // Holds for the loop too, which the evaluator does not run: what folding did not touch is
    // the original node, and what it folded holds exactly the original node's value.
    for (const Model& m : kModels) {
        SCOPED_TRACE(m.file);
        const GraphDef graph = read(m);
        const auto original = map_nodes(graph);
        Evaluator evaluator(graph);
        const GraphDef out = transform(graph, m);
        for (const NodeDef& node : out.node()) {
            SCOPED_TRACE(node.name());
            if (node.name() == m.input) continue;
            const NodeDef& before = *original.at(node.name());
            if (node.op() == "Const" && before.op() != "Const") {
                EXPECT_EQ(get_attr_tensor(node, "value"), evaluator.run({}, node.name()));
            } else {
                EXPECT_EQ(node_text(node), node_text(before));
            }
        }
    }
}

TEST_F(Models, TheLoopSurvivesUntouched) {
    const Model& m = kModels[3];
    const GraphDef out = transform(read(m), m);
    std::set<std::string> ops;
    for (const NodeDef& node : out.node()) ops.insert(node.op());
    for (const char* op : {"Enter", "Merge", "Switch", "NextIteration", "Exit", "LoopCond", "TensorArrayV3",
                           "TensorArrayScatterV3", "TensorArrayReadV3"}) {
        EXPECT_TRUE(ops.count(op)) << op;
    }
    // Outside the loop the static shapes are known up to the loop's exit.
    const auto infos = infer_shapes(out);
    EXPECT_EQ(find_tensor_info(infos, m.input).shape, StaticShape::of(m.shape));
    EXPECT_EQ(find_tensor_info(infos, m.outputs[0]).shape.rank(), 2);
}

}  // namespace
}  // namespace velkor::tf
