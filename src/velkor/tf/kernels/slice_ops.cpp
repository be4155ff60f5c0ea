// Slicing ops: StridedSlice, Slice, Split, SplitV and the gathers.
#include <algorithm>

#include "velkor/tf/kernels/kernel.h"
#include "velkor/tf/shape_rules.h"

namespace velkor::tf::kernels {
namespace {

using Ints = std::vector<int64_t>;

// ---------------------------------------------------------------------------------------------
// StridedSlice and Slice

// The slice of `input` the node's masks and entries describe, refused in TensorFlow's words.
template <typename Ctx>
DenseSlice strided_slice_spec(const Ctx& ctx, const Shape& input, const std::optional<Ints>& begin_values,
                              const std::optional<Ints>& end_values, const Ints& strides_values) {
    const SliceMasks masks{get_attr_int(ctx.node, "begin_mask", 0), get_attr_int(ctx.node, "end_mask", 0),
                           get_attr_int(ctx.node, "ellipsis_mask", 0), get_attr_int(ctx.node, "new_axis_mask", 0),
                           get_attr_int(ctx.node, "shrink_axis_mask", 0)};
    SliceOutcome outcome = strided_slice(masks, input, begin_values, end_values, strides_values);
    if (!outcome.refusal) return std::move(outcome.dense);
    const SliceRefusal& r = *outcome.refusal;
    switch (r.kind) {
        case SliceRefusal::Lengths:
            ctx.fail(fmt::format("begin, end and strides must be vectors of one equal length below {}", kMaxSliceEntries));
        case SliceRefusal::Ellipses: ctx.fail("a slice may hold one ellipsis at most");
        case SliceRefusal::PastRank: ctx.fail(fmt::format("slice index {} is out of range for rank {}", r.dim, r.dim));
        case SliceRefusal::ZeroStride: ctx.fail(fmt::format("stride {} is zero", r.dim));
        case SliceRefusal::ShrinkStride: ctx.fail("an index (not a range) must have a positive stride");
        case SliceRefusal::ShrinkIndex:
            ctx.fail(fmt::format("slice index {} of dimension {} is out of bounds", r.index, r.dim));
    }
    bug("strided slice refusal {} has no text", static_cast<int>(r.kind));
}

std::vector<Tensor> strided_slice_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(4);
    const Tensor& x = ctx.input(0);
    for (size_t i = 1; i < 4; ++i) {
        if (ctx.input(i).rank() != 1) ctx.fail("begin, end and strides must be vectors");
    }
    const DenseSlice spec = strided_slice_spec(ctx, x.shape(), index_values(ctx, ctx.input(1), "begin"),
                                               index_values(ctx, ctx.input(2), "end"), index_values(ctx, ctx.input(3), "strides"));
    const auto in_strides = strides_of(x.shape());
    int64_t base = 0;
    Ints steps(spec.processing.size());
    for (size_t k = 0; k < spec.processing.size(); ++k) {
        if (spec.processing[k] > 0) base += spec.begin[k] * in_strides[k];
        // A stride is only taken between two elements; alone, it may lie far past the data.
        steps[k] = spec.processing[k] > 1 ? spec.stride[k] * in_strides[k] : 0;
    }
    return outputs(strided_gather(x, spec.processing, base, steps).reshaped(spec.final_shape()));
}

std::vector<TensorInfo> strided_slice_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(4);
    const auto& x = ctx.input(0);
    const auto strides = ctx.known_ints(3);
    if (!x.shape.known_rank || !strides) return {info(x.dtype, StaticShape::unknown())};
    const DenseSlice spec = strided_slice_spec(ctx, x.shape.dims, ctx.known_ints(1), ctx.known_ints(2), *strides);
    return {info(x.dtype, StaticShape::of(spec.final_shape()))};
}

// Slice sizes with -1 ("to the end") resolved and bounds checked; unknown sizes stay -1.
template <typename Ctx>
Shape slice_sizes(const Ctx& ctx, const Shape& input, const Ints& begin, const Ints& size) {
    if (begin.size() != input.size() || size.size() != input.size()) {
        ctx.fail(fmt::format("begin {} and size {} must have one entry per input dimension of {}", shape_text(begin),
                             shape_text(size), shape_text(input)));
    }
    Shape out(input.size());
    for (size_t k = 0; k < input.size(); ++k) {
        const int64_t dim = input[k];
        if (begin[k] < 0 || size[k] < -1 || (dim >= 0 && (begin[k] > dim || size[k] > dim - begin[k]))) {
            ctx.fail(fmt::format("slice begin {} size {} does not fit dimension {} of {}", begin[k], size[k], k, shape_text(input)));
        }
        const int64_t s = size[k] == -1 ? (dim < 0 ? -1 : dim - begin[k]) : size[k];
        out[k] = s;
    }
    return out;
}

