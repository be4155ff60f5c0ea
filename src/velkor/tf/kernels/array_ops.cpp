// Array ops: constants, placeholders, casts and every op that moves elements without arithmetic.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {
namespace {

using Ints = std::vector<int64_t>;

DataType input_dtype(const ShapeContext& ctx, size_t i) { return ctx.input(i).dtype; }

// ---------------------------------------------------------------------------------------------
// Const, Identity, Placeholder, PlaceholderWithDefault

std::vector<Tensor> const_kernel(const KernelContext& ctx) { return {get_attr_tensor(ctx.node, "value")}; }

std::vector<TensorInfo> const_shape(const ShapeContext& ctx) {
    const AttrValue* value = find_attr(ctx.node, "value");
    if (!value || value->value_case() != AttrValue::kTensor) ctx.fail("has no tensor value");
    return {info(value->tensor().dtype(), StaticShape::of(shape_from_proto(value->tensor().tensor_shape())))};
}

std::vector<Tensor> identity_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return {ctx.input(0)};
}

std::vector<TensorInfo> identity_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    return {ctx.input(0)};
}

std::vector<Tensor> placeholder_kernel(const KernelContext& ctx) { ctx.fail("a placeholder needs a fed value"); }

StaticShape placeholder_attr_shape(const NodeDef& node) {
    if (!find_attr(node, "shape")) return StaticShape::unknown();
    bool unknown_rank = false;
    Shape dims = get_attr_shape(node, "shape", &unknown_rank);
    return unknown_rank ? StaticShape::unknown() : StaticShape::of(std::move(dims));
}

std::vector<TensorInfo> placeholder_shape(const ShapeContext& ctx) {
    return {info(get_attr_type(ctx.node, "dtype"), placeholder_attr_shape(ctx.node))};
}

std::vector<TensorInfo> placeholder_with_default_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    StaticShape shape = placeholder_attr_shape(ctx.node);
    if (!shape.known_rank) shape = ctx.input(0).shape;
    return {info(ctx.input(0).dtype, shape)};
}

// ---------------------------------------------------------------------------------------------
// Cast

template <typename To, typename From>
To cast_value(From v) {
    if constexpr (std::is_same_v<To, bool>) {
        return static_cast<acc_t<From>>(v) != acc_t<From>(0);
    } else if constexpr (is_float_v<To>) {
        return static_cast<To>(static_cast<acc_t<To>>(static_cast<acc_t<From>>(v)));
    } else if constexpr (is_float_v<From>) {
        // Out of range the C cast is undefined; saturate, NaN gives 0.
        const double d = static_cast<double>(static_cast<acc_t<From>>(v));
        if (std::isnan(d)) return To{0};
        if (d <= static_cast<double>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
        if (d >= static_cast<double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
        return static_cast<To>(d);
    } else {
        return static_cast<To>(v);  // integers wrap
    }
}

std::vector<Tensor> cast_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    const Tensor& x = ctx.input(0);
    const DataType to = get_attr_type(ctx.node, "DstT");
    Tensor out(to, x.shape());
    dispatch<kNumbers>(ctx, x.dtype(), [&](auto from) {
        using From = decltype(from);
        const auto src = data<From>(x);
        dispatch<kNumbers>(ctx, to, [&](auto target) {
            using To = decltype(target);
            auto dst = mutable_data<To>(out);
            for (size_t i = 0; i < src.size(); ++i) dst[i] = cast_value<To>(src[i]);
        });
    });
    return {out};
}

std::vector<TensorInfo> cast_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    return {info(get_attr_type(ctx.node, "DstT"), ctx.input(0).shape)};
}

// ---------------------------------------------------------------------------------------------
// Reshape, ExpandDims, Squeeze

// Resolves one -1 in a requested shape; fails when the element count cannot match.
template <typename Ctx>
Shape resolve_reshape(const Ctx& ctx, const Ints& requested, int64_t count) {
    Shape shape = requested;
    int64_t known = 1;
    int unknown_at = -1;
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == -1) {
            if (unknown_at >= 0) ctx.fail("only one dimension of the new shape may be -1");
            unknown_at = static_cast<int>(k);
        } else if (shape[k] < 0) {
            ctx.fail(fmt::format("size {} of the new shape is negative", shape[k]));
        } else {
            known *= shape[k];
        }
    }
    if (unknown_at >= 0) {
        if (count >= 0) {
            if (known == 0 || count % known != 0) {
                ctx.fail(fmt::format("cannot reshape a tensor with {} elements to shape {}", count, shape_text(requested)));
            }
            shape[static_cast<size_t>(unknown_at)] = count / known;
        }
    } else if (count >= 0 && known != count) {
        ctx.fail(fmt::format("cannot reshape a tensor with {} elements to shape {}", count, shape_text(requested)));
    }
    return shape;
}

std::vector<Tensor> reshape_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    if (ctx.input(1).rank() > 1) ctx.fail("the new shape must be a vector");
    const Shape shape = resolve_reshape(ctx, index_values(ctx, ctx.input(1), "the new shape"), x.num_elements());
    return {x.reshaped(shape)};
}

std::vector<TensorInfo> reshape_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    if (const auto requested = ctx.known_ints(1)) {
        return {info(x.dtype, StaticShape::of(resolve_reshape(ctx, *requested, x.shape.num_elements())))};
    }
    const auto& s = ctx.input(1).shape;
    if (s.known_rank && s.rank() == 1 && s.dims[0] >= 0) return {info(x.dtype, StaticShape::of_rank(s.dims[0]))};
    return {info(x.dtype, StaticShape::unknown())};
}

