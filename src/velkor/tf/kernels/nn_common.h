// Inside the graph stand-in: what the matrix, convolution, pooling and batch-norm kernels
// share: Eigen matrices over flat buffers, widening to the compute type, and the window
// geometry of NHWC convolutions and pooling.
#pragma once

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {

template <typename A>
using Matrix = Eigen::Matrix<A, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <typename A>
using ConstMap = Eigen::Map<const Matrix<A>>;

// Elements in their compute type: the tensor's own where that is their type (a weight is not
// copied on every run), a widened copy for half and bfloat16.
template <typename T>
class Widened {
public:
    explicit Widened(const Tensor& t) {
        const auto in = kernels::data<T>(t);
        if constexpr (std::is_same_v<acc_t<T>, T>) {
            view_ = in;
        } else {
            copy_.assign(in.begin(), in.end());
            view_ = copy_;
        }
    }
    Widened(const Widened&) = delete;
    Widened& operator=(const Widened&) = delete;

    const acc_t<T>* data() const { return view_.data(); }
    size_t size() const { return view_.size(); }

private:
    std::vector<acc_t<T>> copy_;
    std::span<const acc_t<T>> view_;
};

template <typename T>
Widened<T> widened(const Tensor& t) {
    return Widened<T>(t);
}

// Calls op(i, c) for every element i, in order, of a tensor of `total` elements whose channel
// axis has `channels` entries with `inner` elements after each (c the element's channel). No
// division per element, and with the channels innermost (NHWC) the loop over them can vectorise.
template <typename Op>
[[gnu::always_inline]] inline void each_with_channel(int64_t total, int64_t channels, int64_t inner, Op&& op) {
    if (channels <= 0 || inner <= 0) return;
    const int64_t block = channels * inner;
    if (inner == 1) {
        for (int64_t first = 0; first < total; first += block)
            for (int64_t c = 0; c < channels; ++c) op(static_cast<size_t>(first + c), static_cast<size_t>(c));
        return;
    }
    for (int64_t first = 0; first < total; first += block)
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t j = 0; j < inner; ++j) op(static_cast<size_t>(first + c * inner + j), static_cast<size_t>(c));
}

template <typename T>
void store(Tensor& out, const acc_t<T>* values) {
    auto dst = mutable_data<T>(out);
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<T>(values[i]);
}

// A kernel's results in their compute type: the output's own elements where they are of that
// type (zeros at first, as a tensor is made), a wide copy otherwise, which done() narrows into
// the output.
template <typename T>
class Results {
public:
    explicit Results(Tensor& out) : out_(out) {
        if constexpr (std::is_same_v<acc_t<T>, T>) {
            data_ = mutable_data<T>(out).data();
        } else {
            wide_.assign(static_cast<size_t>(out.num_elements()), acc_t<T>(0));
            data_ = wide_.data();
        }
    }
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;

    acc_t<T>* data() { return data_; }
    void done() {
        if constexpr (!std::is_same_v<acc_t<T>, T>) store<T>(out_, wide_.data());
    }

private:
    Tensor& out_;
    std::vector<acc_t<T>> wide_;
    acc_t<T>* data_;
};

// Several samples' 1 x k rows times one k x n row-major float matrix: `out[s]` (n floats) gets
// `rows[s]` times `w`, with the bits of the one-sample product (but for the sign and payload of
// a NaN: which of two NaNs an add passes on is the compiler's choice). False, writing nothing, where
// that product sums in an order this does not reproduce (small or degenerate sizes, a build
// that fuses multiply and add). `wide`: AVX2 lanes, only where `wide_lanes()`.
bool dense_rows(const float* w, int64_t k, int64_t n, std::span<const float* const> rows, std::span<float* const> out, bool wide);
// Whether the processor runs the AVX2 lanes.
bool wide_lanes();

template <typename Ctx>
void require_nhwc(const Ctx& ctx) {
    const std::string format = get_attr_string(ctx.node, "data_format", "NHWC");
    if (format != "NHWC") ctx.fail(fmt::format("data format {} is not supported, only NHWC", format));
}

struct Window {
    int64_t out = -1, pad_before = 0;
};

// One spatial axis: input size (-1 unknown), filter size, stride, dilation, padding mode.
template <typename Ctx>
Window window(const Ctx& ctx, int64_t in, int64_t k, int64_t stride, int64_t dilation, const std::string& padding,
              std::pair<int64_t, int64_t> explicit_pads) {
    if (stride < 1 || dilation < 1) ctx.fail(fmt::format("stride {} and dilation {} must be positive", stride, dilation));
    if (k < 0) return {};
    if (k == 0) ctx.fail("a window of size 0 holds no element");
    const auto spread = checked_mul(k - 1, dilation);
    if (!spread || *spread == std::numeric_limits<int64_t>::max())
        ctx.fail(fmt::format("a window of {} at dilation {} spans more than a 64-bit size", k, dilation));
    const int64_t effective = *spread + 1;
    if (in < 0) return {-1, 0};
    if (padding == "VALID") {
        if (in < effective) ctx.fail(fmt::format("window of size {} is larger than the input of size {}", effective, in));
        return {(in - effective) / stride + 1, 0};
    }
    if (padding == "SAME") {
        // (out - 1) * stride stays below `in`, so only the window's own span can be large.
        const int64_t out = ceil_div(in, stride);
        const int64_t total = std::max<int64_t>((out - 1) * stride - in + effective, 0);
        return {out, total / 2};  // the odd pixel goes after
    }
    if (padding == "EXPLICIT") {
        const std::optional<int64_t> before = checked_add(in, explicit_pads.first);
        const std::optional<int64_t> padded = before ? checked_add(*before, explicit_pads.second) : std::nullopt;
        if (!padded) ctx.fail(fmt::format("explicit pads {} and {} of an input of size {} exceed a 64-bit size", explicit_pads.first, explicit_pads.second, in));
        if (*padded < effective) ctx.fail(fmt::format("window of size {} is larger than the padded input of size {}", effective, *padded));
        return {(*padded - effective) / stride + 1, explicit_pads.first};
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

}  // namespace velkor::tf::kernels
