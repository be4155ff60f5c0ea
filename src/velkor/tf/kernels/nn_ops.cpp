// Matrix products, bias, convolutions, pooling and batch normalisation.
#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {
namespace {

template <typename A>
using Matrix = Eigen::Matrix<A, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <typename A>
using ConstMap = Eigen::Map<const Matrix<A>>;

// Elements widened to their compute type.
template <typename T>
std::vector<acc_t<T>> widened(const Tensor& t) {
    const auto in = data<T>(t);
    return std::vector<acc_t<T>>(in.begin(), in.end());
}

template <typename T>
void store(Tensor& out, const acc_t<T>* values) {
    auto dst = mutable_data<T>(out);
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<T>(values[i]);
}

template <typename Ctx>
void require_nhwc(const Ctx& ctx) {
    const std::string format = get_attr_string(ctx.node, "data_format", "NHWC");
    if (format != "NHWC") ctx.fail(fmt::format("data format {} is not supported, only NHWC", format));
}

// ---------------------------------------------------------------------------------------------
// MatMul, BatchMatMul, BatchMatMulV2

// [rows, cols] of a matrix operand after its transpose flag.
std::pair<int64_t, int64_t> oriented(const Shape& s, bool transpose) {
    const int64_t r = s[s.size() - 2], c = s[s.size() - 1];
    return transpose ? std::pair{c, r} : std::pair{r, c};
}

template <typename A>
void multiply(const A* a, const A* b, A* out, const Shape& as, const Shape& bs, bool ta, bool tb) {
    const int64_t ar = as[as.size() - 2], ac = as.back(), br = bs[bs.size() - 2], bc = bs.back();
    const ConstMap<A> ma(a, ar, ac);
    const ConstMap<A> mb(b, br, bc);
    const auto [m, k] = oriented(as, ta);
    const int64_t n = oriented(bs, tb).second;
    Eigen::Map<Matrix<A>> result(out, m, n);
    (void)k;
    if (ta && tb) result.noalias() = ma.transpose() * mb.transpose();
    else if (ta) result.noalias() = ma.transpose() * mb;
    else if (tb) result.noalias() = ma * mb.transpose();
    else result.noalias() = ma * mb;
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
    return {out};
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
    merge_dim(ctx, k, k2);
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
    return {out};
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
        for (size_t i = 0; i < in.size(); ++i) {
            const auto c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels);
            if constexpr (is_float_v<T>) dst[i] = static_cast<T>(static_cast<acc_t<T>>(in[i]) + static_cast<acc_t<T>>(b[c]));
            else dst[i] = static_cast<T>(static_cast<uint64_t>(in[i]) + static_cast<uint64_t>(b[c]));
        }
    });
    return {out};
}

std::vector<TensorInfo> bias_add_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    if (!x.shape.known_rank) return {x};
    StaticShape shape = x.shape;
    const int64_t axis = bias_channel_axis(ctx, shape.rank());
    const auto& b = ctx.input(1).shape;
    if (b.known_rank) {
        if (b.rank() != 1) ctx.fail("the bias must be a vector");
        shape.dims[axis] = merge_dim(ctx, shape.dims[axis], b.dims[0]);
    }
    return {info(x.dtype, shape)};
}

// ---------------------------------------------------------------------------------------------
// Window geometry of convolutions and pooling

struct Window {
    int64_t out = -1, pad_before = 0;
};

