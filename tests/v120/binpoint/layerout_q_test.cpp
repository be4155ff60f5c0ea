#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

using tf::DT_FLOAT;
using tf::GraphBuilder;

// out = x * factor
void scaled(GraphBuilder& b, const std::string& name, const std::string& x, double factor) {
    const auto c = b.constant(name + "/factor", DT_FLOAT, {}, {factor});
    b.op("Mul", name, {x, c}).attr("T", DT_FLOAT);
}

class LayeroutQ : public ::testing::Test {
protected:
    QList run(const GraphBuilder& b, const std::string& features, const std::vector<LayerOp>& ops,
              const std::vector<std::string>& in_names = {"x:0"}, const std::vector<Shape>& in_shapes = {{1, 2}},
              const std::vector<std::string>& out_names = {}, size_t states_len = 0) {
        const auto path = dir.write("feats.txt", features);
        return get_layerout_Q(path.string(), b.graph(), in_names, out_names, in_shapes, ops,
                              in_names.size() - states_len, states_len);
    }
    testing::TempDir dir;
    ConfigScope scope{Config()};
};

TEST_F(LayeroutQ, GroupsOfFiftyLayers) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    std::vector<LayerOp> ops;
    for (int k = 1; k <= 120; ++k) {
        scaled(b, "l" + std::to_string(k), "x", k);
        ops.push_back({"l" + std::to_string(k), 1000 + k, {}});
    }
    ::testing::internal::CaptureStdout();
    const QList records = run(b, "1,-2,\n0.5,0.25,\n", ops);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Run layers: (0-50)/(120) ...\nRun layers: (50-100)/(120) ...\nRun layers: (100-120)/(120) ...\n");
    ASSERT_EQ(records.size(), 120u);
    for (int k = 1; k <= 120; ++k)
        EXPECT_EQ(records[k - 1], (QRecord{"l" + std::to_string(k), get_bits_Q(2.0 * k, 16), 2.0 * k, 16, 1000 + k}));

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(run(b, "1,-2,\n", {}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LayeroutQ, BoundsOverSamplesAndTensorNames) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    b.op("Identity", "id", {"x"}).attr("T", DT_FLOAT);
    scaled(b, "zero", "x", 0.0);
    const auto axis = b.constant("axis", tf::DT_INT32, {}, {1});
    b.op("Split", "split", {axis, "x"}).attr("T", DT_FLOAT).attr("num_split", 2);
    Config cfg;
    cfg.set("VERBOSE", "true");
    ConfigScope verbose{cfg};

    ::testing::internal::CaptureStdout();
    const QList records = run(b, "-6,2,\n-1,4,\n", {{"id", 1, {}}, {"zero", 2, {}}, {"split:1", 3, {}}, {"split", 4, {}}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Run layers: (0-4)/(4) ...\nid 6.0 12\nzero 0.0 15\nsplit:1 4.0 13\nsplit 6.0 12\n");
    EXPECT_EQ(records, (QList{{"id", 12, 6.0, 16, 1}, {"zero", 15, 0.0, 16, 2}, {"split", 13, 4.0, 16, 3},
                              {"split", 12, 6.0, 16, 4}}));
}

// A fused op takes the smallest Q of its own output and its folded nodes'; its record is the
// one made for it, whatever its name.
TEST_F(LayeroutQ, FusedOpsTakeTheSmallestQ) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "a", "x", 5);    // Q 12
    scaled(b, "c", "x", 40);   // Q 9
    scaled(b, "e", "x", 12);   // Q 11
    scaled(b, "b", "x", 20);   // Q 10
    scaled(b, "g", "x", 20);
    const auto axis = b.constant("axis", tf::DT_INT32, {}, {1});
    b.op("Split", "s", {axis, "g"}).attr("T", DT_FLOAT).attr("num_split", 2);

    const QList records = run(b, "1,1,\n", {{"b", 1, {"a", "c"}}, {"g", 2, {"a", "e"}}, {"s", 3, {}}, {"s:1", 4, {"c"}}});
    EXPECT_EQ(records, (QList{{"b", 9, 20.0, 16, 1}, {"g", 10, 20.0, 16, 2}, {"s", 10, 20.0, 16, 3},
                              {"s", 9, 20.0, 16, 4}}));
}

// A state input starts every group at zero and then takes the state output of the sample
// before: s_out runs 1, 3, 6 in each of the two groups it stands in.
TEST_F(LayeroutQ, StateFeedbackRestartsPerGroup) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 1});
    b.placeholder("s", DT_FLOAT, Shape{1, 1});
    b.op("Add", "s_out", {"s", "x"}).attr("T", DT_FLOAT);
    std::vector<LayerOp> ops = {{"s_out", 1, {}}};
    for (int k = 0; k < 49; ++k) ops.push_back({"x", 10 + k, {}});
    ops.push_back({"s_out", 2, {}});

    ::testing::internal::CaptureStdout();
    const QList records = run(b, "1,\n2,\n3,\n", ops, {"x:0", "s:0"}, {{1, 1}, {1, 1}}, {"s_out:0"}, 1);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(records.size(), 51u);
    EXPECT_EQ(records.front(), (QRecord{"s_out", get_bits_Q(6, 16), 6.0, 16, 1}));
    EXPECT_EQ(records.back(), (QRecord{"s_out", get_bits_Q(6, 16), 6.0, 16, 2}));
    EXPECT_EQ(records[1].max, 3.0);
}

TEST_F(LayeroutQ, Failures) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 2});
    scaled(b, "inf", "x", std::numeric_limits<double>::infinity());
    const auto message = [&](const std::string& features, const std::vector<LayerOp>& ops) -> std::string {
        ::testing::internal::CaptureStdout();
        try {
            run(b, features, ops);
        } catch (const Error& e) {
            ::testing::internal::GetCapturedStdout();
            return e.what();
        }
        ::testing::internal::GetCapturedStdout();
        return "(no error)";
    };
    EXPECT_EQ(message("0,1,\n", {{"inf", 1, {}}}), "[ERROR] layer inf outputs nan on the calibration features: no Q fits it");
    EXPECT_EQ(message("1,1,\n", {{"inf", 1, {}}}), "[ERROR] layer inf outputs inf on the calibration features: no Q fits it");
    EXPECT_NE(message("1,1,\n", {{"nothere", 1, {}}}).find("nothere"), std::string::npos);
    EXPECT_EQ(message("1,\n", {{"x", 1, {}}}).rfind("[ERROR] ", 0), 0u);
}

}  // namespace
}  // namespace velkor::v120::binpoint
