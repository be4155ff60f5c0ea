// KLCalibrate: the two recording passes, the distribution helpers and the KL threshold search.
#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELKOR_AVX2_BINS 1
#endif
#include <iostream>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "velkor/common/cpu.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

namespace {

// The histogram's value range: symmetric about zero and covering both recorded extremes.
struct HistRange {
    double first;
    double last;
};

HistRange hist_range(double min_, double max_) {
    const double thres = std::max(std::abs(max_), std::abs(min_));
    if (!std::isfinite(thres))
        bug<ValueError>("histogram range [{}, {}] is not finite: record the range pass first", float_text(-thres), float_text(thres));
    // A zero range is widened by one half either way, as equal edges would leave no bin width.
    if (thres == 0) return {-0.5, 0.5};
    return {-thres, thres};
}

// Left edge of bin k of `bins` equal bins over the range; bin `bins` is the upper end itself.
double bin_edge(const HistRange& range, int64_t bins, int64_t k) {
    if (k == bins) return range.last;
    return static_cast<double>(k) * ((range.last - range.first) / static_cast<double>(bins)) + range.first;
}

// The bin of `v` among `bins` equal bins over the range, `bins` itself for a value outside it
// or NaN; the last bin holds its upper edge. The bin from the value's offset is corrected by
// the bin edges, as bin_edge places them.
class EdgeBins {
public:
    EdgeBins(const HistRange& range, int64_t bins)
        : range_(range),
          bins_(bins),
          width_((range.last - range.first) / static_cast<double>(bins)),
          norm_(static_cast<double>(bins) / (range.last - range.first)) {}

    int64_t operator()(double v) const {
        if (!(v >= range_.first && v <= range_.last)) return bins_;
        auto k = static_cast<int64_t>((v - range_.first) * norm_);
        if (k >= bins_) k = bins_ - 1;
        if (v < static_cast<double>(k) * width_ + range_.first) --k;
        else if (k != bins_ - 1 && v >= static_cast<double>(k + 1) * width_ + range_.first) ++k;
        return k;
    }

private:
    HistRange range_;
    int64_t bins_;
    double width_, norm_;
};

#if defined(__SSE2__)
// EdgeBins for two values at a time in vector registers, for fewer than 2^31 bins: the same
// operations on each value, so the same bins, written to out[0] and out[1].
class PairBinner {
public:
    PairBinner(const HistRange& range, int32_t bins)
        : first_(_mm_set1_pd(range.first)),
          last_(_mm_set1_pd(range.last)),
          width_(_mm_set1_pd((range.last - range.first) / static_cast<double>(bins))),
          norm_(_mm_set1_pd(static_cast<double>(bins) / (range.last - range.first))),
          top_(_mm_set1_pd(static_cast<double>(bins - 1))),
          top_bin_(_mm_set1_epi32(bins - 1)),
          bins_(_mm_set1_epi32(bins)) {}

    void operator()(__m128d v, int32_t* out) const {
        const __m128d inside = _mm_and_pd(_mm_cmpge_pd(v, first_), _mm_cmple_pd(v, last_));
        // Offsets of values outside the range are set to 0, so that every conversion is defined;
        // minpd takes the offset when it is below the top, as the scalar clamp does.
        __m128d offset = _mm_and_pd(_mm_mul_pd(_mm_sub_pd(v, first_), norm_), inside);
        offset = _mm_min_pd(offset, top_);
        const __m128i k = _mm_cvttpd_epi32(offset);
        const __m128d kd = _mm_cvtepi32_pd(k);
        const __m128d below = _mm_cmplt_pd(v, _mm_add_pd(_mm_mul_pd(kd, width_), first_));
        const __m128d above =
            _mm_andnot_pd(below, _mm_cmpge_pd(v, _mm_add_pd(_mm_mul_pd(_mm_add_pd(kd, _mm_set1_pd(1.0)), width_), first_)));
        // The masks of the two doubles as masks of two int32 lanes; a true mask is -1.
        const auto narrow = [](__m128d mask) { return _mm_shuffle_epi32(_mm_castpd_si128(mask), 0x08); };
        const __m128i not_top = _mm_andnot_si128(_mm_cmpeq_epi32(k, top_bin_), _mm_set1_epi32(-1));
        const __m128i bin = _mm_sub_epi32(_mm_add_epi32(k, narrow(below)), _mm_and_si128(narrow(above), not_top));
        const __m128i in = narrow(inside);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_and_si128(in, bin), _mm_andnot_si128(in, bins_)));
    }

    static __m128d load(const float* two) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(two))));
    }
    static __m128d load(const double* two) { return _mm_loadu_pd(two); }

private:
    __m128d first_, last_, width_, norm_, top_;
    __m128i top_bin_, bins_;
};
#endif

// What binning a slice left: the values it binned, the bins it wrote, the values of zero_bin.
struct Binned {
    size_t values = 0;
    size_t kept = 0;
    int64_t zeros = 0;
};

#if defined(VELKOR_AVX2_BINS)
// Shuffles that move the 32-bit lanes of a 4-bit mask to the front, in order.
struct LeftPacks {
    constexpr LeftPacks() {
        for (int mask = 0; mask < 16; ++mask) {
            int at = 0;
            for (int lane = 0; lane < 4; ++lane)
                if (mask & (1 << lane))
                    for (int byte = 0; byte < 4; ++byte) bytes[mask][at++] = static_cast<int8_t>(4 * lane + byte);
            while (at < 16) bytes[mask][at++] = -1;
        }
    }
    alignas(16) int8_t bytes[16][16] = {};
};
constexpr LeftPacks kLeftPacks;

