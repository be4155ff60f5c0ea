// Padding ops: Pad and the space/batch reshuffles of dilated convolutions.
#include <algorithm>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {
namespace {

using Ints = std::vector<int64_t>;

// ---------------------------------------------------------------------------------------------
// Pad, PadV2

// Paddings as [rank][2]; fails unless the tensor is [rank, 2] with non-negative entries.
template <typename Ctx>
std::vector<std::pair<int64_t, int64_t>> pad_pairs(const Ctx& ctx, const Ints& values, int64_t rank, const char* what) {
    if (static_cast<int64_t>(values.size()) != 2 * rank) {
        ctx.fail(fmt::format("{} must be [{}, 2], has {} entries", what, rank, values.size()));
    }
    std::vector<std::pair<int64_t, int64_t>> pairs(static_cast<size_t>(rank));
    for (int64_t k = 0; k < rank; ++k) {
        pairs[k] = {values[2 * k], values[2 * k + 1]};
        if (pairs[k].first < 0 || pairs[k].second < 0) ctx.fail(fmt::format("{} {} must not be negative", what, shape_text(values)));
    }
    return pairs;
}

// `dim` with `before` and `after` added; fails where the sum does not fit.
template <typename Ctx>
int64_t padded_size(const Ctx& ctx, int64_t dim, int64_t before, int64_t after, const char* what) {
    const std::optional<int64_t> first = checked_add(dim, before);
    const std::optional<int64_t> sum = first ? checked_add(*first, after) : std::nullopt;
    if (!sum) ctx.fail(fmt::format("{} {} and {} of a dimension of size {} exceed a 64-bit size", what, before, after, dim));
    return *sum;
}

// The shape padded by `pads`; unknown sizes stay unknown.
template <typename Ctx>
Shape padded_shape(const Ctx& ctx, Shape shape, const std::vector<std::pair<int64_t, int64_t>>& pads) {
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] >= 0) shape[k] = padded_size(ctx, shape[k], pads[k].first, pads[k].second, "paddings");
    }
    return shape;
}

Tensor pad_tensor(const Tensor& x, const Shape& shape, const std::vector<std::pair<int64_t, int64_t>>& pads, const Tensor* fill) {
    Tensor out(x.dtype(), shape);
    if (fill) fill_with(out, *fill);  // the padded positions keep it
    if (x.num_elements() == 0) return out;
    // Every run of the input's last axis lands whole in one run of the output's.
    const size_t rank = shape.size();
    const int64_t run = rank ? x.shape().back() : 1;
    const auto element = static_cast<size_t>(dtype_size(x.dtype()));
    const auto out_strides = strides_of(shape);
    const char* src = x.bytes().data();
    char* const dst = out.mutable_bytes().data();
    std::vector<int64_t> index(rank ? rank - 1 : 0, 0);  // over the input's leading axes
    for (int64_t start = 0; start < x.num_elements(); start += run) {
        int64_t offset = rank ? pads.back().first : 0;
        for (size_t k = 0; k < index.size(); ++k) offset += (index[k] + pads[k].first) * out_strides[k];
        std::copy_n(src + static_cast<size_t>(start) * element, static_cast<size_t>(run) * element,
                    dst + static_cast<size_t>(offset) * element);
        for (size_t k = index.size(); k-- > 0;) {
            if (++index[k] < x.shape()[k]) break;
            index[k] = 0;
        }
    }
    return out;
}

std::vector<Tensor> pad_kernel(const KernelContext& ctx) {
    const bool v2 = ctx.node.op() == "PadV2";
    ctx.expect_inputs(v2 ? 3 : 2);
    const Tensor& x = ctx.input(0);
    if (x.dtype() == DT_STRING) ctx.fail("string tensors cannot be padded");
    const auto pads = pad_pairs(ctx, index_values(ctx, ctx.input(1), "paddings"), x.rank(), "paddings");
    if (v2 && (ctx.input(2).num_elements() != 1 || ctx.input(2).dtype() != x.dtype())) {
        ctx.fail("the constant value must be a scalar of the input's type");
    }
    return outputs(pad_tensor(x, padded_shape(ctx, x.shape(), pads), pads, v2 ? &ctx.input(2) : nullptr));
}