template <typename Ctx>
int64_t expand_axis(const Ctx& ctx, const Ints& dim, int64_t rank) {
    if (dim.size() != 1) ctx.fail("the dimension to insert must be a single value");
    const int64_t d = dim[0];
    if (d < -rank - 1 || d > rank) ctx.fail(fmt::format("dimension {} is out of range for rank {}", d, rank));
    return d < 0 ? d + rank + 1 : d;
}

std::vector<Tensor> expand_dims_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const int64_t at = expand_axis(ctx, index_values(ctx, ctx.input(1), "the dimension"), x.rank());
    Shape shape = x.shape();
    shape.insert(shape.begin() + at, 1);
    return {x.reshaped(shape)};
}

std::vector<TensorInfo> expand_dims_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const auto dim = ctx.known_ints(1);
    if (!x.shape.known_rank) return {info(x.dtype, StaticShape::unknown())};
    if (!dim) return {info(x.dtype, StaticShape::of_rank(x.shape.rank() + 1))};
    Shape shape = x.shape.dims;
    shape.insert(shape.begin() + expand_axis(ctx, *dim, x.shape.rank()), 1);
    return {info(x.dtype, StaticShape::of(shape))};
}

Ints squeeze_dims(const NodeDef& node) {
    if (find_attr(node, "squeeze_dims")) return get_attr_ints(node, "squeeze_dims");
    return get_attr_ints(node, "axis", {});
}

// Squeezes a static or concrete shape; unknown sizes (-1) count as 1 where a dimension is named.
template <typename Ctx>
StaticShape squeeze(const Ctx& ctx, const Shape& dims) {
    const auto rank = static_cast<int64_t>(dims.size());
    const Ints named = squeeze_dims(ctx.node);
    std::vector<bool> drop(dims.size(), false);
    for (const int64_t d : named) {
        const int64_t k = normalize_axis(ctx, d, rank);
        if (dims[k] != 1 && dims[k] != -1) {
            ctx.fail(fmt::format("cannot squeeze dimension {} of size {}", d, dims[k]));
        }
        drop[k] = true;
    }
    Shape out;
    for (size_t k = 0; k < dims.size(); ++k) {
        if (named.empty()) {
            if (dims[k] == -1) return StaticShape::unknown();  // it may or may not be squeezed
            if (dims[k] == 1) continue;
        } else if (drop[k]) {
            continue;
        }
        out.push_back(dims[k]);
    }
    return StaticShape::of(out);
}

std::vector<Tensor> squeeze_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return {ctx.input(0).reshaped(squeeze(ctx, ctx.input(0).shape()).dims)};
}

std::vector<TensorInfo> squeeze_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& x = ctx.input(0);
    if (!x.shape.known_rank) return {info(x.dtype, StaticShape::unknown())};
    return {info(x.dtype, squeeze(ctx, x.shape.dims))};
}

// ---------------------------------------------------------------------------------------------
// Transpose

template <typename Ctx>
void check_permutation(const Ctx& ctx, const Ints& perm, int64_t rank) {
    if (static_cast<int64_t>(perm.size()) != rank) {
        ctx.fail(fmt::format("the permutation {} does not match rank {}", shape_text(perm), rank));
    }
    std::vector<bool> seen(perm.size(), false);
    for (const int64_t p : perm) {
        if (p < 0 || p >= rank || seen[p]) ctx.fail(fmt::format("{} is not a permutation", shape_text(perm)));
        seen[p] = true;
    }
}

std::vector<Tensor> transpose_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Ints perm = index_values(ctx, ctx.input(1), "the permutation");
    check_permutation(ctx, perm, x.rank());
    const auto strides = strides_of(x.shape());
    Shape shape(perm.size());
    Ints steps(perm.size());
    for (size_t k = 0; k < perm.size(); ++k) {
        shape[k] = x.shape()[perm[k]];
        steps[k] = strides[perm[k]];
    }
    return {strided_gather(x, shape, 0, steps)};
}

std::vector<TensorInfo> transpose_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const auto perm = ctx.known_ints(1);
    if (!x.shape.known_rank) {
        if (perm) return {info(x.dtype, StaticShape::of_rank(static_cast<int64_t>(perm->size())))};
        return {info(x.dtype, StaticShape::unknown())};
    }
    if (!perm) return {info(x.dtype, StaticShape::of_rank(x.shape.rank()))};
    check_permutation(ctx, *perm, x.shape.rank());
    Shape shape(perm->size());
    for (size_t k = 0; k < perm->size(); ++k) shape[k] = x.shape.dims[(*perm)[k]];
    return {info(x.dtype, StaticShape::of(shape))};
}

// ---------------------------------------------------------------------------------------------
// Concat, ConcatV2, Pack, Unpack

