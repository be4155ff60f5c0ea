// ACIQCalibrate: running statistics of a tensor and the clipping threshold of least modelled
// error for a Gaussian or a Laplace fit.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <boost/math/tools/minima.hpp>
#include <fmt/format.h>

#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

namespace {

// Brent's method confined to [lo, hi].
template <class F>
double bounded_minimum(F&& f, double lo, double hi) {
    if (!(hi > lo)) return lo;
    return boost::math::tools::brent_find_minima(f, lo, hi, std::numeric_limits<double>::digits / 2).first;
}

// The mean squared error of rounding to 2^bits levels over [-alpha, alpha].
double quantisation_noise(double alpha, int quant_bits) {
    return alpha * alpha / (3 * std::ldexp(1.0, 2 * quant_bits));
}

}  // namespace

template <class T>
BatchStats BatchStats::of(std::span<const T> data) {
    if (data.empty()) bug<ValueError>("an ACIQ batch needs at least one value");
    BatchStats b;
    b.n = static_cast<int64_t>(data.size());
    double lo = data.front(), hi = data.front(), sum = 0;
    for (const T v : data) {
        lo = std::min<double>(lo, v);
        hi = std::max<double>(hi, v);
        sum += v;
    }
    b.min_ = lo;
    b.max_ = hi;
    b.mean = sum / static_cast<double>(b.n);
    for (const T v : data) b.squared_sum += (v - b.mean) * (v - b.mean);
    // The median: the middle value, or the mean of the two middle values.
    std::vector<double> sorted(data.begin(), data.end());
    const size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
    b.median = sorted[mid];
    if (sorted.size() % 2 == 0) b.median = (*std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid)) + b.median) / 2;
    for (const T v : data) b.abs_deviation_sum += std::abs(v - b.median);
    return b;
}
template BatchStats BatchStats::of(std::span<const float>);
template BatchStats BatchStats::of(std::span<const double>);

ACIQCalibrate::ACIQCalibrate(int quant_bits, std::string distribution, std::string quant_method)
    : distribution(std::move(distribution)), quant_bits(quant_bits), quant_method(std::move(quant_method)) {}

void ACIQCalibrate::merge(const BatchStats& batch) {
    if (batch.min_ < min_) min_ = batch.min_;
    if (batch.max_ > max_) max_ = batch.max_;
    const auto n = static_cast<double>(batch.n);
    const auto total = static_cast<double>(total_num);
    const double delta = batch.mean - mean;
    mean = (mean * total + batch.mean * n) / (total + n);
    // Pooled sum of squared deviations: both parts' offsets from the new mean count.
    squared_sum += batch.squared_sum + delta * delta * total * n / (total + n);
    total_num += batch.n;
    median = batch.median;
    abs_deviation_sum += batch.abs_deviation_sum;
}

double ACIQCalibrate::_gaussian_mse(double alpha, double sigma) const {
    // Both tails are clipped: at alpha 0 the error is the whole variance.
    const double clipping = (alpha * alpha + sigma * sigma) * (1 - std::erf(alpha / (std::sqrt(2.0) * sigma))) -
                            std::sqrt(2 / std::numbers::pi) * alpha * sigma * std::exp(-alpha * alpha / (2 * sigma * sigma));
    return clipping + quantisation_noise(alpha, quant_bits);
}

double ACIQCalibrate::_laplace_mse(double alpha, double b) const {
    // Both tails are clipped: at alpha 0 the error is the whole variance 2 b^2.
    return 2 * b * b * std::exp(-alpha / b) + quantisation_noise(alpha, quant_bits);
}

double ACIQCalibrate::gaussian_clip_ratio(int quant_bits) {
    const ACIQCalibrate unit(quant_bits, "gaussian", "");
    return bounded_minimum([&](double alpha) { return unit._gaussian_mse(alpha, 1.0); }, 0.0, 64.0);
}

double ACIQCalibrate::_find_optimal_alpha() const {
    if (total_num == 0) bug<ValueError>("ACIQ calibrate has no data loaded");
    // A threshold is a distance from the mean: none needs to reach past the farthest value.
    const double reach = std::max(max_ - mean, mean - min_);
    const auto n = static_cast<double>(total_num);
    if (distribution == "gaussian") {
        if (quant_method == "aciq_mse") {
            const double sigma = std::sqrt(squared_sum / n);
            if (!(sigma > 0)) return 0.0;
            return bounded_minimum([&](double alpha) { return _gaussian_mse(alpha, sigma); }, 0.0, reach);
        }
        // The scale estimated from the range that n values of a Gaussian span.
        const double _gaus_const = 0.175 * (1 + std::sqrt(std::numbers::pi * std::log(4.0)));
        const double std_ = ((max_ - min_) * _gaus_const) / std::sqrt(2 * std::log(n));
        return gaussian_clip_ratio(quant_bits) * std_;
    }
    if (distribution == "laplace") {
        const double b = abs_deviation_sum / n;
        if (!(b > 0)) return 0.0;
        return bounded_minimum([&](double alpha) { return _laplace_mse(alpha, b); }, 0.0, reach);
    }
    bug<ValueError>("Unsupported distibution type. Use 'gaussian' or 'laplace'.");
}

std::pair<double, double> ACIQCalibrate::_get_clipped_range(double alpha) const {
    const double max_range = max_ - min_;
    if (alpha <= 0 || alpha >= max_range / 2) return {min_, min_ + max_range};
    const double delta = 2 * alpha;
    const double lower = mean - delta / 2 > min_ ? mean - delta / 2 : min_;
    return {lower, lower + delta};
}

std::pair<double, double> ACIQCalibrate::aciq_find_min_max() const { return _get_clipped_range(_find_optimal_alpha()); }

}  // namespace velkor::v180::scalewise
