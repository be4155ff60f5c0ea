#include "velkor/tf/tensor.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/Core>
#include <fmt/format.h>

#include "velkor/common/checked.h"

namespace velkor::tf {

int64_t dtype_size(DataType dtype) {
    switch (dtype) {
        case DT_BOOL:
        case DT_INT8:
        case DT_UINT8: return 1;
        case DT_INT16:
        case DT_UINT16:
        case DT_HALF:
        case DT_BFLOAT16: return 2;
        case DT_FLOAT:
        case DT_INT32:
        case DT_UINT32: return 4;
        case DT_DOUBLE:
        case DT_INT64:
        case DT_UINT64: return 8;
        default: return 0;
    }
}

DataType base_dtype(DataType dtype) {
    const int value = static_cast<int>(dtype);
    return value > 100 ? static_cast<DataType>(value - 100) : dtype;
}

std::string dtype_name(DataType dtype) {
    if (DataType_IsValid(dtype)) return DataType_Name(dtype);
    return fmt::format("data type {}", static_cast<int>(dtype));
}

bool is_float_dtype(DataType dtype) {
    return dtype == DT_HALF || dtype == DT_BFLOAT16 || dtype == DT_FLOAT || dtype == DT_DOUBLE;
}

bool is_integer_dtype(DataType dtype) {
    switch (dtype) {
        case DT_INT8:
        case DT_INT16:
        case DT_INT32:
        case DT_INT64:
        case DT_UINT8:
        case DT_UINT16:
        case DT_UINT32:
        case DT_UINT64: return true;
        default: return false;
    }
}

bool is_supported_dtype(DataType dtype) { return dtype == DT_STRING || dtype_size(dtype) > 0; }

int64_t num_elements(const Shape& shape) { return element_count(shape, "tensor"); }

Shape shape_from_proto(const TensorShapeProto& proto) {
    Shape shape;
    shape.reserve(proto.dim_size());
    for (const auto& dim : proto.dim()) shape.push_back(dim.size() < 0 ? -1 : dim.size());
    return shape;
}

TensorShapeProto shape_to_proto(const Shape& shape) {
    TensorShapeProto proto;
    for (const int64_t d : shape) proto.add_dim()->set_size(d);
    return proto;
}

float half_to_float(uint16_t bits) { return static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(bits)); }
uint16_t float_to_half(float value) { return Eigen::numext::bit_cast<uint16_t>(Eigen::half(value)); }
float bfloat16_to_float(uint16_t bits) { return static_cast<float>(Eigen::numext::bit_cast<Eigen::bfloat16>(bits)); }
uint16_t float_to_bfloat16(float value) { return Eigen::numext::bit_cast<uint16_t>(Eigen::bfloat16(value)); }

namespace detail {
void view_type_mismatch(DataType dtype, const char* requested) {
    bug("a {} tensor viewed as {}", dtype_name(dtype), requested);
}
}  // namespace detail