// The low halves of four 64-bit masks as four 32-bit masks.
__attribute__((target("avx2"), always_inline)) inline __m128i narrow_mask(__m256d mask) {
    return _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// PairBinner's operations on four values at a time, for processors with AVX2 (the build targets
// any x86-64): the same operations, so the same bins. No fused multiply-add is enabled here,
// which would round differently. Writes the bins in range other than zero_bin to the front of
// `out` and counts zero_bin's values.
template <class T>
__attribute__((target("avx2"))) Binned bin_quads(const T* values, size_t count, const HistRange& range, int32_t bins,
                                                 int32_t zero_bin, int32_t* out) {
    const __m256d first = _mm256_set1_pd(range.first), last = _mm256_set1_pd(range.last);
    const __m256d width = _mm256_set1_pd((range.last - range.first) / static_cast<double>(bins));
    const __m256d norm = _mm256_set1_pd(static_cast<double>(bins) / (range.last - range.first));
    const __m256d top = _mm256_set1_pd(static_cast<double>(bins - 1)), one = _mm256_set1_pd(1.0);
    const __m128i top_bin = _mm_set1_epi32(bins - 1), outside = _mm_set1_epi32(bins), ones = _mm_set1_epi32(-1);
    const __m128i zero_vec = _mm_set1_epi32(zero_bin);
    __m128i zeros = _mm_setzero_si128();
    size_t i = 0, kept = 0;
    for (; i + 4 <= count; i += 4) {
        __m256d v;
        if constexpr (std::is_same_v<T, float>) v = _mm256_cvtps_pd(_mm_loadu_ps(values + i));
        else v = _mm256_loadu_pd(values + i);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(v, first, _CMP_GE_OQ), _mm256_cmp_pd(v, last, _CMP_LE_OQ));
        __m256d offset = _mm256_and_pd(_mm256_mul_pd(_mm256_sub_pd(v, first), norm), inside);
        offset = _mm256_min_pd(offset, top);
        const __m128i k = _mm256_cvttpd_epi32(offset);
        const __m256d kd = _mm256_cvtepi32_pd(k);
        const __m256d below = _mm256_cmp_pd(v, _mm256_add_pd(_mm256_mul_pd(kd, width), first), _CMP_LT_OQ);
        const __m256d above = _mm256_andnot_pd(
            below, _mm256_cmp_pd(v, _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(kd, one), width), first), _CMP_GE_OQ));
        const __m128i not_top = _mm_andnot_si128(_mm_cmpeq_epi32(k, top_bin), ones);
        const __m128i bin = _mm_sub_epi32(_mm_add_epi32(k, narrow_mask(below)), _mm_and_si128(narrow_mask(above), not_top));
        const __m128i in = narrow_mask(inside);
        const __m128i placed = _mm_or_si128(_mm_and_si128(in, bin), _mm_andnot_si128(in, outside));
        const __m128i zero = _mm_cmpeq_epi32(placed, zero_vec);
        zeros = _mm_sub_epi32(zeros, zero);
        const int keep = _mm_movemask_ps(_mm_castsi128_ps(_mm_andnot_si128(zero, in)));
        const __m128i pack = _mm_load_si128(reinterpret_cast<const __m128i*>(kLeftPacks.bytes[keep]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kept), _mm_shuffle_epi8(placed, pack));
        kept += static_cast<size_t>(std::popcount(static_cast<unsigned>(keep)));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), zeros);
    return {i, kept, int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3]};
}

// Where single precision places float values as EdgeBins does. The range is symmetric and its
// ends are floats, so that a float compares with them exactly; a value's offset in bins is its
// offset from the middle, v * bins / (last - first), plus half of an even number of bins. That
// offset from the middle, computed in single precision, lies within `margin` of the exact one
// (two roundings of 2^-24 relative to at most half the bins, taken as three), and EdgeBins'
// double precision places the value's offset within 1e-9 of its own: a value whose offset lies
// further than the margin from a whole number is in the bin below its offset in both. The
// margin's 2^-20 holds that 1e-9, a subnormal product's absolute error and the rounding of
// 1 - margin. With more bins than about 170000 so many values fall within the margin that
// the double precision of bin_quads costs less.
struct SingleBins {
    float first, last, norm, margin;
    int32_t half;

    static std::optional<SingleBins> of(const HistRange& range, int32_t bins) {
        const auto first = static_cast<float>(range.first), last = static_cast<float>(range.last);
        const auto norm = static_cast<float>(static_cast<double>(bins) / (range.last - range.first));
        const double margin = 3 * 0x1p-24 * static_cast<double>(bins / 2) + 0x1p-20;
        // A subnormal factor would round by more than 2^-24 of itself.
        if (bins % 2 != 0 || range.first != -range.last || static_cast<double>(first) != range.first ||
            static_cast<double>(last) != range.last || !std::isfinite(norm) ||
            !(norm >= std::numeric_limits<float>::min()) || margin > 1.0 / 64)
            return std::nullopt;
        return SingleBins{first, last, norm, static_cast<float>(margin), bins / 2};
    }
};

// Writes the lanes of `four` that `keep` marks to the front of `out`; their count.
__attribute__((target("avx2"), always_inline)) inline size_t put_left(__m128i four, int keep, int32_t* out) {
    const __m128i pack = _mm_load_si128(reinterpret_cast<const __m128i*>(kLeftPacks.bytes[keep]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(four, pack));
    return static_cast<size_t>(std::popcount(static_cast<unsigned>(keep)));
}

// bin_quads for float values eight at a time in single precision (SingleBins), each value too
// near a bin edge for that placed by EdgeBins, and a value of 0 in zero_bin, as EdgeBins places it.
__attribute__((target("avx2"))) Binned bin_octets(const float* values, size_t count, const SingleBins& single,
                                                  const EdgeBins& exact, int32_t bins, int32_t zero_bin,
                                                  int32_t* out) {
    const __m256 first = _mm256_set1_ps(single.first), last = _mm256_set1_ps(single.last);
    const __m256 norm = _mm256_set1_ps(single.norm), low = _mm256_set1_ps(single.margin),
                 high = _mm256_set1_ps(1.0f - single.margin), zero = _mm256_setzero_ps(),
                 bottom = _mm256_set1_ps(static_cast<float>(-single.half)),
                 top = _mm256_set1_ps(static_cast<float>(single.half));
    const __m256i outside = _mm256_set1_epi32(bins), zero_vec = _mm256_set1_epi32(zero_bin),
                  half = _mm256_set1_epi32(single.half);
    __m256i zeros = _mm256_setzero_si256();
    alignas(32) int32_t placed[8];
    size_t i = 0, kept = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(v, first, _CMP_GE_OQ), _mm256_cmp_ps(v, last, _CMP_LE_OQ));
        const __m256 offset = _mm256_mul_ps(v, norm);
        const __m256 whole = _mm256_floor_ps(offset);
        const __m256 part = _mm256_sub_ps(offset, whole);
        // A bin outside the histogram is never written, whatever the margin.
        const __m256 sure = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(part, low, _CMP_GE_OQ), _mm256_cmp_ps(part, high, _CMP_LE_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(whole, bottom, _CMP_GE_OQ), _mm256_cmp_ps(whole, top, _CMP_LT_OQ)));
        const __m256 is_zero = _mm256_cmp_ps(v, zero, _CMP_EQ_OQ);
        // Offsets of the lanes not placed here are set to 0, so that every conversion is defined.
        const __m256i k = _mm256_add_epi32(
            _mm256_cvttps_epi32(_mm256_and_ps(whole, _mm256_andnot_ps(is_zero, _mm256_and_ps(sure, inside)))), half);
        __m256i bin = _mm256_blendv_epi8(k, zero_vec, _mm256_castps_si256(is_zero));
        bin = _mm256_blendv_epi8(outside, bin, _mm256_castps_si256(inside));
        // The lanes in range that are neither 0 nor sure, placed one at a time.
        if (int unsure = _mm256_movemask_ps(_mm256_andnot_ps(_mm256_or_ps(sure, is_zero), inside)); unsure != 0) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(placed), bin);
            for (; unsure != 0; unsure &= unsure - 1) {
                const int lane = std::countr_zero(static_cast<unsigned>(unsure));
                placed[lane] = static_cast<int32_t>(exact(static_cast<double>(values[i + static_cast<size_t>(lane)])));
            }
            bin = _mm256_load_si256(reinterpret_cast<const __m256i*>(placed));
        }
        const __m256i in_zero_bin = _mm256_cmpeq_epi32(bin, zero_vec);
        zeros = _mm256_sub_epi32(zeros, in_zero_bin);
        const int keep = _mm256_movemask_ps(_mm256_andnot_ps(_mm256_castsi256_ps(in_zero_bin), inside));
        kept += put_left(_mm256_castsi256_si128(bin), keep & 15, out + kept);
        kept += put_left(_mm256_extracti128_si256(bin, 1), keep >> 4, out + kept);
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), zeros);
    int64_t zero_count = 0;
    for (const int32_t n : lanes) zero_count += n;
    return {i, kept, zero_count};
}
#endif

