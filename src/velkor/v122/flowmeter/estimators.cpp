// The per-command estimators: bytes read and written per region, and the command's description.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/types.h"
#include "velkor/v122/flowmeter.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::flowmeter {

using v180::bitloom::CmdAssist;
using v180::numkit::S16_SIZE;
using v180::numkit::S8_SIZE;

namespace {

// Elements of a shape as the model counts them: an empty shape and [0] are one element, a zero
// among several dimensions makes none.
int64_t element_count(const Shape& shape) {
    if (shape.empty() || shape == Shape{0}) return 1;
    int64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0) error("shape {} has a negative dimension", shape_text(shape));
        count *= dim;
    }
    return count;
}

const Shape& shape_of(const CmdAttrs& attrs, const char* key, size_t min_len) {
    const Shape& shape = attrs.get_ints(key);
    if (shape.size() < min_len)
        bug("command attribute {} {} has {} entries, {} needed", key, shape_text(shape),
            shape.size(), min_len);
    return shape;
}

std::string region_of(const CmdAttrs& attrs, const char* key) { return get_addr_type_by_addr(attrs.get_int(key)); }

Estimate unitary(const char* kind, const CmdAttrs& attrs) {
    std::string text = fmt::format("{}: {}", kind, shape_text(attrs.get_ints("shape")));
    return {bw_unitary(attrs), std::move(text)};
}

Estimate binary(const char* kind, const CmdAttrs& attrs) {
    std::string text = fmt::format("{}: {}", kind, shape_text(attrs.get_ints("shape")));
    return {bw_binary(attrs), std::move(text)};
}

// The regions of a multiply-accumulate command's input, weights and output, classified before
// anything else is read.
struct MacRegions {
    std::string data, weight, out;
};

MacRegions mac_regions(const CmdAttrs& attrs) {
    std::string data = region_of(attrs, "data_addr");
    std::string weight = region_of(attrs, "weight_addr");
    return {std::move(data), std::move(weight), region_of(attrs, "out_addr")};
}

BwInfo mac_bw_info(const MacRegions& regions, int64_t data_bw, int64_t weight_bw, int64_t out_bw) {
    BwInfo bw_info = init_bw_info();
    set_bw(bw_info.read, regions.data, data_bw);
    set_bw(bw_info.read, regions.weight, weight_bw);
    set_bw(bw_info.write, regions.out, out_bw);
    return bw_info;
}

// The bias of a convolution is read from the output's region, an output's worth of it.
void add_bias_read(BwInfo& bw_info, const CmdAttrs& attrs, int64_t out_bw) {
    if (attrs.get_int("bias_en") != 0) set_bw(bw_info.read, region_of(attrs, "out_addr"), out_bw);
}

// The part of a kernel axis that lies on real input, for a window starting `start` padded
// positions in; 0 for a window wholly in the padding or past the input.
int64_t window_extent(int64_t start, int64_t kernel, int64_t pad_before, int64_t length) {
    const int64_t before = std::max<int64_t>(0, pad_before - start);
    const int64_t after = std::max<int64_t>(0, start + kernel - (pad_before + length));
    return std::max<int64_t>(0, kernel - before - after);
}

}  // namespace

BwInfo bw_binary(const CmdAttrs& attrs) {
    BwInfo bw_info = init_bw_info();
    const int64_t data_bw = element_count(attrs.get_ints("shape")) * S16_SIZE;
    const std::string& kind = attrs.get_text("tensor_vector_scalar");
    if (kind == "tensor" || kind == "vector") {
        const int64_t data1_bw = kind == "tensor" ? data_bw : shape_of(attrs, "shape", 1).back() * S16_SIZE;
        const std::string data0_region = region_of(attrs, "data0_addr");
        const std::string data1_region = region_of(attrs, "data1_addr");
        set_bw(bw_info.read, data0_region, data_bw);
        set_bw(bw_info.read, data1_region, data1_bw);
    } else {
        set_bw(bw_info.read, region_of(attrs, "data0_addr"), data_bw);
    }
    set_bw(bw_info.write, region_of(attrs, "out_addr"), data_bw);
    return bw_info;
}

BwInfo bw_unitary(const CmdAttrs& attrs) {
    const std::string in_region = region_of(attrs, "data_addr");
    const std::string out_region = region_of(attrs, "out_addr");
    const int64_t data_bw = element_count(attrs.get_ints("shape")) * S16_SIZE;
    BwInfo bw_info = init_bw_info();
    set_bw(bw_info.read, in_region, data_bw);
    set_bw(bw_info.write, out_region, data_bw);
    return bw_info;
}

Estimate bw_mul(const CmdAttrs& attrs) { return binary("mul", attrs); }
Estimate bw_add(const CmdAttrs& attrs) { return binary("add", attrs); }
Estimate bw_sub(const CmdAttrs& attrs) { return binary("sub", attrs); }
Estimate bw_rsub(const CmdAttrs& attrs) { return binary("rsub", attrs); }
Estimate bw_relu(const CmdAttrs& attrs) { return unitary("relu", attrs); }
Estimate bw_copy(const CmdAttrs& attrs) { return unitary("copy", attrs); }
Estimate bw_transpose(const CmdAttrs& attrs) { return unitary("transpose", attrs); }