Tensor concat_tensors(const std::vector<const Tensor*>& parts, int64_t axis, const Shape& out_shape) {
    Tensor out(parts.front()->dtype(), out_shape);
    const int64_t outer = num_elements(Shape(out_shape.begin(), out_shape.begin() + axis));
    if (out.num_elements() == 0) return out;
    std::vector<int64_t> chunk(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) chunk[p] = outer == 0 ? 0 : parts[p]->num_elements() / outer;
    if (out.dtype() == DT_STRING) {
        auto& dst = out.mutable_strings();
        size_t at = 0;
        for (int64_t r = 0; r < outer; ++r) {
            for (size_t p = 0; p < parts.size(); ++p) {
                for (int64_t i = 0; i < chunk[p]; ++i) dst[at++] = parts[p]->strings()[r * chunk[p] + i];
            }
        }
        return out;
    }
    const auto size = dtype_size(out.dtype());
    char* dst = out.mutable_bytes().data();
    for (int64_t r = 0; r < outer; ++r) {
        for (size_t p = 0; p < parts.size(); ++p) {
            const auto bytes = static_cast<size_t>(chunk[p] * size);
            std::memcpy(dst, parts[p]->bytes().data() + r * bytes, bytes);
            dst += bytes;
        }
    }
    return out;
}

// Checks the parts of a concat and gives the joined shape.
template <typename Ctx>
Shape concat_shape_of(const Ctx& ctx, const std::vector<const Tensor*>& parts, int64_t axis_value) {
    const Tensor& first = *parts.front();
    if (first.rank() == 0) ctx.fail("scalars cannot be concatenated");
    const int64_t axis = normalize_axis(ctx, axis_value, first.rank());
    Shape shape = first.shape();
    shape[axis] = 0;
    for (const Tensor* part : parts) {
        if (part->dtype() != first.dtype()) {
            ctx.fail(fmt::format("inputs of types {} and {} cannot be joined", dtype_name(first.dtype()), dtype_name(part->dtype())));
        }
        if (part->rank() != first.rank()) {
            ctx.fail(fmt::format("inputs of shapes {} and {} cannot be joined", shape_text(first.shape()), shape_text(part->shape())));
        }
        for (int64_t k = 0; k < first.rank(); ++k) {
            if (k != axis && part->shape()[k] != first.shape()[k]) {
                ctx.fail(fmt::format("inputs of shapes {} and {} cannot be joined on axis {}", shape_text(first.shape()),
                                     shape_text(part->shape()), axis_value));
            }
        }
        shape[axis] += part->shape()[axis];
    }
    return shape;
}

std::vector<Tensor> concat_with_axis(const KernelContext& ctx, size_t axis_input, size_t first, size_t last) {
    if (last <= first) ctx.fail("has nothing to join");
    const auto axis = index_values(ctx, ctx.input(axis_input), "the axis");
    if (axis.size() != 1) ctx.fail("the axis must be a scalar");
    std::vector<const Tensor*> parts;
    for (size_t i = first; i < last; ++i) parts.push_back(&ctx.inputs[i]);
    const Shape shape = concat_shape_of(ctx, parts, axis[0]);
    const int64_t norm = axis[0] < 0 ? axis[0] + parts.front()->rank() : axis[0];
    return {concat_tensors(parts, norm, shape)};
}

std::vector<Tensor> concat_v2_kernel(const KernelContext& ctx) {
    ctx.expect_min_inputs(2);
    return concat_with_axis(ctx, ctx.inputs.size() - 1, 0, ctx.inputs.size() - 1);
}

std::vector<Tensor> concat_kernel(const KernelContext& ctx) {
    ctx.expect_min_inputs(2);
    return concat_with_axis(ctx, 0, 1, ctx.inputs.size());
}

std::vector<TensorInfo> concat_static(const ShapeContext& ctx, size_t axis_input, size_t first, size_t last) {
    const DataType dtype = input_dtype(ctx, first);
    int64_t rank = -1;
    for (size_t i = first; i < last; ++i) {
        if (ctx.input(i).shape.known_rank) rank = ctx.input(i).shape.rank();
    }
    const auto axis = ctx.known_ints(axis_input);
    if (rank < 0) return {info(dtype, StaticShape::unknown())};
    if (rank == 0) ctx.fail("scalars cannot be concatenated");
    if (!axis) return {info(dtype, StaticShape::of_rank(rank))};
    if (axis->size() != 1) ctx.fail("the axis must be a scalar");
    const int64_t a = normalize_axis(ctx, (*axis)[0], rank);
    Shape shape(static_cast<size_t>(rank), -1);
    int64_t joined = 0;
    for (size_t i = first; i < last; ++i) {
        const auto& s = ctx.input(i).shape;
        if (!s.known_rank) {
            joined = -1;
            continue;
        }
        if (s.rank() != rank) ctx.fail(fmt::format("inputs of shapes {} and rank {} cannot be joined", s.text(), rank));
        for (int64_t k = 0; k < rank; ++k) {
            if (k == a) joined = joined < 0 || s.dims[k] < 0 ? -1 : joined + s.dims[k];
            else shape[k] = merge_dim(ctx, shape[k], s.dims[k]);
        }
    }
    shape[a] = joined;
    return {info(dtype, StaticShape::of(shape))};
}

std::vector<TensorInfo> concat_v2_shape(const ShapeContext& ctx) {
    ctx.expect_min_inputs(2);
    return concat_static(ctx, ctx.inputs.size() - 1, 0, ctx.inputs.size() - 1);
}

std::vector<TensorInfo> concat_shape(const ShapeContext& ctx) {
    ctx.expect_min_inputs(2);
    return concat_static(ctx, 0, 1, ctx.inputs.size());
}

template <typename Ctx>
int64_t pack_axis(const Ctx& ctx, int64_t rank) {
    const int64_t axis = get_attr_int(ctx.node, "axis", 0);
    if (axis < -rank - 1 || axis > rank) ctx.fail(fmt::format("axis {} is out of range for rank {}", axis, rank + 1));
    return axis < 0 ? axis + rank + 1 : axis;
}