// One spatial axis: input size (-1 unknown), filter size, stride, dilation, padding mode.
template <typename Ctx>
Window window(const Ctx& ctx, int64_t in, int64_t k, int64_t stride, int64_t dilation, const std::string& padding,
              std::pair<int64_t, int64_t> explicit_pads) {
    if (stride < 1 || dilation < 1) ctx.fail(fmt::format("stride {} and dilation {} must be positive", stride, dilation));
    if (k < 0) return {};
    const int64_t effective = (k - 1) * dilation + 1;
    if (in < 0) return {-1, 0};
    if (padding == "VALID") {
        if (in < effective) ctx.fail(fmt::format("window of size {} is larger than the input of size {}", effective, in));
        return {(in - effective) / stride + 1, 0};
    }
    if (padding == "SAME") {
        const int64_t out = (in + stride - 1) / stride;
        const int64_t total = std::max<int64_t>((out - 1) * stride + effective - in, 0);
        return {out, total / 2};  // the odd pixel goes after
    }
    if (padding == "EXPLICIT") {
        const int64_t padded = in + explicit_pads.first + explicit_pads.second;
        if (padded < effective) ctx.fail(fmt::format("window of size {} is larger than the padded input of size {}", effective, padded));
        return {(padded - effective) / stride + 1, explicit_pads.first};
    }
    ctx.fail(fmt::format("padding {} is not supported", padding));
}

// Strides, dilations and padding of an NHWC convolution or pooling node.
struct Geometry {
    int64_t sh = 1, sw = 1, dh = 1, dw = 1;
    std::string padding;
    std::pair<int64_t, int64_t> pad_h{0, 0}, pad_w{0, 0};
};

template <typename Ctx>
std::vector<int64_t> four(const Ctx& ctx, const char* key, std::vector<int64_t> fallback, bool required) {
    const auto values = required ? get_attr_ints(ctx.node, key) : get_attr_ints(ctx.node, key, fallback);
    if (values.size() != 4) ctx.fail(fmt::format("{} must have 4 entries, has {}", key, values.size()));
    if (values[0] != 1 || values[3] != 1) ctx.fail(fmt::format("{} {} must be 1 in the batch and depth dimensions", key, shape_text(values)));
    return values;
}

template <typename Ctx>
Geometry geometry(const Ctx& ctx, bool with_dilations) {
    require_nhwc(ctx);
    Geometry g;
    const auto strides = four(ctx, "strides", {}, true);
    g.sh = strides[1];
    g.sw = strides[2];
    if (with_dilations) {
        const auto dilations = four(ctx, "dilations", {1, 1, 1, 1}, false);
        g.dh = dilations[1];
        g.dw = dilations[2];
    }
    g.padding = get_attr_string(ctx.node, "padding");
    if (g.padding == "EXPLICIT") {
        const auto pads = get_attr_ints(ctx.node, "explicit_paddings");
        if (pads.size() != 8 || pads[0] || pads[1] || pads[6] || pads[7]) {
            ctx.fail(fmt::format("explicit_paddings {} must pad the height and width only", shape_text(pads)));
        }
        for (const int64_t p : pads) {
            if (p < 0) ctx.fail(fmt::format("explicit_paddings {} must not be negative", shape_text(pads)));
        }
        g.pad_h = {pads[2], pads[3]};
        g.pad_w = {pads[4], pads[5]};
    }
    return g;
}

// ---------------------------------------------------------------------------------------------
// Conv2D and DepthwiseConv2dNative

struct ConvDims {
    int64_t n, h, w, c, kh, kw, oh, ow, top, left;
};

template <typename Ctx>
ConvDims conv_dims(const Ctx& ctx, const Shape& in, const Shape& filter, const Geometry& g) {
    ConvDims d{in[0], in[1], in[2], in[3], filter[0], filter[1], 0, 0, 0, 0};
    const Window wh = window(ctx, d.h, d.kh, g.sh, g.dh, g.padding, g.pad_h);
    const Window ww = window(ctx, d.w, d.kw, g.sw, g.dw, g.padding, g.pad_w);
    d.oh = wh.out;
    d.ow = ww.out;
    d.top = wh.pad_before;
    d.left = ww.pad_before;
    return d;
}

