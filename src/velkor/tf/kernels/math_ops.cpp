// Element-wise arithmetic with broadcasting, unary functions, reductions and Softmax.
#include <algorithm>
#include <cmath>
#include <limits>


#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {
namespace {

// Two's-complement wrapping, as the integer kernels do on overflow.
template <typename T>
T wrap(uint64_t v) {
    return static_cast<T>(v);
}
template <typename T>
uint64_t bits(T v) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

template <typename T>
bool is_zero(T v) {
    return static_cast<acc_t<T>>(v) == acc_t<T>(0);
}

// ---------------------------------------------------------------------------------------------
// Binary ops. Each functor computes one element in the compute type; integer division by zero
// is reported through `error`.

struct BinaryState {
    const char* error = nullptr;
};

#define VELKOR_FLOAT_OR_INT(float_expr, int_expr)                              \
    if constexpr (is_float_v<T>) {                                             \
        const auto a = static_cast<acc_t<T>>(x), b = static_cast<acc_t<T>>(y); \
        return static_cast<T>(float_expr);                                     \
    } else {                                                                   \
        return int_expr;                                                       \
    }

struct AddOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        VELKOR_FLOAT_OR_INT(a + b, wrap<T>(bits(x) + bits(y)))
    }
};

struct SubOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        VELKOR_FLOAT_OR_INT(a - b, wrap<T>(bits(x) - bits(y)))
    }
};

struct MulOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        VELKOR_FLOAT_OR_INT(a * b, wrap<T>(bits(x) * bits(y)))
    }
};

template <typename T>
T int_divide(T x, T y, BinaryState& state) {
    if (y == 0) {
        state.error = "integer division by zero";
        return 0;
    }
    if constexpr (std::is_signed_v<T>) {
        if (y == -1) return wrap<T>(0 - bits(x));  // the lowest value divided by -1 wraps
    }
    return static_cast<T>(x / y);
}

// Float division; integer division truncates toward zero.
struct DivOp {
    template <typename T>
    T operator()(T x, T y, BinaryState& state) const {
        VELKOR_FLOAT_OR_INT(a / b, int_divide(x, y, state))
    }
};

// Rounds toward negative infinity.
struct FloorDivOp {
    template <typename T>
    T operator()(T x, T y, BinaryState& state) const {
        if constexpr (is_float_v<T>) {
            const auto a = static_cast<acc_t<T>>(x), b = static_cast<acc_t<T>>(y);
            return static_cast<T>(std::floor(a / b));
        } else {
            const T q = int_divide(x, y, state);
            if constexpr (std::is_signed_v<T>) {
                if (y != 0 && y != -1 && (x % y != 0) && ((x < 0) != (y < 0))) return static_cast<T>(q - 1);
            }
            return q;
        }
    }
};

// The remainder takes the sign of the divisor.
struct FloorModOp {
    template <typename T>
    T operator()(T x, T y, BinaryState& state) const {
        if constexpr (is_float_v<T>) {
            const auto a = static_cast<acc_t<T>>(x), b = static_cast<acc_t<T>>(y);
            const auto r = std::fmod(a, b);
            return static_cast<T>(r != 0 && ((b < 0) != (r < 0)) ? r + b : r);
        } else {
            if (y == 0) {
                state.error = "integer division by zero";
                return 0;
            }
            if constexpr (std::is_signed_v<T>) {
                if (y == -1) return 0;
                const T r = static_cast<T>(x % y);
                return r != 0 && ((y < 0) != (r < 0)) ? static_cast<T>(r + y) : r;
            } else {
                return static_cast<T>(x % y);
            }
        }
    }
};

// TensorFlow's maximum and minimum: a NaN on either side is the result.
template <typename T>
bool is_nan(T v) {
    const auto a = static_cast<acc_t<T>>(v);
    return a != a;
}

struct MaximumOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        if (is_nan(y)) return y;
        return static_cast<acc_t<T>>(x) < static_cast<acc_t<T>>(y) ? y : x;
    }
};