std::vector<Tensor> pack_kernel(const KernelContext& ctx) {
    ctx.expect_min_inputs(1);
    const Tensor& first = ctx.input(0);
    const int64_t axis = pack_axis(ctx, first.rank());
    Shape expanded = first.shape();
    expanded.insert(expanded.begin() + axis, 1);
    std::vector<Tensor> parts;
    for (const Tensor& t : ctx.inputs) {
        if (t.shape() != first.shape() || t.dtype() != first.dtype()) {
            ctx.fail(fmt::format("inputs {} and {} cannot be stacked", describe(first), describe(t)));
        }
        parts.push_back(t.reshaped(expanded));
    }
    std::vector<const Tensor*> pointers;
    for (const Tensor& t : parts) pointers.push_back(&t);
    Shape shape = expanded;
    shape[axis] = static_cast<int64_t>(parts.size());
    return {concat_tensors(pointers, axis, shape)};
}

std::vector<TensorInfo> pack_shape(const ShapeContext& ctx) {
    ctx.expect_min_inputs(1);
    StaticShape merged = StaticShape::unknown();
    for (const auto& in : ctx.inputs) {
        if (!in.shape.known_rank) continue;
        if (!merged.known_rank) {
            merged = in.shape;
            continue;
        }
        if (in.shape.rank() != merged.rank()) ctx.fail(fmt::format("inputs {} and {} cannot be stacked", merged.text(), in.shape.text()));
        for (size_t k = 0; k < merged.dims.size(); ++k) merged.dims[k] = merge_dim(ctx, merged.dims[k], in.shape.dims[k]);
    }
    const DataType dtype = input_dtype(ctx, 0);
    if (!merged.known_rank) return {info(dtype, StaticShape::unknown())};
    const int64_t axis = pack_axis(ctx, merged.rank());
    merged.dims.insert(merged.dims.begin() + axis, static_cast<int64_t>(ctx.inputs.size()));
    return {info(dtype, merged)};
}

std::vector<Tensor> unpack_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    const Tensor& x = ctx.input(0);
    if (x.rank() == 0) ctx.fail("a scalar cannot be unstacked");
    const int64_t axis = normalize_axis(ctx, get_attr_int(ctx.node, "axis", 0), x.rank());
    const int64_t num = get_attr_int(ctx.node, "num", x.shape()[axis]);
    if (num != x.shape()[axis]) ctx.fail(fmt::format("num {} does not match dimension {} of {}", num, axis, shape_text(x.shape())));
    const auto strides = strides_of(x.shape());
    Shape shape = x.shape();
    shape.erase(shape.begin() + axis);
    Ints steps = strides;
    steps.erase(steps.begin() + axis);
    std::vector<Tensor> outs;
    for (int64_t i = 0; i < num; ++i) outs.push_back(strided_gather(x, shape, i * strides[axis], steps));
    return outs;
}

std::vector<TensorInfo> unpack_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& x = ctx.input(0);
    const int64_t num = get_attr_int(ctx.node, "num", -1);
    if (!x.shape.known_rank) {
        if (num < 0) ctx.fail("the number of outputs is unknown");
        return std::vector<TensorInfo>(static_cast<size_t>(num), info(x.dtype, StaticShape::unknown()));
    }
    if (x.shape.rank() == 0) ctx.fail("a scalar cannot be unstacked");
    const int64_t axis = normalize_axis(ctx, get_attr_int(ctx.node, "axis", 0), x.shape.rank());
    const int64_t count = merge_dim(ctx, num, x.shape.dims[axis]);
    if (count < 0) ctx.fail("the number of outputs is unknown");
    Shape shape = x.shape.dims;
    shape.erase(shape.begin() + axis);
    return std::vector<TensorInfo>(static_cast<size_t>(count), info(x.dtype, StaticShape::of(shape)));
}

// ---------------------------------------------------------------------------------------------
// StridedSlice and Slice

struct SliceSpec {
    Shape processing;  // the sliced shape before new and shrunk axes
    Shape final_shape;
    Ints begin, strides;  // per input axis, canonical
};

