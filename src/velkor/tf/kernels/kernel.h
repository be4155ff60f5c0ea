// Inside the kernels: the families' tables, type dispatch and the index arithmetic the array
// kernels share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/cpu.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/kernels.h"
#include "velkor/tf/tensor.h"

namespace velkor::tf::kernels {

// The families; find_op joins them into the one table.
std::span<const OpEntry> array_ops();
std::span<const OpEntry> slice_ops();
std::span<const OpEntry> pad_ops();
std::span<const OpEntry> math_ops();
std::span<const OpEntry> matmul_ops();
std::span<const OpEntry> conv_ops();
std::span<const OpEntry> pool_ops();
std::span<const OpEntry> batch_norm_ops();
std::span<const OpEntry> data_move_ops();

// ---------------------------------------------------------------------------------------------
// Type dispatch

enum TypeSet : unsigned {
    kFloats = 1,    // half, bfloat16, float, double
    kSigned = 2,    // int8 .. int64
    kUnsigned = 4,  // uint8 .. uint64
    kBool = 8,
    kIntegers = kSigned | kUnsigned,
    kReals = kFloats | kIntegers,
    kNumbers = kReals | kBool,
};

// Calls f(T{}) with the compute type of `dtype` (Eigen::half for DT_HALF), when `dtype` is in
// `Set`; otherwise fails naming the node.
template <unsigned Set, typename Ctx, typename F>
decltype(auto) dispatch(const Ctx& ctx, DataType dtype, F&& f) {
    switch (dtype) {
        case DT_FLOAT:
            if constexpr (Set & kFloats) return f(float{});
            break;
        case DT_DOUBLE:
            if constexpr (Set & kFloats) return f(double{});
            break;
        case DT_HALF:
            if constexpr (Set & kFloats) return f(Eigen::half{});
            break;
        case DT_BFLOAT16:
            if constexpr (Set & kFloats) return f(Eigen::bfloat16{});
            break;
        case DT_INT8:
            if constexpr (Set & kSigned) return f(int8_t{});
            break;
        case DT_INT16:
            if constexpr (Set & kSigned) return f(int16_t{});
            break;
        case DT_INT32:
            if constexpr (Set & kSigned) return f(int32_t{});
            break;
        case DT_INT64:
            if constexpr (Set & kSigned) return f(int64_t{});
            break;
        case DT_UINT8:
            if constexpr (Set & kUnsigned) return f(uint8_t{});
            break;
        case DT_UINT16:
            if constexpr (Set & kUnsigned) return f(uint16_t{});
            break;
        case DT_UINT32:
            if constexpr (Set & kUnsigned) return f(uint32_t{});
            break;
        case DT_UINT64:
            if constexpr (Set & kUnsigned) return f(uint64_t{});
            break;
        case DT_BOOL:
            if constexpr (Set & kBool) return f(bool{});
            break;
        default: break;
    }
    ctx.fail(fmt::format("data type {} is not supported", dtype_name(dtype)));
}

template <typename T>
constexpr bool is_reduced_float_v = std::is_same_v<T, Eigen::half> || std::is_same_v<T, Eigen::bfloat16>;
template <typename T>
constexpr bool is_float_v = std::is_floating_point_v<T> || is_reduced_float_v<T>;

// The type a value is computed in: float for half and bfloat16, itself otherwise.
template <typename T>
using acc_t = std::conditional_t<is_reduced_float_v<T>, float, T>;

namespace detail {
#if defined(__x86_64__) && defined(__GNUC__)
template <typename F>
__attribute__((target("avx2"))) void run_with_avx2(F& loops) {
    loops();
}
#endif
}  // namespace detail

// Runs `loops` (a lambda marked always_inline) built for AVX2 where the processor has it: the
// float loops it holds then take eight elements a step. Each element's operations are the same in
// both builds and rounded as written (neither has a fused multiply-add), so the results are too.
// A sum over elements, which a vector build would add in another order, must not go through it.
template <typename T, typename F>
void with_wide_vectors(F&& loops) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Only float loops: the other types' kernels are rare in models, and each build is more code.
    if constexpr (std::is_same_v<T, float>) {
        if (has_avx2()) return detail::run_with_avx2(loops);
    }
#endif
    loops();
}

