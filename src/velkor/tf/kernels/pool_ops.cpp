// MaxPool and AvgPool: the padding of SAME adds no elements; the average counts the window's
// elements inside the input.
#include <limits>

#include "velkor/tf/kernels/nn_common.h"

namespace velkor::tf::kernels {
namespace {

template <typename Ctx>
std::pair<int64_t, int64_t> pool_window(const Ctx& ctx) {
    const auto ksize = four(ctx, "ksize", {}, true);
    if (ksize[1] < 1 || ksize[2] < 1) ctx.fail(fmt::format("ksize {} must be positive", shape_text(ksize)));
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
                    // Only the rows and columns of the window inside the input: a window may be
                    // far larger than its input.
                    const int64_t y0 = oy * g.sh - d.top, x0 = ox * g.sw - d.left;
                    for (int64_t iy = std::max<int64_t>(y0, 0); iy < d.h && iy - y0 < kh; ++iy) {
                        for (int64_t ix = std::max<int64_t>(x0, 0); ix < d.w && ix - x0 < kw; ++ix) {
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
    return outputs(std::move(out));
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

}  // namespace

std::span<const OpEntry> pool_ops() {
    static constexpr OpEntry ops[] = {
        {"MaxPool", pool_kernel<true>, pool_shape},
        {"AvgPool", pool_kernel<false>, pool_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