struct MinimumOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        if (is_nan(y)) return y;
        return static_cast<acc_t<T>>(y) < static_cast<acc_t<T>>(x) ? y : x;
    }
};

struct PowOp {
    template <typename T>
    T operator()(T x, T y, BinaryState& state) const {
        if constexpr (is_float_v<T>) {
            const auto a = static_cast<acc_t<T>>(x), b = static_cast<acc_t<T>>(y);
            return static_cast<T>(std::pow(a, b));
        } else {
            if (y < 0) {
                state.error = "integers to negative integer powers are not allowed";
                return 0;
            }
            uint64_t result = 1, base = bits(x);
            for (auto e = static_cast<uint64_t>(y); e; e >>= 1) {
                if (e & 1) result *= base;
                base *= base;
            }
            return wrap<T>(result);
        }
    }
};

struct SquaredDifferenceOp {
    template <typename T>
    T operator()(T x, T y, BinaryState&) const {
        VELKOR_FLOAT_OR_INT((a - b) * (a - b), wrap<T>((bits(x) - bits(y)) * (bits(x) - bits(y))))
    }
};

#undef VELKOR_FLOAT_OR_INT

// Comparisons answer a truth value; NaN compares unequal to everything.
#define VELKOR_COMPARE(name, expr)                                                           \
    struct name {                                                                            \
        template <typename T>                                                                \
        bool operator()(T x, T y, BinaryState&) const {                                      \
            const auto a = static_cast<acc_t<T>>(x), b = static_cast<acc_t<T>>(y);           \
            return expr;                                                                     \
        }                                                                                    \
    };
VELKOR_COMPARE(LessOp, a < b)
VELKOR_COMPARE(LessEqualOp, a <= b)
VELKOR_COMPARE(GreaterEqualOp, a >= b)
VELKOR_COMPARE(EqualOp, a == b)
VELKOR_COMPARE(NotEqualOp, a != b)
VELKOR_COMPARE(LogicalAndOp, a && b)
VELKOR_COMPARE(LogicalOrOp, a || b)
#undef VELKOR_COMPARE

template <typename Ctx>
void check_same_types(const Ctx& ctx, DataType a, DataType b) {
    if (a != b && a != DT_INVALID && b != DT_INVALID) {
        ctx.fail(fmt::format("inputs of types {} and {} do not match", dtype_name(a), dtype_name(b)));
    }
}

// Offsets of a broadcast input for every element of `out`.
std::vector<int64_t> broadcast_offsets(const Shape& in, const Shape& out) {
    const auto strides = strides_of(in);
    std::vector<int64_t> steps(out.size(), 0);
    const size_t lead = out.size() - in.size();
    for (size_t k = 0; k < in.size(); ++k) steps[lead + k] = in[k] == 1 ? 0 : strides[k];
    return strided_offsets(out, 0, steps);
}

// The element count of `in` when broadcasting it to `out` repeats it whole, element by element
// (its dimensions past any leading ones are the last of `out`: a bias beside a layer's
// output); 0 when it needs a table of offsets.
size_t repeat_period(const Shape& in, const Shape& out) {
    const auto lead = static_cast<size_t>(std::find_if(in.begin(), in.end(), [](int64_t d) { return d != 1; }) - in.begin());
    const size_t kept = in.size() - lead;
    if (kept > out.size() || !std::equal(in.begin() + static_cast<std::ptrdiff_t>(lead), in.end(), out.end() - static_cast<std::ptrdiff_t>(kept)))
        return 0;
    size_t count = 1;
    for (size_t k = lead; k < in.size(); ++k) count *= static_cast<size_t>(in[k]);
    return count;
}

