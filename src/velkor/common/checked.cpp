#include "velkor/common/checked.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {

int64_t mul_or_fail(int64_t a, int64_t b, std::string_view what) {
    if (const auto product = checked_mul(a, b)) return *product;
    error("{}: {} * {} does not fit in a 64-bit size", what, a, b);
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