// Counts bins into an array whose counts stay below their limit.
template <class C>
struct BinCounter {
    C* hist;
    void add(int64_t bin) { ++hist[bin]; }
    void add(const int32_t* bins, size_t n) {
        for (size_t i = 0; i < n; ++i) ++hist[bins[i]];
    }
    void add(int32_t bin, int64_t n) { hist[bin] += static_cast<C>(n); }
};

// Lists bins, for fewer than 2^31 of them.
struct BinList {
    std::vector<int32_t>* bins;
    void add(int64_t bin) { bins->push_back(static_cast<int32_t>(bin)); }
    void add(const int32_t* more, size_t n) { bins->insert(bins->end(), more, more + n); }
    void add(int32_t bin, int64_t n) { bins->insert(bins->end(), static_cast<size_t>(n), bin); }
};

// Adds the bins of `value` over the range to `sink`.
template <class T, class Sink>
void count_values(std::span<const T> value, const HistRange& range, int64_t num_bins, Sink sink) {
    const EdgeBins exact(range, num_bins);
    if (num_bins > std::numeric_limits<int32_t>::max()) {
        for (const T v : value)
            if (const int64_t k = exact(v); k < num_bins) sink.add(k);
        return;
    }
    // The bins of a slice of values first, two at a time, then the counts in a loop of
    // their own: the counts then miss the cache many at a time instead of one after another.
    constexpr size_t kSlice = 1024;
    int32_t slice_bins[kSlice];
    const auto bins = static_cast<int32_t>(num_bins);
#if defined(__SSE2__)
    const PairBinner binner(range, bins);
#endif
    // The bin of 0, which a ReLU's output fills with every other value: counted in a
    // register, as increments of one bin one after another wait for each other.
    const auto zero_bin = static_cast<int32_t>(exact(0.0));
    int64_t zeros = 0;
#if defined(VELKOR_AVX2_BINS)
    const bool avx2 = has_avx2();
    std::optional<SingleBins> single;
    if constexpr (std::is_same_v<T, float>) single = SingleBins::of(range, bins);
#endif
    for (size_t start = 0; start < value.size(); start += kSlice) {
        const size_t count = std::min(kSlice, value.size() - start);
        const T* const values = value.data() + start;
        Binned done;
#if defined(VELKOR_AVX2_BINS)
        if constexpr (std::is_same_v<T, float>)
            if (avx2 && single) done = bin_octets(values, count, *single, exact, bins, zero_bin, slice_bins);
        if (avx2 && done.values == 0) done = bin_quads(values, count, range, bins, zero_bin, slice_bins);
        zeros += done.zeros;
#endif
        // The bins of the values left, behind the bins kept so far.
        int32_t* const rest = slice_bins + done.kept;
        const size_t left = count - done.values;
        const T* const left_values = values + done.values;
        size_t i = 0;
#if defined(__SSE2__)
        for (; i + 2 <= left; i += 2) binner(PairBinner::load(left_values + i), rest + i);
#endif
        for (; i < left; ++i) rest[i] = static_cast<int32_t>(exact(left_values[i]));
        // The other bins in range moved to the front without a branch, then counted.
        size_t kept = done.kept;
        for (i = 0; i < left; ++i) {
            const int32_t b = rest[i];
            zeros += b == zero_bin;
            slice_bins[kept] = b;
            kept += b != zero_bin && b < bins;
        }
        sink.add(slice_bins, kept);
    }
    if (zero_bin < bins) sink.add(zero_bin, zeros);
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The bounds of the slice [start, stop) of a sequence of `size` with the host's slicing rules:
// negative ends count from the back, ends beyond the sequence are clamped, and an empty slice
// is no error.
std::pair<int64_t, int64_t> slice_bounds(int64_t size, int64_t start, int64_t stop) {
    auto clamp = [&](int64_t i) { return std::clamp(i < 0 ? i + size : i, int64_t{0}, size); };
    start = clamp(start);
    stop = clamp(stop);
    return {start, std::max(start, stop)};
}

// x / d for one d, the quotient of the last x kept: a smoothed histogram repeats its values over
// many bins, and the same bits divided by the same divisor give the same bits.
class Quotients {
public:
    explicit Quotients(double d) : d_(d), last_(0.0 / d) {}
    double operator()(double x) {
        if (const auto bits = std::bit_cast<uint64_t>(x); bits != last_bits_) {
            last_bits_ = bits;
            last_ = x / d_;
        }
        return last_;
    }

private:
    double d_;
    uint64_t last_bits_ = std::bit_cast<uint64_t>(0.0);
    double last_;
};

// What a smoothing saw of its own values: their sum, in order, and whether each is a count (not
// negative, not NaN, finite).
struct SmoothedMass {
    double sum = 0;
    bool counts = true;
};

// Moving average of `y` read as doubles. The running sums are kept by two cursors instead of
// an array of them: each is the same chain of additions, so the values are the same. Where
// each cursor takes one value per step, the loop goes without the clamps.
template <class T>
std::vector<double> smooth_values(std::span<const T> y, size_t box_pts, SmoothedMass* mass = nullptr) {
    if (y.empty() || box_pts == 0) bug<ValueError>("smooth: the data and the box must not be empty");
    const auto m = static_cast<int64_t>(y.size());
    const auto n = static_cast<int64_t>(box_pts);
    const int64_t length = std::max(m, n);
    const int64_t offset = (std::min(m, n) - 1) / 2;
    std::vector<double> y_smooth(static_cast<size_t>(length));
    int64_t hi_at = 0, lo_at = 0;
    double hi_sum = 0, lo_sum = 0;
    // A division by a power of two is exactly the product by its inverse, and costs more.
    const bool exact_inverse = std::has_single_bit(static_cast<uint64_t>(n));
    const double inverse = 1.0 / static_cast<double>(n);
    double sum = 0;
    bool counts = true;
    const auto put = [&](int64_t k) {
        const double box = hi_sum - lo_sum;
        const double v = exact_inverse ? box * inverse : box / static_cast<double>(n);
        y_smooth[static_cast<size_t>(k)] = v;
        sum += v;
        counts = counts && v >= 0 && v <= std::numeric_limits<double>::max();
    };
    const auto step = [&](int64_t k) {
        const int64_t hi = std::clamp(k + offset + 1, int64_t{0}, m);
        const int64_t lo = std::clamp(k + offset - n + 1, int64_t{0}, m);
        for (; hi_at < hi; ++hi_at) hi_sum = hi_sum + static_cast<double>(y[static_cast<size_t>(hi_at)]);
        for (; lo_at < lo; ++lo_at) lo_sum = lo_sum + static_cast<double>(y[static_cast<size_t>(lo_at)]);
        put(k);
    };
    // From `steady` to `last`, the upper cursor takes bin k + offset and the lower k + offset - n.
    const int64_t steady = std::max<int64_t>(1, n - offset), last = std::min(m - offset - 1, length - 1);
    int64_t k = 0;
    for (; k < std::min(steady, length); ++k) step(k);
    if (k <= last) {
        for (; k <= last; ++k) {
            hi_sum = hi_sum + static_cast<double>(y[static_cast<size_t>(k + offset)]);
            lo_sum = lo_sum + static_cast<double>(y[static_cast<size_t>(k + offset - n)]);
            put(k);
        }
        hi_at = k + offset;
        lo_at = k + offset - n;
    }
    for (; k < length; ++k) step(k);
    if (mass) *mass = {sum, counts};
    return y_smooth;
}

// A run's mass shared by its `nonzero` bins; a division by 1 leaves the mass as it is.
double shared_level(double mass, int64_t nonzero) { return nonzero == 1 ? mass : mass / static_cast<double>(nonzero); }

// The level of an outlier part: its mass shared by its non-empty bins.
double flattened_level(std::span<const double> P, int64_t from, int64_t to) {
    double sum = 0;
    int64_t nonzero = 0;
    for (int64_t k = from; k < to; ++k) {
        sum += P[static_cast<size_t>(k)];
        if (P[static_cast<size_t>(k)] > 0) ++nonzero;
    }
    return nonzero > 0 ? shared_level(sum, nonzero) : 0.0;
}

// The candidate distribution Q of the window [j, i) quantised to `step` levels, without writing
// it out: runs of bins of P, each giving its run's level where P holds mass and 0 where it
// holds none. The bins below the window and its first level come first, then the window's
// chunks, then its last level and the bins above it.
struct WindowQ {
    WindowQ(std::span<const double> P, int64_t step, int64_t j, int64_t i) : P_(P) {
        const auto size = static_cast<int64_t>(P.size());
        const int64_t w = floor_div(i - j, step);
        std::tie(win_from, win_to) = slice_bounds(size, j, i);
        const int64_t len = win_to - win_from;
        chunk = len / step;
        if (chunk == 0) bug<ValueError>("chunks: slice length of 0");
        std::tie(low_from, low_to) = slice_bounds(size, 0, j + w);
        const auto [mid_start, mid_stop] = slice_bounds(len, w, (i - j) - w);
        mid_from = win_from + mid_start;
        mid_to = win_from + mid_stop;
        std::tie(high_from, high_to) = slice_bounds(size, i - w, size);
    }

    int64_t size() const { return (low_to - low_from) + (mid_to - mid_from) + (high_to - high_from); }
    // Whether the runs cover the bins of P in order, each bin of Q standing on its own bin of P.
    bool aligned() const {
        return low_from == 0 && low_to == mid_from && mid_to == high_from && high_to == static_cast<int64_t>(P_.size());
    }

    // f(from, to, level) for each run, in the order of Q.
    template <class F>
    void for_each_run(F&& f) const {
        f(low_from, low_to, flattened_level(P_, low_from, low_to));
        // A chunk's level is its mass shared by its non-empty bins, or 0 for a chunk without
        // mass; only its part between the outlier parts is in Q.
        for (int64_t start = win_from; start < win_to; start += chunk) {
            const int64_t stop = std::min(start + chunk, win_to);
            const int64_t from = std::max(start, mid_from), to = std::min(stop, mid_to);
            if (from >= to) continue;
            double weight = 0;
            int64_t nonzero = 0;
            for (int64_t k = start; k < stop; ++k) {
                weight += P_[static_cast<size_t>(k)];
                nonzero += P_[static_cast<size_t>(k)] > 0;
            }
            f(from, to, weight == 0 ? 0.0 : shared_level(weight, nonzero));
        }
        f(high_from, high_to, flattened_level(P_, high_from, high_to));
    }

    // for_each_run for a P of no negative bin and no NaN, with the middle runs of a window of
    // one bin per chunk given as one stretch: identity(from, to), each bin its own level.
    template <class F, class G>
    void for_each_level(F&& run, G&& identity) const {
        if (chunk != 1) return for_each_run(run);
        run(low_from, low_to, flattened_level(P_, low_from, low_to));
        identity(mid_from, mid_to);
        run(high_from, high_to, flattened_level(P_, high_from, high_to));
    }

    std::span<const double> P_;
    int64_t chunk = 0;
    int64_t win_from = 0, win_to = 0, low_from = 0, low_to = 0, mid_from = 0, mid_to = 0, high_from = 0, high_to = 0;
};

// The terms p log(p / q) of the bins, summed in order: +inf from a bin where q has no mass that
// p has.
class EntropySum {
public:
    void add(double pk, double q) {
        if (pk > 0 && q > 0) {
            // A smoothed histogram runs flat over many bins, and a run of Q has one level: the
            // term of the bin before is the same number.
            if (pk != term_p_ || q != term_q_) {
                term_p_ = pk;
                term_q_ = q;
                term_ = pk * std::log(pk / q);
            }
            kld_ += term_;
        } else if (!(pk == 0 && q >= 0)) {
            kld_ = std::numeric_limits<double>::infinity();
        }
    }
    double value() const { return kld_; }

private:
    double kld_ = 0, term_p_ = 0, term_q_ = 0, term_ = 0;
};

// Relative entropy of P normalised by `sum_p` against Q normalised by its sum: +inf where Q has
// no mass that P has, NaN when either holds no mass at all. The same sums and terms, in the same
// order, as over both written out bin by bin; a bin of Q that is 0 adds nothing to its sum.
double window_entropy(std::span<const double> P, double sum_p, const WindowQ& Q) {
    if (Q.size() != static_cast<int64_t>(P.size()))
        bug<ValueError>("distributions of {} and {} bins cannot be compared", P.size(), Q.size());
    double sum_q = 0;
    Q.for_each_run([&](int64_t from, int64_t to, double level) {
        for (int64_t k = from; k < to; ++k)
            if (P[static_cast<size_t>(k)] > 0) sum_q += level;
    });
    EntropySum kld;
    bool nan = false;
    size_t t = 0;
    const double q_empty = 0.0 / sum_q;
    Quotients p_of(sum_p), q_of(sum_q);
    Q.for_each_run([&](int64_t from, int64_t to, double level) {
        for (int64_t k = from; k < to && !nan; ++k, ++t) {
            const double pk = p_of(P[t]);
            const double q = P[static_cast<size_t>(k)] > 0 ? q_of(level) : q_empty;
            if (std::isnan(pk) || std::isnan(q)) nan = true;
            else kld.add(pk, q);
        }
    });
    return nan ? std::numeric_limits<double>::quiet_NaN() : kld.value();
}

// P as every window of one search reads it: its sum, bin by bin, and whether it is a histogram
// (no bin negative, NaN or infinite, and some mass of finite sum).
struct Reference {
    // P as a smoothing gave it.
    Reference(std::span<const double> P, const SmoothedMass& mass)
        : P(P), sum_p(mass.sum), histogram(mass.counts && sum_p > 0 && std::isfinite(sum_p)) {}
    explicit Reference(std::span<const double> P) : P(P) {
        bool counts = true;
        for (const double v : P) {
            sum_p += v;
            counts = counts && v >= 0 && v <= std::numeric_limits<double>::max();
        }
        histogram = counts && sum_p > 0 && std::isfinite(sum_p);
    }

    std::span<const double> P;
    double sum_p = 0;
    bool histogram = false;
};

// window_entropy of an aligned window over a histogram, reading only the bins with mass: where
// P is 0, p is 0 and Q is 0 over a positive sum, a term that adds nothing. nullopt where Q has
// no positive finite sum, which needs the bin by bin reading.
std::optional<double> histogram_entropy(const Reference& ref, const WindowQ& Q) {
    const std::span<const double> P = ref.P;
    double sum_q = 0;
    Q.for_each_level(
        [&](int64_t from, int64_t to, double level) {
            for (int64_t k = from; k < to; ++k)
                if (P[static_cast<size_t>(k)] > 0) sum_q += level;
        },
        [&](int64_t from, int64_t to) {
            for (int64_t k = from; k < to; ++k)
                if (const double v = P[static_cast<size_t>(k)]; v > 0) sum_q += v;
        });
    if (!(sum_q > 0) || !std::isfinite(sum_q)) return std::nullopt;
    EntropySum kld;
    Quotients p_of(ref.sum_p), q_of(sum_q);
    Q.for_each_level(
        [&](int64_t from, int64_t to, double level) {
            for (int64_t k = from; k < to; ++k)
                if (const double v = P[static_cast<size_t>(k)]; v > 0) kld.add(p_of(v), q_of(level));
        },
        [&](int64_t from, int64_t to) {
            for (int64_t k = from; k < to; ++k)
                if (const double v = P[static_cast<size_t>(k)]; v > 0) kld.add(p_of(v), q_of(v));
        });
    return kld.value();
}

// The divergence of one window, scored term by term.
double window_kld(const Reference& ref, const WindowQ& Q) {
    std::optional<double> kld;
    if (ref.histogram && Q.aligned()) kld = histogram_entropy(ref, Q);
    return kld ? *kld : window_entropy(ref.P, ref.sum_p, Q);
}

// An estimate of an aligned window's divergence less sum p log p, which is the same in every
// window of a search, and a bound on how far both it and window_kld's sum less that can lie
// from their values without rounding.
struct Estimate {
    double kld;
    double error;
};

// Estimates of the windows of one search over a histogram: a window's divergence is sum p log p
// less sum P(run) log q(run) over the runs of Q, which takes one logarithm per run where
// window_kld takes one per bin with mass. The sums over runs come from running sums over the
// bins.
class WindowEstimates {
public:
    explicit WindowEstimates(const Reference& ref) : ref_(ref), bins_(ref.P.size()), below_(bins_ + 1) {
        Quotients p_of(ref.sum_p);
        for (size_t k = 0; k < bins_; ++k) {
            const double mass = ref.P[k];
            const Below& at = below_[k];
            // The mass's running sum carries what its additions rounded off.
            const double sum = at.mass + mass, kept = sum - at.mass;
            const double lost = at.mass_lost + ((at.mass - (sum - kept)) + (mass - kept));
            below_[k + 1] = mass > 0 ? Below{sum, lost, at.p + p_of(mass), at.nonzero + 1} : Below{sum, lost, at.p, at.nonzero};
        }
        for (size_t k = bins_; k-- > 0;) below_[k].above = ref.P[k] + below_[k + 1].above;
        // sum p |log p| is the entropy of p, at most log of its bins with mass; p sums to 1 but
        // for its rounding.
        abs_p_log_p_ = 1.01 * std::log(std::max(below_[bins_].nonzero, 2.0)) + 1;
    }

    // sum p log p over P's bins with mass, in window_kld's terms.
    double p_log_p() const {
        if (!p_log_p_) {
            double sum = 0;
            Quotients p_of(ref_.sum_p);
            for (const double mass : ref_.P)
                if (mass > 0) sum += p_of(mass) * std::log(p_of(mass));
            p_log_p_ = sum;
        }
        return *p_log_p_;
    }

    // nullopt where Q has no positive finite sum, or the estimate or its bound is not finite.
    std::optional<Estimate> operator()(const WindowQ& Q) const {
        constexpr double u = std::numeric_limits<double>::epsilon() / 2;
        // Each sum, here or in window_kld, has fewer terms than this.
        const auto terms = static_cast<double>(bins_ + static_cast<size_t>(Q.size() / std::max<int64_t>(Q.chunk, 1)) + 16);
        // How far a sum of positive terms, or the difference of two running ones, can lie from
        // the sum without rounding, relative to the whole sum.
        const double running = 2.1 * terms * u;
        // The mass of the bins [from, to), and a bound of its error relative to it. A running sum
        // from either end is off by (its terms) u relative to itself. The difference of two
        // running sums with what they rounded off is off by 3u relative to itself and by
        // (running u)^2 relative to all the mass: a run of too little mass for that is summed
        // alone.
        const auto mass_of = [&](size_t from, size_t to) -> std::pair<double, double> {
            const double own = 1.01 * static_cast<double>(to - from) * u;
            if (from == 0) return {below_[to].mass + below_[to].mass_lost, own};
            if (to == bins_) return {below_[from].above, own};
            const Below &first = below_[from], &last = below_[to];
            const double mass = (last.mass - first.mass) + (last.mass_lost - first.mass_lost);
            const double error = 3 * u + 3 * (running * running) * below_[bins_].mass / mass;
            if (mass > 0 && error <= 0x1p-20) return {mass, error};
            double sum = 0;
            for (size_t k = from; k < to; ++k) sum += ref_.P[k];
            return {sum, own};
        };
        // A run's level is its mass over its bins with mass; `level_error` bounds the level's
        // error relative to it.
        struct Run {
            double level, p, count, level_error;
        };
        thread_local std::vector<Run> runs;
        runs.clear();
        // The bins [from, to) of Q at the level of the bins [level_from, level_to).
        const auto add = [&](size_t from, size_t to, size_t level_from, size_t level_to) {
            const Below &first = below_[from], &last = below_[to];
            if (to <= from || last.nonzero == first.nonzero) return;
            const auto [mass, error] = mass_of(level_from, level_to);
            runs.push_back({mass / (below_[level_to].nonzero - below_[level_from].nonzero), last.p - first.p,
                            last.nonzero - first.nonzero, error + 2 * u});
        };
        const auto bin = [](int64_t k) { return static_cast<size_t>(k); };
        add(0, bin(Q.low_to), 0, bin(Q.low_to));
        for (int64_t start = Q.win_from; start < Q.win_to; start += Q.chunk) {
            const int64_t stop = std::min(start + Q.chunk, Q.win_to);
            add(bin(std::max(start, Q.mid_from)), bin(std::min(stop, Q.mid_to)), bin(start), bin(stop));
        }
        add(bin(Q.high_from), bins_, bin(Q.high_from), bins_);

        double sum_q = 0, weighted_error = 0, p_error = 0;
        for (const Run& run : runs) {
            sum_q += run.level * run.count;
            weighted_error += run.level * run.count * run.level_error;
            p_error += run.p * run.level_error;
        }
        if (!(sum_q > 0) || !std::isfinite(sum_q)) return std::nullopt;
        // q = level / sum_q is off by both relative errors and its own rounding; the logarithm of
        // a q off by a relative e, at most about 2^-20 here, is off by at most e (1 + e), which
        // the doubled bound covers, and the logarithm itself by an ulp.
        const double q_error = weighted_error / sum_q + running + 2 * u;
        double p_log_q = 0, abs_p_log_q = 0, abs_log_q = 0;
        for (const Run& run : runs) {
            const double log_q = std::log(run.level / sum_q);
            p_log_q += run.p * log_q;
            abs_p_log_q += run.p * std::abs(log_q);
            abs_log_q += std::abs(log_q);
        }
        const double kld = -p_log_q;
        // Each P(run) off by the running sums' bound and by its rounded p, times its run's
        // logarithm; the logarithms; the sums over runs and the p log p terms.
        const double p_sum = below_[bins_].p;
        const double error = p_error + q_error * p_sum + running * p_sum * abs_log_q + 4 * u * abs_p_log_q +
                             running * (abs_p_log_q + abs_p_log_p_) + u * (3 * abs_p_log_p_ + 1);
        // window_kld's sum, from rounded quotients and logarithms of terms of either sign.
        const double summed = u * (4 * terms) * (1 + abs_p_log_p_ + abs_p_log_q);
        const double bound = 2 * (error + summed);
        if (!std::isfinite(kld) || !std::isfinite(bound)) return std::nullopt;
        return Estimate{kld, bound};
    }

    // Set where a window scored fell outside its bound: the search then scores every window.
    bool failed = false;

private:
    // Running sums below bin k: of P, of P normalised, of the bins with mass.
    struct Below {
        double mass = 0, mass_lost = 0, p = 0, nonzero = 0;
        double above = 0;  // of P from bin k up
    };
    const Reference& ref_;
    size_t bins_;
    std::vector<Below> below_;
    double abs_p_log_p_;   // a bound of sum p |log p|
    mutable std::optional<double> p_log_p_;
};

// A window of a search: its divergence where it was scored term by term, its estimate where
// the search had estimates.
struct SearchWindow {
    std::pair<int64_t, int64_t> key;
    std::optional<double> kld;
    std::optional<Estimate> estimate;
};

// The windows [j, i) of calc_kld that select_window may choose, scored against P normalised,
// with those in `known` as they are there. Without an estimate of each, every window is scored
// and kept. With them, a window whose estimate less its bound lies above the least estimate plus
// its bound has a divergence above another's: it is left out, and select_window chooses from
// the windows kept as it would from all. One window kept is chosen unscored; all are scored and
// kept where a window scored falls outside its bound, and the estimates are not used again.
std::vector<SearchWindow> score_windows(const Reference& ref, int64_t step, int64_t start_bin_max,
                                        int64_t end_bin_max, int64_t start_bin_min, int64_t end_bin_min,
                                        const std::vector<SearchWindow>& known, WindowEstimates* estimates = nullptr) {
    if (estimates && estimates->failed) estimates = nullptr;
    std::vector<SearchWindow> windows;
    double bar = std::numeric_limits<double>::infinity();
    bool estimated = estimates != nullptr;
    for (int64_t i = start_bin_max; i <= end_bin_max; i += step) {
        for (int64_t j = start_bin_min; j <= end_bin_min; j += step) {
            const auto same = std::find_if(known.begin(), known.end(), [&](const auto& w) { return w.key == std::pair(j, i); });
            if (same != known.end()) {
                windows.push_back(*same);
            } else {
                const WindowQ Q(ref.P, step, j, i);
                std::optional<Estimate> estimate;
                if (estimated && Q.aligned()) estimate = (*estimates)(Q);
                windows.push_back({{j, i}, std::nullopt, estimate});
            }
            const SearchWindow& w = windows.back();
            estimated = estimated && w.estimate;
            if (estimated) bar = std::min(bar, w.estimate->kld + w.estimate->error);
        }
    }
    const auto score = [&](SearchWindow& w) {
        if (!w.kld) w.kld = window_kld(ref, WindowQ(ref.P, step, w.key.first, w.key.second));
    };
    const auto score_all = [&] {
        for (SearchWindow& w : windows) score(w);
        return windows;
    };
    if (!estimated) return score_all();
    std::vector<SearchWindow> kept;
    for (const SearchWindow& w : windows)
        if (w.estimate->kld - w.estimate->error <= bar) kept.push_back(w);
    if (kept.size() < 2) return kept;
    for (SearchWindow& w : kept) {
        score(w);
        // The bound also covers the rounding of p_log_p.
        if (!(std::abs(*w.kld - estimates->p_log_p() - w.estimate->kld) <= w.estimate->error)) {
            estimates->failed = true;
            return score_all();
        }
    }
    return kept;
}

// The first entry with the smallest divergence; ties go to the smaller key, and a NaN never
// takes the place of the kept entry (nor loses it).
const std::pair<int64_t, int64_t>& select_window(const KldMap& klds) {
    if (klds.empty()) bug<ValueError>("the KL threshold search has no candidate window: num_bins < num_quantized_bins");
    const auto* kept = &klds.front();
    for (const auto& entry : klds)
        if (entry.second < kept->second || (entry.second == kept->second && entry.first < kept->first)) kept = &entry;
    return kept->first;
}

// The scored windows as a map, in their order.
KldMap kld_map(const std::vector<SearchWindow>& windows) {
    KldMap klds;
    for (const SearchWindow& w : windows)
        if (w.kld) klds.push_back({w.key, *w.kld});
    return klds;
}

// The window select_window chooses among all that a search scored or left out.
std::pair<int64_t, int64_t> choose_window(const std::vector<SearchWindow>& windows) {
    if (windows.size() == 1) return windows.front().key;
    return select_window(kld_map(windows));
}

}  // namespace

