// Matrix products and the bias add.
#include <algorithm>
#include <cstring>
#include <span>

#include <Eigen/Core>

#include "velkor/common/cpu.h"
#include "velkor/tf/kernels/nn_common.h"

namespace velkor::tf::kernels {
namespace {

// ---------------------------------------------------------------------------------------------
// MatMul, BatchMatMul, BatchMatMulV2

// [rows, cols] of a matrix operand after its transpose flag.
std::pair<int64_t, int64_t> oriented(const Shape& s, bool transpose) {
    const int64_t r = s[s.size() - 2], c = s[s.size() - 1];
    return transpose ? std::pair{c, r} : std::pair{r, c};
}

// Integer products wrap like the machine's: summed in 64 bits without sign, then cut to width
// (the same result in any order, so a plain loop matches a blocked product exactly). Only the
// floating types go through Eigen: every other scalar type would instantiate its product kernels
// again, which made this the slowest file of the build.
template <typename A>
void multiply(const A* a, const A* b, A* out, const Shape& as, const Shape& bs, bool ta, bool tb) {
    const int64_t ac = as.back(), bc = bs.back();
    const auto [m, k] = oriented(as, ta);
    const int64_t n = oriented(bs, tb).second;
    if constexpr (std::is_floating_point_v<A>) {
        const ConstMap<A> ma(a, as[as.size() - 2], ac);
        const ConstMap<A> mb(b, bs[bs.size() - 2], bc);
        Eigen::Map<Matrix<A>> result(out, m, n);
        if (ta && tb) result.noalias() = ma.transpose() * mb.transpose();
        else if (ta) result.noalias() = ma.transpose() * mb;
        else if (tb) result.noalias() = ma * mb.transpose();
        else result.noalias() = ma * mb;
    } else {
        const auto at = [&](int64_t i, int64_t p) { return a[ta ? p * ac + i : i * ac + p]; };
        const auto bt = [&](int64_t p, int64_t j) { return b[tb ? j * bc + p : p * bc + j]; };
        for (int64_t i = 0; i < m; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                uint64_t sum = 0;
                for (int64_t p = 0; p < k; ++p) sum += static_cast<uint64_t>(at(i, p)) * static_cast<uint64_t>(bt(p, j));
                out[i * n + j] = static_cast<A>(sum);
            }
        }
    }
}

std::vector<Tensor> matmul_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    ctx.expect_rank(0, 2, "input a");
    ctx.expect_rank(1, 2, "input b");
    if (a.dtype() != b.dtype()) ctx.fail(fmt::format("inputs of types {} and {} do not match", dtype_name(a.dtype()), dtype_name(b.dtype())));
    const bool ta = get_attr_bool(ctx.node, "transpose_a", false);
    const bool tb = get_attr_bool(ctx.node, "transpose_b", false);
    // Plain variables: lambdas below capture them.
    const auto mk = oriented(a.shape(), ta);
    const int64_t m = mk.first, k = mk.second;
    const auto k2n = oriented(b.shape(), tb);
    const int64_t k2 = k2n.first, n = k2n.second;
    if (k != k2) ctx.fail(fmt::format("matrix sizes do not match: {} and {}", shape_text(a.shape()), shape_text(b.shape())));
    Tensor out(a.dtype(), {m, n});
    dispatch<kFloats | kSigned>(ctx, a.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto x = widened<T>(a), y = widened<T>(b);
        std::vector<A> z(static_cast<size_t>(m * n));
        multiply(x.data(), y.data(), z.data(), a.shape(), b.shape(), ta, tb);
        store<T>(out, z.data());
    });
    return outputs(std::move(out));
}

// Eigen multiplies other sizes in another order: coefficient by coefficient below a size, as a
// dot product for a single output, and writes zeros for an empty inner dimension.
bool dense_sizes(int64_t k, int64_t n) { return k >= 1 && n >= 2 && k + 1 + n >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD; }

// A batch of samples whose left operands are 1 x k float rows and whose right operand is one
// k x n float matrix, untransposed, goes through dense_rows; anything else runs sample by sample.
bool matmul_batch(const NodeDef& node, std::span<const InputList> inputs, std::span<std::vector<Tensor>* const> outputs) {
    if (inputs.empty() || get_attr_bool(node, "transpose_a", false) || get_attr_bool(node, "transpose_b", false)) return false;
    if (inputs[0].size() != 2) return false;
    const Tensor& b = inputs[0][1];
    if (b.dtype() != DT_FLOAT || b.rank() != 2) return false;
    const int64_t k = b.shape()[0], n = b.shape()[1];
    if (!dense_sizes(k, n)) return false;
    std::vector<const float*> rows;
    rows.reserve(inputs.size());
    for (const InputList& in : inputs) {
        const Tensor& a = in[0];
        if (in.size() != 2 || &in[1] != &b || a.dtype() != DT_FLOAT || a.shape() != Shape{1, k}) return false;
        rows.push_back(a.view<float>().data());
    }
    std::vector<Tensor> results;
    std::vector<float*> out;
    results.reserve(inputs.size());
    out.reserve(inputs.size());
    for (size_t s = 0; s < inputs.size(); ++s) out.push_back(results.emplace_back(DT_FLOAT, Shape{1, n}).mutable_view<float>().data());
    if (!dense_rows(b.view<float>().data(), k, n, rows, out, wide_lanes())) return false;
    for (size_t s = 0; s < results.size(); ++s) outputs[s]->assign(1, std::move(results[s]));
    return true;
}

