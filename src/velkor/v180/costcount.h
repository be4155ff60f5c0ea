// The FLOPs model: floating-point operations per op, for the op dump. A multiply-accumulate
// counts two; strides, padding and dilation enter only through the output shape.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "velkor/common/types.h"

namespace velkor::v180::costcount {

// What the op passes beside the shapes: "data_format" ("NHWC" or "NCHW"), which says how the
// output shape is read, and whatever else it holds ("strides", "padding", "weight_format").
using FlopsAttrs = std::map<std::string, std::variant<std::string, std::vector<int64_t>>>;

// `input_shapes`: data shape, filter shape (HWIO for a convolution, HWCM for a depthwise one).
int64_t flops_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_ds_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs);
int64_t flops_ds_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape,
                                const FlopsAttrs& attrs);

}  // namespace velkor::v180::costcount