std::vector<Tensor> slice_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& x = ctx.input(0);
    const Ints begin = index_values(ctx, ctx.input(1), "begin");
    const Shape shape = slice_sizes(ctx, x.shape(), begin, index_values(ctx, ctx.input(2), "size"));
    const auto strides = strides_of(x.shape());
    int64_t base = 0;
    for (size_t k = 0; k < begin.size(); ++k) base += begin[k] * strides[k];
    return outputs(strided_gather(x, shape, num_elements(shape) == 0 ? 0 : base, strides));
}

std::vector<TensorInfo> slice_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    const auto& x = ctx.input(0);
    const auto begin = ctx.known_ints(1);
    const auto size = ctx.known_ints(2);
    if (x.shape.known_rank && begin && size) return {info(x.dtype, StaticShape::of(slice_sizes(ctx, x.shape.dims, *begin, *size)))};
    if (size) {
        bool to_end = false;
        for (const int64_t s : *size) to_end |= s == -1;
        if (!to_end) return {info(x.dtype, StaticShape::of(*size))};
        return {info(x.dtype, StaticShape::of_rank(static_cast<int64_t>(size->size())))};
    }
    if (x.shape.known_rank) return {info(x.dtype, StaticShape::of_rank(x.shape.rank()))};
    return {info(x.dtype, StaticShape::unknown())};
}

// ---------------------------------------------------------------------------------------------
// Split, SplitV

std::vector<Tensor> split_along(const Tensor& x, int64_t axis, const Ints& sizes) {
    const auto strides = strides_of(x.shape());
    std::vector<Tensor> outs;
    int64_t at = 0;
    for (const int64_t size : sizes) {
        Shape shape = x.shape();
        shape[axis] = size;
        outs.push_back(strided_gather(x, shape, size == 0 ? 0 : at * strides[axis], strides));
        at += size;
    }
    return outs;
}

// The outputs a split may have: a count read from the graph, checked before one is made.
constexpr int64_t kMaxSplitOutputs = int64_t{1} << 16;

template <typename Ctx>
int64_t output_count(const Ctx& ctx, int64_t num_split) {
    if (num_split < 0) ctx.fail("the number of outputs is unknown");
    if (num_split > kMaxSplitOutputs) ctx.fail(fmt::format("num_split {} is more outputs than the {} a node may have", num_split, kMaxSplitOutputs));
    return num_split;
}

template <typename Ctx>
Ints even_split(const Ctx& ctx, int64_t dim, int64_t num_split) {
    if (num_split <= 0) ctx.fail(fmt::format("num_split {} must be positive", num_split));
    output_count(ctx, num_split);
    if (dim >= 0 && dim % num_split != 0) ctx.fail(fmt::format("dimension of size {} does not split into {} equal parts", dim, num_split));
    return Ints(static_cast<size_t>(num_split), dim < 0 ? -1 : dim / num_split);
}

// SplitV sizes with one -1 resolved; unknown where the dimension is unknown.
template <typename Ctx>
Ints resolve_split_sizes(const Ctx& ctx, Ints sizes, int64_t dim) {
    int64_t known = 0;
    int unknown_at = -1;
    for (size_t k = 0; k < sizes.size(); ++k) {
        if (sizes[k] == -1) {
            if (unknown_at >= 0) ctx.fail("only one split size may be -1");
            unknown_at = static_cast<int>(k);
        } else if (sizes[k] < 0) {
            ctx.fail(fmt::format("split size {} is negative", sizes[k]));
        } else {
            const std::optional<int64_t> sum = checked_add(known, sizes[k]);
            if (!sum) ctx.fail(fmt::format("split sizes {} add up past a 64-bit size", shape_text(sizes)));
            known = *sum;
        }
    }
    if (dim < 0) return sizes;
    if (unknown_at >= 0) {
        if (known > dim) ctx.fail(fmt::format("split sizes {} exceed the dimension of size {}", shape_text(sizes), dim));
        sizes[static_cast<size_t>(unknown_at)] = dim - known;
    } else if (known != dim) {
        ctx.fail(fmt::format("split sizes {} do not add up to the dimension of size {}", shape_text(sizes), dim));
    }
    return sizes;
}

