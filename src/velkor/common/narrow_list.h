// Numbers kept at the narrowest element type that holds them exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor {

// Numbers kept at the first of the `Narrow` element types that holds every one of them exactly,
// or as `Wide` when none does: a weight stays as small as its values allow until a computation
// widens it. Numbers that come in at a narrow type already are kept as they come.
template <typename Wide, typename... Narrow>
class NarrowList {
public:
    NarrowList() = default;  // no numbers
    explicit NarrowList(std::vector<Wide> values) {
        if (!(try_narrow<Narrow>(values) || ...)) data_ = std::move(values);
    }
    template <typename N>
        requires(std::is_same_v<N, Narrow> || ...)
    explicit NarrowList(std::vector<N> values) : data_(std::move(values)) {}

    size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, data_);
    }
    std::vector<Wide> widen() const {
        return std::visit([](const auto& v) { return std::vector<Wide>(v.begin(), v.end()); }, data_);
    }
    // The first `count` numbers at most, widened.
    std::vector<Wide> head(size_t count) const {
        return std::visit([&](const auto& v) { return std::vector<Wide>(v.begin(), v.begin() + std::min(count, v.size())); }, data_);
    }
    // Calls `f` with the numbers as one contiguous span of their kept type.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& v) -> decltype(auto) { return f(std::span(v)); }, data_);
    }
    // The same, writable: `f` may change the numbers in place, within their kept type.
    template <typename F>
    decltype(auto) visit_mutable(F&& f) {
        return std::visit([&](auto& v) -> decltype(auto) { return f(std::span(v)); }, data_);
    }

private:
    template <typename N>
    static bool fits(Wide x) {
        if constexpr (std::is_floating_point_v<N>) {
            // NaN and infinities stay wide, so that every bit of them survives.
            if (!(std::abs(x) <= std::numeric_limits<N>::max())) return false;
        } else {
            if (x < std::numeric_limits<N>::min() || x > std::numeric_limits<N>::max()) return false;
        }
        return static_cast<Wide>(static_cast<N>(x)) == x;
    }
    template <typename N>
    bool try_narrow(const std::vector<Wide>& values) {
        for (const Wide x : values)
            if (!fits<N>(x)) return false;
        data_ = std::vector<N>(values.begin(), values.end());
        return true;
    }

    std::variant<std::vector<Narrow>..., std::vector<Wide>> data_;
};

}  // namespace velkor
