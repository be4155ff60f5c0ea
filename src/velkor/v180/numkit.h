// Numeric support: element sizes, alignment, shape arithmetic, half-precision conversion and
// arithmetic, quantisation helpers and weight histograms.
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/narrow_list.h"
#include "velkor/common/types.h"
#include "velkor/v150/nativebridge.h"

namespace velkor::v180::numkit {

// Element formats. Text becomes a Format where it enters (configuration, scale file) and is
// written through the row's name where it leaves (dumps, records, messages).
enum class Format : uint8_t { Fp16, Int8, Int16, Fp32 };

struct FormatRow {
    Format format;
    std::string_view name;
    int64_t bytes;     // one element
    int64_t min, max;  // the stored codes of one element: integers, or half-precision patterns
    int bits;          // quantisation width of an integer format; 0 for a float format
    int64_t op_code;   // two-bit code of the op-unit commands; -1: the op unit does not take it
    int64_t mac_code;  // one-bit code of the MAC and transpose commands; -1: they do not take it
};

inline constexpr FormatRow FORMATS[] = {
    {Format::Fp16, "fp16", 2, 0, 65535, 0, 0, -1},
    {Format::Int8, "int8", 1, -128, 127, 8, 1, 1},
    {Format::Int16, "int16", 2, -32768, 32767, 16, 2, 0},
    // Only at the model's boundary: no command computes in it and no image stores it.
    {Format::Fp32, "fp32", 4, 0, 0, 0, -1, -1},
};

constexpr const FormatRow& format_row(Format format) { return FORMATS[static_cast<size_t>(format)]; }
constexpr std::string_view format_name(Format format) { return format_row(format).name; }
constexpr bool is_integer(Format format) { return format_row(format).bits != 0; }
// The format of `name`; none for a name no row has.
std::optional<Format> parse_format(std::string_view name);
std::ostream& operator<<(std::ostream& out, Format format);

using v150::nativebridge::CTYPES_INT;
using v150::nativebridge::CTYPES_UINT;

constexpr int64_t UINT_SIZE = 4;
constexpr int64_t F32_SIZE = 4;
constexpr int64_t F16_SIZE = 2;
constexpr int64_t INT16_SIZE = 2;
constexpr int64_t INT8_SIZE = 1;
// Bytes of one 8-bit and one 16-bit weight element, as the weight cache counts them.
constexpr int64_t S8_SIZE = 1;
constexpr int64_t S16_SIZE = 2;
constexpr int32_t EXP_BITS = 5;

// Shapes.
bool need_broadcast(const Shape& input_shape, const Shape& shape);
Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1);
// Element count: an empty shape and a product of 0 count 1; a negative dimension is an error.
int64_t get_shape_num(const Shape& shape);
Shape simplify_shape(const Shape& shape);
// get_shape_num(shape) * element_size; an "[ERROR] " naming `owner` and the shape when the
// size does not fit in 64 bits.
int64_t get_shape_bytes(const Shape& shape, int64_t element_size, std::string_view owner);
// The same size, or none where get_shape_bytes refuses it: for a caller whose name of the owner
// is made only for a refusal.
std::optional<int64_t> shape_bytes(const Shape& shape, int64_t element_size);

// Alignment (floor division, so negative values round up too).
int64_t align_4B(int64_t x);
int64_t align_8B(int64_t x);
int64_t ceil_align(int64_t x, int64_t y);

// Bytes of one element of a format the NPU computes in; fp32 is refused.
int64_t get_format_size(Format data_format);
// Channels of one op-unit tile for data of `formats`: the least of their channel units, and
// never above 128.
struct UnitChannels {
    int64_t fp16 = 64, int8 = 128, int16 = 64;
};
int64_t get_op_unit_channel(const std::vector<Format>& formats, const UnitChannels& units);
// The same with OP_FP16_UNIT_CHANNEL, OP_INT8_UNIT_CHANNEL and OP_INT16_UNIT_CHANNEL.
int64_t get_op_unit_channel(const std::vector<Format>& formats);

// Half precision, whole arrays (one native call each).
std::vector<uint16_t> float32_to_float16(std::span<const double> values);
std::vector<uint16_t> float32_to_float16(std::span<const float> values);
// The same into buffers of element type `ctypes_float` (a CTYPES_FLOAT value; uint16 only).
std::vector<uint16_t> float32_to_float16(std::span<const double> values, std::string_view ctypes_float);
std::vector<uint16_t> float32_to_float16(std::span<const float> values, std::string_view ctypes_float);
// Each element is taken modulo 65536.
std::vector<float> float16_to_float32(std::span<const int64_t> values);
std::vector<float> float16_to_float32(std::span<const uint16_t> values);