std::vector<TensorInfo> pad_shape(const ShapeContext& ctx) {
    ctx.expect_min_inputs(2);
    const auto& x = ctx.input(0);
    const auto paddings = ctx.known_ints(1);
    int64_t rank = x.shape.rank();
    const auto& ps = ctx.input(1).shape;
    if (rank < 0 && ps.known_rank && ps.rank() == 2) rank = ps.dims[0];
    if (rank < 0) return {info(x.dtype, StaticShape::unknown())};
    if (!paddings || !x.shape.known_rank) return {info(x.dtype, StaticShape::of_rank(rank))};
    return {info(x.dtype, StaticShape::of(padded_shape(ctx, x.shape.dims, pad_pairs(ctx, *paddings, rank, "paddings"))))};
}

// ---------------------------------------------------------------------------------------------
// SpaceToBatchND, BatchToSpaceND

struct BlockGeometry {
    Ints block;
    std::vector<std::pair<int64_t, int64_t>> pads;  // paddings or crops
};

template <typename Ctx>
BlockGeometry block_geometry(const Ctx& ctx, const Ints& block, const Ints& pads, int64_t input_rank, const char* what) {
    const auto m = static_cast<int64_t>(block.size());
    if (m < 1 || m + 1 > input_rank) {
        ctx.fail(fmt::format("block shape {} does not fit an input of rank {}", shape_text(block), input_rank));
    }
    for (const int64_t b : block) {
        if (b < 1) ctx.fail(fmt::format("block shape {} must be positive", shape_text(block)));
    }
    return {block, pad_pairs(ctx, pads, m, what)};
}

template <typename Ctx>
int64_t block_product(const Ctx& ctx, int64_t a, int64_t b) {
    const auto product = checked_mul(a, b);
    if (!product) ctx.fail(fmt::format("block sizes {} * {} do not fit in a 64-bit size", a, b));
    return *product;
}

// The output shape; unknown input sizes stay unknown.
template <typename Ctx>
Shape space_to_batch_shape_of(const Ctx& ctx, const Shape& in, const BlockGeometry& g) {
    Shape out = in;
    int64_t product = 1;
    for (size_t i = 0; i < g.block.size(); ++i) {
        product = block_product(ctx, product, g.block[i]);
        const int64_t dim = in[i + 1];
        if (dim < 0) continue;
        const int64_t padded = padded_size(ctx, dim, g.pads[i].first, g.pads[i].second, "paddings");
        if (padded % g.block[i] != 0) {
            ctx.fail(fmt::format("padded size {} of dimension {} is not a multiple of block size {}", padded, i + 1, g.block[i]));
        }
        out[i + 1] = padded / g.block[i];
    }
    out[0] = in[0] < 0 ? -1 : block_product(ctx, in[0], product);
    return out;
}

template <typename Ctx>
Shape batch_to_space_shape_of(const Ctx& ctx, const Shape& in, const BlockGeometry& g) {
    Shape out = in;
    int64_t product = 1;
    for (const int64_t b : g.block) product = block_product(ctx, product, b);
    if (in[0] >= 0 && in[0] % product != 0) {
        ctx.fail(fmt::format("batch size {} is not a multiple of the block size product {}", in[0], product));
    }
    out[0] = in[0] < 0 ? -1 : in[0] / product;
    for (size_t i = 0; i < g.block.size(); ++i) {
        const int64_t dim = in[i + 1];
        if (dim < 0) continue;
        const int64_t expanded = block_product(ctx, dim, g.block[i]);
        if (g.pads[i].first > expanded || g.pads[i].second > expanded - g.pads[i].first)
            ctx.fail(fmt::format("crops of dimension {} exceed its size {}", i + 1, expanded));
        out[i + 1] = expanded - g.pads[i].first - g.pads[i].second;
    }
    return out;
}