// `Truth`: the result is a boolean tensor (comparisons), else one of the inputs' type.
template <unsigned Set, typename Op, bool Truth = false>
std::vector<Tensor> binary_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    check_same_types(ctx, a.dtype(), b.dtype());
    const auto shape = broadcast_shapes(a.shape(), b.shape());
    if (!shape) ctx.fail(fmt::format("shapes {} and {} do not broadcast", shape_text(a.shape()), shape_text(b.shape())));
    Tensor out(Truth ? DT_BOOL : a.dtype(), *shape);
    BinaryState state;
    dispatch<Set>(ctx, a.dtype(), [&](auto t) {
        using T = decltype(t);
        const auto x = data<T>(a);
        const auto y = data<T>(b);
        auto z = mutable_data<std::conditional_t<Truth, bool, T>>(out);
        const Op op;
        if (a.shape() == b.shape()) {
            for (size_t i = 0; i < z.size(); ++i) z[i] = op(x[i], y[i], state);
        } else if (b.num_elements() == 1) {
            for (size_t i = 0; i < z.size(); ++i) z[i] = op(x[i], y[0], state);
        } else if (a.num_elements() == 1) {
            for (size_t i = 0; i < z.size(); ++i) z[i] = op(x[0], y[i], state);
        } else if (const size_t px = repeat_period(a.shape(), *shape), py = repeat_period(b.shape(), *shape);
                   z.size() > 0 && ((px == z.size() && py > 0) || (py == z.size() && px > 0))) {
            // One input runs along the output, the other repeats whole beside it.
            const size_t period = std::min(px, py);
            for (size_t o = 0; o < z.size(); o += period) {
                for (size_t j = 0; j < period; ++j)
                    z[o + j] = op(x[px == period ? j : o + j], y[py == period ? j : o + j], state);
            }
        } else {
            const auto xi = broadcast_offsets(a.shape(), *shape);
            const auto yi = broadcast_offsets(b.shape(), *shape);
            for (size_t i = 0; i < z.size(); ++i) z[i] = op(x[xi[i]], y[yi[i]], state);
        }
    });
    if (state.error) ctx.fail_values(state.error);
    return outputs(std::move(out));
}

std::vector<TensorInfo> binary_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    check_same_types(ctx, ctx.input(0).dtype, ctx.input(1).dtype);
    const DataType dtype = ctx.input(0).dtype != DT_INVALID ? ctx.input(0).dtype : ctx.input(1).dtype;
    return {info(dtype, broadcast_static(ctx, ctx.input(0).shape, ctx.input(1).shape))};
}

std::vector<TensorInfo> compare_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    check_same_types(ctx, ctx.input(0).dtype, ctx.input(1).dtype);
    return {info(DT_BOOL, broadcast_static(ctx, ctx.input(0).shape, ctx.input(1).shape))};
}

// The sum of inputs of one type and one shape; no broadcasting.
std::vector<Tensor> add_n_kernel(const KernelContext& ctx) {
    ctx.expect_min_inputs(1);
    const Tensor& first = ctx.input(0);
    for (size_t i = 1; i < ctx.inputs.size(); ++i) {
        check_same_types(ctx, first.dtype(), ctx.input(i).dtype());
        if (ctx.input(i).shape() != first.shape())
            ctx.fail(fmt::format("input {} of shape {} differs from input 0 of shape {}", i,
                                 shape_text(ctx.input(i).shape()), shape_text(first.shape())));
    }
    Tensor out = first;
    BinaryState state;
    dispatch<kReals>(ctx, first.dtype(), [&](auto t) {
        using T = decltype(t);
        auto z = mutable_data<T>(out);
        for (size_t i = 1; i < ctx.inputs.size(); ++i) {
            const auto x = data<T>(ctx.input(i));
            for (size_t k = 0; k < z.size(); ++k) z[k] = AddOp{}(z[k], x[k], state);
        }
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> add_n_shape(const ShapeContext& ctx) {
    ctx.expect_min_inputs(1);
    for (size_t i = 1; i < ctx.inputs.size(); ++i) check_same_types(ctx, ctx.input(0).dtype, ctx.input(i).dtype);
    return {ctx.input(0)};
}

// ---------------------------------------------------------------------------------------------
// Unary ops, computed in float for half and bfloat16.

template <unsigned Set, typename F>
std::vector<Tensor> unary_apply(const KernelContext& ctx, F f) {
    ctx.expect_inputs(1);
    const Tensor& x = ctx.input(0);
    Tensor out(x.dtype(), x.shape());
    const char* error = nullptr;
    dispatch<Set>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        const auto in = data<T>(x);
        auto dst = mutable_data<T>(out);
        with_wide_vectors<T>([&]() __attribute__((always_inline)) {
            for (size_t i = 0; i < in.size(); ++i) dst[i] = static_cast<T>(f(static_cast<acc_t<T>>(in[i]), error));
        });
    });
    if (error) ctx.fail_values(error);
    return outputs(std::move(out));
}

std::vector<TensorInfo> unary_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    return {ctx.input(0)};
}