// Half precision, single values. Half-precision arguments use their low 16 bits.
uint16_t scalar_float32_to_float16(double f_v);
double scalar_float16_to_float32(int64_t f_v);
uint32_t float_to_uint(double float_value);
uint16_t float16_add(int64_t x, int64_t y);
uint16_t float16_sub(int64_t x, int64_t y);
uint16_t float16_mul(int64_t x, int64_t y);
uint16_t float16_div(int64_t x, int64_t y);

// Quantisation of one value to a signed `bits`-bit code: divided by the scale (kept as it is for
// a scale of 0), clamped to the code range (NaN to the largest code), rounded half to even.
class Quantizer {
public:
    Quantizer(double scale, int bits) : scale_(scale), max_(std::ldexp(1.0, bits - 1) - 1), min_(-std::ldexp(1.0, bits - 1)) {}
    int64_t operator()(double v) const {
        if (scale_ != 0) v = v / scale_;
        if (!(v < max_)) v = max_;  // NaN lands on the maximum
        if (!(v > min_)) v = min_;
        if (std::abs(v) < kExact) return round_exact(v);
        return static_cast<int64_t>(std::nearbyint(v));
    }
    // The codes of in[0], in[stride], ... (`n` values) at `out`, as this gives each, in one loop
    // without a branch per value.
    template <typename T, typename Code>
    void codes(const T* in, size_t stride, size_t n, Code* out) const {
        // Locals: a store of an int8 code may alias anything, this quantiser too.
        const double max = max_, min = min_;
        if constexpr (std::is_same_v<T, float> && (std::is_same_v<Code, int8_t> || std::is_same_v<Code, int16_t>)) {
            if (stride == 1 && min >= std::numeric_limits<Code>::min() && max <= std::numeric_limits<Code>::max()) {
                // The rest, fewer than eight, go the way below.
                const size_t done = contiguous_codes(in, n, out, scale_ != 0 ? scale_ : 1.0, max, min);
                in += done;
                out += done;
                n -= done;
            }
        }
        if (!(max < kExact)) {
            for (size_t k = 0; k < n; ++k) out[k] = static_cast<Code>((*this)(static_cast<double>(in[k * stride])));
            return;
        }
        const double scale = scale_ != 0 ? scale_ : 1.0;  // a division by 1 keeps every value as it is
        // The codes from `first` on, one value at a time.
        const auto each = [&]<typename Whole>(Whole, size_t first) {
            for (size_t k = first; k < n; ++k) {
                double v = static_cast<double>(in[k * stride]) / scale;
                v = v < max ? v : max;  // NaN lands on the maximum
                v = v > min ? v : min;
                out[k] = static_cast<Code>(static_cast<Whole>((v + kRound) - kRound));
            }
        };
        // Codes within 32 bits take a conversion the processor makes for several values at once.
        if (max <= 2147483647.0 && min >= -2147483648.0) {
#if defined(__SSE2__)
            // Two at a time: minpd and maxpd give the second operand for NaN, as the comparisons
            // above do, and the division is the same correctly rounded one.
            const __m128d vmax = _mm_set1_pd(max), vmin = _mm_set1_pd(min), vscale = _mm_set1_pd(scale),
                          round = _mm_set1_pd(kRound);
            size_t k = 0;
            for (; k + 2 <= n; k += 2) {
                __m128d v = _mm_set_pd(static_cast<double>(in[(k + 1) * stride]), static_cast<double>(in[k * stride]));
                v = _mm_max_pd(_mm_min_pd(_mm_div_pd(v, vscale), vmax), vmin);
                alignas(16) int32_t whole[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(whole), _mm_cvttpd_epi32(_mm_sub_pd(_mm_add_pd(v, round), round)));
                out[k] = static_cast<Code>(whole[0]);
                out[k + 1] = static_cast<Code>(whole[1]);
            }
            each(int32_t{}, k);
#else
            each(int32_t{}, 0);
#endif
        } else {
            each(int64_t{}, 0);
        }
    }

private:
    // Eight values at a time where the processor has AVX2, with the same division, clamps and
    // rounding per value as the loop of codes(): the count written, a multiple of eight, and 0
    // where it has not.
    static size_t contiguous_codes(const float* in, size_t n, int8_t* out, double scale, double max, double min);
    static size_t contiguous_codes(const float* in, size_t n, int16_t* out, double scale, double max, double min);
    // Below 2^51, adding and taking away 1.5 * 2^52 leaves v rounded to an integer in the current
    // rounding mode (ties to even), as nearbyint does, without a library call.
    static constexpr double kExact = 2251799813685248.0;
    static constexpr double kRound = 6755399441055744.0;
    static int64_t round_exact(double v) { return static_cast<int64_t>((v + kRound) - kRound); }
    double scale_, max_, min_;
};

std::vector<int64_t> float32_to_quant(std::span<const double> value, double scale, int bits);