std::vector<TensorInfo> matmul_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& a = ctx.input(0).shape;
    const auto& b = ctx.input(1).shape;
    const DataType dtype = ctx.input(0).dtype;
    if ((a.known_rank && a.rank() != 2) || (b.known_rank && b.rank() != 2)) ctx.fail("inputs must be matrices");
    const bool ta = get_attr_bool(ctx.node, "transpose_a", false);
    const bool tb = get_attr_bool(ctx.node, "transpose_b", false);
    const auto [m, k] = a.known_rank ? oriented(a.dims, ta) : std::pair<int64_t, int64_t>{-1, -1};
    const auto [k2, n] = b.known_rank ? oriented(b.dims, tb) : std::pair<int64_t, int64_t>{-1, -1};
    if (k >= 0 && k2 >= 0 && k != k2)
        ctx.fail(fmt::format("the left operand of shape {} has {} columns, the right operand of shape {} {} rows{}", a.text(),
                             k, b.text(), k2, ta || tb ? " (transposes applied)" : ""));
    return {info(dtype, StaticShape::of({m, n}))};
}

std::vector<Tensor> batch_matmul_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& a = ctx.input(0);
    const Tensor& b = ctx.input(1);
    if (a.rank() < 2 || b.rank() < 2) ctx.fail("inputs must have rank 2 or more");
    if (a.dtype() != b.dtype()) ctx.fail(fmt::format("inputs of types {} and {} do not match", dtype_name(a.dtype()), dtype_name(b.dtype())));
    const bool ta = get_attr_bool(ctx.node, "adj_x", false);
    const bool tb = get_attr_bool(ctx.node, "adj_y", false);
    // Plain variables: lambdas below capture them.
    const auto mk = oriented(a.shape(), ta);
    const int64_t m = mk.first, k = mk.second;
    const auto k2n = oriented(b.shape(), tb);
    const int64_t k2 = k2n.first, n = k2n.second;
    if (k != k2) ctx.fail(fmt::format("matrix sizes do not match: {} and {}", shape_text(a.shape()), shape_text(b.shape())));
    const Shape a_batch(a.shape().begin(), a.shape().end() - 2);
    const Shape b_batch(b.shape().begin(), b.shape().end() - 2);
    const auto batch = broadcast_shapes(a_batch, b_batch);
    if (!batch) ctx.fail(fmt::format("batch shapes {} and {} do not broadcast", shape_text(a_batch), shape_text(b_batch)));
    Shape shape = *batch;
    shape.insert(shape.end(), {m, n});
    Tensor out(a.dtype(), shape);
    // Matrix index of each operand for every output matrix.
    auto matrix_index = [&](const Shape& in) {
        const auto strides = strides_of(in);
        std::vector<int64_t> steps(batch->size(), 0);
        const size_t lead = batch->size() - in.size();
        for (size_t j = 0; j < in.size(); ++j) steps[lead + j] = in[j] == 1 ? 0 : strides[j];
        return strided_offsets(*batch, 0, steps);
    };
    const auto ai = matrix_index(a_batch), bi = matrix_index(b_batch);
    dispatch<kFloats | kSigned>(ctx, a.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto x = widened<T>(a), y = widened<T>(b);
        std::vector<A> z(static_cast<size_t>(out.num_elements()));
        const int64_t a_size = a.shape()[a.rank() - 2] * a.shape().back();
        const int64_t b_size = b.shape()[b.rank() - 2] * b.shape().back();
        for (size_t i = 0; i < ai.size(); ++i) {
            multiply(x.data() + ai[i] * a_size, y.data() + bi[i] * b_size, z.data() + static_cast<int64_t>(i) * m * n, a.shape(),
                     b.shape(), ta, tb);
        }
        store<T>(out, z.data());
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> batch_matmul_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& a = ctx.input(0).shape;
    const auto& b = ctx.input(1).shape;
    const DataType dtype = ctx.input(0).dtype;
    if (!a.known_rank || !b.known_rank) return {info(dtype, StaticShape::unknown())};
    if (a.rank() < 2 || b.rank() < 2) ctx.fail("inputs must have rank 2 or more");
    const auto [m, k] = oriented(a.dims, get_attr_bool(ctx.node, "adj_x", false));
    const auto [k2, n] = oriented(b.dims, get_attr_bool(ctx.node, "adj_y", false));
    merge_dim(ctx, k, k2);
    StaticShape batch = broadcast_static(ctx, StaticShape::of(Shape(a.dims.begin(), a.dims.end() - 2)),
                                         StaticShape::of(Shape(b.dims.begin(), b.dims.end() - 2)));
    batch.dims.insert(batch.dims.end(), {m, n});
    return {info(dtype, batch)};
}