std::vector<double> smooth(std::span<const double> y, size_t box_pts) { return smooth_values(y, box_pts); }

std::vector<double> quantize_x(std::span<const double> origin, size_t x) {
    if (x == 0) bug<ValueError>("quantize_x: no levels");
    std::vector<double> final_array;
    final_array.reserve(origin.size());
    for (const std::span<const double> piece : chunks(origin, origin.size() / x)) {
        double weight = 0;
        for (double v : piece) weight += v;
        if (weight == 0) {
            final_array.insert(final_array.end(), piece.size(), 0.0);
            continue;
        }
        int64_t nonzero = 0;
        for (double v : piece) nonzero += v > 0;
        const double replace_val = weight / static_cast<double>(nonzero);
        for (double v : piece) final_array.push_back(v > 0 ? replace_val : 0.0);
    }
    return final_array;
}

KLCalibrate::KLCalibrate(int quant_bits, int64_t num_bins) : num_bins(num_bins) {
    if (quant_bits < 1 || quant_bits > 62) bug<ValueError>("KLCalibrate: {} quantisation bits", quant_bits);
    num_quantized_bins = (int64_t{1} << quant_bits) - 1;
}

void KLCalibrate::record(std::span<const float> value, int64_t epoch_index) { record_values(value, epoch_index); }
void KLCalibrate::record(std::span<const double> value, int64_t epoch_index) { record_values(value, epoch_index); }