namespace {

void check_shape(const Shape& shape, int64_t element_size) {
    int64_t bytes = std::max<int64_t>(element_size, 1);
    for (const int64_t d : shape) {
        if (d < 0) error("tensor shape {} has a negative dimension", shape_text(shape));
        if (d > 0 && bytes > kMaxTensorBytes / d) {
            error("a tensor of shape {} is too large", shape_text(shape));
        }
        bytes *= d;
    }
}

// Calls f(T{}) with the storage type of a numeric dtype.
template <typename F>
void with_storage_type(DataType dtype, F&& f) {
    switch (dtype) {
        case DT_FLOAT: f(float{}); break;
        case DT_DOUBLE: f(double{}); break;
        case DT_INT8: f(int8_t{}); break;
        case DT_INT16: f(int16_t{}); break;
        case DT_INT32: f(int32_t{}); break;
        case DT_INT64: f(int64_t{}); break;
        case DT_UINT8: f(uint8_t{}); break;
        case DT_UINT16:
        case DT_HALF:
        case DT_BFLOAT16: f(uint16_t{}); break;
        case DT_UINT32: f(uint32_t{}); break;
        case DT_UINT64: f(uint64_t{}); break;
        case DT_BOOL: f(bool{}); break;
        default: bug("no numeric storage for {}", dtype_name(dtype));
    }
}

// Float to integer as a C cast would, without its undefined behaviour outside the range:
// out-of-range values saturate, NaN gives 0.
template <typename T>
T truncate_to(double value) {
    if (std::isnan(value)) return T{0};
    if (value <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

}  // namespace

void check_tensor_shape(DataType dtype, const Shape& shape) {
    check_shape(shape, dtype == DT_STRING ? static_cast<int64_t>(sizeof(std::string)) : dtype_size(dtype));
}

Tensor::Tensor() = default;

Tensor::Tensor(DataType dtype, Shape shape) : dtype_(dtype), shape_(std::move(shape)) {
    check_tensor_shape(dtype_, shape_);
    if (dtype_ == DT_STRING) {
        strings_.resize(static_cast<size_t>(tf::num_elements(shape_)));
        return;
    }
    const int64_t size = dtype_size(dtype_);
    if (size == 0) error("tensors of {} are not supported", dtype_name(dtype_));
    bytes_.assign(static_cast<size_t>(tf::num_elements(shape_) * size), '\0');
}

Tensor Tensor::from_bytes(DataType dtype, Shape shape, std::string bytes) {
    const int64_t size = dtype_size(dtype);
    if (size == 0) bug("a {} tensor has no raw elements", dtype_name(dtype));
    check_shape(shape, size);
    if (static_cast<int64_t>(bytes.size()) != tf::num_elements(shape) * size)
        bug("{} bytes do not fit a {} tensor of shape {}", bytes.size(), dtype_name(dtype),
                              shape_text(shape));
    Tensor tensor;
    tensor.dtype_ = dtype;
    tensor.shape_ = std::move(shape);
    tensor.bytes_ = std::move(bytes);
    return tensor;
}

int64_t Tensor::num_elements() const { return tf::num_elements(shape_); }

std::vector<double> Tensor::to_doubles() const {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(num_elements()));
    if (dtype_ == DT_HALF) {
        for (const uint16_t bits : view<uint16_t>()) out.push_back(half_to_float(bits));
    } else if (dtype_ == DT_BFLOAT16) {
        for (const uint16_t bits : view<uint16_t>()) out.push_back(bfloat16_to_float(bits));
    } else if (dtype_ == DT_STRING || dtype_size(dtype_) == 0) {
        error("a {} tensor has no numeric values", dtype_name(dtype_));
    } else {
        with_storage_type(dtype_, [&](auto t) {
            using T = decltype(t);
            for (const T v : view<T>()) out.push_back(static_cast<double>(v));
        });
    }
    return out;
}

std::vector<int64_t> Tensor::to_int64s() const {
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(num_elements()));
    if (is_float_dtype(dtype_)) {
        for (const double v : to_doubles()) out.push_back(truncate_to<int64_t>(v));
    } else if (dtype_ == DT_STRING || dtype_size(dtype_) == 0) {
        error("a {} tensor has no numeric values", dtype_name(dtype_));
    } else {
        with_storage_type(dtype_, [&](auto t) {
            using T = decltype(t);
            for (const T v : view<T>()) out.push_back(static_cast<int64_t>(v));
        });
    }
    return out;
}

Tensor Tensor::from_doubles(DataType dtype, Shape shape, const std::vector<double>& values) {
    Tensor tensor(dtype, std::move(shape));
    const auto n = static_cast<size_t>(tensor.num_elements());
    if (values.size() != n && values.size() != 1) {
        error("{} values given for a tensor of shape {}", values.size(), shape_text(tensor.shape_));
    }
    auto value_at = [&](size_t i) { return values.size() == 1 ? values[0] : values[i]; };
    if (dtype == DT_STRING) error("a DT_STRING tensor cannot be made from numbers");
    if (dtype == DT_HALF || dtype == DT_BFLOAT16) {
        auto out = tensor.mutable_view<uint16_t>();
        for (size_t i = 0; i < n; ++i) {
            const auto f = static_cast<float>(value_at(i));
            out[i] = dtype == DT_HALF ? float_to_half(f) : float_to_bfloat16(f);
        }
        return tensor;
    }
    with_storage_type(dtype, [&](auto t) {
        using T = decltype(t);
        auto out = tensor.mutable_view<T>();
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<T, bool>) out[i] = value_at(i) != 0.0;
            else if constexpr (std::is_floating_point_v<T>) out[i] = static_cast<T>(value_at(i));
            else out[i] = truncate_to<T>(value_at(i));
        }
    });
    return tensor;
}

Tensor Tensor::from_int64s(DataType dtype, Shape shape, const std::vector<int64_t>& values) {
    if (is_float_dtype(dtype)) return from_doubles(dtype, std::move(shape), std::vector<double>(values.begin(), values.end()));
    Tensor tensor(dtype, std::move(shape));
    const auto n = static_cast<size_t>(tensor.num_elements());
    if (values.size() != n && values.size() != 1) {
        error("{} values given for a tensor of shape {}", values.size(), shape_text(tensor.shape_));
    }
    if (dtype == DT_STRING) error("a DT_STRING tensor cannot be made from numbers");
    with_storage_type(dtype, [&](auto t) {
        using T = decltype(t);
        auto out = tensor.mutable_view<T>();
        for (size_t i = 0; i < n; ++i) {
            const int64_t v = values.size() == 1 ? values[0] : values[i];
            if constexpr (std::is_same_v<T, bool>) out[i] = v != 0;
            else out[i] = static_cast<T>(v);  // wraps, as a two's-complement store does
        }
    });
    return tensor;
}