// ---------------------------------------------------------------------------------------------
// BiasAdd

template <typename Ctx>
int64_t bias_channel_axis(const Ctx& ctx, int64_t rank) {
    if (rank < 2) ctx.fail("the value must have rank 2 or more");
    const std::string format = get_attr_string(ctx.node, "data_format", "NHWC");
    if (format == "NHWC") return rank - 1;
    if (format == "NCHW") return rank >= 3 ? 1 : rank - 1;
    ctx.fail(fmt::format("data format {} is not supported", format));
}

std::vector<Tensor> bias_add_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Tensor& bias = ctx.input(1);
    const int64_t axis = bias_channel_axis(ctx, x.rank());
    if (bias.rank() != 1 || bias.shape()[0] != x.shape()[axis]) {
        ctx.fail(fmt::format("bias of shape {} does not match dimension {} of the value {}", shape_text(bias.shape()), axis,
                             shape_text(x.shape())));
    }
    if (bias.dtype() != x.dtype()) ctx.fail(fmt::format("bias type {} differs from the value's {}", dtype_name(bias.dtype()), dtype_name(x.dtype())));
    Tensor out(x.dtype(), x.shape());
    const int64_t channels = x.shape()[axis];
    const int64_t inner = num_elements(Shape(x.shape().begin() + axis + 1, x.shape().end()));
    dispatch<kReals>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        const auto in = data<T>(x);
        const auto b = data<T>(bias);
        auto dst = mutable_data<T>(out);
        with_wide_vectors<T>([&]() __attribute__((always_inline)) {
            each_with_channel(out.num_elements(), channels, inner, [&](size_t i, size_t c) {
                if constexpr (is_float_v<T>) dst[i] = static_cast<T>(static_cast<acc_t<T>>(in[i]) + static_cast<acc_t<T>>(b[c]));
                else dst[i] = static_cast<T>(static_cast<uint64_t>(in[i]) + static_cast<uint64_t>(b[c]));
            });
        });
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> bias_add_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    if (!x.shape.known_rank) return {x};
    StaticShape shape = x.shape;
    const int64_t axis = bias_channel_axis(ctx, shape.rank());
    shape.dims[axis] = merge_channels(ctx, shape.dims[axis], x.shape, ctx.input(1).shape, "the bias");
    return {info(x.dtype, shape)};
}

// ---------------------------------------------------------------------------------------------
// Dense rows of a batch

// A 1 x k row times a k x n row-major matrix goes through Eigen's column-major matrix-vector
// kernel (on the transposed product): each output sums the inner dimension in blocks, each block
// from zero, as (w * x) + sum, and adds the blocks' sums in order to the zeroed output, as
// block + output. Which lanes compute an output does not change its bits, so the kernels here
// keep that order and only load each weight once for several samples. Multiplies and adds stay
// apart: no target used here has fused multiply-add, and a build with it is refused below.
#if defined(__SSE2__) && !defined(__FMA__)
#define VELKOR_DENSE_ROWS 1
#endif

#if defined(VELKOR_DENSE_ROWS)

typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));

// The inner dimension's block: Eigen's heuristic, by the size of a weight row.
int64_t dense_block(int64_t k, int64_t n) { return k < 128 ? k : (n * static_cast<int64_t>(sizeof(float)) < 32000 ? 16 : 4); }

// Outputs [i, i + T lanes) of S samples over the block [j0, j1).
template <class V, int T, int S>
[[gnu::always_inline]] inline void dense_tile(const float* w, int64_t n, int64_t j0, int64_t j1, int64_t i, const float* const* x,
                                              float* const* out) {
    constexpr int L = sizeof(V) / sizeof(float);
    V acc[S][T] = {};
    for (int64_t j = j0; j < j1; ++j) {
        V wv[T];
        for (int t = 0; t < T; ++t) std::memcpy(&wv[t], w + j * n + i + t * L, sizeof(V));
        for (int s = 0; s < S; ++s) {
            const float xs = x[s][j];  // broadcast over the lanes
            for (int t = 0; t < T; ++t) acc[s][t] = wv[t] * xs + acc[s][t];
        }
    }
    for (int s = 0; s < S; ++s) {
        for (int t = 0; t < T; ++t) {
            V r;
            std::memcpy(&r, out[s] + i + t * L, sizeof(V));
            r = acc[s][t] + r;
            std::memcpy(out[s] + i + t * L, &r, sizeof(V));
        }
    }
}

