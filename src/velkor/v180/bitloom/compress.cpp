// Weight compression: a bit mask of the non-zero weights, and the non-zero weights as 8-bit
// codes of one range, bias + code * scale, with scale and bias in half precision. The format is
// described for runtimes in docs/ops.md.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

namespace {

constexpr int64_t kMaskBits = 16;
constexpr int64_t kCodeMax = 255;

bool half_is_finite(uint16_t h) { return (h & 0x7C00) != 0x7C00; }
double half_value(uint16_t h) { return numkit::scalar_float16_to_float32(h); }

// The neighbour of binary16 `h` one step up or down the number line.
uint16_t next_half(uint16_t h, bool up) {
    const bool negative = (h & 0x8000) != 0;
    if ((h & 0x7FFF) == 0) return up ? 0x0001 : 0x8001;
    return negative == up ? static_cast<uint16_t>(h - 1) : static_cast<uint16_t>(h + 1);
}

// The binary16 closest to `x` that is not below it (`up`) or not above it.
uint16_t half_toward(double x, bool up) {
    uint16_t h = numkit::scalar_float32_to_float16(x);
    if (half_is_finite(h) && (up ? half_value(h) < x : half_value(h) > x)) h = next_half(h, up);
    return h;
}

}  // namespace

CompressedWeights compress(std::span<const double> values, std::span<const double> min_max,
                           const std::string& weight_name) {
    for (double v : values)
        if (!std::isfinite(v))
            error("weight {} holds {}, which cannot be compressed", weight_name, v);
    double lo = 0, hi = 0;
    if (!min_max.empty()) {
        const std::string fault = weight_range_fault({min_max.begin(), min_max.end()});
        if (!fault.empty()) error("WEIGHT_MIN_MAX of {} {}", shown(weight_name), fault);
        lo = min_max[0];
        hi = min_max[1];
    } else {
        // Zeros are masked out, so only the non-zero weights need to lie in the range.
        bool any = false;
        for (double v : values) {
            if (v == 0) continue;
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
    }

    // Bias rounded down and scale rounded up, so that the whole range stays within 255 steps.
    CompressedWeights out;
    out.bias = half_toward(lo, false);
    const double bias = half_value(out.bias);
    out.scale = half_toward((hi - bias) / kCodeMax, true);
    if (!half_is_finite(out.bias) || !half_is_finite(out.scale))
        error("weight {}: the range [{}, {}] exceeds half precision", weight_name, lo, hi);
    const double scale = half_value(out.scale);

    const auto count = static_cast<int64_t>(values.size());
    out.mask.assign(static_cast<size_t>((count + kMaskBits - 1) / kMaskBits), 0);
    out.compressed = {out.scale, out.bias};
    int64_t codes = 0;
    for (int64_t i = 0; i < count; ++i) {
        const double v = values[static_cast<size_t>(i)];
        if (v == 0) continue;
        out.mask[static_cast<size_t>(i / kMaskBits)] |= static_cast<uint16_t>(1u << (i % kMaskBits));
        const double steps = scale > 0 ? std::nearbyint((v - bias) / scale) : 0.0;
        const auto code = static_cast<uint16_t>(std::clamp<double>(steps, 0, kCodeMax));
        if (codes % 2 == 0)
            out.compressed.push_back(code);
        else
            out.compressed.back() |= static_cast<uint16_t>(code << 8);
        ++codes;
    }
    return out;
}

std::vector<double> decompress(std::span<const uint16_t> block, int64_t count) {
    const int64_t mask_words = (count + kMaskBits - 1) / kMaskBits;
    if (count < 0 || static_cast<int64_t>(block.size()) < mask_words + 2)
        error("a compressed block of {} words cannot hold {} weights", block.size(), count);
    const std::span<const uint16_t> mask = block.first(static_cast<size_t>(mask_words));
    const double scale = half_value(block[static_cast<size_t>(mask_words)]);
    const double bias = half_value(block[static_cast<size_t>(mask_words) + 1]);
    const std::span<const uint16_t> codes = block.subspan(static_cast<size_t>(mask_words) + 2);

    std::vector<double> values(static_cast<size_t>(count), 0.0);
    size_t next = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (!(mask[static_cast<size_t>(i / kMaskBits)] >> (i % kMaskBits) & 1u)) continue;
        if (next / 2 >= codes.size())
            error("a compressed block of {} words holds too few codes for its mask",
                  block.size());
        const uint16_t word = codes[next / 2];
        const uint16_t code = next % 2 == 0 ? word & 0xFF : word >> 8;
        values[static_cast<size_t>(i)] = bias + code * scale;
        ++next;
    }
    return values;
}

}  // namespace velkor::v180::bitloom