template <typename Ctx>
void check_conv_inputs(const Ctx& ctx, const Tensor& x, const Tensor& f) {
    ctx.expect_rank(0, 4, "the input");
    ctx.expect_rank(1, 4, "the filter");
    if (x.dtype() != f.dtype()) ctx.fail(fmt::format("input type {} differs from the filter's {}", dtype_name(x.dtype()), dtype_name(f.dtype())));
    if (f.shape()[2] != x.shape()[3]) {
        ctx.fail(fmt::format("filter {} does not match the input depth of {}", shape_text(f.shape()), shape_text(x.shape())));
    }
}

std::vector<Tensor> conv2d_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Tensor& f = ctx.input(1);
    check_conv_inputs(ctx, x, f);
    const Geometry g = geometry(ctx, true);
    const ConvDims d = conv_dims(ctx, x.shape(), f.shape(), g);
    const int64_t oc = f.shape()[3];
    Tensor out(x.dtype(), {d.n, d.oh, d.ow, oc});
    dispatch<kFloats>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto in = widened<T>(x);
        const auto filter = widened<T>(f);
        const int64_t patch = d.kh * d.kw * d.c;
        // One row of patches per output pixel, then one product with the filter as a matrix.
        Matrix<A> patches(d.oh * d.ow, patch);
        const ConstMap<A> weights(filter.data(), patch, oc);
        std::vector<A> result(static_cast<size_t>(out.num_elements()));
        for (int64_t n = 0; n < d.n; ++n) {
            patches.setZero();
            for (int64_t oy = 0; oy < d.oh; ++oy) {
                for (int64_t ox = 0; ox < d.ow; ++ox) {
                    A* row = patches.data() + (oy * d.ow + ox) * patch;
                    for (int64_t ky = 0; ky < d.kh; ++ky) {
                        const int64_t iy = oy * g.sh - d.top + ky * g.dh;
                        if (iy < 0 || iy >= d.h) continue;
                        for (int64_t kx = 0; kx < d.kw; ++kx) {
                            const int64_t ix = ox * g.sw - d.left + kx * g.dw;
                            if (ix < 0 || ix >= d.w) continue;
                            const A* src = in.data() + ((n * d.h + iy) * d.w + ix) * d.c;
                            std::copy(src, src + d.c, row + (ky * d.kw + kx) * d.c);
                        }
                    }
                }
            }
            Eigen::Map<Matrix<A>> product(result.data() + n * d.oh * d.ow * oc, d.oh * d.ow, oc);
            product.noalias() = patches * weights;
        }
        store<T>(out, result.data());
    });
    return {out};
}

std::vector<Tensor> depthwise_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Tensor& f = ctx.input(1);
    check_conv_inputs(ctx, x, f);
    const Geometry g = geometry(ctx, true);
    const ConvDims d = conv_dims(ctx, x.shape(), f.shape(), g);
    const int64_t mult = f.shape()[3];
    Tensor out(x.dtype(), {d.n, d.oh, d.ow, d.c * mult});
    dispatch<kFloats>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto in = widened<T>(x);
        const auto filter = widened<T>(f);
        std::vector<A> result(static_cast<size_t>(out.num_elements()), A(0));
        for (int64_t n = 0; n < d.n; ++n) {
            for (int64_t oy = 0; oy < d.oh; ++oy) {
                for (int64_t ox = 0; ox < d.ow; ++ox) {
                    A* dst = result.data() + ((n * d.oh + oy) * d.ow + ox) * d.c * mult;
                    for (int64_t ky = 0; ky < d.kh; ++ky) {
                        const int64_t iy = oy * g.sh - d.top + ky * g.dh;
                        if (iy < 0 || iy >= d.h) continue;
                        for (int64_t kx = 0; kx < d.kw; ++kx) {
                            const int64_t ix = ox * g.sw - d.left + kx * g.dw;
                            if (ix < 0 || ix >= d.w) continue;
                            const A* src = in.data() + ((n * d.h + iy) * d.w + ix) * d.c;
                            const A* w = filter.data() + (ky * d.kw + kx) * d.c * mult;
                            for (int64_t c = 0; c < d.c; ++c) {
                                for (int64_t m = 0; m < mult; ++m) dst[c * mult + m] += src[c] * w[c * mult + m];
                            }
                        }
                    }
                }
            }
        }
        store<T>(out, result.data());
    });
    return {out};
}

