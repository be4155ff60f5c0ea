// Conv2D, DepthwiseConv2dNative and Conv2DBackpropInput, the gradient of a Conv2D with respect to
// its input: the transposed convolution.
#include <Eigen/Core>

#include "velkor/tf/kernels/nn_common.h"

namespace velkor::tf::kernels {
namespace {

// The input, the filter and the window walk of a convolution node, checked against each other.
struct ConvCall {
    const Tensor& x;
    const Tensor& f;
    Geometry g;
    ConvDims d;
};

ConvCall conv_call(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Tensor& f = ctx.input(1);
    ctx.expect_rank(0, 4, "the input");
    ctx.expect_rank(1, 4, "the filter");
    if (x.dtype() != f.dtype()) ctx.fail(fmt::format("input type {} differs from the filter's {}", dtype_name(x.dtype()), dtype_name(f.dtype())));
    if (f.shape()[2] != x.shape()[3]) {
        ctx.fail(fmt::format("filter {} does not match the input depth of {}", shape_text(f.shape()), shape_text(x.shape())));
    }
    const Geometry g = geometry(ctx, true);
    return {x, f, g, conv_dims(ctx, x.shape(), f.shape(), g)};
}

std::vector<Tensor> conv2d_kernel(const KernelContext& ctx) {
    // Named references, not a structured binding: the lambda below captures them, which clang 14 refuses for bindings.
    const ConvCall call = conv_call(ctx);
    const Tensor &x = call.x, &f = call.f;
    const Geometry& g = call.g;
    const ConvDims& d = call.d;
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
        Results<T> result(out);
        for (int64_t n = 0; n < d.n; ++n) {
            patches.setZero();
            for (int64_t oy = 0; oy < d.oh; ++oy) {
                for (int64_t ox = 0; ox < d.ow; ++ox) {
                    A* row = patches.data() + (oy * d.ow + ox) * patch;
                    for (int64_t ky = 0; ky < d.kh; ++ky) {
                        const int64_t iy = oy * g.sh - d.top + ky * g.dh;
                        if (iy < 0 || iy >= d.h) continue;
                        const A* in_row = in.data() + (n * d.h + iy) * d.w * d.c;
                        if (g.dw == 1) {
                            // Undilated, the window's columns inside the input lie side by side
                            // there: one copy for all of them.
                            const int64_t first = ox * g.sw - d.left;
                            const int64_t from = std::max<int64_t>(0, -first), to = std::min<int64_t>(d.kw, d.w - first);
                            if (from < to)
                                std::copy(in_row + (first + from) * d.c, in_row + (first + to) * d.c, row + (ky * d.kw + from) * d.c);
                            continue;
                        }
                        for (int64_t kx = 0; kx < d.kw; ++kx) {
                            const int64_t ix = ox * g.sw - d.left + kx * g.dw;
                            if (ix < 0 || ix >= d.w) continue;
                            std::copy(in_row + ix * d.c, in_row + (ix + 1) * d.c, row + (ky * d.kw + kx) * d.c);
                        }
                    }
                }
            }
            Eigen::Map<Matrix<A>> product(result.data() + n * d.oh * d.ow * oc, d.oh * d.ow, oc);
            product.noalias() = patches * weights;
        }
        result.done();
    });
    return outputs(std::move(out));
}

// dst[i] += src[i] * w[i]: one tap of a depthwise window over every channel, a loop that vectorises.
template <typename A>
[[gnu::always_inline]] inline void add_products(A* __restrict dst, const A* __restrict src, const A* __restrict w, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] += src[i] * w[i];
}

// Calls `tap(iy, ix, ky, kx)` for every tap of output pixel (oy, ox)'s window that lies inside
// the input.
template <typename F>
[[gnu::always_inline]] inline void each_tap(const ConvDims& d, const Geometry& g, int64_t oy, int64_t ox, F&& tap) {
    for (int64_t ky = 0; ky < d.kh; ++ky) {
        const int64_t iy = oy * g.sh - d.top + ky * g.dh;
        if (iy < 0 || iy >= d.h) continue;
        for (int64_t kx = 0; kx < d.kw; ++kx) {
            const int64_t ix = ox * g.sw - d.left + kx * g.dw;
            if (ix < 0 || ix >= d.w) continue;
            tap(iy, ix, ky, kx);
        }
    }
}

// The window sums of a depthwise convolution, output pixel by output pixel, into `sums`.
template <typename A>
[[gnu::always_inline]] inline void depthwise_sums(const ConvDims& d, const Geometry& g, int64_t mult, const A* in,
                                                  const A* filter, A* sums) {
    for (int64_t n = 0; n < d.n; ++n) {
        for (int64_t oy = 0; oy < d.oh; ++oy) {
            for (int64_t ox = 0; ox < d.ow; ++ox) {
                A* dst = sums + ((n * d.oh + oy) * d.ow + ox) * d.c * mult;
                each_tap(d, g, oy, ox, [&](int64_t iy, int64_t ix, int64_t ky, int64_t kx) __attribute__((always_inline)) {
                    const A* src = in + ((n * d.h + iy) * d.w + ix) * d.c;
                    const A* w = filter + (ky * d.kw + kx) * d.c * mult;
                    if (mult == 1) {
                        add_products(dst, src, w, d.c);
                        return;
                    }
                    for (int64_t c = 0; c < d.c; ++c) {
                        for (int64_t m = 0; m < mult; ++m) dst[c * mult + m] += src[c] * w[c * mult + m];
                    }
                });
            }
        }
    }
}

