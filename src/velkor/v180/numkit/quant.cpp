#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <immintrin.h>

#include "velkor/common/checked.h"
#include "velkor/common/cpu.h"
#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {

std::vector<int64_t> float32_to_quant(std::span<const double> value, double scale, int bits) {
    const Quantizer quant(scale, bits);
    std::vector<int64_t> quant_value;
    quant_value.reserve(value.size());
    for (double v : value) quant_value.push_back(quant(v));
    return quant_value;
}

namespace {

#if defined(__x86_64__)
// Four values: the quantiser's division, clamps (NaN to the maximum, as minpd gives the second
// operand) and rounding; every value then lies in the code range.
__attribute__((target("avx2"), always_inline)) inline __m128i four_codes(const float* in, __m256d scale, __m256d max,
                                                                         __m256d min, __m256d round) {
    __m256d v = _mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(in)), scale);
    v = _mm256_max_pd(_mm256_min_pd(v, max), min);
    return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(v, round), round));
}

template <typename Code>
__attribute__((target("avx2"))) size_t avx2_codes(const float* in, size_t n, Code* out, double scale, double max,
                                                  double min, double round) {
    const __m256d vscale = _mm256_set1_pd(scale), vmax = _mm256_set1_pd(max), vmin = _mm256_set1_pd(min),
                  vround = _mm256_set1_pd(round);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i codes = _mm_packs_epi32(four_codes(in + k, vscale, vmax, vmin, vround),
                                              four_codes(in + k + 4, vscale, vmax, vmin, vround));
        if constexpr (sizeof(Code) == 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), codes);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi16(codes, codes));
    }
    return k;
}
#endif

// Failures gathered as integers: a flag of type bool keeps the loop from vectorising.
template <typename T>
bool scan_within(const T* in, size_t n, T limit) {
    unsigned bad = 0;
    for (size_t k = 0; k < n; ++k) bad |= !(std::abs(in[k]) <= limit);
    return !bad;
}

#if defined(__x86_64__)
// Written out: at -O2 the compiler leaves the loop above one value a step, a dozen instructions
// for each weight of a model. A magnitude is the value with its sign bit cleared, and the ordered
// comparison is false for NaN.
__attribute__((target("avx2"))) bool avx2_scan_within(const float* in, size_t n, float limit) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 bound = _mm256_set1_ps(limit);
    __m256 ok_a = _mm256_castsi256_ps(_mm256_set1_epi32(-1)), ok_b = ok_a;
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        ok_a = _mm256_and_ps(ok_a, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(in + k), magnitude), bound, _CMP_LE_OQ));
        ok_b = _mm256_and_ps(ok_b, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(in + k + 8), magnitude), bound, _CMP_LE_OQ));
    }
    return _mm256_movemask_ps(_mm256_and_ps(ok_a, ok_b)) == 0xff && scan_within(in + k, n - k, limit);
}

__attribute__((target("avx2"))) bool avx2_scan_within(const double* in, size_t n, double limit) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d bound = _mm256_set1_pd(limit);
    __m256d ok_a = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), ok_b = ok_a;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        ok_a = _mm256_and_pd(ok_a, _mm256_cmp_pd(_mm256_and_pd(_mm256_loadu_pd(in + k), magnitude), bound, _CMP_LE_OQ));
        ok_b = _mm256_and_pd(ok_b, _mm256_cmp_pd(_mm256_and_pd(_mm256_loadu_pd(in + k + 4), magnitude), bound, _CMP_LE_OQ));
    }
    return _mm256_movemask_pd(_mm256_and_pd(ok_a, ok_b)) == 0xf && scan_within(in + k, n - k, limit);
}
#endif

template <typename T>
bool values_within(std::span<const T> values, T limit) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2_scan_within(values.data(), values.size(), limit);
#endif
    return scan_within(values.data(), values.size(), limit);
}

template <typename Code>
size_t wide_codes(const float* in, size_t n, Code* out, double scale, double max, double min, double round) {
#if defined(__x86_64__)
    if (has_avx2()) return avx2_codes(in, n, out, scale, max, min, round);
#endif
    return 0;
}

