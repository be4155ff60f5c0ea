#include "velkor/tf/kernels/kernel.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace velkor::tf::kernels {

namespace {
template <class E = Error>
[[noreturn]] void node_fail(const NodeDef& node, const std::string& message) {
    error<E>("node {} ({}): {}", node.name(), node.op(), message);
}
}  // namespace

const Tensor& KernelContext::input(size_t i) const {
    if (i >= inputs.size()) fail(fmt::format("expects at least {} inputs, has {}", i + 1, inputs.size()));
    return inputs[i];
}

void KernelContext::fail(const std::string& message) const { node_fail(node, message); }

void KernelContext::fail_values(const std::string& message) const { node_fail<ValueFault>(node, message); }

void KernelContext::expect_inputs(size_t count) const {
    if (inputs.size() != count) fail(fmt::format("expects {} inputs, has {}", count, inputs.size()));
}

void KernelContext::expect_min_inputs(size_t count) const {
    if (inputs.size() < count) fail(fmt::format("expects at least {} inputs, has {}", count, inputs.size()));
}

void KernelContext::expect_rank(size_t i, int64_t rank, const char* what) const {
    if (input(i).rank() != rank) {
        fail(fmt::format("{} must have rank {}, has shape {}", what, rank, shape_text(input(i).shape())));
    }
}

const TensorInfo& ShapeContext::input(size_t i) const {
    if (i >= inputs.size()) fail(fmt::format("expects at least {} inputs, has {}", i + 1, inputs.size()));
    return inputs[i];
}

void ShapeContext::fail(const std::string& message) const { node_fail(node, message); }

void ShapeContext::expect_inputs(size_t count) const {
    if (inputs.size() != count) fail(fmt::format("expects {} inputs, has {}", count, inputs.size()));
}

void ShapeContext::expect_min_inputs(size_t count) const {
    if (inputs.size() < count) fail(fmt::format("expects at least {} inputs, has {}", count, inputs.size()));
}

std::optional<std::vector<int64_t>> ShapeContext::known_ints(size_t i) const {
    const Tensor* v = value(i);
    if (!v) return std::nullopt;
    if (v->dtype() != DT_INT32 && v->dtype() != DT_INT64) {
        fail(fmt::format("input {} must be int32 or int64, not {}", i, dtype_name(v->dtype())));
    }
    return v->to_int64s();
}

void rethrow_naming(const NodeDef& node, const Error& e) {
    const std::string_view text = e.what();
    // `throw e` would slice a ValueFault to an Error, and folding tells the two apart.
    if (text.find(fmt::format("node {} (", node.name())) != std::string_view::npos) throw;
    const std::string message(text.starts_with("[ERROR] ") ? text.substr(8) : text);
    if (dynamic_cast<const ValueFault*>(&e)) node_fail<ValueFault>(node, message);
    node_fail(node, message);
}

const OpEntry* find_op(const std::string& type) {
    // Keyed by views of the entries' literal types: building it copies no name.
    static const auto table = [] {
        std::unordered_map<std::string_view, const OpEntry*> map;
        map.reserve(128);
        for (const std::span<const OpEntry> family : {array_ops(), slice_ops(), pad_ops(), math_ops(), matmul_ops(), conv_ops(),
                                                      pool_ops(), batch_norm_ops(), data_move_ops()}) {
            for (const OpEntry& entry : family) {
                if (!map.emplace(entry.type, &entry).second) bug("op {} registered twice", entry.type);
            }
        }
        return map;
    }();
    const auto it = table.find(type);
    return it == table.end() ? nullptr : it->second;
}

std::vector<int64_t> strides_of(const Shape& shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    for (size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
    return strides;
}

std::optional<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
    const size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
        const int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
        if (da == db || db == 1) out[k] = da;
        else if (da == 1) out[k] = db;
        else return std::nullopt;
    }
    return out;
}

namespace {

// Calls f(i, offset) for every element i of `shape` in row-major order.
template <typename F>
void for_each_offset(const Shape& shape, int64_t base, const std::vector<int64_t>& steps, F&& f) {
    const int64_t n = num_elements(shape);
    const size_t rank = shape.size();
    std::vector<int64_t> index(rank, 0);
    int64_t offset = base;
    for (int64_t i = 0; i < n; ++i) {
        f(i, offset);
        // Odometer step: the innermost axis moves fastest.
        for (size_t k = rank; k-- > 0;) {
            if (++index[k] < shape[k]) {
                offset += steps[k];
                break;
            }
            offset -= steps[k] * (shape[k] - 1);
            index[k] = 0;
        }
    }
}

// Copies element `from` of src to element `to` of out, for any element type.
template <typename F>
void with_copier(Tensor& out, const Tensor& src, F&& body) {
    if (src.dtype() != out.dtype()) bug("element copy between two types");
    if (src.dtype() == DT_STRING) {
        auto& dst = out.mutable_strings();
        body([&](int64_t to, int64_t from) { dst[static_cast<size_t>(to)] = src.strings()[static_cast<size_t>(from)]; });
        return;
    }
    const char* from_bytes = src.bytes().data();
    char* to_bytes = out.mutable_bytes().data();
    auto typed = [&](auto element) {
        using E = decltype(element);
        body([&](int64_t to, int64_t from) {
            std::memcpy(to_bytes + to * static_cast<int64_t>(sizeof(E)), from_bytes + from * static_cast<int64_t>(sizeof(E)), sizeof(E));
        });
    };
    switch (dtype_size(src.dtype())) {
        case 1: typed(uint8_t{}); break;
        case 2: typed(uint16_t{}); break;
        case 4: typed(uint32_t{}); break;
        case 8: typed(uint64_t{}); break;
        default: bug("element size without a copier");
    }
}

}  // namespace

