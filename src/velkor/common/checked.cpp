#include "velkor/common/checked.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {

int64_t ceil_div(int64_t x, int64_t y) {
    if (y == 0) bug("ceil_div of {} by zero", x);
    int64_t quotient = x / y;
    if (x % y != 0 && ((x < 0) == (y < 0))) ++quotient;
    return quotient;
}

int64_t mul_or_fail(int64_t a, int64_t b, std::string_view what) {
    if (const auto product = checked_mul(a, b)) return *product;
    error("{}: {} * {} does not fit in a 64-bit size", what, a, b);
}

int64_t add_or_fail(int64_t a, int64_t b, std::string_view what) {
    if (const auto sum = checked_add(a, b)) return *sum;
    error("{}: {} + {} does not fit in a 64-bit size", what, a, b);
}

std::optional<int64_t> integral_value(double value) {
    // -2^63 is exact as a double and fits; 2^63, the first double past the largest int64, does not.
    constexpr double kBound = 9223372036854775808.0;
    if (!(value >= -kBound && value < kBound)) return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<int64_t> checked_product(std::span<const int64_t> dims) {
    int64_t product = 1;
    for (const int64_t d : dims) {
        const auto next = checked_mul(product, d);
        if (!next) return std::nullopt;
        product = *next;
    }
    return product;
}

int64_t element_count(const Shape& shape, std::string_view what) {
    if (const auto count = checked_product(shape)) return *count;
    error("{}: shape {} has more elements than a 64-bit count holds", what, shape_text(shape));
}

}  // namespace velkor
