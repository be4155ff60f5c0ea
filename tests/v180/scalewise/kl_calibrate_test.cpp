#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/common/error.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {
namespace {

using Doubles = std::vector<double>;

using velkor::testing::error_of;

TEST(Scalewise, InitStateGivesDoubleZerosPerShape) {
    EXPECT_TRUE(init_state({}).empty());
    const auto states = init_state({{1, 2}, {3}, {}});
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0], tf::Tensor(tf::DT_DOUBLE, {1, 2}));
    EXPECT_EQ(states[1], tf::Tensor(tf::DT_DOUBLE, {3}));
    EXPECT_EQ(states[2], tf::Tensor(tf::DT_DOUBLE, {}));
    // The element count comes from get_shape_num, which counts a zero-sized shape as 1.
    EXPECT_EQ(error_of([] { init_state({{2, 0}}); }), "[ERROR] cannot reshape array of size 1 into shape [2, 0]");
}

TEST(Scalewise, DistributionHelpers) {
    const Doubles ten(10, 1.0);
    std::vector<size_t> sizes;
    for (auto piece : chunks(std::span<const double>(ten), 3)) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1}));
    EXPECT_THROW(chunks(std::span<const double>(ten), 0), ValueError);

    const struct { Doubles y; size_t box; Doubles expected; } smooths[] = {
        {{0, 0, 3, 0, 0}, 3, {0, 1, 1, 1, 0}},
        {{2, 4, 6}, 2, {1, 3, 5}},
        {{1, 2}, 4, {0.25, 0.75, 0.75, 0.75}},  // shorter than the box: the box's length
    };
    for (const auto& c : smooths) EXPECT_EQ(smooth(c.y, c.box), c.expected);

    // The box of 512 keeps the mass of bins from 255 to length - 257, and damps the ends.
    Doubles y(2000, 0.0);
    y[255] = 7;
    y[1743] = 5;
    Doubles out = smooth(y, 512);
    double sum = 0;
    for (double v : out) sum += v;
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_DOUBLE_EQ(sum, 12.0);
    y[1744] = 1;
    out = smooth(y, 512);
    sum = 0;
    for (double v : out) sum += v;
    EXPECT_LT(sum, 13.0);

    const struct { Doubles origin; size_t x; Doubles expected; } quantized[] = {
        {{4, 0, 2, 1, 0, 0}, 3, {4, 0, 1.5, 1.5, 0, 0}},
        {{1, 2, 3, 0, 5, 1, 3}, 3, {1.5, 1.5, 3, 0, 3, 3, 3}},
        {{0, 6, 0, 1, 2, 3}, 2, {0, 6, 0, 2, 2, 2}},
    };
    for (const auto& c : quantized) EXPECT_EQ(quantize_x(c.origin, c.x), c.expected);
    EXPECT_THROW(quantize_x(Doubles{1, 2}, 3), ValueError);
}

