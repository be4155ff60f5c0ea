// FusedBatchNorm, V2, V3. Inference normalises with the given mean and variance; training
// with the batch's own (the variance output then carries Bessel's correction).
#include <cmath>

#include "velkor/tf/kernels/nn_common.h"

namespace velkor::tf::kernels {
namespace {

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
        const int64_t total = x.num_elements();
        if (training) {
            each_with_channel(total, channels, inner, [&](size_t i, size_t c) { mean[c] += static_cast<float>(in[i]); });
            for (auto& m : mean) m /= static_cast<double>(std::max<int64_t>(rest, 1));
            each_with_channel(total, channels, inner, [&](size_t i, size_t c) {
                const double centred = static_cast<float>(in[i]) - mean[c];
                variance[c] += centred * centred;
            });
            for (auto& v : variance) v /= static_cast<double>(std::max<int64_t>(rest, 1));
        } else {
            const auto m = ctx.input(3).view<float>();
            const auto v = ctx.input(4).view<float>();
            std::copy(m.begin(), m.end(), mean.begin());
            std::copy(v.begin(), v.end(), variance.begin());
        }
        // In float, as the element kernels compute: (x - mean) * (rsqrt(variance + epsilon) * scale) + offset.
        std::vector<float> factor_c(static_cast<size_t>(channels)), mean_c(static_cast<size_t>(channels));
        for (int64_t c = 0; c < channels; ++c) {
            factor_c[c] = 1.0f / std::sqrt(static_cast<float>(variance[c]) + static_cast<float>(epsilon)) * scale[c];
            mean_c[c] = static_cast<float>(mean[c]);
        }
        auto out = mutable_data<T>(y);
        with_wide_vectors<T>([&]() __attribute__((always_inline)) {
            each_with_channel(total, channels, inner, [&](size_t i, size_t c) {
                out[i] = static_cast<T>((static_cast<float>(in[i]) - mean_c[c]) * factor_c[c] + offset[c]);
            });
        });
    });
    auto as_tensor = [&](const std::vector<double>& values) { return Tensor::from_doubles(DT_FLOAT, {channels}, values); };
    std::vector<Tensor> outs;
    outs.push_back(std::move(y));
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
    // Inference reads the mean and the variance too; training computes them.
    const size_t vectors = get_attr_bool(ctx.node, "is_training", true) ? 3 : 5;
    for (size_t i = 1; i < vectors; ++i)
        channels = merge_channels(ctx, channels, x.shape, ctx.input(i).shape, i);
    std::vector<TensorInfo> outs = {x};
    for (int i = 0; i < 4; ++i) outs.push_back(info(DT_FLOAT, StaticShape::of({channels})));
    if (ctx.node.op() == "FusedBatchNormV3") outs.push_back(info(DT_FLOAT, StaticShape::of({})));
    return outs;
}

}  // namespace

std::span<const OpEntry> batch_norm_ops() {
    static constexpr OpEntry ops[] = {
        {"FusedBatchNorm", batch_norm_kernel, batch_norm_shape, false},
        {"FusedBatchNormV2", batch_norm_kernel, batch_norm_shape, false},
        {"FusedBatchNormV3", batch_norm_kernel, batch_norm_shape, false},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
