// Tensors of the graph stand-in: a data type, a shape and owned little-endian element bytes in
// row-major order, with the codec between them and the graph file's TensorProto.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::tf {

// Bytes per element; 0 for DT_STRING and for types the codec does not hold.
int64_t dtype_size(DataType dtype);
// The type without its reference flag (DT_FLOAT_REF -> DT_FLOAT).
DataType base_dtype(DataType dtype);
// "DT_FLOAT", "DT_INT32", ... (the enum's own name; a number for values outside it).
std::string dtype_name(DataType dtype);
bool is_float_dtype(DataType dtype);    // DT_HALF, DT_BFLOAT16, DT_FLOAT, DT_DOUBLE
bool is_integer_dtype(DataType dtype);  // signed and unsigned integers (not DT_BOOL)
// The types a Tensor holds: DT_FLOAT, DT_DOUBLE, DT_HALF, DT_BFLOAT16, DT_INT8/16/32/64,
// DT_UINT8/16/32/64, DT_BOOL, DT_STRING.
bool is_supported_dtype(DataType dtype);

// Element count of a shape: the product of its dimensions, 1 for a scalar; an "[ERROR] "
// naming the shape when the count does not fit in int64.
int64_t num_elements(const Shape& shape);

// A tensor larger than this is a broken graph, not a model; refusing it beats running out of memory.
constexpr int64_t kMaxTensorBytes = int64_t{1} << 32;
// An "[ERROR] " when a tensor of `shape` and `dtype` could not be held (a negative dimension,
// or more than kMaxTensorBytes); checked from the shape alone, before anything is allocated.
void check_tensor_shape(DataType dtype, const Shape& shape);

Shape shape_from_proto(const TensorShapeProto& proto);  // unknown dimensions stay -1
TensorShapeProto shape_to_proto(const Shape& shape);

// Half and bfloat16 bit patterns.
float half_to_float(uint16_t bits);
uint16_t float_to_half(float value);  // round to nearest even
float bfloat16_to_float(uint16_t bits);
uint16_t float_to_bfloat16(float value);  // round to nearest even

namespace detail {
template <typename T>
bool dtype_holds(DataType dtype) {
    if constexpr (std::is_same_v<T, float>) return dtype == DT_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return dtype == DT_DOUBLE;
    else if constexpr (std::is_same_v<T, int8_t>) return dtype == DT_INT8;
    else if constexpr (std::is_same_v<T, int16_t>) return dtype == DT_INT16;
    else if constexpr (std::is_same_v<T, int32_t>) return dtype == DT_INT32;
    else if constexpr (std::is_same_v<T, int64_t>) return dtype == DT_INT64;
    else if constexpr (std::is_same_v<T, uint8_t>) return dtype == DT_UINT8;
    // Half and bfloat16 elements are their 16-bit patterns.
    else if constexpr (std::is_same_v<T, uint16_t>) return dtype == DT_UINT16 || dtype == DT_HALF || dtype == DT_BFLOAT16;
    else if constexpr (std::is_same_v<T, uint32_t>) return dtype == DT_UINT32;
    else if constexpr (std::is_same_v<T, uint64_t>) return dtype == DT_UINT64;
    else if constexpr (std::is_same_v<T, bool>) return dtype == DT_BOOL;
    else return false;
}
template <typename T>
constexpr const char* type_label() {
    if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, double>) return "double";
    else if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else return "an unsupported element type";
}
[[noreturn]] void view_type_mismatch(DataType dtype, const char* requested);
}  // namespace detail

class Tensor {
public:
    // An empty tensor: DT_INVALID, shape [0].
    Tensor();
    // Zero-filled (empty strings for DT_STRING); Error for a negative dimension or a type it cannot hold.
    Tensor(DataType dtype, Shape shape);

    DataType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
    int64_t num_elements() const;
    bool valid() const { return dtype_ != DT_INVALID; }

