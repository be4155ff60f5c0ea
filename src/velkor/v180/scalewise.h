// Quantisation calibration of generation v180: the zero state fed to recurrent inputs while a
// model is calibrated, and the KL-divergence calibrator of one tensor with its threshold search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/tf/tensor.h"

namespace velkor::v180::scalewise {

// One tensor of double-precision zeros per shape, in order.
std::vector<tf::Tensor> init_state(const std::vector<Shape>& state_shapes);

// Consecutive slices of `l`, `n` elements each, the last holding the rest; ValueError for n 0.
template <class T>
std::vector<std::span<const T>> chunks(std::span<const T> l, size_t n) {
    if (n == 0) throw ValueError("chunks: slice length of 0");
    std::vector<std::span<const T>> slices;
    for (size_t i = 0; i < l.size(); i += n) slices.push_back(l.subspan(i, std::min(n, l.size() - i)));
    return slices;
}

// Moving average over a box of `box_pts` points, the length kept as a "same" convolution keeps
// it: max(size of y, box_pts) values.
std::vector<double> smooth(std::span<const double> y, size_t box_pts);

// `origin` re-binned into chunks for `x` levels and spread back: each chunk keeps its mass,
// shared evenly by the bins that were not empty. ValueError when origin holds fewer than x bins.
std::vector<double> quantize_x(std::span<const double> origin, size_t x);

// The divergence of each scored window (start bin, end bin), in scoring order.
using KldMap = std::vector<std::pair<std::pair<int64_t, int64_t>, double>>;

// KL-divergence calibrator of one tensor: a range pass (epoch index 0) and a histogram pass
// (epoch index 1) over the same samples, then one clipping bound.
class KLCalibrate {
public:
    explicit KLCalibrate(int quant_bits, int64_t num_bins = 70000);

    // Pass 0 widens min_/max_; pass 1 adds a histogram over [-t, t], t the larger magnitude of
    // min_ and max_. Another index prints "epoch_index set failure" and records nothing.
    void record(std::span<const float> value, int64_t epoch_index = 0);
    void record(std::span<const double> value, int64_t epoch_index = 0);

    // The larger magnitude of the two thresholds; ValueError "kl calibrate must traverse 2
    // times" before both passes.
    double calibrate() const;

    // The lower and the upper clipping threshold, in the units of the recorded values.
    std::pair<double, double> find_min_max_kld() const;
    // Divergences of the windows [j, i): end bins i from start_bin_max to end_bin_max and start
    // bins j from start_bin_min to end_bin_min, both in steps of num_quantized_bins.
    KldMap calc_kld(std::span<const double> P, int64_t start_bin_max, int64_t end_bin_max, int64_t start_bin_min,
                    int64_t end_bin_min) const;

    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
    // Sum of the pass-1 histograms; empty until the first one.
    std::vector<int64_t> hist_;
    int64_t num_bins;
    int64_t num_quantized_bins;
    int64_t epoch_num = 0;

private:
    template <class T>
    void record_values(std::span<const T> value, int64_t epoch_index);
};

}  // namespace velkor::v180::scalewise