int64_t scalar_axis(const KernelContext& ctx, size_t i, int64_t rank) {
    const Ints axis = index_values(ctx, ctx.input(i), "the axis");
    if (axis.size() != 1) ctx.fail("the axis must be a scalar");
    return normalize_axis(ctx, axis[0], rank);
}

std::vector<Tensor> split_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(1);
    const int64_t axis = scalar_axis(ctx, 0, x.rank());
    return split_along(x, axis, even_split(ctx, x.shape()[axis], get_attr_int(ctx.node, "num_split")));
}

std::vector<Tensor> split_v_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& x = ctx.input(0);
    const int64_t axis = scalar_axis(ctx, 2, x.rank());
    const Ints sizes = resolve_split_sizes(ctx, index_values(ctx, ctx.input(1), "the split sizes"), x.shape()[axis]);
    const int64_t num_split = get_attr_int(ctx.node, "num_split", static_cast<int64_t>(sizes.size()));
    if (num_split != static_cast<int64_t>(sizes.size())) ctx.fail(fmt::format("{} split sizes for num_split {}", sizes.size(), num_split));
    return split_along(x, axis, sizes);
}

std::vector<TensorInfo> split_outputs(const ShapeContext& ctx, const TensorInfo& x, const std::optional<Ints>& axis_value,
                                      int64_t num_split, const std::optional<Ints>& sizes) {
    std::vector<TensorInfo> outs(static_cast<size_t>(output_count(ctx, num_split)), info(x.dtype, StaticShape::unknown()));
    if (!x.shape.known_rank) return outs;
    if (!axis_value) {
        for (auto& out : outs) out.shape = StaticShape::of_rank(x.shape.rank());
        return outs;
    }
    if (axis_value->size() != 1) ctx.fail("the axis must be a scalar");
    const int64_t axis = normalize_axis(ctx, (*axis_value)[0], x.shape.rank());
    const int64_t dim = x.shape.dims[axis];
    Ints parts = sizes ? resolve_split_sizes(ctx, *sizes, dim) : even_split(ctx, dim, num_split);
    if (static_cast<int64_t>(parts.size()) != num_split) ctx.fail(fmt::format("{} split sizes for num_split {}", parts.size(), num_split));
    for (size_t i = 0; i < outs.size(); ++i) {
        Shape shape = x.shape.dims;
        shape[axis] = parts[i];
        outs[i].shape = StaticShape::of(shape);
    }
    return outs;
}

std::vector<TensorInfo> split_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    return split_outputs(ctx, ctx.input(1), ctx.known_ints(0), get_attr_int(ctx.node, "num_split"), std::nullopt);
}

std::vector<TensorInfo> split_v_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    const auto sizes = ctx.known_ints(1);
    const int64_t num_split = get_attr_int(ctx.node, "num_split", sizes ? static_cast<int64_t>(sizes->size()) : -1);
    if (!sizes) {
        const auto& x = ctx.input(0);
        const auto shape = x.shape.known_rank ? StaticShape::of_rank(x.shape.rank()) : StaticShape::unknown();
        return std::vector<TensorInfo>(static_cast<size_t>(output_count(ctx, num_split)), info(x.dtype, shape));
    }
    return split_outputs(ctx, ctx.input(0), ctx.known_ints(2), num_split, sizes);
}

// ---------------------------------------------------------------------------------------------
// GatherV2, Gather

struct GatherGeometry {
    int64_t batch_dims, axis;
};

template <typename Ctx>
GatherGeometry gather_geometry(const Ctx& ctx, int64_t params_rank, int64_t indices_rank, int64_t axis_value) {
    int64_t batch_dims = get_attr_int(ctx.node, "batch_dims", 0);
    if (batch_dims < 0) batch_dims += indices_rank;
    if (batch_dims < 0 || batch_dims > indices_rank) ctx.fail(fmt::format("batch_dims {} is out of range", batch_dims));
    const int64_t axis = normalize_axis(ctx, axis_value, params_rank);
    if (axis < batch_dims) ctx.fail(fmt::format("axis {} must not be less than batch_dims {}", axis, batch_dims));
    return {batch_dims, axis};
}

