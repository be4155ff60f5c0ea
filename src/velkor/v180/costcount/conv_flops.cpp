// FLOPs of the multiply-accumulate layers: convolutions, depthwise convolutions and matrix
// products.
#include "velkor/v180/costcount/flops_util.h"

namespace velkor::v180::costcount {

using detail::dim_at;
using detail::shape_at;

namespace {

// The filter's four entries and batch, output height and width, read by the data layout.
struct ConvDims {
    int64_t filter_height = 0, filter_width = 0, channel_a = 0, channel_b = 0;
    int64_t batch = 0, out_height = 0, out_width = 0;
};

ConvDims conv_dims(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    shape_at(input_shapes, 0);
    const Shape& filter_shape = shape_at(input_shapes, 1);
    detail::attr_at(attrs, "data_format");

    ConvDims d;
    d.filter_height = dim_at(filter_shape, 0, "filter shape");
    d.filter_width = dim_at(filter_shape, 1, "filter shape");
    d.channel_a = dim_at(filter_shape, 2, "filter shape");
    d.channel_b = dim_at(filter_shape, 3, "filter shape");
    const bool nhwc = detail::channels_last(attrs);
    // The output's channel entry must exist but the channel counts come from the filter.
    dim_at(out_shape, 3, "output shape");
    d.batch = out_shape[0];
    d.out_height = nhwc ? out_shape[1] : out_shape[2];
    d.out_width = nhwc ? out_shape[2] : out_shape[3];
    return d;
}

struct MatMulDims {
    int64_t batch = 0, in_channel = 0, out_channel = 0;
};

// The rank is not checked: a batched product counts its first two dimensions.
MatMulDims matmul_dims(const std::vector<Shape>& input_shapes) {
    const Shape& input_shape = shape_at(input_shapes, 0);
    const Shape& filter_shape = shape_at(input_shapes, 1);
    return {dim_at(input_shape, 0, "data shape"), dim_at(input_shape, 1, "data shape"),
            dim_at(filter_shape, 1, "weight shape")};
}

}  // namespace

int64_t flops_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    const ConvDims d = conv_dims(input_shapes, out_shape, attrs);
    return 2 * d.batch * d.out_height * d.out_width * d.channel_a * d.filter_height * d.filter_width * d.channel_b;
}

int64_t flops_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    const ConvDims d = conv_dims(input_shapes, out_shape, attrs);
    return d.batch * d.out_height * d.out_width * d.channel_b * (2 * d.filter_height * d.filter_width * d.channel_a + 1);
}

int64_t flops_ds_conv2d(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    const ConvDims d = conv_dims(input_shapes, out_shape, attrs);
    return 2 * d.batch * d.out_height * d.out_width * d.filter_height * d.filter_width * d.channel_a * d.channel_b;
}

int64_t flops_ds_conv2d_biasadd(const std::vector<Shape>& input_shapes, const Shape& out_shape,
                                const FlopsAttrs& attrs) {
    const ConvDims d = conv_dims(input_shapes, out_shape, attrs);
    return d.batch * d.out_height * d.out_width * d.channel_a * d.channel_b * (2 * d.filter_height * d.filter_width + 1);
}

int64_t flops_matmul(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    const MatMulDims d = matmul_dims(input_shapes);
    return 2 * d.batch * d.in_channel * d.out_channel;
}

// The bias is charged once per output column, not per row.
int64_t flops_matmul_biasadd(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    const MatMulDims d = matmul_dims(input_shapes);
    return 2 * d.batch * d.in_channel * d.out_channel + d.out_channel;
}

}  // namespace velkor::v180::costcount