TEST(Scalewise, NewCalibrator) {
    const KLCalibrate k16(16);
    EXPECT_EQ(k16.num_bins, 70000);
    EXPECT_EQ(k16.num_quantized_bins, 65535);
    EXPECT_EQ(k16.epoch_num, 0);
    EXPECT_EQ(k16.min_, std::numeric_limits<double>::infinity());
    EXPECT_EQ(k16.max_, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(k16.hist().empty());
    const KLCalibrate k8(8, 2048);
    EXPECT_EQ(k8.num_quantized_bins, 255);
    EXPECT_EQ(k8.num_bins, 2048);
    EXPECT_EQ(error_of([&] { k16.calibrate(); }), "[BUG] kl calibrate must traverse 2 times");
}

// The moving average as running sums read through clamped cursors at every step.
Doubles clamped_smooth(const Doubles& y, int64_t n) {
    const auto m = static_cast<int64_t>(y.size());
    const int64_t offset = (std::min(m, n) - 1) / 2;
    Doubles out;
    int64_t hi_at = 0, lo_at = 0;
    double hi_sum = 0, lo_sum = 0;
    for (int64_t k = 0; k < std::max(m, n); ++k) {
        for (; hi_at < std::clamp(k + offset + 1, int64_t{0}, m); ++hi_at) hi_sum = hi_sum + y[static_cast<size_t>(hi_at)];
        for (; lo_at < std::clamp(k + offset - n + 1, int64_t{0}, m); ++lo_at) lo_sum = lo_sum + y[static_cast<size_t>(lo_at)];
        out.push_back((hi_sum - lo_sum) / static_cast<double>(n));
    }
    return out;
}

TEST(Scalewise, SmoothingIsTheClampedRunningSumsBitForBit) {
    for (const int64_t m : {1, 2, 5, 511, 512, 513, 1500})
        for (const int64_t n : {1, 2, 3, 7, 512}) {
            Doubles y(static_cast<size_t>(m));
            for (size_t k = 0; k < y.size(); ++k) y[k] = static_cast<double>((k * 7919) % 13) / 3.0;
            const Doubles want = clamped_smooth(y, n), got = smooth(y, static_cast<size_t>(n));
            ASSERT_EQ(got.size(), want.size()) << m << " " << n;
            for (size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(std::bit_cast<uint64_t>(got[k]), std::bit_cast<uint64_t>(want[k])) << m << " " << n << " at " << k;
        }
}

TEST(Scalewise, RecordRangeThenHistogram) {
    KLCalibrate k(8, 6);  // bins of width 1 over [-3, 3]
    k.record(Doubles{-3, 1});
    k.record(Doubles{0, 2});
    EXPECT_EQ(k.min_, -3);
    EXPECT_EQ(k.max_, 2);
    EXPECT_EQ(k.epoch_num, 1);
    // A NaN makes a sample's extremes NaN, which widen nothing.
    k.record(Doubles{-9, std::nan(""), 9});
    EXPECT_EQ(k.min_, -3);
    EXPECT_EQ(k.max_, 2);

    const std::vector<float> data{-3, 1, 0, 2, 3, -0.5f, std::nanf(""), 4};
    k.record(std::span<const float>(data), 1);
    // -3 in the first bin, 3 (the upper edge) in the last; NaN and 4 are outside.
    EXPECT_EQ(k.hist(), (std::vector<int64_t>{1, 0, 1, 1, 1, 2}));
    k.record(std::span<const float>(data), 1);
    EXPECT_EQ(k.hist(), (std::vector<int64_t>{2, 0, 2, 2, 2, 4}));
    EXPECT_EQ(k.epoch_num, 2);

    // A range of zero is widened to [-0.5, 0.5]: 0 lands in the middle bin.
    KLCalibrate zero(16);
    zero.record(Doubles{0, 0});
    zero.record(Doubles{0}, 1);
    EXPECT_EQ(zero.hist()[35000], 1);

    // Another pass index records nothing but counts as a pass.
    KLCalibrate other(16);
    ::testing::internal::CaptureStdout();
    other.record(Doubles{1}, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "epoch_index set failure\n");
    EXPECT_EQ(other.epoch_num, 3);
    EXPECT_EQ(other.min_, std::numeric_limits<double>::infinity());

    // A histogram before any range has no finite range to bin over.
    KLCalibrate early(16);
    EXPECT_THROW(early.record(Doubles{1}, 1), ValueError);
    EXPECT_EQ(early.epoch_num, 2);
    EXPECT_THROW(early.record(Doubles{}, 0), ValueError);
}

// Each value in the bin whose left edge (k * width - t) is the last one not above it; the last
// bin holds t itself; NaN and values outside [-t, t] uncounted. Counted one value at a time.
std::vector<int64_t> edge_histogram(const Doubles& values, double t, int64_t bins) {
    std::vector<int64_t> hist(static_cast<size_t>(bins), 0);
    const double width = 2 * t / static_cast<double>(bins);
    for (const double v : values) {
        if (!(v >= -t && v <= t)) continue;
        int64_t k = bins - 1;
        while (k > 0 && v < static_cast<double>(k) * width + -t) --k;
        ++hist[static_cast<size_t>(k)];
    }
    return hist;
}

TEST(Scalewise, HistogramBinsEveryValueAsItsEdgesPlaceIt) {
    for (const int64_t bins : {7, 1000}) {
        const double t = 2.5;
        const double width = 2 * t / static_cast<double>(bins);
        // Every edge and its neighbours, both zeros, the ends, NaN and values outside.
        Doubles values{-t, t, 0.0, -0.0, std::nan(""), 2.6, -3.0, 1e-300};
        for (int64_t k = 0; k <= bins; ++k) {
            const double edge = static_cast<double>(k) * width + -t;
            for (const double v : {edge, std::nextafter(edge, -10.0), std::nextafter(edge, 10.0)}) values.push_back(v);
        }
        for (int i = 0; i < 301; ++i) values.push_back(std::sin(i * 0.7) * 2.5);
        // A ReLU's output over several slices of binning: half of it exact zeros.
        for (int i = 0; i < 2500; ++i) values.push_back(std::max(0.0, std::sin(i * 1.3)) * 2.5);
        const std::vector<int64_t> want = edge_histogram(values, t, bins);

        KLCalibrate as_doubles(8, bins);
        as_doubles.record(Doubles{-t, 1});
        as_doubles.record(values, 1);
        EXPECT_EQ(as_doubles.hist(), want) << bins << " bins";

        // Values of a float tensor, read as doubles: their own bins.
        std::vector<float> floats;
        for (const double v : values) floats.push_back(static_cast<float>(v));
        Doubles widened(floats.begin(), floats.end());
        KLCalibrate as_floats(8, bins);
        as_floats.record(Doubles{-t, 1});
        as_floats.record(std::span<const float>(floats), 1);
        EXPECT_EQ(as_floats.hist(), edge_histogram(widened, t, bins)) << bins << " bins";
    }
}

TEST(Scalewise, FloatsNearEveryEdgeOfManyBinsLandWhereTheEdgesPlaceThem) {
    // Floats are binned eight at a time in single precision where that cannot differ: every
    // edge of 70000 bins with the floats around it and at fractions of a bin from it, over
    // ranges whose ends are floats (round, not round, near the largest float, and one for which
    // 35000 / t in single precision rounds by nearly half its last place, as the values' offsets
    // then do) and one that is not a float.
    const float big = std::numeric_limits<float>::max() / 3;
    for (const double t : {2.5, static_cast<double>(0.3f), static_cast<double>(7.1e-3f), static_cast<double>(big),
                           static_cast<double>(0x1.10946ep+0f), 0.3}) {
        const int64_t bins = 70000;
        const double width = 2 * t / static_cast<double>(bins);
        const auto edge = [&](int64_t k) { return static_cast<double>(k) * width + -t; };
        std::vector<float> floats{0.0f, -0.0f, std::nanf(""), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), static_cast<float>(t), static_cast<float>(-t)};
        for (int64_t k = 0; k <= bins; ++k) {
            auto f = static_cast<float>(edge(k));
            for (int step = 0; step < 3; ++step) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
            for (int step = 0; step < 7; ++step, f = std::nextafter(f, std::numeric_limits<float>::infinity()))
                floats.push_back(f);
            for (const double part : {0.004, 0.0167, 0.02, 0.5, 0.98, 0.9833, 0.996})
                floats.push_back(static_cast<float>(edge(k) + part * width));
        }
        // Each float in the bin of the last edge not above it, as a binary search finds it.
        std::vector<int64_t> want(static_cast<size_t>(bins), 0);
        for (const float f : floats) {
            const double v = f;
            if (!(v >= -t && v <= t)) continue;
            int64_t lo = 0, hi = bins - 1;
            while (lo < hi) {
                const int64_t mid = (lo + hi + 1) / 2;
                if (edge(mid) <= v) lo = mid;
                else hi = mid - 1;
            }
            ++want[static_cast<size_t>(lo)];
        }
        KLCalibrate k(8, bins);
        k.record(Doubles{-t, t});
        k.record(std::span<const float>(floats), 1);
        EXPECT_EQ(k.hist(), want) << "t = " << t;
    }
}

TEST(Scalewise, HistogramCountsAlikeInThirtyTwoAndSixtyFourBits) {
    std::vector<float> values(3000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::max(0.0, std::sin(i * 0.9)) * 3 - 0.5);
    const auto ranged = [](uint64_t limit) {
        KLCalibrate k(8, 3000);
        k.narrow_limit = limit;
        k.record(Doubles{-3, 3});
        return k;
    };
    KLCalibrate reference = ranged(std::numeric_limits<uint32_t>::max());
    reference.record(std::span<const float>(values), 1);
    reference.record(std::span<const float>(values), 1);
    // Limits of the calibrator merged into and of the one merged: wide from the first record,
    // wide at the merge, never wide, and a wide one merged into a narrow one and back.
    const std::pair<uint64_t, uint64_t> limits[] = {{0, 0}, {2999, 2999}, {4500, 4500}, {6000, 6000}, {6000, 0}, {0, 6000}};
    for (const auto& [into_limit, from_limit] : limits) {
        KLCalibrate into = ranged(into_limit), from = ranged(from_limit);
        into.record(std::span<const float>(values), 1);
        from.record(std::span<const float>(values), 1);
        into.merge(from);
        EXPECT_EQ(into.hist(), reference.hist()) << into_limit << " " << from_limit;
        EXPECT_EQ(into.calibrate(), reference.calibrate()) << into_limit << " " << from_limit;
        // A calibrator without a histogram takes the other's whole.
        KLCalibrate empty = ranged(into_limit);
        empty.merge(into);
        EXPECT_EQ(empty.hist(), reference.hist()) << into_limit;
    }
}

TEST(Scalewise, HistogramListsFewValuesAndCountsThemAsAnArrayWould) {
    std::vector<float> values(5000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(std::max(0.0, std::sin(i * 0.37)) * 4 - 1);
    const uint64_t any = std::numeric_limits<uint64_t>::max();
    const auto ranged = [](uint64_t few) {
        KLCalibrate k(16);  // 70000 bins: up to 17500 values listed
        k.few_values = few;
        k.record(Doubles{-4, 4});
        return k;
    };
    KLCalibrate array = ranged(0);
    for (int r = 0; r < 4; ++r) array.record(std::span<const float>(values), 1);
    // Into and from: both listed and joined, a join past the limit, listed bins into an array
    // and an array into listed bins.
    const std::pair<uint64_t, uint64_t> limits[] = {{any, any}, {12000, any}, {any, 0}, {0, any}};
    for (const auto& [into_few, from_few] : limits) {
        KLCalibrate into = ranged(into_few), from = ranged(from_few);
        for (int r = 0; r < 2; ++r) {
            into.record(std::span<const float>(values), 1);
            from.record(std::span<const float>(values), 1);
        }
        into.merge(from);
        EXPECT_EQ(into.hist(), array.hist()) << into_few << " " << from_few;
        EXPECT_EQ(into.calibrate(), array.calibrate()) << into_few << " " << from_few;
    }
    // Records that outgrow the list: 20000 values.
    KLCalibrate grown = ranged(any);
    for (int r = 0; r < 4; ++r) grown.record(std::span<const float>(values), 1);
    EXPECT_EQ(grown.hist(), array.hist());
    EXPECT_EQ(grown.calibrate(), array.calibrate());
    // A pass that recorded nothing still has its histogram, of no count.
    KLCalibrate none = ranged(any);
    none.record(Doubles{}, 1);
    EXPECT_EQ(none.hist(), std::vector<int64_t>(70000, 0));
}

TEST(Scalewise, HistogramFeedCountsWhatRecordingDirectlyCounts) {
    KLCalibrate direct(16), fed(16);
    direct.record(Doubles{-4, 4});
    fed.record(Doubles{-4, 4});
    // Small pieces that are held back, pieces of both types, and one larger than the feed holds.
    std::vector<std::vector<float>> pieces;
    for (int p = 0; p < 40; ++p) {
        std::vector<float> piece(static_cast<size_t>(1000 + 37 * p));
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<float>(std::sin(static_cast<double>(i * (p + 1))) * 4);
        pieces.push_back(std::move(piece));
    }
    pieces.push_back(std::vector<float>(size_t{1} << 16, 0.25f));
    const Doubles doubles{-3.5, 0, 1e-9, 3.999};
    for (const auto& piece : pieces) {
        direct.record(std::span<const float>(piece), 1);
        direct.record(doubles, 1);
    }
    // Two feeds on two threads fill the one calibrator, each taking every other piece.
    std::mutex lock;
    std::vector<std::thread> threads;
    for (size_t first = 0; first < 2; ++first)
        threads.emplace_back([&, first] {
            HistogramFeed feed(fed, &lock);
            for (size_t p = first; p < pieces.size(); p += 2) {
                feed.record(std::span<const float>(pieces[p]));
                feed.record(std::span<const double>(doubles));
            }
            feed.flush();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fed.hist(), direct.hist());
    EXPECT_EQ(fed.epoch_num, 2);
    EXPECT_EQ(fed.calibrate(), direct.calibrate());

    // A feed that saw nothing leaves its calibrator as it was.
    KLCalibrate idle(16);
    idle.record(Doubles{1});
    HistogramFeed(idle).flush();
    EXPECT_EQ(idle.epoch_num, 1);
    EXPECT_TRUE(idle.hist().empty());
}

TEST(Scalewise, KldOfOneWindow) {
    const KLCalibrate k(2);  // 3 quantisation levels
    const Doubles P{1, 0, 3, 2, 2, 4, 0, 6, 1, 0, 2, 0};
    const KldMap one = k.calc_kld(P, 9, 9, 3, 3);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, (std::pair<int64_t, int64_t>{3, 9}));
    // Q = [2, 0, 2, 2, 2, 4, 0, 3, 3, 0, 3, 0]
    const double want = (std::log(0.5) + 3 * std::log(1.5) + 6 * std::log(2.0) + std::log(1.0 / 3) + 2 * std::log(2.0 / 3)) / 21;
    EXPECT_NEAR(one[0].second, want, 1e-12);
    EXPECT_NEAR(one[0].second, 0.1320, 5e-5);

    const auto keys = [](const KldMap& m) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& e : m) out.push_back(e.first);
        return out;
    };
    using Keys = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(keys(k.calc_kld(P, 3, 12, 0, 0)), (Keys{{0, 3}, {0, 6}, {0, 9}, {0, 12}}));
    EXPECT_EQ(keys(k.calc_kld(P, 9, 9, 0, 8)), (Keys{{0, 9}, {3, 9}, {6, 9}}));
    EXPECT_TRUE(k.calc_kld(P, 9, 6, 0, 0).empty());
    for (const auto& e : k.calc_kld(P, 3, 12, 0, 0)) EXPECT_TRUE(std::isfinite(e.second));

    // One level: the outlier parts overlap and the two distributions differ in length.
    EXPECT_THROW(KLCalibrate(1).calc_kld(P, 3, 3, 0, 0), ValueError);
}

