// The evaluator, shape inference and constant folding against numbers computed by an
// independent engine with TensorFlow's op semantics (see golden_cases.h).
#include <cmath>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden_cases.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/transforms.h"

namespace velkor::tf {
namespace {

const nlohmann::json& golden_values() {
    static const nlohmann::json values = [] {
        std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/tests/tf/golden/kernels.json");
        return nlohmann::json::parse(in);
    }();
    return values;
}

struct Built {
    GraphDef graph;
    Tensor input;
};

Built build(const golden::GoldenCase& c) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, c.input_shape);
    c.build(b);
    return {b.graph(), Tensor::from_doubles(DT_FLOAT, c.input_shape, golden::golden_input(golden::kInputSeed, num_elements(c.input_shape)))};
}

void expect_close(const Tensor& actual, const nlohmann::json& expected) {
    EXPECT_EQ(actual.shape(), expected.at("shape").get<Shape>());
    const auto values = actual.to_doubles();
    const auto& want = expected.at("values");
    ASSERT_EQ(values.size(), want.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double w = want[i].get<double>();
        EXPECT_NEAR(values[i], w, 2e-6 + 2e-6 * std::abs(w)) << "element " << i;
    }
}

TEST(Golden, EvaluatorMatchesTheReference) {
    for (const auto& c : golden::golden_cases()) {
        SCOPED_TRACE(c.name);
        const auto built = build(c);
        Evaluator evaluator(built.graph);
        const auto results = evaluator.run({{"x", built.input}}, c.fetches);
        for (size_t i = 0; i < c.fetches.size(); ++i) {
            SCOPED_TRACE(c.fetches[i]);
            expect_close(results[i], golden_values().at(c.name).at(c.fetches[i]));
        }
    }
}

TEST(Golden, ShapeInferenceGivesTheReferenceShapes) {
    for (const auto& c : golden::golden_cases()) {
        SCOPED_TRACE(c.name);
        const auto built = build(c);
        const auto infos = infer_shapes(built.graph);
        const auto results = Evaluator(built.graph).run({{"x", built.input}}, c.fetches);
        for (size_t i = 0; i < c.fetches.size(); ++i) {
            const auto& fetch = c.fetches[i];
            SCOPED_TRACE(fetch);
            const TensorInfo& info = find_tensor_info(infos, fetch);
            EXPECT_EQ(info.dtype, results[i].dtype());
            EXPECT_EQ(info.shape, StaticShape::of(golden_values().at(c.name).at(fetch).at("shape").get<Shape>()));
        }
    }
}

TEST(Golden, FoldingAConstantInputGivesTheReferenceValues) {
    for (const auto& c : golden::golden_cases()) {
        SCOPED_TRACE(c.name);
        auto built = build(c);
        // "x" becomes a Const; every fetched node then folds into a Const of its own name.
        NodeDef& x = *built.graph.mutable_node(0);
        x.set_op("Const");
        x.clear_attr();
        (*x.mutable_attr())["dtype"] = attr_type(DT_FLOAT);
        (*x.mutable_attr())["value"] = attr_tensor(built.input);
        const GraphDef folded = fold_constants(built.graph, {}, c.fetches);
        const auto nodes = map_nodes(folded);
        Evaluator evaluator(folded);
        const auto results = evaluator.run({}, c.fetches);
        // A multi-output node read at another port stays; everything else became a Const.
        std::set<std::string> stay;
        for (const auto& fetch : c.fetches) {
            if (parse_tensor_ref(fetch).port > 0) stay.insert(parse_tensor_ref(fetch).node);
        }
        for (size_t i = 0; i < c.fetches.size(); ++i) {
            SCOPED_TRACE(c.fetches[i]);
            const std::string node = parse_tensor_ref(c.fetches[i]).node;
            EXPECT_EQ(nodes.at(node)->op() == "Const", !stay.count(node));
            expect_close(results[i], golden_values().at(c.name).at(c.fetches[i]));
        }
    }
}

}  // namespace
}  // namespace velkor::tf
