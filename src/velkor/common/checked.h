// Overflow-checked size arithmetic. Shapes and sizes come from model files and
// configurations, so any of them may be huge: every element count and byte size is a product
// taken here, never with a bare `*` that could wrap past every later check.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "velkor/common/types.h"

namespace velkor {

// a * b, or nullopt when the product does not fit in int64.
inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// a + b, or nullopt when the sum does not fit in int64.
inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// a * b; an "[ERROR] " naming `what` and both factors when the product does not fit.
int64_t mul_or_fail(int64_t a, int64_t b, std::string_view what);

// a + b; an "[ERROR] " naming `what` and both terms when the sum does not fit.
int64_t add_or_fail(int64_t a, int64_t b, std::string_view what);

// The integer a graph holds as a double (a float constant, or any value of an op layer that
// keeps its values as doubles), or nullopt when it is not finite or lies outside int64: the
// bare conversion of such a value is undefined. A fraction is truncated, as a cast does.
std::optional<int64_t> integral_value(double value);

// The product of `dims` (1 for none), or nullopt on overflow. Signs are the caller's business.
std::optional<int64_t> checked_product(std::span<const int64_t> dims);

// The element count of `shape`; an "[ERROR] " naming `what` and the shape when it does not
// fit in int64.
int64_t element_count(const Shape& shape, std::string_view what);

// Whether finite `value` lies past single precision: from 2^128 - 2^103 on, it rounds past the
// largest single-precision number.
inline bool beyond_single_precision(double value) { return std::isfinite(value) && std::fabs(value) >= 3.4028235677973366e38; }

// x / y rounded up, exact for every integer pair; a "[BUG] " when y is 0.
int64_t ceil_div(int64_t x, int64_t y);

}  // namespace velkor