template <class T>
void KLCalibrate::record_values(std::span<const T> value, int64_t epoch_index) {
    if (epoch_index > epoch_num - 1) epoch_num = epoch_index + 1;
    if (epoch_index == 0) {
        if (value.empty()) bug<ValueError>("the range pass needs at least one value");
        // NaN widens nothing.
        const auto extremes = extremes_without_nan(value);
        if (!extremes) return;
        const auto [lo, hi] = *extremes;
        if (lo < min_) min_ = lo;
        if (hi > max_) max_ = hi;
    } else if (epoch_index == 1) {
        if (num_bins < 1) bug<ValueError>("the histogram needs at least one bin, not {}", num_bins);
        const HistRange range = hist_range(min_, max_);
        hist_started_ = true;
        if (listed() && few_bins_.size() + value.size() <= few_limit() && num_bins <= std::numeric_limits<int32_t>::max()) {
            counted_ += value.size();
            return count_values(value, range, num_bins, BinList{&few_bins_});
        }
        if (listed()) count_listed();
        if (wide_counts_.empty() && !narrow_fits(value.size())) widen();
        counted_ += value.size();
        if (wide_counts_.empty()) count_values(value, range, num_bins, BinCounter<uint32_t>{counts_.data()});
        else count_values(value, range, num_bins, BinCounter<int64_t>{wide_counts_.data()});
    } else {
        std::cout << "epoch_index set failure" << std::endl;
    }
}