std::vector<int64_t> strided_offsets(const Shape& shape, int64_t base, const std::vector<int64_t>& steps) {
    std::vector<int64_t> offsets(static_cast<size_t>(num_elements(shape)));
    for_each_offset(shape, base, steps, [&](int64_t i, int64_t offset) { offsets[static_cast<size_t>(i)] = offset; });
    return offsets;
}

void gather_into(Tensor& out, const Tensor& src, const std::vector<int64_t>& offsets) {
    with_copier(out, src, [&](auto copy) {
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (offsets[i] >= 0) copy(static_cast<int64_t>(i), offsets[i]);
        }
    });
}

void fill_with(Tensor& out, const Tensor& value) {
    with_copier(out, value, [&](auto copy) {
        for (int64_t i = 0; i < out.num_elements(); ++i) copy(i, 0);
    });
}

Tensor strided_gather(const Tensor& src, const Shape& out_shape, int64_t base, const std::vector<int64_t>& steps) {
    Tensor out(src.dtype(), out_shape);
    with_copier(out, src, [&](auto copy) { for_each_offset(out_shape, base, steps, copy); });
    return out;
}

StaticShape broadcast_static(const ShapeContext& ctx, const StaticShape& a, const StaticShape& b) {
    if (!a.known_rank || !b.known_rank) return StaticShape::unknown();
    const size_t rank = std::max(a.dims.size(), b.dims.size());
    Shape out(rank);
    for (size_t k = 0; k < rank; ++k) {
        const int64_t da = k < rank - a.dims.size() ? 1 : a.dims[k - (rank - a.dims.size())];
        const int64_t db = k < rank - b.dims.size() ? 1 : b.dims[k - (rank - b.dims.size())];
        if (da == 1) out[k] = db;
        else if (db == 1) out[k] = da;
        else if (da == -1 || db == -1) out[k] = da == -1 ? db : da;  // an unknown size must match the known one
        else if (da == db) out[k] = da;
        else ctx.fail(fmt::format("shapes {} and {} do not broadcast", a.text(), b.text()));
    }
    return StaticShape::of(out);
}

int64_t merge_dim(const ShapeContext& ctx, int64_t a, int64_t b) {
    if (a == -1) return b;
    if (b == -1 || a == b) return a;
    ctx.fail(fmt::format("dimensions {} and {} must be equal", a, b));
}

namespace {

// `what` names the vector, called only for a message.
template <typename Name>
int64_t merge_named(const ShapeContext& ctx, int64_t channels, const StaticShape& x, const StaticShape& vector,
                    const Name& what) {
    if (!vector.known_rank) return channels;
    if (vector.rank() != 1) ctx.fail(fmt::format("{} must be a vector, has shape {}", what(), vector.text()));
    if (channels >= 0 && vector.dims[0] >= 0 && vector.dims[0] != channels)
        ctx.fail(fmt::format("{} of shape {} must hold one value for each of the {} channels ({}) of the input of shape {}",
                             what(), vector.text(), channels, get_attr_string(ctx.node, "data_format", "NHWC"),
                             x.text()));
    return channels >= 0 ? channels : vector.dims[0];
}

}  // namespace

int64_t merge_channels(const ShapeContext& ctx, int64_t channels, const StaticShape& x, const StaticShape& vector,
                       std::string_view what) {
    return merge_named(ctx, channels, x, vector, [&] { return what; });
}

int64_t merge_channels(const ShapeContext& ctx, int64_t channels, const StaticShape& x, const StaticShape& vector,
                       size_t input) {
    return merge_named(ctx, channels, x, vector, [&] { return fmt::format("input {}", input); });
}

DataType attr_dtype(const NodeDef& node, const char* key, DataType fallback) {
    const AttrValue* value = find_attr(node, key);
    return value && value->value_case() == AttrValue::kType ? value->type() : fallback;
}

}  // namespace velkor::tf::kernels