std::vector<Tensor> depthwise_kernel(const KernelContext& ctx) {
    const ConvCall call = conv_call(ctx);
    const Tensor &x = call.x, &f = call.f;
    const Geometry& g = call.g;
    const ConvDims& d = call.d;
    const int64_t mult = f.shape()[3];
    Tensor out(x.dtype(), {d.n, d.oh, d.ow, d.c * mult});
    dispatch<kFloats>(ctx, x.dtype(), [&](auto t) {
        using T = decltype(t);
        const auto in = widened<T>(x);
        const auto filter = widened<T>(f);
        Results<T> sums(out);
        with_wide_vectors<T>([&]() __attribute__((always_inline)) {
            depthwise_sums(d, g, mult, in.data(), filter.data(), sums.data());
        });
        sums.done();
    });
    return outputs(std::move(out));
}

// Conv2DBackpropInput(input_sizes, filter, out_backprop): every forward output element spreads
// back over the input elements its window read, weighted by the filter.
std::vector<Tensor> backprop_input_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& sizes = ctx.input(0);
    const Tensor& f = ctx.input(1);
    const Tensor& dy = ctx.input(2);
    ctx.expect_rank(1, 4, "the filter");
    ctx.expect_rank(2, 4, "out_backprop");
    const std::vector<int64_t> in = sizes.to_int64s();
    if (in.size() != 4) ctx.fail(fmt::format("input_sizes {} must have 4 entries", shape_text(in)));
    if (f.dtype() != dy.dtype())
        ctx.fail(fmt::format("filter type {} differs from out_backprop's {}", dtype_name(f.dtype()), dtype_name(dy.dtype())));
    if (f.shape()[2] != in[3] || f.shape()[3] != dy.shape()[3] || dy.shape()[0] != in[0])
        ctx.fail(fmt::format("filter {} does not match input_sizes {} and out_backprop {}", shape_text(f.shape()),
                             shape_text(in), shape_text(dy.shape())));
    const Geometry g = geometry(ctx, true);
    const ConvDims d = conv_dims(ctx, in, f.shape(), g);
    if (d.oh != dy.shape()[1] || d.ow != dy.shape()[2])
        ctx.fail(fmt::format("input_sizes {} give a forward output of {} x {}, out_backprop is {}", shape_text(in), d.oh,
                             d.ow, shape_text(dy.shape())));
    const int64_t oc = f.shape()[3];
    Tensor out(f.dtype(), in);
    dispatch<kFloats>(ctx, f.dtype(), [&](auto t) {
        using T = decltype(t);
        using A = acc_t<T>;
        const auto grad = widened<T>(dy);
        const auto filter = widened<T>(f);
        Results<T> result(out);
        for (int64_t n = 0; n < d.n; ++n)
            for (int64_t oy = 0; oy < d.oh; ++oy)
                for (int64_t ox = 0; ox < d.ow; ++ox) {
                    const A* g_row = grad.data() + ((n * d.oh + oy) * d.ow + ox) * oc;
                    each_tap(d, g, oy, ox, [&](int64_t iy, int64_t ix, int64_t ky, int64_t kx) {
                        A* dst = result.data() + ((n * d.h + iy) * d.w + ix) * d.c;
                        const A* w = filter.data() + (ky * d.kw + kx) * d.c * oc;
                        for (int64_t c = 0; c < d.c; ++c)
                            for (int64_t o = 0; o < oc; ++o) dst[c] += w[c * oc + o] * g_row[o];
                    });
                }
        result.done();
    });
    return outputs(std::move(out));
}

std::vector<TensorInfo> backprop_input_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    geometry(ctx, true);
    const std::optional<std::vector<int64_t>> sizes = ctx.known_ints(0);
    return {info(ctx.input(1).dtype, sizes ? StaticShape::of(*sizes) : StaticShape::of(Shape(4, -1)))};
}

std::vector<TensorInfo> conv_static(const ShapeContext& ctx, bool depthwise) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const auto& f = ctx.input(1);
    const Geometry g = geometry(ctx, true);
    if ((x.shape.known_rank && x.shape.rank() != 4) || (f.shape.known_rank && f.shape.rank() != 4)) {
        ctx.fail(fmt::format("the input of shape {} and the filter of shape {} must have rank 4", x.shape.text(),
                             f.shape.text()));
    }
    const Shape in = x.shape.known_rank ? x.shape.dims : Shape(4, -1);
    const Shape filter = f.shape.known_rank ? f.shape.dims : Shape(4, -1);
    if (in[3] >= 0 && filter[2] >= 0 && in[3] != filter[2])
        ctx.fail(fmt::format("the input of shape {} has depth {}, but the filter of shape {} takes {}", x.shape.text(),
                             in[3], f.shape.text(), filter[2]));
    const ConvDims d = conv_dims(ctx, in, filter, g);
    int64_t channels = filter[3];
    if (depthwise && (in[3] < 0 || filter[3] < 0)) channels = -1;
    else if (depthwise) channels = mul_or_fail(in[3], filter[3], fmt::format("node {} ({}): its output channels", ctx.node.name(), ctx.node.op()));
    return {info(x.dtype, StaticShape::of({in[0], d.oh, d.ow, channels}))};
}

std::vector<TensorInfo> conv2d_shape(const ShapeContext& ctx) { return conv_static(ctx, false); }
std::vector<TensorInfo> depthwise_shape(const ShapeContext& ctx) { return conv_static(ctx, true); }

}  // namespace

std::span<const OpEntry> conv_ops() {
    static constexpr OpEntry ops[] = {
        {"Conv2D", conv2d_kernel, conv2d_shape, false},
        {"DepthwiseConv2dNative", depthwise_kernel, depthwise_shape, false},
        {"Conv2DBackpropInput", backprop_input_kernel, backprop_input_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