namespace {

// Values held back per calibrator before they are binned: a few samples of a large layer, many
// of a small one.
constexpr size_t kHeldValues = size_t{1} << 15;

}  // namespace

template <class T>
void HistogramFeed::record_now(std::span<const T> values) {
    if (!lock_) return into_->record(values, 1);
    const std::lock_guard guard(*lock_);
    into_->record(values, 1);
}

template <class T>
void HistogramFeed::record(std::span<const T> values) {
    fed_ = true;
    std::vector<T>& held = [&]() -> std::vector<T>& {
        if constexpr (std::is_same_v<T, float>) return floats_;
        else return doubles_;
    }();
    if (held.size() + values.size() > kHeldValues) {
        record_now(std::span<const T>(held));
        held.clear();
    }
    if (values.size() >= kHeldValues) record_now(values);
    else held.insert(held.end(), values.begin(), values.end());
}
template void HistogramFeed::record(std::span<const float>);
template void HistogramFeed::record(std::span<const double>);

void HistogramFeed::flush() {
    if (!fed_) return;
    // An empty record still marks the pass as done.
    record_now(std::span<const float>(floats_));
    record_now(std::span<const double>(doubles_));
    floats_.clear();
    doubles_.clear();
    fed_ = false;
}

void KLCalibrate::merge(const KLCalibrate& other) {
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    epoch_num = std::max(epoch_num, other.epoch_num);
    if (!other.hist_started_) return;
    if (!(num_bins == other.num_bins)) bug("merged histograms differ in their bins");
    hist_started_ = true;
    // The other's bins, listed or counted, are counted into this one's array.
    if (listed()) count_listed();
    if (wide_counts_.empty() && !narrow_fits(other.counted_)) widen();
    counted_ += other.counted_;
    const auto add = [](auto& into, const auto& from) {
        if (!(into.size() == from.size())) bug("merged histograms differ in their bins");
        for (size_t k = 0; k < into.size(); ++k) into[k] += from[k];
    };
    const auto add_other = [&](auto& into) {
        using Count = typename std::decay_t<decltype(into)>::value_type;
        if (other.listed()) BinCounter<Count>{into.data()}.add(other.few_bins_.data(), other.few_bins_.size());
        else if (other.wide_counts_.empty()) add(into, other.counts_);
        else add(into, other.wide_counts_);
    };
    if (wide_counts_.empty()) add_other(counts_);
    else add_other(wide_counts_);
}