// The strided-slice rules: masks and an ellipsis turned into one begin/stride per input axis.
// `input` may hold unknown sizes (-1); without `begin`/`end` values the sizes that depend on
// them stay unknown.
template <typename Ctx>
SliceSpec strided_slice_spec(const Ctx& ctx, const Shape& input, const std::optional<Ints>& begin_values,
                             const std::optional<Ints>& end_values, const Ints& strides_values) {
    const int64_t begin_mask_in = get_attr_int(ctx.node, "begin_mask", 0);
    const int64_t end_mask_in = get_attr_int(ctx.node, "end_mask", 0);
    int64_t ellipsis_mask = get_attr_int(ctx.node, "ellipsis_mask", 0);
    const int64_t new_axis_mask = get_attr_int(ctx.node, "new_axis_mask", 0);
    const int64_t shrink_mask_in = get_attr_int(ctx.node, "shrink_axis_mask", 0);

    const auto sparse_dims_given = static_cast<int64_t>(strides_values.size());
    if ((begin_values && static_cast<int64_t>(begin_values->size()) != sparse_dims_given) ||
        (end_values && static_cast<int64_t>(end_values->size()) != sparse_dims_given) || sparse_dims_given >= 32) {
        ctx.fail("begin, end and strides must be vectors of one equal length below 32");
    }
    if (ellipsis_mask & (ellipsis_mask - 1)) ctx.fail("a slice may hold one ellipsis at most");

    // An ellipsis, explicit or implied at the end, covers the axes no other entry names.
    int64_t sparse_dims = sparse_dims_given;
    int64_t new_axes_after_ellipsis = 0;
    bool ellipsis_seen = false;
    for (int64_t i = 0; i < sparse_dims; ++i) {
        if (ellipsis_seen && ((int64_t{1} << i) & new_axis_mask)) ++new_axes_after_ellipsis;
        if ((int64_t{1} << i) & ellipsis_mask) ellipsis_seen = true;
    }
    if (!ellipsis_seen) {
        ellipsis_mask |= int64_t{1} << sparse_dims;
        ++sparse_dims;
    }

    constexpr int64_t kNewAxis = -1;
    constexpr int64_t kShrinkAxis = -2;
    const auto dims = static_cast<int64_t>(input.size());
    Ints begin(dims, 0), end(dims, 0), strides(dims, 1);
    int64_t begin_mask = 0, end_mask = 0, shrink_mask = 0;
    Ints final_gather;
    int64_t full = 0;
    for (int64_t i = 0; i < sparse_dims; ++i) {
        const int64_t bit = int64_t{1} << i;
        if (bit & ellipsis_mask) {
            const int64_t next = std::min(dims - (sparse_dims - i) + 1 + new_axes_after_ellipsis, dims);
            for (; full < next; ++full) {
                begin[full] = end[full] = 0;
                strides[full] = 1;
                begin_mask |= int64_t{1} << full;
                end_mask |= int64_t{1} << full;
                final_gather.push_back(full);
            }
        } else if (bit & new_axis_mask) {
            final_gather.push_back(kNewAxis);
        } else {
            if (full == dims) ctx.fail(fmt::format("slice index {} is out of range for rank {}", full, dims));
            if (begin_values) begin[full] = (*begin_values)[i];
            if (end_values) end[full] = (*end_values)[i];
            strides[full] = strides_values[i];
            if (begin_mask_in & bit) begin_mask |= int64_t{1} << full;
            if (end_mask_in & bit) end_mask |= int64_t{1} << full;
            if (shrink_mask_in & bit) {
                final_gather.push_back(kShrinkAxis);
                shrink_mask |= int64_t{1} << full;
            } else {
                final_gather.push_back(full);
            }
            ++full;
        }
    }

    SliceSpec spec;
    const bool known_bounds = begin_values && end_values;
    for (int64_t i = 0; i < dims; ++i) {
        const int64_t stride = strides[i];
        const int64_t dim = input[i];
        if (stride == 0) ctx.fail(fmt::format("stride {} is zero", i));
        const bool shrink = shrink_mask & (int64_t{1} << i);
        if (shrink && stride <= 0) ctx.fail("an index (not a range) must have a positive stride");
        const bool masked_begin = begin_mask & (int64_t{1} << i);
        const bool masked_end = end_mask & (int64_t{1} << i);
        if (dim == -1) {
            spec.processing.push_back(shrink ? 1 : -1);
            continue;
        }
        // Valid positions: [0, dim] going forward, [-1, dim - 1] going backward.
        const int64_t lo = stride > 0 ? 0 : -1;
        const int64_t hi = stride > 0 ? dim : dim - 1;
        auto canonical = [&](int64_t x, bool masked, bool is_begin) {
            if (masked) return (stride > 0) == is_begin ? lo : hi;
            const int64_t fwd = x < 0 ? dim + x : x;
            return std::clamp(fwd, lo, hi);
        };
        int64_t size = -1;
        if (known_bounds) {
            if (shrink) {
                const int64_t fwd = begin[i] < 0 ? dim + begin[i] : begin[i];
                if (fwd < 0 || fwd >= dim) ctx.fail(fmt::format("slice index {} of dimension {} is out of bounds", begin[i], i));
                begin[i] = fwd;
                end[i] = fwd + 1;
            } else {
                begin[i] = canonical(begin[i], masked_begin, true);
                end[i] = canonical(end[i], masked_end, false);
            }
            const int64_t interval = end[i] - begin[i];
            if (interval == 0 || ((interval < 0) != (stride < 0))) size = 0;
            else size = interval / stride + (interval % stride != 0 ? 1 : 0);
        } else if (shrink) {
            size = 1;
        } else if (masked_begin && masked_end) {
            const int64_t interval = stride < 0 ? -dim : dim;
            size = interval == 0 ? 0 : interval / stride + (interval % stride != 0 ? 1 : 0);
        }
        spec.processing.push_back(size);
    }
    for (const int64_t g : final_gather) {
        if (g >= 0) spec.final_shape.push_back(spec.processing[g]);
        else if (g == kNewAxis) spec.final_shape.push_back(1);
    }
    spec.begin = begin;
    spec.strides = strides;
    return spec;
}

std::vector<Tensor> strided_slice_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(4);
    const Tensor& x = ctx.input(0);
    for (size_t i = 1; i < 4; ++i) {
        if (ctx.input(i).rank() != 1) ctx.fail("begin, end and strides must be vectors");
    }
    const SliceSpec spec = strided_slice_spec(ctx, x.shape(), index_values(ctx, ctx.input(1), "begin"),
                                              index_values(ctx, ctx.input(2), "end"), index_values(ctx, ctx.input(3), "strides"));
    const auto in_strides = strides_of(x.shape());
    int64_t base = 0;
    Ints steps(spec.processing.size());
    for (size_t k = 0; k < spec.processing.size(); ++k) {
        if (spec.processing[k] > 0) base += spec.begin[k] * in_strides[k];
        steps[k] = spec.strides[k] * in_strides[k];
    }
    return {strided_gather(x, spec.processing, base, steps).reshaped(spec.final_shape)};
}