std::vector<TensorInfo> conv_static(const ShapeContext& ctx, bool depthwise) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const auto& f = ctx.input(1);
    const Geometry g = geometry(ctx, true);
    if ((x.shape.known_rank && x.shape.rank() != 4) || (f.shape.known_rank && f.shape.rank() != 4)) {
        ctx.fail("the input and the filter must have rank 4");
    }
    const Shape in = x.shape.known_rank ? x.shape.dims : Shape(4, -1);
    const Shape filter = f.shape.known_rank ? f.shape.dims : Shape(4, -1);
    merge_dim(ctx, in[3], filter[2]);
    const ConvDims d = conv_dims(ctx, in, filter, g);
    int64_t channels = filter[3];
    if (depthwise) channels = in[3] < 0 || filter[3] < 0 ? -1 : in[3] * filter[3];
    return {info(x.dtype, StaticShape::of({in[0], d.oh, d.ow, channels}))};
}

std::vector<TensorInfo> conv2d_shape(const ShapeContext& ctx) { return conv_static(ctx, false); }
std::vector<TensorInfo> depthwise_shape(const ShapeContext& ctx) { return conv_static(ctx, true); }

// ---------------------------------------------------------------------------------------------
// MaxPool and AvgPool: the padding of SAME adds no elements; the average counts the window's
// elements inside the input.

template <typename Ctx>
std::pair<int64_t, int64_t> pool_window(const Ctx& ctx) {
    const auto ksize = four(ctx, "ksize", {}, true);
    return {ksize[1], ksize[2]};
}

template <bool Max>
std::vector<Tensor> pool_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    const Tensor& x = ctx.input(0);
    ctx.expect_rank(0, 4, "the input");
    const Geometry g = geometry(ctx, false);
    // Plain variables: lambdas below capture them.
    const auto khkw = pool_window(ctx);
    const int64_t kh = khkw.first, kw = khkw.second;
    const ConvDims d = conv_dims(ctx, x.shape(), {kh, kw, x.shape()[3], 1}, g);
    Tensor out(x.dtype(), {d.n, d.oh, d.ow, d.c});
    dispatch<kFloats>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto in = widened<T>(x);
        auto dst = mutable_data<T>(out);
        std::vector<A> acc(static_cast<size_t>(d.c));
        for (int64_t n = 0; n < d.n; ++n) {
            for (int64_t oy = 0; oy < d.oh; ++oy) {
                for (int64_t ox = 0; ox < d.ow; ++ox) {
                    std::fill(acc.begin(), acc.end(), Max ? -std::numeric_limits<A>::infinity() : A(0));
                    int64_t count = 0;
                    for (int64_t ky = 0; ky < kh; ++ky) {
                        const int64_t iy = oy * g.sh - d.top + ky;
                        if (iy < 0 || iy >= d.h) continue;
                        for (int64_t kx = 0; kx < kw; ++kx) {
                            const int64_t ix = ox * g.sw - d.left + kx;
                            if (ix < 0 || ix >= d.w) continue;
                            ++count;
                            const A* src = in.data() + ((n * d.h + iy) * d.w + ix) * d.c;
                            for (int64_t c = 0; c < d.c; ++c) {
                                if constexpr (Max) acc[c] = std::max(acc[c], src[c]);
                                else acc[c] += src[c];
                            }
                        }
                    }
                    T* o = dst.data() + ((n * d.oh + oy) * d.ow + ox) * d.c;
                    for (int64_t c = 0; c < d.c; ++c) o[c] = static_cast<T>(Max ? acc[c] : acc[c] / static_cast<A>(count));
                }
            }
        }
    });
    return {out};
}