// The divergence of one window with Q written out bin by bin: the outlier parts flattened, the
// window quantised, and the sums taken over every bin in order.
double written_out_kld(const Doubles& P, int64_t step, int64_t j, int64_t i) {
    const auto part = [&](int64_t from, int64_t to) {
        const auto size = static_cast<int64_t>(P.size());
        from = std::clamp(from < 0 ? from + size : from, int64_t{0}, size);
        to = std::clamp(to < 0 ? to + size : to, int64_t{0}, size);
        return Doubles(P.begin() + from, P.begin() + std::max(from, to));
    };
    const auto flattened = [](const Doubles& v) {
        double sum = 0;
        int64_t nonzero = 0;
        for (double x : v) sum += x, nonzero += x > 0;
        Doubles out;
        for (double x : v) out.push_back(x > 0 ? sum / static_cast<double>(nonzero) : 0.0);
        return out;
    };
    const int64_t w = (i - j) / step;
    const Doubles window = quantize_x(part(j, i), static_cast<size_t>(step));
    Doubles Q = flattened(part(0, j + w));
    Q.insert(Q.end(), window.begin() + w, window.end() - w);
    const Doubles high = flattened(part(i - w, static_cast<int64_t>(P.size())));
    Q.insert(Q.end(), high.begin(), high.end());
    double sum_p = 0, sum_q = 0;
    for (double x : P) sum_p += x;
    for (double x : Q) sum_q += x;
    double kld = 0;
    for (size_t k = 0; k < P.size(); ++k) {
        const double p = P[k] / sum_p, q = Q[k] / sum_q;
        if (std::isnan(p) || std::isnan(q)) return std::nan("");
        if (p > 0 && q > 0) kld += p * std::log(p / q);
        else if (!(p == 0 && q >= 0)) kld = std::numeric_limits<double>::infinity();
    }
    return kld;
}