// A kernel from a function of one compute-type value.
#define VELKOR_UNARY(name, set, expr)                                                         \
    std::vector<Tensor> name(const KernelContext& ctx) {                                     \
        return unary_apply<set>(ctx, [](auto x, const char*& error) -> decltype(x) {         \
            (void)error;                                                                      \
            using A [[maybe_unused]] = decltype(x);                                           \
            return expr;                                                                      \
        });                                                                                   \
    }

template <typename A>
A negate(A x) {
    if constexpr (std::is_integral_v<A>) return wrap<A>(0 - bits(x));
    else return -x;
}

template <typename A>
A integer_reciprocal(A x, const char*& error) {
    if (x == 0) {
        error = "integer division by zero";
        return 0;
    }
    return static_cast<A>(A(1) / x);
}

template <typename A>
A selu(A x) {
    // The constants of self-normalising units, in the element type.
    const auto scale = static_cast<A>(1.0507009873554804934193349852946);
    const auto scale_alpha = static_cast<A>(1.7580993408473768599402175208123);
    return x < A(0) ? scale_alpha * (std::exp(x) - A(1)) : scale * x;
}

VELKOR_UNARY(neg_kernel, kFloats | kSigned, negate(x))
VELKOR_UNARY(abs_kernel, kFloats | kSigned, x < A(0) ? negate(x) : x)
VELKOR_UNARY(square_kernel, kFloats | kSigned, std::is_integral_v<A> ? wrap<A>(bits(x) * bits(x)) : static_cast<A>(x * x))
VELKOR_UNARY(sqrt_kernel, kFloats, std::sqrt(x))
VELKOR_UNARY(rsqrt_kernel, kFloats, A(1) / std::sqrt(x))
VELKOR_UNARY(exp_kernel, kFloats, std::exp(x))
VELKOR_UNARY(log_kernel, kFloats, std::log(x))
VELKOR_UNARY(sigmoid_kernel, kFloats, A(1) / (A(1) + std::exp(-x)))
VELKOR_UNARY(tanh_kernel, kFloats, std::tanh(x))
VELKOR_UNARY(selu_kernel, kFloats, selu(x))
// max(x, 0) as TensorFlow takes it: a NaN passes through, as it does through Relu6.
VELKOR_UNARY(relu_kernel, kReals, x < A(0) ? A(0) : x)
VELKOR_UNARY(logical_not_kernel, kBool, !x)
VELKOR_UNARY(relu6_kernel, kReals, std::min<A>(std::max<A>(x, A(0)), A(6)))

std::vector<Tensor> reciprocal_kernel(const KernelContext& ctx) {
    return unary_apply<kFloats | kSigned>(ctx, [](auto x, const char*& error) -> decltype(x) {
        using A = decltype(x);
        if constexpr (std::is_integral_v<A>) return integer_reciprocal(x, error);
        else return A(1) / x;
    });
}

#undef VELKOR_UNARY