bool KLCalibrate::narrow_fits(uint64_t more) const {
    return counted_ + more <= std::min<uint64_t>(narrow_limit, std::numeric_limits<uint32_t>::max());
}

uint64_t KLCalibrate::few_limit() const { return std::min<uint64_t>(few_values, static_cast<uint64_t>(num_bins) / 4); }

void KLCalibrate::count_listed() {
    counts_.assign(static_cast<size_t>(num_bins), 0);
    BinCounter<uint32_t>{counts_.data()}.add(few_bins_.data(), few_bins_.size());
    std::vector<int32_t>().swap(few_bins_);
}

void KLCalibrate::widen() {
    wide_counts_.assign(counts_.begin(), counts_.end());
    std::vector<uint32_t>().swap(counts_);
}

std::vector<int64_t> KLCalibrate::hist() const {
    if (!wide_counts_.empty()) return wide_counts_;
    if (!counts_.empty()) return std::vector<int64_t>(counts_.begin(), counts_.end());
    if (!hist_started_) return {};
    std::vector<int64_t> hist(static_cast<size_t>(num_bins), 0);
    BinCounter<int64_t>{hist.data()}.add(few_bins_.data(), few_bins_.size());
    return hist;
}

double KLCalibrate::calibrate() const {
    if (epoch_num < 2) bug<ValueError>("kl calibrate must traverse 2 times");
    const auto [minv, maxv] = find_min_max_kld();
    const double a = std::abs(minv), b = std::abs(maxv);
    return b > a ? b : a;
}