std::vector<TensorInfo> strided_slice_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(4);
    const auto& x = ctx.input(0);
    const auto strides = ctx.known_ints(3);
    if (!x.shape.known_rank || !strides) return {info(x.dtype, StaticShape::unknown())};
    const SliceSpec spec = strided_slice_spec(ctx, x.shape.dims, ctx.known_ints(1), ctx.known_ints(2), *strides);
    return {info(x.dtype, StaticShape::of(spec.final_shape))};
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
        const int64_t s = size[k] == -1 ? (dim < 0 ? -1 : dim - begin[k]) : size[k];
        if (begin[k] < 0 || s < -1 || (dim >= 0 && (begin[k] > dim || s > dim - begin[k]))) {
            ctx.fail(fmt::format("slice begin {} size {} does not fit dimension {} of {}", begin[k], size[k], k, shape_text(input)));
        }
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
    return {strided_gather(x, shape, num_elements(shape) == 0 ? 0 : base, strides)};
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

template <typename Ctx>
Ints even_split(const Ctx& ctx, int64_t dim, int64_t num_split) {
    if (num_split <= 0) ctx.fail(fmt::format("num_split {} must be positive", num_split));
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
            known += sizes[k];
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
    if (num_split < 0) ctx.fail("the number of outputs is unknown");
    std::vector<TensorInfo> outs(static_cast<size_t>(num_split), info(x.dtype, StaticShape::unknown()));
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
        if (num_split < 0) ctx.fail("the number of outputs is unknown");
        const auto shape = x.shape.known_rank ? StaticShape::of_rank(x.shape.rank()) : StaticShape::unknown();
        return std::vector<TensorInfo>(static_cast<size_t>(num_split), info(x.dtype, shape));
    }
    return split_outputs(ctx, ctx.input(0), ctx.known_ints(2), num_split, sizes);
}

// ---------------------------------------------------------------------------------------------
// Fill, Range, Tile

template <typename Ctx>
void check_dims(const Ctx& ctx, const Ints& dims) {
    for (const int64_t d : dims) {
        if (d < 0) ctx.fail(fmt::format("dimensions {} must not be negative", shape_text(dims)));
    }
}

std::vector<Tensor> fill_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    if (ctx.input(0).rank() != 1) ctx.fail("the dimensions must be a vector");
    if (ctx.input(1).rank() != 0) ctx.fail("the value must be a scalar");
    const Ints dims = index_values(ctx, ctx.input(0), "the dimensions");
    check_dims(ctx, dims);
    Tensor out(ctx.input(1).dtype(), dims);
    fill_with(out, ctx.input(1));
    return {out};
}

std::vector<TensorInfo> fill_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const DataType dtype = input_dtype(ctx, 1);
    if (const auto dims = ctx.known_ints(0)) {
        check_dims(ctx, *dims);
        return {info(dtype, StaticShape::of(*dims))};
    }
    const auto& s = ctx.input(0).shape;
    if (s.known_rank && s.rank() == 1 && s.dims[0] >= 0) return {info(dtype, StaticShape::of_rank(s.dims[0]))};
    return {info(dtype, StaticShape::unknown())};
}

// The element count of Range(start, limit, delta); fails on a zero delta, a sign that never
// reaches the limit, or an absurd count.
template <typename Ctx, typename A>
int64_t range_size(const Ctx& ctx, A start, A limit, A delta) {
    if (delta == 0) ctx.fail("delta must not be zero");
    if ((delta > 0 && start > limit) || (delta < 0 && start < limit)) {
        ctx.fail(fmt::format("start {} and limit {} do not fit the sign of delta {}", start, limit, delta));
    }
    long double size;
    if constexpr (std::is_integral_v<A>) {
        const auto span = static_cast<__int128>(limit) - start;
        const auto step = static_cast<__int128>(delta);
        size = static_cast<long double>((span < 0 ? -span : span) + (step < 0 ? -step : step) - 1) / (step < 0 ? -step : step);
        size = std::floor(size);
    } else {
        size = std::ceil(std::abs((static_cast<long double>(limit) - start) / delta));
    }
    if (!(size < static_cast<long double>(int64_t{1} << 40))) ctx.fail(fmt::format("a range of {} elements is too large", static_cast<double>(size)));
    return static_cast<int64_t>(size);
}

// Start, limit and delta in the type sizes are computed in.
template <typename T, typename Get>
auto range_bounds(Get get) {
    using A = std::conditional_t<is_float_v<T>, double, int64_t>;
    return std::array<A, 3>{static_cast<A>(static_cast<acc_t<T>>(get(0))), static_cast<A>(static_cast<acc_t<T>>(get(1))),
                            static_cast<A>(static_cast<acc_t<T>>(get(2)))};
}

