// Data movement with no arithmetic: ReverseV2, Select and ListDiff.
#include <algorithm>
#include <set>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {
namespace {

using Ints = std::vector<int64_t>;

// ---------------------------------------------------------------------------------------------
// ReverseV2: the listed axes, negative ones counted from the last, each at most once.

template <typename Ctx>
std::vector<bool> reversed_axes(const Ctx& ctx, const Ints& axes, int64_t rank) {
    std::vector<bool> reversed(static_cast<size_t>(rank), false);
    for (const int64_t axis : axes) {
        const auto k = static_cast<size_t>(normalize_axis(ctx, axis, rank));
        if (reversed[k]) ctx.fail(fmt::format("axis {} is given twice", axis));
        reversed[k] = true;
    }
    return reversed;
}

std::vector<Tensor> reverse_v2_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    if (ctx.input(1).rank() > 1) ctx.fail("the axes must be a vector");
    const std::vector<bool> reversed = reversed_axes(ctx, index_values(ctx, ctx.input(1), "the axes"), x.rank());
    // A reversed axis starts at its last element and steps back.
    const auto strides = strides_of(x.shape());
    Ints steps(strides.begin(), strides.end());
    int64_t base = 0;
    for (size_t k = 0; k < reversed.size(); ++k) {
        if (!reversed[k] || x.shape()[k] == 0) continue;
        base += (x.shape()[k] - 1) * strides[k];
        steps[k] = -strides[k];
    }
    return outputs(strided_gather(x, x.shape(), base, steps));
}

std::vector<TensorInfo> reverse_v2_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    if (const auto axes = ctx.known_ints(1); axes && x.shape.known_rank) reversed_axes(ctx, *axes, x.shape.rank());
    return {x};
}

// ---------------------------------------------------------------------------------------------
// Select: the condition picks x where true, y elsewhere; a vector condition picks whole rows.

std::vector<Tensor> select_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& cond = ctx.input(0);
    const Tensor& x = ctx.input(1);
    const Tensor& y = ctx.input(2);
    if (cond.dtype() != DT_BOOL) ctx.fail(fmt::format("the condition must be bool, not {}", dtype_name(cond.dtype())));
    if (x.shape() != y.shape() || x.dtype() != y.dtype())
        ctx.fail(fmt::format("x of shape {} and y of shape {} must have one shape and type", shape_text(x.shape()),
                             shape_text(y.shape())));
    const bool rows = cond.shape() != x.shape() && cond.rank() == 1 && x.rank() >= 1 && cond.shape()[0] == x.shape()[0];
    if (cond.shape() != x.shape() && cond.rank() != 0 && !rows)
        ctx.fail(fmt::format("a condition of shape {} cannot select among shape {}", shape_text(cond.shape()),
                             shape_text(x.shape())));
    const auto flags = cond.view<bool>();
    const int64_t n = x.num_elements();
    const int64_t per_flag = cond.rank() == 0 ? n : n / std::max<int64_t>(1, static_cast<int64_t>(flags.size()));
    Tensor out(x.dtype(), x.shape());
    const size_t item = x.bytes().size() / static_cast<size_t>(std::max<int64_t>(1, n));
    for (int64_t i = 0; i < n; ++i) {
        const bool take_x = flags[static_cast<size_t>(per_flag == 0 ? 0 : i / per_flag)];
        std::copy_n((take_x ? x : y).bytes().data() + i * item, item, out.mutable_bytes().data() + i * item);
    }
    return outputs(std::move(out));
}

std::vector<TensorInfo> select_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    return {info(ctx.input(1).dtype, ctx.input(1).shape)};
}

// ---------------------------------------------------------------------------------------------
// ListDiff: the elements of x that occur nowhere in y, in x's order, and their positions in x.

std::vector<Tensor> list_diff_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    if (x.rank() != 1 || y.rank() != 1)
        ctx.fail(fmt::format("x of shape {} and y of shape {} must be vectors", shape_text(x.shape()), shape_text(y.shape())));
    if (x.dtype() != y.dtype()) ctx.fail("x and y must have one type");
    const DataType index_type = attr_dtype(ctx.node, "out_idx", DT_INT32);
    return dispatch<kReals>(ctx, x.dtype(), [&](auto t) -> std::vector<Tensor> {
        using T = decltype(t);
        const auto xs = data<T>(x);
        const auto ys = data<T>(y);
        const std::set<acc_t<T>> removed(ys.begin(), ys.end());
        std::vector<T> kept;
        Ints positions;
        for (size_t i = 0; i < xs.size(); ++i) {
            if (removed.count(static_cast<acc_t<T>>(xs[i]))) continue;
            kept.push_back(xs[i]);
            positions.push_back(static_cast<int64_t>(i));
        }
        Tensor out(x.dtype(), {static_cast<int64_t>(kept.size())});
        std::copy(kept.begin(), kept.end(), mutable_data<T>(out).begin());
        return outputs(std::move(out), Tensor::from_int64s(index_type, {static_cast<int64_t>(positions.size())}, positions));
    });
}

std::vector<TensorInfo> list_diff_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    for (size_t i = 0; i < 2; ++i) {
        const auto& s = ctx.input(i).shape;
        if (s.known_rank && s.rank() != 1) ctx.fail(fmt::format("input {} of shape {} must be a vector", i, s.text()));
    }
    return {info(ctx.input(0).dtype, StaticShape::of({-1})),
            info(attr_dtype(ctx.node, "out_idx", DT_INT32), StaticShape::of({-1}))};
}

}  // namespace

std::span<const OpEntry> data_move_ops() {
    static constexpr OpEntry ops[] = {
        {"ReverseV2", reverse_v2_kernel, reverse_v2_shape},
        {"Select", select_kernel, select_shape},
        {"ListDiff", list_diff_kernel, list_diff_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