std::vector<TensorInfo> pool_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& x = ctx.input(0);
    const Geometry g = geometry(ctx, false);
    const auto [kh, kw] = pool_window(ctx);
    if (x.shape.known_rank && x.shape.rank() != 4) ctx.fail("the input must have rank 4");
    const Shape in = x.shape.known_rank ? x.shape.dims : Shape(4, -1);
    const ConvDims d = conv_dims(ctx, in, {kh, kw, in[3], 1}, g);
    return {info(x.dtype, StaticShape::of({in[0], d.oh, d.ow, in[3]}))};
}

// ---------------------------------------------------------------------------------------------
// FusedBatchNorm, V2, V3. Inference normalises with the given mean and variance; training
// with the batch's own (the variance output then carries Bessel's correction).

template <typename Ctx>
int64_t norm_channel_axis(const Ctx& ctx) {
    const std::string format = get_attr_string(ctx.node, "data_format", "NHWC");
    if (format == "NHWC") return 3;
    if (format == "NCHW") return 1;
    ctx.fail(fmt::format("data format {} is not supported", format));
}

std::vector<Tensor> batch_norm_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(5);
    const Tensor& x = ctx.input(0);
    ctx.expect_rank(0, 4, "the input");
    const int64_t axis = norm_channel_axis(ctx);
    const int64_t channels = x.shape()[axis];
    const bool training = get_attr_bool(ctx.node, "is_training", true);
    const double epsilon = get_attr_float(ctx.node, "epsilon", 0.0001f);
    const double factor = get_attr_float(ctx.node, "exponential_avg_factor", 1.0f);
    for (size_t i = 1; i < 5; ++i) {
        const Tensor& p = ctx.input(i);
        const bool may_be_empty = training && i >= 3;
        if (p.dtype() != DT_FLOAT) ctx.fail(fmt::format("input {} must be DT_FLOAT, is {}", i, dtype_name(p.dtype())));
        if (!(p.rank() == 1 && (p.shape()[0] == channels || (may_be_empty && p.shape()[0] == 0)))) {
            ctx.fail(fmt::format("input {} of shape {} does not match {} channels", i, shape_text(p.shape()), channels));
        }
    }
    const auto scale = ctx.input(1).view<float>();
    const auto offset = ctx.input(2).view<float>();
    const int64_t inner = num_elements(Shape(x.shape().begin() + axis + 1, x.shape().end()));
    const int64_t rest = channels == 0 ? 0 : x.num_elements() / channels;
    std::vector<double> mean(static_cast<size_t>(channels)), variance(static_cast<size_t>(channels));
    Tensor y(x.dtype(), x.shape());
    dispatch<kFloats>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        const auto in = data<T>(x);
        auto channel_of = [&](size_t i) { return static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels); };
        if (training) {
            for (size_t i = 0; i < in.size(); ++i) mean[channel_of(i)] += static_cast<float>(in[i]);
            for (auto& m : mean) m /= static_cast<double>(std::max<int64_t>(rest, 1));
            for (size_t i = 0; i < in.size(); ++i) {
                const double centred = static_cast<float>(in[i]) - mean[channel_of(i)];
                variance[channel_of(i)] += centred * centred;
            }
            for (auto& v : variance) v /= static_cast<double>(std::max<int64_t>(rest, 1));
        } else {
            const auto m = ctx.input(3).view<float>();
            const auto v = ctx.input(4).view<float>();
            std::copy(m.begin(), m.end(), mean.begin());
            std::copy(v.begin(), v.end(), variance.begin());
        }
        // In float, as the element kernels compute: (x - mean) * (rsqrt(variance + epsilon) * scale) + offset.
        std::vector<float> factor_c(static_cast<size_t>(channels));
        for (int64_t c = 0; c < channels; ++c) {
            factor_c[c] = 1.0f / std::sqrt(static_cast<float>(variance[c]) + static_cast<float>(epsilon)) * scale[c];
        }
        auto out = mutable_data<T>(y);
        for (size_t i = 0; i < in.size(); ++i) {
            const size_t c = channel_of(i);
            out[i] = static_cast<T>((static_cast<float>(in[i]) - static_cast<float>(mean[c])) * factor_c[c] + offset[c]);
        }
    });
    auto as_tensor = [&](const std::vector<double>& values) { return Tensor::from_doubles(DT_FLOAT, {channels}, values); };
    std::vector<Tensor> outs;
    outs.push_back(y);
    if (training) {
        const double n = static_cast<double>(rest);
        std::vector<double> corrected(variance);
        for (auto& v : corrected) v *= n / std::max(n - 1, 1.0);
        std::vector<double> running_mean(mean), running_var(corrected);
        if (factor != 1.0 && ctx.input(3).num_elements() == channels) {
            const auto old_mean = ctx.input(3).view<float>();
            const auto old_var = ctx.input(4).view<float>();
            for (int64_t c = 0; c < channels; ++c) {
                running_mean[c] = (1 - factor) * old_mean[c] + factor * mean[c];
                running_var[c] = (1 - factor) * old_var[c] + factor * corrected[c];
            }
        }
        outs.push_back(as_tensor(running_mean));
        outs.push_back(as_tensor(running_var));
        outs.push_back(as_tensor(mean));
        outs.push_back(as_tensor(variance));
    } else {
        outs.push_back(ctx.input(3));
        outs.push_back(ctx.input(4));
        outs.push_back(ctx.input(3));
        outs.push_back(ctx.input(4));
    }
    if (ctx.node.op() == "FusedBatchNormV3") outs.push_back(Tensor(DT_FLOAT, {}));
    return outs;
}

