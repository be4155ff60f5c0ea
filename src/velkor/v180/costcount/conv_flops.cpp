// FLOPs of convolutions and depthwise convolutions.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/costcount.h"

namespace velkor::v180::costcount {

namespace {

// The filter's four entries and batch, output height and width, read by the data layout.
struct ConvDims {
    int64_t filter_height = 0, filter_width = 0, channel_a = 0, channel_b = 0;
    int64_t batch = 0, out_height = 0, out_width = 0;
};

int64_t at(const Shape& shape, size_t index, const char* what) {
    if (index >= shape.size())
        throw std::out_of_range(fmt::format("[BUG] FLOPs: {} has {} entries, entry {} read", what, shape.size(), index));
    return shape[index];
}

ConvDims conv_dims(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    if (input_shapes.size() < 2)
        throw std::out_of_range(fmt::format("[BUG] FLOPs: {} input shapes, 2 needed", input_shapes.size()));
    const Shape& filter_shape = input_shapes[1];
    auto found = attrs.find("data_format");
    if (found == attrs.end()) throw Bug("[BUG] FLOPs attribute data_format missing");
    const std::string* data_format = std::get_if<std::string>(&found->second);

    ConvDims d;
    d.filter_height = at(filter_shape, 0, "filter shape");
    d.filter_width = at(filter_shape, 1, "filter shape");
    d.channel_a = at(filter_shape, 2, "filter shape");
    d.channel_b = at(filter_shape, 3, "filter shape");
    if (data_format && *data_format == "NHWC") {
        d.batch = at(out_shape, 0, "output shape");
        d.out_height = at(out_shape, 1, "output shape");
        d.out_width = at(out_shape, 2, "output shape");
        at(out_shape, 3, "output shape");
    } else if (data_format && *data_format == "NCHW") {
        d.batch = at(out_shape, 0, "output shape");
        at(out_shape, 1, "output shape");
        d.out_height = at(out_shape, 2, "output shape");
        d.out_width = at(out_shape, 3, "output shape");
    } else {
        throw ValueError("Unsupported data format!");
    }
    return d;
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

}  // namespace velkor::v180::costcount
