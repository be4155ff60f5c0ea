#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

using Doubles = std::vector<double>;

ACIQCalibrate loaded(const std::vector<Doubles>& batches, std::string method = "aciq", std::string distribution = "gaussian") {
    ACIQCalibrate c(8, std::move(distribution), std::move(method));
    for (const auto& batch : batches) c.load_data_for_minmax(std::span<const double>(batch));
    return c;
}

TEST(AciqCalibrate, RunningStatisticsOfBatches) {
    const ACIQCalibrate c = loaded({{1, 3}, {5}});
    EXPECT_EQ(c.min_, 1);
    EXPECT_EQ(c.max_, 5);
    EXPECT_EQ(c.mean, 3);
    // The pooled sum of squared deviations of 1, 3 and 5; the earlier batch's offset from the
    // new mean counts too.
    EXPECT_EQ(c.squared_sum, 8);
    EXPECT_EQ(c.total_num, 3);
    EXPECT_EQ(c.median, 5);  // of the latest batch
    EXPECT_EQ(c.abs_deviation_sum, 2);
    EXPECT_EQ(loaded({{4, 1, 3, 2}}).median, 2.5);
    EXPECT_THROW(loaded({{}}), ValueError);
}

// At alpha 0 every value quantises to 0: the error is the whole variance, sigma^2 for a
// Gaussian and 2 b^2 for a Laplace.
TEST(AciqCalibrate, ErrorModelsCountBothTails) {
    const ACIQCalibrate c8(8, "gaussian", ""), c16(16, "gaussian", "");
    EXPECT_DOUBLE_EQ(c8._gaussian_mse(0, 1), 1.0);
    EXPECT_DOUBLE_EQ(c16._gaussian_mse(0, 2), 4.0);
    EXPECT_DOUBLE_EQ(c8._laplace_mse(0, 0.5), 0.5);
    // Far out only the rounding noise is left: alpha^2 / (3 * 4^bits).
    EXPECT_NEAR(c8._gaussian_mse(40, 1), 1600.0 / (3 * 65536.0), 1e-12);
    // The least error of a unit Gaussian: the established 8-bit ratio, and a wider one at 16 bits.
    EXPECT_NEAR(ACIQCalibrate::gaussian_clip_ratio(8), 3.92403714, 2e-6);
    EXPECT_NEAR(ACIQCalibrate::gaussian_clip_ratio(16), 5.9382, 1e-3);
}

TEST(AciqCalibrate, ClippedRangeAroundTheMean) {
    ACIQCalibrate c(8, "gaussian", "");
    const struct { double min_, max_, mean, alpha, lo, hi; } cases[] = {
        {-4, 6, 1, 3, -2, 4},   {-4, 6, 1, 5, -4, 6},  {-4, 6, 1, 7, -4, 6}, {-4, 6, 1, 0, -4, 6},
        {-4, 6, 1, -1, -4, 6},  {-4, 6, -2, 3, -4, 2}, {-10, 2, 1, 4, -3, 5},
    };
    for (const auto& k : cases) {
        c.min_ = k.min_;
        c.max_ = k.max_;
        c.mean = k.mean;
        EXPECT_EQ(c._get_clipped_range(k.alpha), std::make_pair(k.lo, k.hi)) << k.alpha;
    }
}

TEST(AciqCalibrate, AlphaByClosedFormAndBySearch) {
    ACIQCalibrate c(8, "gaussian", "aciq");
    c.min_ = -1;
    c.max_ = 1;
    c.total_num = 1000000;
    const double std_ = 2 * 0.175 * (1 + std::sqrt(std::numbers::pi * std::log(4.0))) / std::sqrt(2 * std::log(1e6));
    EXPECT_NEAR(std_, 0.2055383, 1e-7);
    EXPECT_NEAR(c._find_optimal_alpha(), 3.92403714 * std_, 1e-6);
    c.quant_bits = 16;
    EXPECT_NEAR(c._find_optimal_alpha(), ACIQCalibrate::gaussian_clip_ratio(16) * std_, 1e-9);

    // Equal values: no range to clip, whatever the alpha.
    const auto flat = loaded({{2, 2, 2}});
    EXPECT_EQ(flat.aciq_find_min_max(), std::make_pair(2.0, 2.0));
    // One value: the range estimate divides 0 by 0, and the bound is not a number.
    EXPECT_TRUE(std::isnan(loaded({{3}}).aciq_find_min_max().second));

    // The search runs over distances from the mean, also for values that are all positive.
    Doubles gauss;
    std::mt19937 engine(5);
    std::normal_distribution<double> normal(10.0, 1.0);
    for (int i = 0; i < 2000; ++i) gauss.push_back(normal(engine));
    const ACIQCalibrate searched = loaded({gauss}, "aciq_mse");
    const double sigma = std::sqrt(searched.squared_sum / static_cast<double>(searched.total_num));
    const double alpha = searched._find_optimal_alpha();
    EXPECT_GT(alpha, 0);
    EXPECT_LT(alpha, searched.max_ - searched.mean + 1e-9);
    // No other threshold in reach models a smaller error.
    for (double a = 0.05; a < searched.max_ - searched.mean; a += 0.05)
        EXPECT_GE(searched._gaussian_mse(a, sigma), searched._gaussian_mse(alpha, sigma) - 1e-12) << a;
    EXPECT_EQ(searched.aciq_find_min_max(), searched._get_clipped_range(alpha));

    // A Laplace fit finds a threshold inside the data, not a window of nothing.
    const ACIQCalibrate laplace = loaded({gauss}, "", "laplace");
    EXPECT_GT(laplace._find_optimal_alpha(), 0.5);

    try {
        loaded({{1, 2}}, "aciq", "Gaussian").aciq_find_min_max();
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "[BUG] Unsupported distibution type. Use 'gaussian' or 'laplace'.");
    }
    EXPECT_THROW(ACIQCalibrate(8, "gaussian", "").aciq_find_min_max(), ValueError);
}

}  // namespace
}  // namespace velkor::v180::scalewise