template <typename Code, typename T>
StoredCodes quantise_to(std::span<const T> value, const Quantizer& quant) {
    std::vector<Code> codes(value.size());
    quant.codes(value.data(), 1, value.size(), codes.data());
    return StoredCodes(std::move(codes));
}

template <typename T>
StoredCodes quantise_numbers(std::span<const T> value, double scale, int bits) {
    const Quantizer quant(scale, bits);
    if (bits <= 8) return quantise_to<int8_t>(value, quant);
    if (bits <= 16) return quantise_to<int16_t>(value, quant);
    return quantise_to<int64_t>(value, quant);
}

}  // namespace

size_t Quantizer::contiguous_codes(const float* in, size_t n, int8_t* out, double scale, double max, double min) {
    return wide_codes(in, n, out, scale, max, min, kRound);
}
size_t Quantizer::contiguous_codes(const float* in, size_t n, int16_t* out, double scale, double max, double min) {
    return wide_codes(in, n, out, scale, max, min, kRound);
}

bool all_within(std::span<const float> values, float limit) { return values_within(values, limit); }
bool all_within(std::span<const double> values, double limit) { return values_within(values, limit); }

namespace {

template <typename T>
void check_weight_numbers(const WeightUse& use, std::span<const T> values, const std::optional<Shape>& shape, Format format) {
    const auto fail = [&](const std::string& why) {
        error("{} ({}): its {} {} {}", use.consumer, use.type, use.role, use.weight, why);
    };
    if (shape) {
        const auto needed = checked_product(*shape);
        if (!needed || static_cast<int64_t>(values.size()) != *needed)
            fail(fmt::format("holds {} numbers where its shape {} needs {}", values.size(), shape_text(*shape),
                             needed ? std::to_string(*needed) : "more"));
    }
    constexpr double kHalfMax = 65504.0;
    // One bound catches all: NaN fails every comparison, and an infinity exceeds the largest
    // finite value. Only a block that fails is searched for the index to name.
    const auto limit = static_cast<T>(format == Format::Fp16 ? kHalfMax : static_cast<double>(std::numeric_limits<T>::max()));
    constexpr size_t kBlock = 256;
    for (size_t start = 0; start < values.size(); start += kBlock) {
        const size_t end = std::min(values.size(), start + kBlock);
        if (all_within(values.subspan(start, end - start), limit)) continue;
        for (size_t i = start; i < end; ++i)
            if (!(std::abs(values[i]) <= limit))
                fail(fmt::format("holds {} at index {}, which {} weights cannot store", float_text(static_cast<double>(values[i])),
                                 i, format));
    }
}

}  // namespace

void check_weight_values(const WeightUse& use, std::span<const float> values, const std::optional<Shape>& shape, Format format) {
    check_weight_numbers(use, values, shape, format);
}
void check_weight_values(const WeightUse& use, std::span<const double> values, const std::optional<Shape>& shape, Format format) {
    check_weight_numbers(use, values, shape, format);
}

StoredCodes quantise(std::span<const float> value, double scale, int bits) { return quantise_numbers(value, scale, bits); }
StoredCodes quantise(std::span<const double> value, double scale, int bits) { return quantise_numbers(value, scale, bits); }

std::vector<int64_t> convert_from_float32(std::span<const double> fp32_value, double scale, Format data_format) {
    if (data_format == Format::Fp16) {
        const auto halves = float32_to_float16(fp32_value);
        return std::vector<int64_t>(halves.begin(), halves.end());
    }
    if (is_integer(data_format)) return float32_to_quant(fp32_value, scale, format_row(data_format).bits);
    bug("convert_from_float32: format {} not supported", data_format);
}

namespace {
const ScaleRecord& record_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_) {
    for (const auto& record : quant_list)
        if (record.id == id_) return record;
    error("no scale record has id {}", id_);
}
}  // namespace

ScaleIndex::ScaleIndex(std::vector<ScaleRecord> records) : records_(std::move(records)) {
    by_name_.reserve(records_.size());
    first_of_name_.reserve(records_.size());
    for (const auto& record : records_) first_of_name_.push_back(by_name_.emplace(record.name, &record).second);
}