std::vector<Tensor> range_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    for (size_t i = 0; i < 3; ++i) {
        if (ctx.input(i).rank() != 0) ctx.fail("start, limit and delta must be scalars");
        if (ctx.input(i).dtype() != ctx.input(0).dtype()) ctx.fail("start, limit and delta must have one type");
    }
    const DataType dtype = ctx.input(0).dtype();
    return dispatch<kFloats | kSigned>(ctx, dtype, [&](auto t) -> std::vector<Tensor> {
        using T = decltype(t);
        const auto [start, limit, delta] = range_bounds<T>([&](size_t i) { return data<T>(ctx.input(i))[0]; });
        Tensor out(dtype, {range_size(ctx, start, limit, delta)});
        auto dst = mutable_data<T>(out);
        // Accumulated in the element type, as the element type itself steps.
        acc_t<T> value = static_cast<acc_t<T>>(data<T>(ctx.input(0))[0]);
        const acc_t<T> step = static_cast<acc_t<T>>(data<T>(ctx.input(2))[0]);
        for (auto& d : dst) {
            d = static_cast<T>(value);
            value += step;
        }
        return {out};
    });
}

std::vector<TensorInfo> range_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(3);
    const DataType dtype = input_dtype(ctx, 0);
    if (!ctx.value(0) || !ctx.value(1) || !ctx.value(2) || dtype == DT_INVALID) return {info(dtype, StaticShape::of({-1}))};
    return dispatch<kFloats | kSigned>(ctx, dtype, [&](auto t) -> std::vector<TensorInfo> {
        using T = decltype(t);
        for (size_t i = 0; i < 3; ++i) {
            if (ctx.value(i)->dtype() != dtype || ctx.value(i)->num_elements() != 1) ctx.fail("start, limit and delta must be scalars of one type");
        }
        const auto [start, limit, delta] = range_bounds<T>([&](size_t i) { return data<T>(*ctx.value(i))[0]; });
        return {info(dtype, StaticShape::of({range_size(ctx, start, limit, delta)}))};
    });
}

std::vector<Tensor> tile_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    const Ints multiples = index_values(ctx, ctx.input(1), "the multiples");
    if (static_cast<int64_t>(multiples.size()) != x.rank()) {
        ctx.fail(fmt::format("{} multiples for an input of shape {}", multiples.size(), shape_text(x.shape())));
    }
    check_dims(ctx, multiples);
    // The output seen as [m0, d0, m1, d1, ...]: the multiple axes step 0.
    const auto strides = strides_of(x.shape());
    Shape split_shape, shape;
    Ints steps;
    for (size_t k = 0; k < multiples.size(); ++k) {
        split_shape.insert(split_shape.end(), {multiples[k], x.shape()[k]});
        steps.insert(steps.end(), {0, strides[k]});
        shape.push_back(multiples[k] * x.shape()[k]);
    }
    return {strided_gather(x, split_shape, 0, steps).reshaped(shape)};
}

std::vector<TensorInfo> tile_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(2);
    const auto& x = ctx.input(0);
    const auto multiples = ctx.known_ints(1);
    if (!multiples) return {info(x.dtype, x.shape.known_rank ? StaticShape::of_rank(x.shape.rank()) : StaticShape::unknown())};
    check_dims(ctx, *multiples);
    if (!x.shape.known_rank) return {info(x.dtype, StaticShape::of_rank(static_cast<int64_t>(multiples->size())))};
    if (static_cast<int64_t>(multiples->size()) != x.shape.rank()) {
        ctx.fail(fmt::format("{} multiples for an input of shape {}", multiples->size(), x.shape.text()));
    }
    Shape shape(multiples->size());
    for (size_t k = 0; k < shape.size(); ++k) shape[k] = x.shape.dims[k] < 0 ? -1 : x.shape.dims[k] * (*multiples)[k];
    return {info(x.dtype, StaticShape::of(shape))};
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
    return {out};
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

// ---------------------------------------------------------------------------------------------
// Shape, Size, Rank

template <typename Ctx>
DataType out_type(const Ctx& ctx) {
    const DataType type = attr_dtype(ctx.node, "out_type", DT_INT32);
    if (type != DT_INT32 && type != DT_INT64) ctx.fail(fmt::format("out_type {} must be int32 or int64", dtype_name(type)));
    return type;
}

std::vector<Tensor> shape_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    const Shape& s = ctx.input(0).shape();
    return {Tensor::from_int64s(out_type(ctx), {static_cast<int64_t>(s.size())}, s.empty() ? Ints{} : s)};
}

std::vector<Tensor> size_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return {Tensor::scalar(out_type(ctx), ctx.input(0).num_elements())};
}

std::vector<Tensor> rank_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return {Tensor::scalar(DT_INT32, ctx.input(0).rank())};
}

std::vector<TensorInfo> shape_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& s = ctx.input(0).shape;
    if (s.fully_defined()) {
        ctx.output_values = {Tensor::from_int64s(out_type(ctx), {s.rank()}, s.dims.empty() ? Ints{} : s.dims)};
    }
    return {info(out_type(ctx), StaticShape::of({s.rank()}))};
}

std::vector<TensorInfo> size_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& s = ctx.input(0).shape;
    if (s.fully_defined()) ctx.output_values = {Tensor::scalar(out_type(ctx), s.num_elements())};
    return {info(out_type(ctx), StaticShape::of({}))};
}

std::vector<TensorInfo> rank_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    const auto& s = ctx.input(0).shape;
    if (s.known_rank) ctx.output_values = {Tensor::scalar(DT_INT32, s.rank())};
    return {info(DT_INT32, StaticShape::of({}))};
}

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