// The search scores windows without writing Q out; every score must be the same double.
TEST(Scalewise, KldScoresEqualThoseOfQWrittenOut) {
    Doubles ramp(600), sparse(600, 0.0), gaps(600);
    for (size_t k = 0; k < 600; ++k) {
        ramp[k] = static_cast<double>((k * 7919) % 1000) / 512.0;
        if (k % 37 == 0 || k % 53 == 0) sparse[k] = static_cast<double>(k % 11 + 1) / 3.0;
        gaps[k] = (k / 40) % 3 == 1 ? 0.0 : 1.0 / static_cast<double>(k + 1);
    }
    Doubles no_mass_above = ramp;
    std::fill(no_mass_above.begin() + 400, no_mass_above.end(), 0.0);
    // No histogram: a negative bin, a NaN; read bin by bin.
    Doubles negative = sparse, not_a_number = ramp;
    negative[74] = -0.5;
    not_a_number[590] = std::nan("");
    for (const Doubles* P : {&ramp, &sparse, &gaps, &no_mass_above, &negative, &not_a_number})
        for (const int bits : {2, 3, 5, 8}) {
            const KLCalibrate k(bits, 600);
            const int64_t step = k.num_quantized_bins;
            // Window ends on multiples of the step, as the search takes them, and off them, where
            // a chunk of the window reaches past the part of it that Q keeps.
            for (int64_t end = step; end <= 600; end += step)
                for (const int64_t shift : {int64_t{0}, std::min<int64_t>(step - 1, 600 - end), std::min<int64_t>(5, 600 - end)})
                for (const auto& [window, kld] : k.calc_kld(*P, end + shift, end + shift, shift % 3, std::min(end - step, 4 * step))) {
                    const auto [j, i] = window;
                    const double want = written_out_kld(*P, step, j, i);
                    if (std::isnan(want)) EXPECT_TRUE(std::isnan(kld)) << j << " " << i;
                    else EXPECT_EQ(kld, want) << "bits " << bits << ", window " << j << " " << i;
                }
        }
    // No mass at all: every score NaN.
    for (const auto& e : KLCalibrate(3, 600).calc_kld(Doubles(600, 0.0), 7, 600, 0, 0)) EXPECT_TRUE(std::isnan(e.second));
}