Tensor Tensor::from_strings(Shape shape, std::vector<std::string> values) {
    Tensor tensor(DT_STRING, std::move(shape));
    if (values.size() != tensor.strings_.size()) {
        error("{} strings given for a tensor of shape {}", values.size(), shape_text(tensor.shape_));
    }
    tensor.strings_ = std::move(values);
    return tensor;
}

Tensor Tensor::reshaped(Shape shape) const& { return Tensor(*this).reshaped(std::move(shape)); }

Tensor Tensor::reshaped(Shape shape) && {
    if (tf::num_elements(shape) != num_elements()) {
        bug("reshaping {} elements to {}", num_elements(), shape_text(shape));
    }
    Tensor out = std::move(*this);
    out.shape_ = std::move(shape);
    return out;
}

bool Tensor::operator==(const Tensor& other) const {
    return dtype_ == other.dtype_ && shape_ == other.shape_ && bytes_ == other.bytes_ && strings_ == other.strings_;
}

std::string describe(const Tensor& tensor) {
    return fmt::format("{} {}", dtype_name(tensor.dtype()), shape_text(tensor.shape()));
}

// ---------------------------------------------------------------------------------------------
// Codec

namespace {

std::string where(const std::string& node_name) {
    return node_name.empty() ? std::string("tensor") : fmt::format("tensor of node {}", node_name);
}

// Copies `count` typed values into the tensor, the last one repeating to fill it.
template <typename T, typename Values>
void fill_from_values(Tensor& tensor, const Values& values, const std::string& node_name) {
    const auto n = static_cast<size_t>(tensor.num_elements());
    const auto count = static_cast<size_t>(values.size());
    if (count == 0) return;  // zeros
    if (count > n) {
        error("{}: {} values do not fit the shape {}", where(node_name), count,
              shape_text(tensor.shape()));
    }
    if constexpr (std::is_same_v<T, std::string>) {
        auto& out = tensor.mutable_strings();
        for (size_t i = 0; i < n; ++i) out[i] = values[static_cast<int>(std::min(i, count - 1))];
    } else {
        auto out = tensor.mutable_view<T>();
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(values[static_cast<int>(std::min(i, count - 1))]);
    }
}

// MakeNdarray; raw content moves out of `take` (the proto's own) where it needs no conversion.
Tensor decode_ndarray(const TensorProto& proto, const std::string& node_name, std::string* take) {
    const DataType dtype = proto.dtype();
    if (!is_supported_dtype(dtype)) {
        error("{}: data type {} is not supported", where(node_name), dtype_name(dtype));
    }
    const Shape shape = shape_from_proto(proto.tensor_shape());
    for (const int64_t d : shape) {
        if (d < 0) {
            error("{}: shape {} is not fully defined", where(node_name), shape_text(shape));
        }
    }
    // Raw content becomes the tensor's bytes: no zeroed buffer is made for it first.
    const bool raw = !proto.tensor_content().empty() && dtype != DT_STRING;
    Tensor tensor;
    try {
        if (raw) check_shape(shape, dtype_size(dtype));
        else tensor = Tensor(dtype, shape);
    } catch (const Error& e) {
        error("{}: {}", where(node_name), std::string(e.what()).substr(8));
    }
    const int64_t n = tf::num_elements(shape);

    if (!proto.tensor_content().empty()) {
        if (dtype == DT_STRING) {
            error("{}: DT_STRING values in tensor_content are not supported", where(node_name));
        }
        const auto& content = proto.tensor_content();
        const int64_t size = dtype_size(dtype);
        const auto length = static_cast<int64_t>(content.size());
        if (length % size != 0) {
            error("{}: tensor_content of {} bytes is not a whole number of {} elements",
                  where(node_name), length, dtype_name(dtype));
        }
        if (length / size != n) {
            error("{}: tensor_content holds {} elements, the shape {} needs {}",
                  where(node_name), length / size, shape_text(shape), n);
        }
        const bool movable = take && dtype != DT_BOOL;
        tensor = Tensor::from_bytes(dtype, shape, movable ? std::move(*take) : content);
        if (movable) take->clear();
        if (dtype == DT_BOOL) {
            // A bool is one byte of 0 or 1; any other byte counts as true.
            for (char& c : tensor.mutable_bytes()) c = c != 0 ? 1 : 0;
        }
        return tensor;
    }

    switch (dtype) {
        case DT_FLOAT: fill_from_values<float>(tensor, proto.float_val(), node_name); break;
        case DT_DOUBLE: fill_from_values<double>(tensor, proto.double_val(), node_name); break;
        case DT_INT8: fill_from_values<int8_t>(tensor, proto.int_val(), node_name); break;
        case DT_INT16: fill_from_values<int16_t>(tensor, proto.int_val(), node_name); break;
        case DT_INT32: fill_from_values<int32_t>(tensor, proto.int_val(), node_name); break;
        case DT_UINT8: fill_from_values<uint8_t>(tensor, proto.int_val(), node_name); break;
        case DT_UINT16: fill_from_values<uint16_t>(tensor, proto.int_val(), node_name); break;
        case DT_INT64: fill_from_values<int64_t>(tensor, proto.int64_val(), node_name); break;
        case DT_UINT32: fill_from_values<uint32_t>(tensor, proto.uint32_val(), node_name); break;
        case DT_UINT64: fill_from_values<uint64_t>(tensor, proto.uint64_val(), node_name); break;
        case DT_BOOL: fill_from_values<bool>(tensor, proto.bool_val(), node_name); break;
        case DT_HALF:
        case DT_BFLOAT16: fill_from_values<uint16_t>(tensor, proto.half_val(), node_name); break;
        case DT_STRING: fill_from_values<std::string>(tensor, proto.string_val(), node_name); break;
        default: bug("unhandled data type in MakeNdarray");
    }
    return tensor;
}

}  // namespace