Tensor pad_tensor(const Tensor& x, const std::vector<std::pair<int64_t, int64_t>>& pads, const Tensor* fill) {
    Shape shape = x.shape();
    for (size_t k = 0; k < shape.size(); ++k) shape[k] += pads[k].first + pads[k].second;
    Tensor out(x.dtype(), shape);
    if (fill) fill_with(out, *fill);  // the padded positions keep it
    const auto in_strides = strides_of(x.shape());
    std::vector<int64_t> offsets(static_cast<size_t>(num_elements(shape)));
    const auto out_strides = strides_of(shape);
    for (size_t i = 0; i < offsets.size(); ++i) {
        int64_t rest = static_cast<int64_t>(i), offset = 0;
        for (size_t k = 0; k < shape.size() && offset >= 0; ++k) {
            const int64_t pos = rest / out_strides[k] - pads[k].first;
            rest %= out_strides[k];
            if (pos < 0 || pos >= x.shape()[k]) offset = -1;
            else offset += pos * in_strides[k];
        }
        offsets[i] = offset;
    }
    gather_into(out, x, offsets);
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
    return {pad_tensor(x, pads, v2 ? &ctx.input(2) : nullptr)};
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
    const auto pads = pad_pairs(ctx, *paddings, rank, "paddings");
    Shape shape = x.shape.dims;
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] >= 0) shape[k] += pads[k].first + pads[k].second;
    }
    return {info(x.dtype, StaticShape::of(shape))};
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

// The output shape; unknown input sizes stay unknown.
template <typename Ctx>
Shape space_to_batch_shape_of(const Ctx& ctx, const Shape& in, const BlockGeometry& g) {
    Shape out = in;
    int64_t product = 1;
    for (size_t i = 0; i < g.block.size(); ++i) {
        product *= g.block[i];
        const int64_t dim = in[i + 1];
        if (dim < 0) continue;
        const int64_t padded = dim + g.pads[i].first + g.pads[i].second;
        if (padded % g.block[i] != 0) {
            ctx.fail(fmt::format("padded size {} of dimension {} is not a multiple of block size {}", padded, i + 1, g.block[i]));
        }
        out[i + 1] = padded / g.block[i];
    }
    out[0] = in[0] < 0 ? -1 : in[0] * product;
    return out;
}

template <typename Ctx>
Shape batch_to_space_shape_of(const Ctx& ctx, const Shape& in, const BlockGeometry& g) {
    Shape out = in;
    int64_t product = 1;
    for (const int64_t b : g.block) product *= b;
    if (in[0] >= 0 && in[0] % product != 0) {
        ctx.fail(fmt::format("batch size {} is not a multiple of the block size product {}", in[0], product));
    }
    out[0] = in[0] < 0 ? -1 : in[0] / product;
    for (size_t i = 0; i < g.block.size(); ++i) {
        const int64_t dim = in[i + 1];
        if (dim < 0) continue;
        out[i + 1] = dim * g.block[i] - g.pads[i].first - g.pads[i].second;
        if (out[i + 1] < 0) ctx.fail(fmt::format("crops of dimension {} exceed its size {}", i + 1, dim * g.block[i]));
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
    return {out};
}

std::vector<Tensor> batch_to_space_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(3);
    const Tensor& x = ctx.input(0);
    const BlockGeometry g = block_geometry(ctx, index_values(ctx, ctx.input(1), "the block shape"),
                                           index_values(ctx, ctx.input(2), "crops"), x.rank(), "crops");
    // The output is the spatial tensor of which the input is the batched form, cropped.
    Tensor out(x.dtype(), batch_to_space_shape_of(ctx, x.shape(), g));
    gather_into(out, x, block_offsets(out.shape(), x.shape(), g, false));
    return {out};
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

const std::vector<OpEntry>& array_ops() {
    static const std::vector<OpEntry> ops = {
        {"Const", const_kernel, const_shape},
        {"Identity", identity_kernel, identity_shape},
        {"Placeholder", placeholder_kernel, placeholder_shape},
        {"PlaceholderWithDefault", identity_kernel, placeholder_with_default_shape},
        {"Cast", cast_kernel, cast_shape},
        {"Reshape", reshape_kernel, reshape_shape},
        {"ExpandDims", expand_dims_kernel, expand_dims_shape},
        {"Squeeze", squeeze_kernel, squeeze_shape},
        {"Transpose", transpose_kernel, transpose_shape},
        {"ConcatV2", concat_v2_kernel, concat_v2_shape},
        {"Concat", concat_kernel, concat_shape},
        {"Pack", pack_kernel, pack_shape},
        {"Unpack", unpack_kernel, unpack_shape},
        {"StridedSlice", strided_slice_kernel, strided_slice_shape},
        {"Slice", slice_kernel, slice_shape},
        {"Split", split_kernel, split_shape},
        {"SplitV", split_v_kernel, split_v_shape},
        {"Fill", fill_kernel, fill_shape},
        {"Range", range_kernel, range_shape},
        {"Tile", tile_kernel, tile_shape},
        {"GatherV2", gather_v2_kernel, gather_v2_shape},
        {"Gather", gather_kernel, gather_shape},
        {"Shape", shape_kernel, shape_shape},
        {"Size", size_kernel, size_shape},
        {"Rank", rank_kernel, rank_shape},
        {"Pad", pad_kernel, pad_shape},
        {"PadV2", pad_kernel, pad_shape},
        {"SpaceToBatchND", space_to_batch_kernel, space_to_batch_shape},
        {"BatchToSpaceND", batch_to_space_kernel, batch_to_space_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
