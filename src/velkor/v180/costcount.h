// The FLOPs model: floating-point operations per op from its shapes and attributes, for the op
// dump. A multiply-accumulate counts two; strides, padding and dilation enter only through the
// output shape. Every count is exact (no rounding); nothing is kept between calls.
//
// The common form takes `input_shapes` (the op's input shapes in input order), `out_shape` (its
// own shape) and `attrs` (the attributes the count reads, as the node holds them). A missing
// attribute or a shape too short for an entry read is a "[BUG] " error of the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "velkor/common/types.h"

namespace velkor::v180::costcount {

// Attribute values: "data_format" ("NHWC" or "NCHW") is text, "ksize" a list, "axis" one
// integer or a list; keys a count does not read ("strides", "padding", ...) may be present.
using FlopsAttrValue = std::variant<int64_t, std::string, std::vector<int64_t>>;
using FlopsAttrs = std::map<std::string, FlopsAttrValue>;

// Element-wise ops: the element count of the broadcast of input shapes 0 and 1 (ValueError
// "broadcasting error" when they do not broadcast); `out_shape` and `attrs` are not read.
int64_t flops_arithmetic(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
inline constexpr auto& flops_add = flops_arithmetic;
inline constexpr auto& flops_sub = flops_arithmetic;
inline constexpr auto& flops_multiply = flops_arithmetic;
inline constexpr auto& flops_div = flops_arithmetic;
inline constexpr auto& flops_pow = flops_arithmetic;
inline constexpr auto& flops_maximum = flops_arithmetic;
inline constexpr auto& flops_minimum = flops_arithmetic;
// Every element of the broadcast, not once per bias value.
inline constexpr auto& flops_biasadd = flops_arithmetic;
// Twice the broadcast's element count.
int64_t flops_squared_difference(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);

// Fully-connected layers: 2 x batch x in_channel x out_channel, from entries 0 and 1 of the data
// shape and entry 1 of the weight shape; the bias form adds out_channel.
int64_t flops_matmul(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_matmul_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);

// Convolutions. `input_shapes`: data shape, filter shape (HWIO for a convolution, HWCM for a
// depthwise one). Reads "data_format", which says how the output shape is read; ValueError
// "Unsupported data format!" for another layout.
int64_t flops_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_ds_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_ds_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape,
                                const FlopsAttrs& attrs);

// Reductions over "axis" (negative entries count from the end): along a dimension of size n,
// n - 1 operations for every position of the other dimensions. `out_shape` is not read.
int64_t flops_reduce(const Shape& input_shape, const Shape& out_shape, const FlopsAttrs& attrs);
// The reduction ops count the same, on input shape 0.
int64_t flops_sum(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
inline constexpr auto& flops_mean = flops_sum;
inline constexpr auto& flops_max = flops_sum;
inline constexpr auto& flops_min = flops_sum;

// Pools: one operation per window element for every output element, the window from "ksize"
// in the order "data_format" names. `input_shape` is not read.
int64_t flops_pool(const Shape& input_shape, const Shape& out_shape, const FlopsAttrs& attrs);
// Both pool ops count the same, on input shape 0.
int64_t flops_maxpool(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
inline constexpr auto& flops_avgpool = flops_maxpool;

// One-input math ops and batch norm: the element count of input shape 0, twice for the
// reciprocal square root and the batch norm.
int64_t flops_batch_normal(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_rsqrt(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
// The one-input math ops but the reciprocal square root count the same.
int64_t flops_unary(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
inline constexpr auto& flops_reciprocal = flops_unary;
inline constexpr auto& flops_log = flops_unary;
inline constexpr auto& flops_negative = flops_unary;
inline constexpr auto& flops_square = flops_unary;
inline constexpr auto& flops_sqrt = flops_unary;

// Softmax over the last axis: "axis" must be the rank of `out_shape` minus 1 (an Error
// "[ERROR] axis must be last dimension." otherwise). Row maximum, its expansion, subtraction,
// exponent (charged 0), row sum, its expansion and division.
int64_t flops_softmax(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);

}  // namespace velkor::v180::costcount