std::vector<TensorInfo> batch_norm_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(5);
    const auto& x = ctx.input(0);
    if (x.shape.known_rank && x.shape.rank() != 4) ctx.fail("the input must have rank 4");
    int64_t channels = x.shape.known_rank ? x.shape.dims[norm_channel_axis(ctx)] : -1;
    for (size_t i = 1; i < 3; ++i) {
        const auto& p = ctx.input(i).shape;
        if (p.known_rank) {
            if (p.rank() != 1) ctx.fail(fmt::format("input {} must be a vector", i));
            channels = merge_dim(ctx, channels, p.dims[0]);
        }
    }
    std::vector<TensorInfo> outs = {x};
    for (int i = 0; i < 4; ++i) outs.push_back(info(DT_FLOAT, StaticShape::of({channels})));
    if (ctx.node.op() == "FusedBatchNormV3") outs.push_back(info(DT_FLOAT, StaticShape::of({})));
    return outs;
}

}  // namespace

const std::vector<OpEntry>& nn_ops() {
    static const std::vector<OpEntry> ops = {
        {"MatMul", matmul_kernel, matmul_shape},
        {"BatchMatMul", batch_matmul_kernel, batch_matmul_shape},
        {"BatchMatMulV2", batch_matmul_kernel, batch_matmul_shape},
        {"BiasAdd", bias_add_kernel, bias_add_shape},
        {"BiasAddV1", bias_add_kernel, bias_add_shape},
        {"Conv2D", conv2d_kernel, conv2d_shape},
        {"DepthwiseConv2dNative", depthwise_kernel, depthwise_shape},
        {"MaxPool", pool_kernel<true>, pool_shape},
        {"AvgPool", pool_kernel<false>, pool_shape},
        {"FusedBatchNorm", batch_norm_kernel, batch_norm_shape},
        {"FusedBatchNormV2", batch_norm_kernel, batch_norm_shape},
        {"FusedBatchNormV3", batch_norm_kernel, batch_norm_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
