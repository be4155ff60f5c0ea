// Feature values for tests drawn from a linear congruential sequence, s = (s * 1103515245 +
// 12345) mod 2^31, which gives the same numbers with any standard library (its random
// distributions do not), so that what an independent engine computed from them can be stored
// beside the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace velkor::testing {

// The sequence's next value as a fraction in [0, 1).
inline double lcg_uniform(uint64_t& state) {
    state = (state * 1103515245 + 12345) % (uint64_t{1} << 31);
    return static_cast<double>(state) / static_cast<double>(uint64_t{1} << 31);
}

// `count` values of a normal distribution of mean 0 and deviation `stddev`, each rounded to float:
// Box-Muller on pairs of the sequence from `seed`. A logarithm or cosine of another library may
// differ in the last bit of a double, which the rounding to float all but always hides.
inline std::vector<double> normal_features(int64_t count, uint64_t seed, double stddev) {
    std::vector<double> values;
    while (static_cast<int64_t>(values.size()) < count) {
        // 1 - u is in (0, 1], where the logarithm is finite.
        const double radius = std::sqrt(-2 * std::log(1 - lcg_uniform(seed)));
        const double angle = 2 * std::numbers::pi * lcg_uniform(seed);
        values.push_back(static_cast<float>(stddev * radius * std::cos(angle)));
        if (static_cast<int64_t>(values.size()) < count) values.push_back(static_cast<float>(stddev * radius * std::sin(angle)));
    }
    return values;
}

}  // namespace velkor::testing