// The search scores term by term only the windows that can be chosen: it must choose the
// windows that scoring every one of them chooses, near-ties and sparse histograms included.
TEST(Scalewise, SearchChoosesAsScoringEveryWindowDoes) {
    uint64_t seed = 12345;
    const auto uniform = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    const auto values_of = [&](int shape) {
        Doubles values;
        for (int i = 0; i < 30000; ++i) {
            const double x = uniform();
            switch (shape) {
                case 0: values.push_back(uniform() + uniform() + uniform() - 1.5); break;      // bell
                case 1: values.push_back(x < 0.6 ? 0.0 : 2.0 * uniform()); break;             // rectified
                case 2: values.push_back((x < 0.5 ? -2.0 : 1.0) + 0.1 * uniform()); break;    // two modes
                case 3: values.push_back(static_cast<double>(i % 7) - 3.0); break;             // few values
                case 4: values.push_back(2.0 * x - 1.0); break;                                // flat, symmetric
                case 5: values.push_back(std::pow(2.0 * x - 1.0, 7.0)); break;                 // long tails
            }
        }
        values.push_back(shape == 1 ? 6.0 : values.front());
        return values;
    };
    const auto chosen = [](const KldMap& klds) {
        auto kept = klds.front();
        for (const auto& e : klds)
            if (e.second < kept.second || (e.second == kept.second && e.first < kept.first)) kept = e;
        return kept.first;
    };
    const struct {
        int bits;
        int64_t bins;
    } sizes[] = {{8, 20000}, {6, 4000}, {4, 2000}, {5, 300}};
    for (const auto& size : sizes)
        for (int shape = 0; shape < 8; ++shape) {
            KLCalibrate k(size.bits, size.bins);
            if (shape < 6) {
                const Doubles values = values_of(shape);
                k.record(values, 0);
                k.record(values, 1);
            } else {
                // A spread histogram beside a few bins counted 2^36 or 2^46 times: running sums
                // over the bins round, and the spread runs hold too little mass to be read from
                // them.
                const Doubles spread = values_of(0), few = {-0.5, 0.0, 0.0, 0.01, 0.5};
                KLCalibrate many(size.bits, size.bins);
                for (KLCalibrate* c : {&k, &many}) {
                    c->record(spread, 0);
                    c->record(few, 0);
                }
                k.record(spread, 1);
                many.record(few, 1);
                for (int d = 0; d < (shape == 6 ? 36 : 46); ++d) many.merge(KLCalibrate(many));
                k.merge(many);
            }
            const std::vector<int64_t> hist = k.hist();
            const Doubles P = smooth(Doubles(hist.begin(), hist.end()), 512);
            const int64_t step = k.num_quantized_bins;
            const int64_t max_bin = chosen(k.calc_kld(P, step, size.bins, 0, 0)).second;
            const int64_t min_bin = chosen(k.calc_kld(P, max_bin, max_bin, 0, max_bin - 1)).first;
            const double t = std::max(std::abs(k.min_), std::abs(k.max_));
            const auto edge = [&](int64_t b) {
                return b == size.bins ? t : static_cast<double>(b) * ((t + t) / static_cast<double>(size.bins)) - t;
            };
            EXPECT_EQ(k.find_min_max_kld(), std::pair(edge(min_bin), edge(max_bin))) << size.bits << " bits, shape " << shape;
        }
}

