#pragma once

#include <cstdint>
#include <vector>

namespace velkor::testing {

// Weights that repeat a sawtooth of `period` values centred on zero, `step` apart: varied enough
// to give every channel its own range, and the same on every run.
inline std::vector<double> ramp(int64_t count, int64_t period, double step) {
    std::vector<double> values;
    values.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>((i % period) - period / 2) * step);
    return values;
}

}  // namespace velkor::testing