template <typename T>
DataType dtype_of() {
    if constexpr (std::is_same_v<T, float>) return DT_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return DT_DOUBLE;
    else if constexpr (std::is_same_v<T, Eigen::half>) return DT_HALF;
    else if constexpr (std::is_same_v<T, Eigen::bfloat16>) return DT_BFLOAT16;
    else if constexpr (std::is_same_v<T, int8_t>) return DT_INT8;
    else if constexpr (std::is_same_v<T, int16_t>) return DT_INT16;
    else if constexpr (std::is_same_v<T, int32_t>) return DT_INT32;
    else if constexpr (std::is_same_v<T, int64_t>) return DT_INT64;
    else if constexpr (std::is_same_v<T, uint8_t>) return DT_UINT8;
    else if constexpr (std::is_same_v<T, uint16_t>) return DT_UINT16;
    else if constexpr (std::is_same_v<T, uint32_t>) return DT_UINT32;
    else if constexpr (std::is_same_v<T, uint64_t>) return DT_UINT64;
    else if constexpr (std::is_same_v<T, bool>) return DT_BOOL;
}

// Typed element access in compute types (half and bfloat16 as Eigen's types).
template <typename T>
std::span<const T> data(const Tensor& t) {
    if constexpr (is_reduced_float_v<T>) {
        const auto bits = t.view<uint16_t>();
        return {reinterpret_cast<const T*>(bits.data()), bits.size()};
    } else {
        return t.view<T>();
    }
}

template <typename T>
std::span<T> mutable_data(Tensor& t) {
    if constexpr (is_reduced_float_v<T>) {
        const auto bits = t.mutable_view<uint16_t>();
        return {reinterpret_cast<T*>(bits.data()), bits.size()};
    } else {
        return t.mutable_view<T>();
    }
}

// A kernel's outputs, moved in: from a braced list each would be copied, data and all.
template <typename... Ts>
std::vector<Tensor> outputs(Ts&&... tensors) {
    std::vector<Tensor> out;
    out.reserve(sizeof...(Ts));
    (out.emplace_back(std::forward<Ts>(tensors)), ...);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Index arithmetic

// Row-major strides in elements.
std::vector<int64_t> strides_of(const Shape& shape);
// NumPy broadcasting of two shapes; nullopt when they do not broadcast.
std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b);
// An axis in [-rank, rank) made non-negative; fails naming the node otherwise.
template <typename Ctx>
int64_t normalize_axis(const Ctx& ctx, int64_t axis, int64_t rank) {
    if (axis < -rank || axis >= rank) {
        ctx.fail(fmt::format("axis {} is out of range for rank {}", axis, rank));
    }
    return axis < 0 ? axis + rank : axis;
}

// Output element at multi-index o takes source element base + sum(o[k] * steps[k]).
// Steps may be 0 (broadcast) or negative (reversed slices).
Tensor strided_gather(const Tensor& src, const Shape& out_shape, int64_t base, const std::vector<int64_t>& steps);
// For every element of `shape` in row-major order, the source offset base + sum(o[k] * steps[k]).
std::vector<int64_t> strided_offsets(const Shape& shape, int64_t base, const std::vector<int64_t>& steps);
// Element i of `out` takes src element offsets[i]; it keeps its value where offsets[i] < 0.
// (The output is made by the caller first, so its size is checked before any index is.)
void gather_into(Tensor& out, const Tensor& src, const std::vector<int64_t>& offsets);
// Every element of `out` takes the one element of `value`.
void fill_with(Tensor& out, const Tensor& value);

// The integer contents of a small index tensor (int32 or int64); fails naming the node otherwise.
template <typename Ctx>
std::vector<int64_t> index_values(const Ctx& ctx, const Tensor& t, const char* what) {
    if (t.dtype() != DT_INT32 && t.dtype() != DT_INT64) {
        ctx.fail(fmt::format("{} must be int32 or int64, not {}", what, dtype_name(t.dtype())));
    }
    return t.to_int64s();
}

inline TensorInfo info(DataType dtype, StaticShape shape) { return {dtype, std::move(shape)}; }
// NumPy broadcasting of static shapes; fails naming the node when known dimensions clash.
StaticShape broadcast_static(const ShapeContext& ctx, const StaticShape& a, const StaticShape& b);
// One dimension known in either of two facts about it; fails when both are known and differ.
int64_t merge_dim(const ShapeContext& ctx, int64_t a, int64_t b);
// The channel count of the input of shape `x` (-1 unknown) that the vector `vector` (input
// `i`, "the bias", "input 3") must match, one value per channel.
int64_t merge_channels(const ShapeContext& ctx, int64_t channels, const StaticShape& x, const StaticShape& vector,
                       std::string_view what);
// The same for data input `input` of the node, named "input <input>" in the messages.
int64_t merge_channels(const ShapeContext& ctx, int64_t channels, const StaticShape& x, const StaticShape& vector,
                       size_t input);

}  // namespace velkor::tf::kernels