// A calibrator is settled by its range exactly where each scan of its search has one window.
TEST(Scalewise, SettledWhereEachScanHasOneWindow) {
    const Doubles P(600, 1.0);
    for (const int bits : {2, 3, 8})
        for (const int64_t extra : {-1, 0, 1}) {
            const int64_t step = (int64_t{1} << bits) - 1;
            for (const int64_t bins : {step + extra, 2 * step + extra}) {
                const KLCalibrate k(bits, bins);
                const Doubles hist(P.begin(), P.begin() + bins);
                const size_t upper = k.calc_kld(hist, step, bins, 0, 0).size();
                const size_t lower = upper == 0 ? 0 : k.calc_kld(hist, step, step, 0, step - 1).size();
                EXPECT_EQ(k.settled_by_range(), upper == 1 && lower == 1) << bits << " bits, " << bins << " bins";
            }
        }
    EXPECT_TRUE(KLCalibrate(16).settled_by_range());
    EXPECT_FALSE(KLCalibrate(8).settled_by_range());
}

TEST(Scalewise, UpperScanCandidates) {
    const KLCalibrate k8(8);
    const Doubles P(70000, 1.0);
    const KldMap upper = k8.calc_kld(P, 255, 70000, 0, 0);
    ASSERT_EQ(upper.size(), 274u);
    EXPECT_EQ(upper.front().first.second, 255);
    EXPECT_EQ(upper.back().first.second, 69870);
}