Estimate bw_activate(const CmdAttrs& attrs) {
    constexpr int64_t act_table_bw = 256;
    const std::string in_region = region_of(attrs, "data_addr");
    const std::string out_region = region_of(attrs, "out_addr");
    const Shape& shape = attrs.get_ints("shape");
    const int64_t bw = element_count(shape) * S16_SIZE;
    const std::string table_region = region_of(attrs, "act_table_addr");
    BwInfo bw_info = init_bw_info();
    set_bw(bw_info.read, in_region, bw);
    set_bw(bw_info.read, table_region, act_table_bw);
    set_bw(bw_info.write, out_region, bw);
    return {std::move(bw_info), fmt::format("activate: {}", shape_text(shape))};
}

Estimate bw_copy_decompress(const CmdAttrs& attrs) {
    const int64_t read_bw = attrs.get_int("mask_length") + attrs.get_int("compress_length");
    const int64_t write_bw = attrs.get_int("decompress_length");
    std::string text = fmt::format("copy_decompress: {}, {}", read_bw, write_bw);
    const std::string in_region = region_of(attrs, "data_addr");
    const std::string out_region = region_of(attrs, "out_addr");
    BwInfo bw_info = init_bw_info();
    set_bw(bw_info.read, in_region, read_bw);
    set_bw(bw_info.write, out_region, write_bw);
    return {std::move(bw_info), std::move(text)};
}

Estimate bw_matmul(const CmdAttrs& attrs) {
    constexpr int64_t La = 16, Lb = 32;
    const MacRegions regions = mac_regions(attrs);
    const Shape& data_shape = shape_of(attrs, "data_shape", 2);
    const Shape& weight_shape = shape_of(attrs, "weight_shape", 2);
    // The weights' inner length is taken to be the data's.
    const int64_t data_height = data_shape[1], data_width = data_shape[0], weight_width = weight_shape[1];
    const int64_t data_bw = data_height * data_width * CmdAssist::ceil_div(weight_width, Lb) * S16_SIZE;
    const int64_t weight_bw = data_height * weight_width * CmdAssist::ceil_div(data_width, La) * S8_SIZE;
    const Shape& out_shape = attrs.get_ints("out_shape");
    const int64_t out_bw = element_count(out_shape) * S16_SIZE;
    BwInfo bw_info = mac_bw_info(regions, data_bw, weight_bw, out_bw);
    return {std::move(bw_info), fmt::format("matmul: {}, {}, {}", shape_text(data_shape), shape_text(weight_shape),
                                            shape_text(out_shape))};
}

Estimate bw_conv1x1(const CmdAttrs& attrs) {
    constexpr int64_t L = 32;
    const MacRegions regions = mac_regions(attrs);
    const Shape& data_shape = shape_of(attrs, "data_shape", 4);
    const Shape& out_shape = shape_of(attrs, "out_shape", 4);
    // The input's pixels, not the output's, size both reads.
    const int64_t pixels = data_shape[1] * data_shape[2], in_channel = data_shape[3], out_channel = out_shape[3];
    const int64_t data_bw = pixels * in_channel * CmdAssist::ceil_div(out_channel, L) * S16_SIZE;
    const int64_t weight_bw = pixels * in_channel * out_channel * S16_SIZE;
    const int64_t out_bw = element_count(out_shape) * S16_SIZE;
    BwInfo bw_info = mac_bw_info(regions, data_bw, weight_bw, out_bw);
    add_bias_read(bw_info, attrs, out_bw);
    return {std::move(bw_info), fmt::format("conv1x1: {}, {}, {}, bias:{}", shape_text(data_shape),
                                            shape_text(attrs.get_ints("weight_shape")), shape_text(out_shape),
                                            attrs.get_int("bias_en"))};
}

Estimate bw_dsconv(const CmdAttrs& attrs) {
    constexpr int64_t L = 32;
    const MacRegions regions = mac_regions(attrs);
    const Shape& data_shape = shape_of(attrs, "data_shape", 3);
    const Shape& out_shape = shape_of(attrs, "out_shape", 3);
    const Shape& weight_shape = shape_of(attrs, "weight_shape", 4);
    const int64_t weight_height = weight_shape[0], weight_width = weight_shape[1];
    const int64_t channel = weight_shape[2], multi_channel = weight_shape[3];
    const int64_t stride_x = attrs.get_int("stride_x"), stride_y = attrs.get_int("stride_y");
    const int64_t pad_top = attrs.get_int("pad_top");
    attrs.get_int("pad_bottom");  // required, though the input's end is known from its size
    const int64_t pad_left = attrs.get_int("pad_left");
    attrs.get_int("pad_right");

    // A window's area is its column extent times its row extent, so the taps of all windows
    // are the sum of the one times the sum of the other.
    int64_t columns = 0, rows = 0;
    for (int64_t out_w = 0; out_w < out_shape[2]; ++out_w)
        columns += window_extent(out_w * stride_x, weight_width, pad_left, data_shape[2]);
    for (int64_t out_h = 0; out_h < out_shape[1]; ++out_h)
        rows += window_extent(out_h * stride_y, weight_height, pad_top, data_shape[1]);
    const int64_t taps = columns * rows;
    const int64_t data_bw = taps * channel * CmdAssist::ceil_div(multi_channel, L) * S16_SIZE;
    const int64_t weight_bw = taps * channel * multi_channel * S16_SIZE;
    const int64_t out_bw = element_count(out_shape) * S16_SIZE;
    BwInfo bw_info = mac_bw_info(regions, data_bw, weight_bw, out_bw);
    add_bias_read(bw_info, attrs, out_bw);
    return {std::move(bw_info), fmt::format("dsconv: {}, {}, {}, bias: {}", shape_text(data_shape),
                                            shape_text(weight_shape), shape_text(out_shape), attrs.get_int("bias_en"))};
}

}  // namespace velkor::v122::flowmeter