namespace {
// A node's constants and its output are listed in an order of their own, a place or two from
// the ops' order: how far from a record found last the next one is looked for.
constexpr std::ptrdiff_t kNearSteps[] = {1, 2, 3, 4, -1, -2};
constexpr std::ptrdiff_t kNearest = 4;
}  // namespace

const ScaleRecord* ScaleIndex::find_near(std::string_view name, const ScaleRecord* at) const {
    if (!at) return nullptr;
    const std::ptrdiff_t from = at - records_.data();
    for (const std::ptrdiff_t step : kNearSteps) {
        const std::ptrdiff_t i = from + step;
        if (i < 0 || i >= static_cast<std::ptrdiff_t>(records_.size())) continue;
        const auto u = static_cast<size_t>(i);
        if (first_of_name_[u] && records_[u].name == name) return &records_[u];
    }
    return nullptr;
}

const ScaleRecord* ScaleIndex::find(std::string_view name, Near& near) const {
    const ScaleRecord* found = find_near(name, near.last[0]);
    if (!found) found = find_near(name, near.last[1]);
    if (!found) {
        const auto it = by_name_.find(name);
        if (it == by_name_.end()) return nullptr;
        found = it->second;
    }
    // A find away from the last one starts another run; the run it left is kept.
    if (!near.last[0] || std::abs(near.last[0] - found) > kNearest) near.last[1] = near.last[0];
    near.last[0] = found;
    return found;
}

double get_scale_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_) { return record_by_id(quant_list, id_).scale; }

Format get_format_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_) {
    return record_by_id(quant_list, id_).format;
}

double op_unit_scale(Format format, double step, UnitSide side) {
    if (!is_integer(format)) return 1.0;
    if (!(step > 0) || !std::isfinite(step)) bug("{} data with step {} have no op-unit scale", format, step);
    return side == UnitSide::In ? step : 1.0 / step;
}

ScaleParams calculate_scale_params(double data_scale, double weight_scale, double bias_scale, double out_scale,
                                   int quant, Format data_format, Format weight_format, Format out_format,
                                   bool use_bias) {
    if (out_scale == 0) return {};
    if (quant < 1 || quant > 30) error("requantisation width {} not supported", quant);

    const double scale_a = (data_scale * weight_scale) / out_scale;
    const double top = std::ldexp(1.0, quant - 1);  // the largest power of two the fields hold
    // The smallest 2^k (k < quant) that is not below scale_a * 2^(quant-1).
    int64_t k = -1;
    for (int64_t e = 0; e < quant; ++e)
        if (scale_a * top <= std::ldexp(1.0, static_cast<int>(e))) { k = e; break; }
    const double scale_a_q = std::trunc(scale_a * std::ldexp(1.0, static_cast<int>(2 * quant - 1 - k))) - 1;
    if (k < 0 || !(scale_a_q >= 0))
        error("combined scale {} (data scale {}, weight scale {}, output scale {}) is out of the range a {}-bit "
    "multiplier can express",
    scale_a, data_scale, weight_scale, out_scale, quant);

    ScaleParams params{k, static_cast<int64_t>(scale_a_q), 0, 0};
    if (!use_bias) return params;

    if (data_format == Format::Int16 && out_format == Format::Int16 && weight_format == Format::Int8) bias_scale /= 256;
    const double scale_d = bias_scale / out_scale;
    int64_t bias_k = -1;
    for (int64_t e = 0; e < quant; ++e)
        if (scale_d <= std::ldexp(1.0, static_cast<int>(e))) { bias_k = e; break; }
    if (bias_k < 0 || !(scale_d >= 0))
        error("bias scale ratio {} (bias scale {}, output scale {}) is out of the range a "
              "{}-bit multiplier can express",
              scale_d, bias_scale, out_scale, quant);
    params.bias_k = bias_k;
    params.scale_b_q = static_cast<int64_t>(std::trunc(scale_d * std::ldexp(1.0, static_cast<int>(quant - 1 - bias_k))));
    return params;
}

}  // namespace velkor::v180::numkit