KldMap KLCalibrate::calc_kld(std::span<const double> P, int64_t start_bin_max, int64_t end_bin_max,
                             int64_t start_bin_min, int64_t end_bin_min) const {
    const Reference ref(P);
    return kld_map(score_windows(ref, num_quantized_bins, start_bin_max, end_bin_max, start_bin_min, end_bin_min, {}));
}

std::pair<double, double> KLCalibrate::find_min_max_kld() const {
    if (settled_by_range()) {
        // Each scan has the one window [0, num_quantized_bins) to choose.
        const HistRange range = hist_range(min_, max_);
        return {bin_edge(range, num_bins, 0), bin_edge(range, num_bins, num_quantized_bins)};
    }
    SmoothedMass mass;
    // Listed bins are counted into an array each thread keeps for its searches, whose pages are
    // then touched once.
    thread_local std::vector<uint32_t> few_counts;
    const std::vector<double> no_counts(hist_started_ ? 0 : static_cast<size_t>(std::max<int64_t>(num_bins, 1)), 0.0);
    if (hist_started_ && listed()) {
        few_counts.assign(static_cast<size_t>(num_bins), 0);
        BinCounter<uint32_t>{few_counts.data()}.add(few_bins_.data(), few_bins_.size());
    }
    const std::vector<double> P =
        !wide_counts_.empty() ? smooth_values(std::span<const int64_t>(wide_counts_), 512, &mass)
        : !counts_.empty()    ? smooth_values(std::span<const uint32_t>(counts_), 512, &mass)
        : hist_started_       ? smooth_values(std::span<const uint32_t>(few_counts), 512, &mass)
                              : smooth_values(std::span<const double>(no_counts), 512, &mass);
    const Reference ref(P, mass);
    const int64_t step = num_quantized_bins;
    std::optional<WindowEstimates> estimates;
    if (ref.histogram) estimates.emplace(ref);
    WindowEstimates* const estimated = estimates ? &*estimates : nullptr;

    const auto upper = score_windows(ref, step, step, num_bins, 0, 0, {}, estimated);
    const int64_t max_bin = choose_window(upper).second;
    // The window [0, max_bin) was kept by the first search.
    const int64_t min_bin = choose_window(score_windows(ref, step, max_bin, max_bin, 0, max_bin - 1, upper, estimated)).first;

    // A bin stands for the value at its edge in the histogram that was recorded, which spans
    // [-t, t] whatever the range pass saw.
    const HistRange range = hist_range(min_, max_);
    return {bin_edge(range, num_bins, min_bin), bin_edge(range, num_bins, max_bin)};
}

}  // namespace velkor::v180::scalewise
