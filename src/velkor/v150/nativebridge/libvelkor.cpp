// IEEE 754 binary16 conversion and arithmetic, rounding to nearest with ties to even.
#include "libvelkor.h"

#include <bit>
#include <cmath>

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
    for (int32_t i = 0; i < count; ++i) output[i] = double_to_half(std::bit_cast<float>(input[i]));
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