// ---------------------------------------------------------------------------------------------
// Reductions: Sum, Mean, Prod, Max, Min, All, Any over the axes of input 1.

enum class Reduce { Sum, Mean, Prod, Max, Min };

template <typename Ctx>
std::vector<bool> reduced_axes(const Ctx& ctx, const std::vector<int64_t>& axes, int64_t rank) {
    std::vector<bool> reduced(static_cast<size_t>(rank), false);
    for (const int64_t a : axes) {
        const int64_t k = normalize_axis(ctx, a, rank);
        if (reduced[k]) ctx.fail(fmt::format("axis {} is reduced twice", a));
        reduced[k] = true;
    }
    return reduced;
}

// Where each input element of a reduction lands: the output shape (reduced axes removed, or
// kept as 1 with keep_dims), the kept dimensions, and per input element its output element.
struct ReduceLayout {
    Shape shape, kept;
    std::vector<int64_t> target;
};

ReduceLayout reduce_layout(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    if (ctx.input(1).rank() > 1) ctx.fail("the axes must be a scalar or a vector");
    const auto reduced = reduced_axes(ctx, index_values(ctx, ctx.input(1), "the axes"), x.rank());
    const bool keep_dims = get_attr_bool(ctx.node, "keep_dims", false);
    ReduceLayout layout;
    for (int64_t k = 0; k < x.rank(); ++k) {
        if (!reduced[k]) layout.kept.push_back(x.shape()[k]);
        if (!reduced[k]) layout.shape.push_back(x.shape()[k]);
        else if (keep_dims) layout.shape.push_back(1);
    }
    // Input element -> output element: kept axes step through the output, reduced ones stay.
    const auto kept_strides = strides_of(layout.kept);
    std::vector<int64_t> steps(x.shape().size(), 0);
    for (size_t k = 0, j = 0; k < steps.size(); ++k) {
        if (!reduced[k]) steps[k] = kept_strides[j++];
    }
    layout.target = strided_offsets(x.shape(), 0, steps);
    return layout;
}

template <Reduce R>
std::vector<Tensor> reduce_kernel(const KernelContext& ctx) {
    const Tensor& x = ctx.input(0);
    const ReduceLayout layout = reduce_layout(ctx);
    const Shape& kept = layout.kept;
    const Shape& shape = layout.shape;
    const auto& target = layout.target;
    const int64_t count = num_elements(kept) == 0 ? 0 : x.num_elements() / std::max<int64_t>(num_elements(kept), 1);
    Tensor out(x.dtype(), shape);
    dispatch<kReals>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        // Floats add up in double; integers in 64 bits with wrapping.
        using Acc = std::conditional_t<is_float_v<T>, double, std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;
        const auto in = data<T>(x);
        auto dst = mutable_data<T>(out);
        std::vector<Acc> acc(dst.size());
        if constexpr (R == Reduce::Prod) std::fill(acc.begin(), acc.end(), Acc(1));
        if constexpr (R == Reduce::Max) std::fill(acc.begin(), acc.end(), is_float_v<T> ? Acc(-INFINITY) : Acc(std::numeric_limits<T>::lowest()));
        if constexpr (R == Reduce::Min) std::fill(acc.begin(), acc.end(), is_float_v<T> ? Acc(INFINITY) : Acc(std::numeric_limits<T>::max()));
        for (size_t i = 0; i < in.size(); ++i) {
            const Acc v = static_cast<Acc>(static_cast<acc_t<T>>(in[i]));
            Acc& a = acc[static_cast<size_t>(target[i])];
            if constexpr (R == Reduce::Sum || R == Reduce::Mean) {
                if constexpr (is_float_v<T>) a += v;
                else a = static_cast<Acc>(static_cast<uint64_t>(a) + static_cast<uint64_t>(v));
            } else if constexpr (R == Reduce::Prod) {
                if constexpr (is_float_v<T>) a *= v;
                else a = static_cast<Acc>(static_cast<uint64_t>(a) * static_cast<uint64_t>(v));
            } else if constexpr (R == Reduce::Max) {
                if (v > a || std::isnan(static_cast<double>(v))) a = v;
            } else {
                if (v < a || std::isnan(static_cast<double>(v))) a = v;
            }
        }
        if constexpr (R == Reduce::Mean) {
            if constexpr (!is_float_v<T>) {
                if (count == 0 && !dst.empty()) ctx.fail("the mean of no integers is undefined");
            }
            for (auto& a : acc) a = is_float_v<T> ? a / static_cast<double>(count) : (count ? a / static_cast<Acc>(count) : 0);
        }
        for (size_t i = 0; i < dst.size(); ++i) {
            if constexpr (is_float_v<T>) dst[i] = static_cast<T>(static_cast<acc_t<T>>(acc[i]));
            else dst[i] = static_cast<T>(acc[i]);
        }
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> reduce_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const bool keep_dims = get_attr_bool(ctx.node, "keep_dims", false);
    const auto axes = ctx.known_ints(1);
    if (!x.shape.known_rank) return {info(x.dtype, StaticShape::unknown())};
    if (!axes) return {info(x.dtype, keep_dims ? StaticShape::of_rank(x.shape.rank()) : StaticShape::unknown())};
    const auto reduced = reduced_axes(ctx, *axes, x.shape.rank());
    Shape shape;
    for (size_t k = 0; k < reduced.size(); ++k) {
        if (!reduced[k]) shape.push_back(x.shape.dims[k]);
        else if (keep_dims) shape.push_back(1);
    }
    return {info(x.dtype, StaticShape::of(shape))};
}

