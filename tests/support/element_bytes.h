// Bytes of one element, for tests that lay out addresses by hand.
#pragma once

#include <cstdint>

namespace velkor::testing {

inline constexpr int64_t S16 = 2;
inline constexpr int64_t S8 = 1;

}  // namespace velkor::testing