// Offsets of the batched tensor into the spatial one: batched element (o*batch + b, s..., r)
// is spatial element (b, s*block + o - pad_before, r), o running over the block in row-major order.
std::vector<int64_t> block_offsets(const Shape& spatial, const Shape& batched, const BlockGeometry& g, bool batched_is_output) {
    const auto m = g.block.size();
    const int64_t batch = spatial[0];
    const int64_t rest = num_elements(Shape(spatial.begin() + 1 + static_cast<int64_t>(m), spatial.end()));
    const auto spatial_strides = strides_of(spatial);
    const auto batched_strides = strides_of(batched);
    const Shape& out_shape = batched_is_output ? batched : spatial;
    std::vector<int64_t> offsets(static_cast<size_t>(num_elements(out_shape)), -1);
    // Walk every batched position; map it to its spatial twin.
    const int64_t batched_count = num_elements(batched);
    for (int64_t i = 0; i < batched_count; i += rest) {
        int64_t rem = i;
        const int64_t ob = rem / batched_strides[0];
        rem %= batched_strides[0];
        int64_t block_index = ob / batch;
        const int64_t b = ob % batch;
        int64_t spatial_offset = b * spatial_strides[0];
        bool inside = true;
        // Block position per spatial axis, innermost block axis last.
        Ints o(m);
        for (size_t k = m; k-- > 0;) {
            o[k] = block_index % g.block[k];
            block_index /= g.block[k];
        }
        for (size_t k = 0; k < m; ++k) {
            const int64_t s = rem / batched_strides[k + 1];
            rem %= batched_strides[k + 1];
            const int64_t pos = s * g.block[k] + o[k] - g.pads[k].first;
            if (pos < 0 || pos >= spatial[k + 1]) inside = false;
            spatial_offset += pos * spatial_strides[k + 1];
        }
        for (int64_t r = 0; r < rest; ++r) {
            if (batched_is_output) {
                offsets[static_cast<size_t>(i + r)] = inside ? spatial_offset + r : -1;
            } else if (inside) {
                offsets[static_cast<size_t>(spatial_offset + r)] = i + r;
            }
        }
    }
    return offsets;
}

std::vector<Tensor> space_to_batch_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& x = ctx.input(0);
    const BlockGeometry g = block_geometry(ctx, index_values(ctx, ctx.input(1), "the block shape"),
                                           index_values(ctx, ctx.input(2), "paddings"), x.rank(), "paddings");
    Tensor out(x.dtype(), space_to_batch_shape_of(ctx, x.shape(), g));
    gather_into(out, x, block_offsets(x.shape(), out.shape(), g, true));
    return outputs(std::move(out));
}

std::vector<Tensor> batch_to_space_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& x = ctx.input(0);
    const BlockGeometry g = block_geometry(ctx, index_values(ctx, ctx.input(1), "the block shape"),
                                           index_values(ctx, ctx.input(2), "crops"), x.rank(), "crops");
    // The output is the spatial tensor of which the input is the batched form, cropped.
    Tensor out(x.dtype(), batch_to_space_shape_of(ctx, x.shape(), g));
    gather_into(out, x, block_offsets(out.shape(), x.shape(), g, false));
    return outputs(std::move(out));
}

std::vector<TensorInfo> block_static(const ShapeContext& ctx, bool to_batch) {
    ctx.expect_inputs(3);
    const auto& x = ctx.input(0);
    const auto block = ctx.known_ints(1);
    const auto pads = ctx.known_ints(2);
    if (!x.shape.known_rank) return {info(x.dtype, StaticShape::unknown())};
    if (!block || !pads) return {info(x.dtype, StaticShape::of_rank(x.shape.rank()))};
    const BlockGeometry g = block_geometry(ctx, *block, *pads, x.shape.rank(), to_batch ? "paddings" : "crops");
    const Shape shape = to_batch ? space_to_batch_shape_of(ctx, x.shape.dims, g) : batch_to_space_shape_of(ctx, x.shape.dims, g);
    return {info(x.dtype, StaticShape::of(shape))};
}

std::vector<TensorInfo> space_to_batch_shape(const ShapeContext& ctx) { return block_static(ctx, true); }
std::vector<TensorInfo> batch_to_space_shape(const ShapeContext& ctx) { return block_static(ctx, false); }

}  // namespace

std::span<const OpEntry> pad_ops() {
    static constexpr OpEntry ops[] = {
        {"Pad", pad_kernel, pad_shape},
        {"PadV2", pad_kernel, pad_shape},
        {"SpaceToBatchND", space_to_batch_kernel, space_to_batch_shape},
        {"BatchToSpaceND", batch_to_space_kernel, batch_to_space_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