// Any and All: the logical or and the logical and of truth values over the axes of input 1;
// an empty reduction gives false and true.
template <bool IsAll>
std::vector<Tensor> logical_reduce_kernel(const KernelContext& ctx) {
    const Tensor& x = ctx.input(0);
    if (x.dtype() != DT_BOOL) ctx.fail("the input must be bool");
    const ReduceLayout layout = reduce_layout(ctx);
    Tensor out(DT_BOOL, layout.shape);
    const auto in = data<bool>(x);
    auto dst = mutable_data<bool>(out);
    std::fill(dst.begin(), dst.end(), IsAll);
    for (size_t i = 0; i < in.size(); ++i) {
        bool& a = dst[static_cast<size_t>(layout.target[i])];
        a = IsAll ? a && in[i] : a || in[i];
    }
    return outputs(std::move(out));
}

std::vector<TensorInfo> logical_reduce_shape(const ShapeContext& ctx) {
    if (ctx.input(0).dtype != DT_BOOL) ctx.fail("the input must be bool");
    return reduce_shape(ctx);
}

// ---------------------------------------------------------------------------------------------
// Softmax and LogSoftmax over the last axis.

template <bool Log>
std::vector<Tensor> softmax_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    const Tensor& logits = ctx.input(0);
    if (logits.rank() < 1) ctx.fail("logits must have rank 1 or more");
    Tensor out(logits.dtype(), logits.shape());
    dispatch<kFloats>(ctx, logits.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const int64_t depth = logits.shape().back();
        const int64_t rows = depth == 0 ? 0 : logits.num_elements() / depth;
        const auto in = data<T>(logits);
        auto dst = mutable_data<T>(out);
        std::vector<A> e(static_cast<size_t>(depth));
        for (int64_t r = 0; r < rows; ++r) {
            const T* x = in.data() + r * depth;
            // Shifted by the row maximum, so exp never overflows and the log never sees 0.
            A top = -std::numeric_limits<A>::infinity();
            for (int64_t i = 0; i < depth; ++i) top = std::max<A>(top, static_cast<A>(x[i]));
            A sum = 0;
            for (int64_t i = 0; i < depth; ++i) sum += e[i] = std::exp(static_cast<A>(x[i]) - top);
            const A log_sum = std::log(sum);
            for (int64_t i = 0; i < depth; ++i) {
                if constexpr (Log) dst[r * depth + i] = static_cast<T>(static_cast<A>(x[i]) - top - log_sum);
                else dst[r * depth + i] = static_cast<T>(e[i] / sum);
            }
        }
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> softmax_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    if (ctx.input(0).shape.known_rank && ctx.input(0).shape.rank() < 1) ctx.fail("logits must have rank 1 or more");
    return {ctx.input(0)};
}

}  // namespace