// params[:axis] + indices[batch_dims:] + params[axis + 1:]
Shape gather_shape_of(const Shape& params, const Shape& indices, const GatherGeometry& g) {
    Shape shape(params.begin(), params.begin() + g.axis);
    shape.insert(shape.end(), indices.begin() + g.batch_dims, indices.end());
    shape.insert(shape.end(), params.begin() + g.axis + 1, params.end());
    return shape;
}

std::vector<Tensor> gather_with_axis(const KernelContext& ctx, int64_t axis_value) {
    const Tensor& params = ctx.input(0);
    const Tensor& indices = ctx.input(1);
    if (params.rank() == 0) ctx.fail("params must not be a scalar");
    const GatherGeometry g = gather_geometry(ctx, params.rank(), indices.rank(), axis_value);
    for (int64_t k = 0; k < g.batch_dims; ++k) {
        if (params.shape()[k] != indices.shape()[k]) {
            ctx.fail(fmt::format("params {} and indices {} differ in batch dimension {}", shape_text(params.shape()),
                                 shape_text(indices.shape()), k));
        }
    }
    const Ints index = index_values(ctx, indices, "indices");
    const Shape& p = params.shape();
    const int64_t batch = num_elements(Shape(p.begin(), p.begin() + g.batch_dims));
    const int64_t outer = num_elements(Shape(p.begin() + g.batch_dims, p.begin() + g.axis));
    const int64_t limit = p[g.axis];
    const int64_t inner = num_elements(Shape(p.begin() + g.axis + 1, p.end()));
    const int64_t per_batch = batch == 0 ? 0 : static_cast<int64_t>(index.size()) / batch;
    const Shape shape = gather_shape_of(p, indices.shape(), g);
    Tensor out(params.dtype(), shape);
    std::vector<int64_t> offsets;
    offsets.reserve(static_cast<size_t>(num_elements(shape)));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t i = 0; i < per_batch; ++i) {
                const int64_t at = index[static_cast<size_t>(b * per_batch + i)];
                if (at < 0 || at >= limit) ctx.fail(fmt::format("index {} is not in [0, {})", at, limit));
                const int64_t base = ((b * outer + o) * limit + at) * inner;
                for (int64_t q = 0; q < inner; ++q) offsets.push_back(base + q);
            }
        }
    }
    gather_into(out, params, offsets);
    return outputs(std::move(out));
}

std::vector<Tensor> gather_v2_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Ints axis = index_values(ctx, ctx.input(2), "the axis");
    if (axis.size() != 1) ctx.fail("the axis must be a scalar");
    return gather_with_axis(ctx, axis[0]);
}

std::vector<Tensor> gather_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    return gather_with_axis(ctx, 0);
}

std::vector<TensorInfo> gather_static(const ShapeContext& ctx, const std::optional<Ints>& axis) {
    const auto& params = ctx.input(0);
    const auto& indices = ctx.input(1);
    if (!params.shape.known_rank || !indices.shape.known_rank) return {info(params.dtype, StaticShape::unknown())};
    if (!axis) return {info(params.dtype, StaticShape::of_rank(params.shape.rank() + indices.shape.rank() - 1))};
    if (axis->size() != 1) ctx.fail("the axis must be a scalar");
    const GatherGeometry g = gather_geometry(ctx, params.shape.rank(), indices.shape.rank(), (*axis)[0]);
    return {info(params.dtype, StaticShape::of(gather_shape_of(params.shape.dims, indices.shape.dims, g)))};
}

std::vector<TensorInfo> gather_v2_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    return gather_static(ctx, ctx.known_ints(2));
}

std::vector<TensorInfo> gather_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    return gather_static(ctx, Ints{0});
}

}  // namespace

std::span<const OpEntry> slice_ops() {
    static constexpr OpEntry ops[] = {
        {"StridedSlice", strided_slice_kernel, strided_slice_shape},
        {"Slice", slice_kernel, slice_shape},
        {"Split", split_kernel, split_shape},
        {"SplitV", split_v_kernel, split_v_shape},
        {"GatherV2", gather_v2_kernel, gather_v2_shape},
        {"Gather", gather_kernel, gather_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