template <class V, int T>
[[gnu::always_inline]] inline void dense_samples(const float* w, int64_t n, int64_t j0, int64_t j1, int64_t i,
                                                 std::span<const float* const> x, std::span<float* const> out) {
    size_t s = 0;
    for (; s + 4 <= x.size(); s += 4) dense_tile<V, T, 4>(w, n, j0, j1, i, x.data() + s, out.data() + s);
    switch (x.size() - s) {
        case 3: dense_tile<V, T, 3>(w, n, j0, j1, i, x.data() + s, out.data() + s); break;
        case 2: dense_tile<V, T, 2>(w, n, j0, j1, i, x.data() + s, out.data() + s); break;
        case 1: dense_tile<V, T, 1>(w, n, j0, j1, i, x.data() + s, out.data() + s); break;
        default: break;
    }
}

// Outputs from `from` on, as many as fill whole vectors of V; returns where they end.
template <class V>
[[gnu::always_inline]] inline int64_t dense_columns(const float* w, int64_t k, int64_t n, int64_t from, std::span<const float* const> x,
                                                    std::span<float* const> out) {
    constexpr int64_t L = sizeof(V) / sizeof(float);
    const int64_t block = dense_block(k, n);
    const int64_t end = from + (n - from) / L * L;
    for (int64_t j0 = 0; j0 < k; j0 += block) {
        const int64_t j1 = std::min(j0 + block, k);
        int64_t i = from;
        for (; i + 2 * L <= end; i += 2 * L) dense_samples<V, 2>(w, n, j0, j1, i, x, out);
        if (i < end) dense_samples<V, 1>(w, n, j0, j1, i, x, out);
    }
    return end;
}

[[gnu::always_inline]] inline void dense_rest(const float* w, int64_t k, int64_t n, int64_t from, std::span<const float* const> x,
                                              std::span<float* const> out) {
    const int64_t block = dense_block(k, n);
    for (size_t s = 0; s < x.size(); ++s) {
        for (int64_t j0 = 0; j0 < k; j0 += block) {
            const int64_t j1 = std::min(j0 + block, k);
            for (int64_t i = from; i < n; ++i) {
                float c = 0;
                for (int64_t j = j0; j < j1; ++j) c += w[j * n + i] * x[s][j];
                out[s][i] += c;
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELKOR_DENSE_ROWS_AVX2 1
// The avx2 target does not take fused multiply-add with it.
__attribute__((target("avx2"))) void dense_rows_avx2(const float* w, int64_t k, int64_t n, std::span<const float* const> x,
                                                     std::span<float* const> out) {
    int64_t i = dense_columns<Lanes8>(w, k, n, 0, x, out);
    i = dense_columns<Lanes4>(w, k, n, i, x, out);
    dense_rest(w, k, n, i, x, out);
}
#endif

void dense_rows_sse2(const float* w, int64_t k, int64_t n, std::span<const float* const> x, std::span<float* const> out) {
    dense_rest(w, k, n, dense_columns<Lanes4>(w, k, n, 0, x, out), x, out);
}

#endif  // VELKOR_DENSE_ROWS

}  // namespace

bool wide_lanes() {
#if defined(VELKOR_DENSE_ROWS_AVX2)
    return has_avx2();
#else
    return false;
#endif
}

bool dense_rows(const float* w, int64_t k, int64_t n, std::span<const float* const> rows, std::span<float* const> out, bool wide) {
#if defined(VELKOR_DENSE_ROWS)
    if (!dense_sizes(k, n)) return false;
    for (float* o : out) std::fill_n(o, n, 0.0f);
#if defined(VELKOR_DENSE_ROWS_AVX2)
    if (wide) {
        dense_rows_avx2(w, k, n, rows, out);
        return true;
    }
#endif
    (void)wide;
    dense_rows_sse2(w, k, n, rows, out);
    return true;
#else
    (void)w, (void)k, (void)n, (void)rows, (void)out, (void)wide;
    return false;
#endif
}

std::span<const OpEntry> matmul_ops() {
    static constexpr OpEntry ops[] = {
        {"MatMul", matmul_kernel, matmul_shape, false, matmul_batch},
        {"BatchMatMul", batch_matmul_kernel, batch_matmul_shape},
        {"BatchMatMulV2", batch_matmul_kernel, batch_matmul_shape},
        {"BiasAdd", bias_add_kernel, bias_add_shape, false},
        {"BiasAddV1", bias_add_kernel, bias_add_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