// Stored codes kept at the width of their kind: int8 or int16 codes, half-precision bit patterns,
// or the integers themselves where values were codes already.
using StoredCodes = NarrowList<int64_t, int8_t, int16_t, uint16_t>;
// The codes of float32_to_quant at the width of a `bits`-bit integer, made in one pass over the
// numbers where they lie.
StoredCodes quantise(std::span<const float> value, double scale, int bits);
StoredCodes quantise(std::span<const double> value, double scale, int bits);

// Whether every value's magnitude is at most `limit` (NaN never is), without a branch per value.
bool all_within(std::span<const float> values, float limit);
bool all_within(std::span<const double> values, double limit);
// A weight as the op that embeds it reads it, for a refusal that names both:
// "<consumer> (<type>): its <role> <weight> ...".
struct WeightUse {
    std::string_view consumer, type, role, weight;
};
// The weight's values are what `shape` needs (when known) and what weights of `format` can
// store: no NaN or infinity, and for fp16 nothing past the half-precision range. An "[ERROR] "
// naming the use and the first value at fault otherwise.
void check_weight_values(const WeightUse& use, std::span<const float> values, const std::optional<Shape>& shape, Format format);
void check_weight_values(const WeightUse& use, std::span<const double> values, const std::optional<Shape>& shape, Format format);
// Whether every value is finite (neither NaN nor infinite).
template <typename T>
bool all_finite(std::span<const T> values) {
    return all_within(values, std::numeric_limits<T>::max());
}

// fp16 gives half-precision encodings; int8/int16 give quantised integers.
std::vector<int64_t> convert_from_float32(std::span<const double> fp32_value, double scale, Format data_format);

struct ScaleRecord {
    std::string name;
    int64_t id = 0;
    double scale = 0.0;
    double max = 0.0;
    Format format = Format::Int16;
};
// Scale records by name, the first record of a name being the one that counts. It keeps the
// records its names view, so it moves but is not copied.
class ScaleIndex {
public:
    explicit ScaleIndex(std::vector<ScaleRecord> records);
    ScaleIndex(ScaleIndex&&) = default;
    ScaleIndex& operator=(ScaleIndex&&) = default;
    ScaleIndex(const ScaleIndex&) = delete;
    ScaleIndex& operator=(const ScaleIndex&) = delete;

    // Where the last records were found, to look near first. Files list their records in the
    // order of the ops, the constants' and the outputs' each in a run of their own; on a large
    // model the hash lookup's cache misses cost far more than a few comparisons.
    struct Near {
        const ScaleRecord* last[2] = {nullptr, nullptr};
    };
    const ScaleRecord* find(std::string_view name, Near& near) const;
    bool empty() const { return records_.empty(); }
    const std::vector<ScaleRecord>& records() const { return records_; }

private:
    const ScaleRecord* find_near(std::string_view name, const ScaleRecord* at) const;
    std::vector<ScaleRecord> records_;
    std::vector<bool> first_of_name_;
    std::unordered_map<std::string_view, const ScaleRecord*> by_name_;
};
double get_scale_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_);
Format get_format_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_);

// The scale an op-unit command carries for one of its tensors. One convention for every op-unit
// command: an input's code times its scale is its value, and a value times the output's scale is
// the output's code, so a copy whose two scales multiply to 1 changes no code. An integer side
// carries its step (`In`) or the reciprocal of its step (`Out`); a float side holds values
// themselves and carries 1. An integer step must be positive.
enum class UnitSide : uint8_t { In, Out };
double op_unit_scale(Format format, double step, UnitSide side);

// Requantisation parameters of a multiply-accumulate command.
struct ScaleParams {
    int64_t k = 0;
    int64_t scale_a_q = 0;
    int64_t bias_k = 0;
    int64_t scale_b_q = 0;
    bool operator==(const ScaleParams&) const = default;
};
ScaleParams calculate_scale_params(double data_scale, double weight_scale, double bias_scale, double out_scale,
                                   int quant, Format data_format, Format weight_format, Format out_format,
                                   bool use_bias = false);

// One JPEG histogram of a weight, `dir_name`/<safe name>.jpg; `min_max` empty: the data's range.
void save_histgram(std::span<const double> value, const std::string& weight_name,
                   const std::vector<double>& min_max, const std::string& dir_name);
// Loads the module save_histgram draws with, as the first histogram would: a run that cannot draw
// is refused before its work (without /proc, for one, where the program's place is unknown).
void ready_drawing();
// The file name save_histgram writes for `weight_name` in `dir_name`.
std::string histgram_path(const std::string& weight_name, const std::string& dir_name);

}  // namespace velkor::v180::numkit

// A format prints as its name.
template <>
struct fmt::formatter<velkor::v180::numkit::Format> : fmt::formatter<std::string_view> {
    auto format(velkor::v180::numkit::Format f, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velkor::v180::numkit::format_name(f), ctx);
    }
};