std::span<const OpEntry> math_ops() {
    static constexpr OpEntry ops[] = {
        {"Add", binary_kernel<kReals, AddOp>, binary_shape},
        {"AddV2", binary_kernel<kReals, AddOp>, binary_shape},
        {"Sub", binary_kernel<kReals, SubOp>, binary_shape},
        {"Mul", binary_kernel<kReals, MulOp>, binary_shape},
        {"RealDiv", binary_kernel<kFloats, DivOp>, binary_shape},
        {"Div", binary_kernel<kReals, DivOp>, binary_shape},
        {"FloorDiv", binary_kernel<kReals, FloorDivOp>, binary_shape},
        {"FloorMod", binary_kernel<kReals, FloorModOp>, binary_shape},
        {"Maximum", binary_kernel<kReals, MaximumOp>, binary_shape},
        {"Minimum", binary_kernel<kReals, MinimumOp>, binary_shape},
        {"Pow", binary_kernel<kFloats | kSigned, PowOp>, binary_shape},
        {"SquaredDifference", binary_kernel<kFloats | kSigned, SquaredDifferenceOp>, binary_shape},
        {"Less", binary_kernel<kReals, LessOp, true>, compare_shape},
        {"LessEqual", binary_kernel<kReals, LessEqualOp, true>, compare_shape},
        {"GreaterEqual", binary_kernel<kReals, GreaterEqualOp, true>, compare_shape},
        {"Equal", binary_kernel<kNumbers, EqualOp, true>, compare_shape},
        {"NotEqual", binary_kernel<kNumbers, NotEqualOp, true>, compare_shape},
        {"LogicalAnd", binary_kernel<kBool, LogicalAndOp, true>, compare_shape},
        {"LogicalOr", binary_kernel<kBool, LogicalOrOp, true>, compare_shape},
        {"LogicalNot", logical_not_kernel, unary_shape},
        {"AddN", add_n_kernel, add_n_shape},
        {"Neg", neg_kernel, unary_shape},
        {"Abs", abs_kernel, unary_shape},
        {"Square", square_kernel, unary_shape},
        {"Sqrt", sqrt_kernel, unary_shape},
        {"Rsqrt", rsqrt_kernel, unary_shape},
        {"Reciprocal", reciprocal_kernel, unary_shape},
        {"Exp", exp_kernel, unary_shape},
        {"Log", log_kernel, unary_shape},
        {"Relu", relu_kernel, unary_shape},
        {"Relu6", relu6_kernel, unary_shape},
        {"Selu", selu_kernel, unary_shape},
        {"Sigmoid", sigmoid_kernel, unary_shape},
        {"Tanh", tanh_kernel, unary_shape},
        {"Softmax", softmax_kernel<false>, softmax_shape},
        {"LogSoftmax", softmax_kernel<true>, softmax_shape},
        {"Sum", reduce_kernel<Reduce::Sum>, reduce_shape},
        {"Mean", reduce_kernel<Reduce::Mean>, reduce_shape},
        {"Prod", reduce_kernel<Reduce::Prod>, reduce_shape},
        {"Max", reduce_kernel<Reduce::Max>, reduce_shape},
        {"Min", reduce_kernel<Reduce::Min>, reduce_shape},
        {"All", logical_reduce_kernel<true>, logical_reduce_shape},
        {"Any", logical_reduce_kernel<false>, logical_reduce_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
