// Array ops: constants, placeholders, casts, reshapes, joins, fills and shape queries.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>

#include "velkor/tf/kernels/kernel.h"
#include "velkor/tf/shape_rules.h"

namespace velkor::tf::kernels {
namespace {

using Ints = std::vector<int64_t>;

DataType input_dtype(const ShapeContext& ctx, size_t i) { return ctx.input(i).dtype; }

// ---------------------------------------------------------------------------------------------
// Const, Identity, Placeholder, PlaceholderWithDefault

std::vector<Tensor> const_kernel(const KernelContext& ctx) { return outputs(get_attr_tensor(ctx.node, "value")); }

std::vector<TensorInfo> const_shape(const ShapeContext& ctx) {
    const AttrValue* value = find_attr(ctx.node, "value");
    if (!value || value->value_case() != AttrValue::kTensor) ctx.fail("has no tensor value");
    const AttrValue* dtype = find_attr(ctx.node, "dtype");
    if (dtype && dtype->value_case() == AttrValue::kType && dtype->type() != value->tensor().dtype())
        ctx.fail(fmt::format("has dtype {} but its value holds {}", dtype_name(dtype->type()),
                             dtype_name(value->tensor().dtype())));
    return {info(value->tensor().dtype(), StaticShape::of(shape_from_proto(value->tensor().tensor_shape())))};
}

std::vector<Tensor> identity_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return outputs(ctx.input(0));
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
    return outputs(std::move(out));
}

std::vector<TensorInfo> cast_shape(const ShapeContext& ctx) {
    ctx.expect_inputs(1);
    return {info(get_attr_type(ctx.node, "DstT"), ctx.input(0).shape)};
}

// ---------------------------------------------------------------------------------------------
// Reshape, ExpandDims, Squeeze

// The requested shape with its one -1 resolved, refused in TensorFlow's words.
template <typename Ctx>
Shape resolve_reshape(const Ctx& ctx, const Ints& requested, int64_t count) {
    ReshapeOutcome outcome = reshape(requested, count);
    if (!outcome.refusal) return std::move(outcome.shape);
    switch (outcome.refusal->kind) {
        case ReshapeRefusal::TwoUnknown: ctx.fail("only one dimension of the new shape may be -1");
        case ReshapeRefusal::Negative: ctx.fail(fmt::format("size {} of the new shape is negative", outcome.refusal->size));
        case ReshapeRefusal::Overflow:
            ctx.fail(fmt::format("the new shape {} has more elements than a 64-bit count holds", shape_text(requested)));
        case ReshapeRefusal::Mismatch:
            ctx.fail(fmt::format("cannot reshape a tensor with {} elements to shape {}", count, shape_text(requested)));
    }
    bug("reshape refusal {} has no text", static_cast<int>(outcome.refusal->kind));
}

std::vector<Tensor> reshape_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(2);
    const Tensor& x = ctx.input(0);
    if (ctx.input(1).rank() > 1) ctx.fail("the new shape must be a vector");
    const Shape shape = resolve_reshape(ctx, index_values(ctx, ctx.input(1), "the new shape"), x.num_elements());
    return outputs(x.reshaped(shape));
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
    return outputs(x.reshaped(shape));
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
    return outputs(ctx.input(0).reshaped(squeeze(ctx, ctx.input(0).shape()).dims));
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
    return outputs(strided_gather(x, shape, 0, steps));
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
    return outputs(concat_tensors(parts, norm, shape));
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
    return outputs(concat_tensors(pointers, axis, shape));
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
    return outputs(std::move(out));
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
        if constexpr (std::is_integral_v<T>) {
            // Every element lies between start and limit, but a step past the last one may not
            // fit the element type: each is start + i * delta, taken wide.
            for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<T>(start + static_cast<__int128>(i) * delta);
        } else {
            // Accumulated in the element type, as the element type itself steps.
            acc_t<T> value = static_cast<acc_t<T>>(data<T>(ctx.input(0))[0]);
            const acc_t<T> step = static_cast<acc_t<T>>(data<T>(ctx.input(2))[0]);
            for (auto& d : dst) {
                d = static_cast<T>(value);
                value += step;
            }
        }
        return outputs(std::move(out));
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
    return outputs(strided_gather(x, split_shape, 0, steps).reshaped(shape));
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
    for (size_t k = 0; k < shape.size(); ++k) {
        const std::optional<int64_t> tiled = x.shape.dims[k] < 0 ? -1 : checked_mul(x.shape.dims[k], (*multiples)[k]);
        if (!tiled) ctx.fail(fmt::format("multiples {} of an input of shape {} exceed a 64-bit size", shape_text(*multiples), x.shape.text()));
        shape[k] = *tiled;
    }
    return {info(x.dtype, StaticShape::of(shape))};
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
    return outputs(Tensor::from_int64s(out_type(ctx), {static_cast<int64_t>(s.size())}, s.empty() ? Ints{} : s));
}

std::vector<Tensor> size_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return outputs(Tensor::scalar(out_type(ctx), ctx.input(0).num_elements()));
}

std::vector<Tensor> rank_kernel(const KernelContext& ctx) {
    ctx.expect_inputs(1);
    return outputs(Tensor::scalar(DT_INT32, ctx.input(0).rank()));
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

}  // namespace

std::span<const OpEntry> array_ops() {
    static constexpr OpEntry ops[] = {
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
        {"Fill", fill_kernel, fill_shape},
        {"Range", range_kernel, range_shape},
        {"Tile", tile_kernel, tile_shape},
        {"Shape", shape_kernel, shape_shape},
        {"Size", size_kernel, size_shape},
        {"Rank", rank_kernel, rank_shape},
    };
    return ops;
}

}  // namespace velkor::tf::kernels
