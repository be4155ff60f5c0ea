// Numbers kept at the narrowest element type that holds them exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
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
    // Numbers of type N that arrive as the bytes of a buffer (a graph's raw tensor content, in
    // the machine's byte order): the buffer itself is kept, so that no second copy of a large
    // weight stands beside it while it is taken over. A few bytes (which a string may hold
    // inside itself, where a move shifts them), bytes that do not divide into whole numbers, or
    // that lie where an N cannot be read, are copied instead.
    template <typename N>
        requires(std::is_same_v<N, Narrow> || ...)
    static NarrowList adopt_bytes(std::string bytes) {
        NarrowList list;
        constexpr size_t kAdoptFrom = 64;  // beyond any string's inner room
        if (bytes.size() >= kAdoptFrom && readable_as<N>(bytes))
            list.data_ = Bytes<N>{std::move(bytes)};
        else
            list.data_ = copied<N>(bytes);
        return list;
    }

    // Numbers of type N read in place from bytes the caller keeps unchanged and alive for as
    // long as the list is read: no copy is made of a weight that another reader of the same
    // buffer needs too. Bytes that cannot be read in place as N are copied, as adopt_bytes
    // copies them. The first change in place (visit_mutable) copies the numbers first, so the
    // buffer itself is never written.
    template <typename N>
        requires(std::is_same_v<N, Narrow> || ...)
    static NarrowList view_bytes(std::string_view bytes) {
        NarrowList list;
        if (readable_as<N>(bytes))
            list.data_ = View<N>{reinterpret_cast<const N*>(bytes.data()), bytes.size() / sizeof(N)};
        else
            list.data_ = copied<N>(bytes);
        return list;
    }
    // Whether the numbers lie in a buffer the list does not own (view_bytes).
    bool is_view() const { return (std::holds_alternative<View<Narrow>>(data_) || ...); }

    size_t size() const {
        return visit([](auto v) { return v.size(); });
    }
    std::vector<Wide> widen() const {
        return visit([](auto v) { return std::vector<Wide>(v.begin(), v.end()); });
    }
    // The first `count` numbers at most, widened.
    std::vector<Wide> head(size_t count) const {
        return visit([&](auto v) { return std::vector<Wide>(v.begin(), v.begin() + std::min(count, v.size())); });
    }
    // Calls `f` with the numbers as one contiguous span of their kept type.
    template <typename F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& v) -> decltype(auto) { return f(span_of(v)); }, data_);
    }
    // The same, writable: `f` may change the numbers in place, within their kept type.
    template <typename F>
    decltype(auto) visit_mutable(F&& f) {
        own_viewed();
        return std::visit([&](auto& v) -> decltype(auto) { return f(span_of(v)); }, data_);
    }

private:
    // A buffer taken over whole, read as numbers of type N.
    template <typename N>
    struct Bytes {
        std::string bytes;
    };
    // Whether `bytes` are whole numbers of type N that lie where an N can be read.
    template <typename N>
    static bool readable_as(std::string_view bytes) {
        return bytes.size() % sizeof(N) == 0 && reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(N) == 0;
    }
    // The whole numbers of type N in `bytes`, copied.
    template <typename N>
    static std::vector<N> copied(std::string_view bytes) {
        std::vector<N> values(bytes.size() / sizeof(N));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(N));
        return values;
    }
    // Numbers of type N in a buffer someone else owns.
    template <typename N>
    struct View {
        const N* data;
        size_t size;
    };
    // A view becomes a list of its own before anything is written.
    void own_viewed() { (own_viewed_as<Narrow>() || ...); }
    template <typename N>
    bool own_viewed_as() {
        const View<N>* view = std::get_if<View<N>>(&data_);
        if (!view) return false;
        std::vector<N> owned(view->data, view->data + view->size);
        data_ = std::move(owned);
        return true;
    }
    template <typename T>
    static std::span<const T> span_of(const View<T>& v) {
        return {v.data, v.size};
    }
    // Never reached: visit_mutable owns a viewed list first.
    template <typename T>
    static std::span<T> span_of(View<T>&) {
        __builtin_trap();
    }
    template <typename T>
    static std::span<const T> span_of(const std::vector<T>& v) {
        return std::span<const T>(v);
    }
    template <typename T>
    static std::span<T> span_of(std::vector<T>& v) {
        return std::span<T>(v);
    }
    template <typename T>
    static std::span<const T> span_of(const Bytes<T>& b) {
        return {reinterpret_cast<const T*>(b.bytes.data()), b.bytes.size() / sizeof(T)};
    }
    template <typename T>
    static std::span<T> span_of(Bytes<T>& b) {
        return {reinterpret_cast<T*>(b.bytes.data()), b.bytes.size() / sizeof(T)};
    }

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

    std::variant<std::vector<Narrow>..., std::vector<Wide>, Bytes<Narrow>..., View<Narrow>...> data_;
};

}  // namespace velkor