Tensor MakeNdarray(const TensorProto& proto, const std::string& node_name) { return decode_ndarray(proto, node_name, nullptr); }

Tensor take_ndarray(TensorProto& proto, const std::string& node_name) {
    return decode_ndarray(proto, node_name, proto.mutable_tensor_content());
}

namespace {

// make_tensor_proto; raw bytes move out of `take` (the tensor's own) when it is given.
TensorProto encode_tensor(const Tensor& tensor, std::string* take) {
    TensorProto proto;
    const DataType dtype = tensor.dtype();
    if (!is_supported_dtype(dtype)) bug("make_tensor_proto of a {} tensor", dtype_name(dtype));
    proto.set_dtype(dtype);
    *proto.mutable_tensor_shape() = shape_to_proto(tensor.shape());
    const int64_t n = tensor.num_elements();
    // Several elements of a plain numeric type go as raw bytes; one element, and the types
    // without a raw form, go in their typed field.
    if (static_cast<int64_t>(tensor.bytes().size()) > INT32_MAX) {
        error("a tensor of shape {} is too large for a graph file", shape_text(tensor.shape()));
    }
    if (encodes_as_content(dtype, n)) {
        if (take) proto.set_tensor_content(std::move(*take));
        else proto.set_tensor_content(tensor.bytes());
        return proto;
    }
    switch (dtype) {
        case DT_FLOAT:
            for (const float v : tensor.view<float>()) proto.add_float_val(v);
            break;
        case DT_DOUBLE:
            for (const double v : tensor.view<double>()) proto.add_double_val(v);
            break;
        case DT_INT8:
            for (const int8_t v : tensor.view<int8_t>()) proto.add_int_val(v);
            break;
        case DT_INT16:
            for (const int16_t v : tensor.view<int16_t>()) proto.add_int_val(v);
            break;
        case DT_INT32:
            for (const int32_t v : tensor.view<int32_t>()) proto.add_int_val(v);
            break;
        case DT_UINT8:
            for (const uint8_t v : tensor.view<uint8_t>()) proto.add_int_val(v);
            break;
        case DT_UINT16:
            for (const uint16_t v : tensor.view<uint16_t>()) proto.add_int_val(v);
            break;
        case DT_INT64:
            for (const int64_t v : tensor.view<int64_t>()) proto.add_int64_val(v);
            break;
        case DT_UINT32:
            for (const uint32_t v : tensor.view<uint32_t>()) proto.add_uint32_val(v);
            break;
        case DT_UINT64:
            for (const uint64_t v : tensor.view<uint64_t>()) proto.add_uint64_val(v);
            break;
        case DT_BOOL:
            for (const bool v : tensor.view<bool>()) proto.add_bool_val(v);
            break;
        case DT_HALF:
        case DT_BFLOAT16:
            for (const uint16_t v : tensor.view<uint16_t>()) proto.add_half_val(v);
            break;
        case DT_STRING:
            for (const auto& s : tensor.strings()) proto.add_string_val(s);
            break;
        default: bug("unhandled data type in make_tensor_proto");
    }
    return proto;
}

}  // namespace

bool encodes_as_content(DataType dtype, int64_t elements) {
    return elements > 1 && dtype != DT_HALF && dtype != DT_BFLOAT16 && dtype != DT_BOOL && dtype != DT_UINT16 &&
           dtype != DT_STRING;
}

TensorProto make_tensor_proto(const Tensor& tensor) { return encode_tensor(tensor, nullptr); }

TensorProto make_tensor_proto(Tensor&& tensor) { return encode_tensor(tensor, &tensor.mutable_bytes()); }

}  // namespace velkor::tf