    // Element bytes (empty for DT_STRING, whose elements are in strings()).
    const std::string& bytes() const { return bytes_; }
    std::string& mutable_bytes() { return bytes_; }
    const std::vector<std::string>& strings() const { return strings_; }
    std::vector<std::string>& mutable_strings() { return strings_; }

    template <typename T>
    std::span<const T> view() const {
        if (!detail::dtype_holds<T>(dtype_)) detail::view_type_mismatch(dtype_, detail::type_label<T>());
        return {reinterpret_cast<const T*>(bytes_.data()), bytes_.size() / sizeof(T)};
    }
    template <typename T>
    std::span<T> mutable_view() {
        if (!detail::dtype_holds<T>(dtype_)) detail::view_type_mismatch(dtype_, detail::type_label<T>());
        return {reinterpret_cast<T*>(bytes_.data()), bytes_.size() / sizeof(T)};
    }

    // Every element widened to double (DT_HALF and DT_BFLOAT16 decoded, DT_BOOL as 0/1);
    // Error for DT_STRING.
    std::vector<double> to_doubles() const;
    // Integer elements as int64 (float elements truncated toward zero).
    std::vector<int64_t> to_int64s() const;
    // `values` holds one element per position, or a single value for all of them; integer types
    // truncate toward zero, DT_BOOL is "not zero", DT_HALF rounds to nearest even.
    static Tensor from_doubles(DataType dtype, Shape shape, const std::vector<double>& values);
    static Tensor from_int64s(DataType dtype, Shape shape, const std::vector<int64_t>& values);
    static Tensor from_strings(Shape shape, std::vector<std::string> values);
    // `bytes` as the elements, as they stand; Error for a shape it cannot hold, Bug for a type
    // without raw elements or a byte count that does not fit the shape.
    static Tensor from_bytes(DataType dtype, Shape shape, std::string bytes);
    template <typename T>
    static Tensor scalar(DataType dtype, T value) {
        if constexpr (std::is_integral_v<T>) return from_int64s(dtype, {}, {static_cast<int64_t>(value)});
        else return from_doubles(dtype, {}, {static_cast<double>(value)});
    }

    // The same elements under another shape of the same element count; Bug otherwise. A
    // temporary gives its elements over.
    Tensor reshaped(Shape shape) const&;
    Tensor reshaped(Shape shape) &&;

    // Same type, shape and elements (bitwise; NaN equals NaN of the same pattern).
    bool operator==(const Tensor& other) const;

private:
    DataType dtype_ = DT_INVALID;
    Shape shape_{0};
    std::string bytes_;
    std::vector<std::string> strings_;
};

// "DT_FLOAT [2, 3]" for messages.
std::string describe(const Tensor& tensor);

// Decodes a TensorProto: `tensor_content` when present, else the typed value field, whose last
// value repeats to fill the shape (no values at all give zeros). Error naming `node_name` for
// malformed content, more values than the shape holds, or a type the codec does not hold.
Tensor MakeNdarray(const TensorProto& proto, const std::string& node_name = "");

// As MakeNdarray, but raw `tensor_content` that needs no conversion (every numeric type but
// DT_BOOL) moves into the tensor instead of being copied: `proto` is left without it.
Tensor take_ndarray(TensorProto& proto, const std::string& node_name = "");

// Encodes a tensor: numeric types as `tensor_content`; DT_HALF/DT_BFLOAT16 in `half_val`,
// DT_BOOL in `bool_val`, DT_STRING in `string_val`. The rvalue form moves the tensor's bytes
// into `tensor_content` instead of copying them.
TensorProto make_tensor_proto(const Tensor& tensor);
TensorProto make_tensor_proto(Tensor&& tensor);
// Whether make_tensor_proto writes `elements` values of `dtype` as `tensor_content`: several
// elements of a type with a raw form.
bool encodes_as_content(DataType dtype, int64_t elements);

}  // namespace velkor::tf
