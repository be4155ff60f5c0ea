// IEEE 754 binary16 conversion and arithmetic, rounding to nearest with ties to even.
#include "libvelkor.h"

#include <bit>
#include <cmath>

#include "velkor/common/cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELKOR_F16C 1
#endif

namespace {

constexpr int32_t kExpBits = 5;  // the only exponent width this library knows

// Rounds a double straight to binary16, so arithmetic done exactly in double is rounded once.
uint16_t double_to_half(double value) {
    const uint64_t x = std::bit_cast<uint64_t>(value);
    const uint16_t sign = static_cast<uint16_t>((x >> 48) & 0x8000);
    const int exp = static_cast<int>((x >> 52) & 0x7ff);
    const uint64_t mant = x & ((uint64_t{1} << 52) - 1);
    if (exp == 0x7ff) return mant ? uint16_t(sign | 0x7e00) : uint16_t(sign | 0x7c00);
    const int e = exp - 1023 + 15;
    if (e >= 31) return sign | 0x7c00;
    if (e <= 0) {
        if (e < -10) return sign;
        const uint64_t m = mant | (uint64_t{1} << 52);
        const int shift = 43 - e;
        uint64_t half = m >> shift;
        const uint64_t rem = m & ((uint64_t{1} << shift) - 1);
        const uint64_t halfway = uint64_t{1} << (shift - 1);
        if (rem > halfway || (rem == halfway && (half & 1))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = sign | (uint32_t(e) << 10) | uint32_t(mant >> 42);
    const uint64_t rem = mant & ((uint64_t{1} << 42) - 1);
    const uint64_t halfway = uint64_t{1} << 41;
    if (rem > halfway || (rem == halfway && (half & 1))) ++half;  // a carry may reach infinity, as it should
    return static_cast<uint16_t>(half);
}

// binary32 bits rounded to binary16 as double_to_half rounds them, without a branch: the same
// steps for every value let the compiler convert several at once. A sum with 0.5 rounds a
// subnormal result in the floating-point unit; the sign goes back on at the end.
uint16_t float_bits_to_half(uint32_t bits) {
    const auto a = static_cast<int32_t>(bits & 0x7fffffffu);
    const auto sign = static_cast<int32_t>((bits >> 16) & 0x8000u);
    const int32_t special = 0x7c00 | (int32_t{a > 0x7f800000} << 9);  // infinity, or the quiet NaN
    const int32_t tiny = std::bit_cast<int32_t>(std::bit_cast<float>(a) + 0.5f) - 0x3f000000;
    const auto rebiased = static_cast<uint32_t>(a) - 0x37fff001u + ((static_cast<uint32_t>(a) >> 13) & 1u);
    const auto normal = static_cast<int32_t>(rebiased >> 13);
    const int32_t big = -int32_t{a >= 0x47800000}, small = -int32_t{a < 0x38800000};
    return static_cast<uint16_t>(sign | (special & big) | (tiny & small) | (normal & ~(big | small)));
}

#ifdef VELKOR_F16C
// Eight at a time by the processor's own conversion, which rounds as double_to_half does; its
// NaNs keep their payload and become the one quiet NaN ours gives. Returns the count converted.
__attribute__((target("avx,f16c"))) int32_t halves_by_f16c(const uint32_t* input, uint16_t* output, int32_t count) {
    const __m128i magnitude = _mm_set1_epi16(0x7fff), infinity = _mm_set1_epi16(0x7c00),
                  sign = _mm_set1_epi16(static_cast<int16_t>(0x8000)), quiet_nan = _mm_set1_epi16(0x7e00);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 values = _mm256_loadu_ps(reinterpret_cast<const float*>(input + i));
        const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT);
        const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(halves, magnitude), infinity);
        const __m128i fixed = _mm_or_si128(_mm_and_si128(halves, sign), quiet_nan);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i),
                         _mm_or_si128(_mm_andnot_si128(nan, halves), _mm_and_si128(nan, fixed)));
    }
    return i;
}

#endif

float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000 | (mant << 13));
    if (exp == 0) return std::bit_cast<float>(sign) + (sign ? -1.0f : 1.0f) * std::ldexp(float(mant), -24);
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

}  // namespace

extern "C" {

int32_t zudnn_para_32_to_16(const uint32_t* input, uint16_t* output, int32_t count, int32_t exp_bits) {
    if (exp_bits != kExpBits) return -1;
    int32_t i = 0;
#ifdef VELKOR_F16C
    if (velkor::has_f16c()) i = halves_by_f16c(input, output, count);
#endif
    for (; i < count; ++i) output[i] = float_bits_to_half(input[i]);
    return 0;
}

int32_t zudnn_para_16_to_32(const uint16_t* input, uint32_t* output, int32_t count, int32_t exp_bits) {
    if (exp_bits != kExpBits) return -1;
    for (int32_t i = 0; i < count; ++i) output[i] = std::bit_cast<uint32_t>(half_to_float(input[i]));
    return 0;
}

// Sums, differences and products of two binary16 values are exact in double, and a double
// quotient rounds correctly once more, so each result is rounded a single time.
uint16_t half_float16_add(uint16_t a, uint16_t b) { return double_to_half(double(half_to_float(a)) + half_to_float(b)); }
uint16_t half_float16_sub(uint16_t a, uint16_t b) { return double_to_half(double(half_to_float(a)) - half_to_float(b)); }
uint16_t half_float16_mul(uint16_t a, uint16_t b) { return double_to_half(double(half_to_float(a)) * half_to_float(b)); }
uint16_t half_float16_div(uint16_t a, uint16_t b) { return double_to_half(double(half_to_float(a)) / half_to_float(b)); }

}
