#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {
namespace {

using tf::DT_FLOAT;
using tf::GraphBuilder;

TEST(BinpointKld, CalibratorOfTheModule) {
    const KLCalibrate k(16);
    EXPECT_EQ(k.num_bins, 70000);
    EXPECT_EQ(k.num_quantized_bins, 65535);
    EXPECT_EQ(KLCalibrate(8, 2048).num_quantized_bins, 255);
    EXPECT_THROW(k.calibrate(), ValueError);
}

// At 16 bits the search keeps the whole recorded range, so the bound is the largest magnitude
// the layer reaches, through a state that both passes start from zero.
TEST(BinpointKld, QOfASmallDistribution) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 3});
    b.placeholder("s", DT_FLOAT, Shape{1, 3});
    const auto three = b.constant("three", DT_FLOAT, {}, {3.0});
    b.op("Mul", "y", {"x", three}).attr("T", DT_FLOAT);
    b.op("Add", "s_out", {"s", "x"}).attr("T", DT_FLOAT);
    const Samples samples = parse_features("0.5,-1.25,2,\n1,1,-0.75,\n0,0.25,-3,\n", "f", {{1, 3}});

    ::testing::internal::CaptureStdout();
    const QList records =
        _get_Q_by_kld(samples, b.graph(), {"x:0", "s:0"}, {"s_out:0"}, {{1, 3}, {1, 3}}, {"y", "s_out", "x"}, {7, 8, 9});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Run layers: (0-3)/(3) ...\n");
    // s_out: 0.5 -1.25 2 | 1.5 -0.25 1.25 | 1.5 0 -1.75
    EXPECT_EQ(records, (QList{{"y", 11, 9.0, 16, 7}, {"s_out", 14, 2.0, 16, 8}, {"x", 13, 3.0, 16, 9}}));

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(_get_Q_by_kld(samples, b.graph(), {"x:0"}, {}, {{1, 3}}, {}, {}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    try {
        ::testing::internal::CaptureStdout();
        _get_Q_by_kld({}, b.graph(), {"x:0"}, {}, {{1, 3}}, {"y"}, {1});
        ADD_FAILURE();
    } catch (const ValueError& e) {
        ::testing::internal::GetCapturedStdout();
        EXPECT_STREQ(e.what(), "[BUG] kl calibrate must traverse 2 times");
    }
}

}  // namespace
}  // namespace velkor::v120::binpoint