// Thresholds are the edges, in the recorded histogram over [-t, t], of the bins the two scans
// chose.
TEST(Scalewise, ThresholdsAreEdgesOfTheRecordedHistogram) {
    KLCalibrate k(16);  // one candidate per scan: bins 65535 and 0
    k.record(Doubles{-2, 5.0001});
    k.record(Doubles{-2, 5.0001}, 1);
    const auto [lo, hi] = k.find_min_max_kld();
    EXPECT_DOUBLE_EQ(lo, -5.0001);
    EXPECT_DOUBLE_EQ(hi, -5.0001 + 65535 * (10.0002 / 70000));
    EXPECT_DOUBLE_EQ(k.calibrate(), 5.0001);
    EXPECT_DOUBLE_EQ(k.calibrate(), 5.0001);  // calibrate changes nothing

    // A histogram without mass scores NaN everywhere: the first windows are kept.
    KLCalibrate empty(8);
    empty.min_ = -1;
    empty.max_ = 1;
    empty.epoch_num = 2;
    const auto [elo, ehi] = empty.find_min_max_kld();
    EXPECT_DOUBLE_EQ(elo, -1);
    EXPECT_DOUBLE_EQ(ehi, -1 + 255 * (2.0 / 70000));
}

// Outputs of a rectifier: most values in [0, 2], a rare one at 6. The chosen window ends near
// 2 and starts near 0, and those are the values reported (a mapping counted from the range
// pass's minimum with its width would put them near 4 and 3).
TEST(Scalewise, RectifiedOutputsClipNearTheirBulk) {
    KLCalibrate k(8);
    Doubles values;
    for (int i = 0; i < 20000; ++i) values.push_back(2.0 * ((i * 7919) % 20000) / 20000.0);
    values.push_back(6.0);
    k.record(values, 0);
    k.record(values, 1);
    const auto [lo, hi] = k.find_min_max_kld();
    EXPECT_NEAR(lo, 0.0, 0.25);
    EXPECT_NEAR(hi, 2.0, 0.15);
    EXPECT_NEAR(k.calibrate(), 2.0, 0.15);
}

}  // namespace
}  // namespace velkor::v180::scalewise
