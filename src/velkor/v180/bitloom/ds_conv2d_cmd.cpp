// The depthwise convolution command "ds_conv2d": channel-major images, tiled along the padded
// height and width.
#include <utility>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"

namespace velkor::v180::bitloom {

const LayoutOf<DS_CONV2D_FIELDS> DS_CONV2D_CMD_LIST{"ds_conv2d", 66, DS_CONV2D_INS_NUM};

namespace {

const char* axis_name(bool is_width) { return is_width ? "width" : "height"; }

// Input side of one tiling pass: (last, in_stride_unit, loop_num).
struct InParams {
    int64_t last = 0;
    int64_t in_stride_unit = 0;
    int64_t loop_num = 0;
};

InParams get_in_params(int64_t in_unit, int64_t in_length, int64_t filter_length, int64_t stride, bool is_width) {
    InParams p;
    p.in_stride_unit = (in_unit - filter_length + 1) / stride * stride;
    if (in_unit - filter_length + 1 < stride)
        error("ds_conv2d {}: a tile of {} elements holds no filter step (filter {}, stride {})",
              axis_name(is_width), in_unit, filter_length, stride);
    p.loop_num = (in_length + p.in_stride_unit - 1) / p.in_stride_unit;
    p.last = in_length - (p.loop_num - 1) * p.in_stride_unit;
    // A last tile too short for one filter window joins the tile before it.
    if (p.last < filter_length) {
        p.loop_num -= 1;
        p.last += p.in_stride_unit;
    }
    if (p.loop_num < 1)
        error("ds_conv2d {}: the padded input of {} elements is shorter than the filter ({})",
              axis_name(is_width), in_length, filter_length);
    if (p.last < filter_length || p.last > in_unit)
        error("ds_conv2d {}: a tile of {} elements cannot cover {} elements with filter {} "
              "and stride {}",
              axis_name(is_width), in_unit, in_length, filter_length, stride);
    return p;
}

// Outputs of a tile of `length` inputs.
int64_t get_out_func(int64_t length, int64_t filter_length, int64_t stride) {
    return CmdAssist::ceil_div(length - filter_length + 1, stride);
}

DsAxisParams tile_pass(int64_t in_unit, int64_t data_length, int64_t filter_length, int64_t stride, bool is_width) {
    const InParams in = get_in_params(in_unit, data_length, filter_length, stride, is_width);
    DsAxisParams p;
    p.in_unit = in_unit;
    p.in_last = in.last;
    p.in_stride_unit = in.in_stride_unit;
    p.out_unit = get_out_func(in_unit, filter_length, stride);
    p.out_last = get_out_func(in.last, filter_length, stride);
    p.out_stride_unit = in.in_stride_unit / stride;
    p.loop_num = in.loop_num;
    return p;
}

// The tiling of one axis in tiles of `unit`. A refusal that a larger unit meets no more is the
// unit's: it names the unit, the next larger one that tiles the axis (not every unit past it
// does), and where it was given.
DsAxisParams unit_tiling(const TileUnit& unit, int64_t data_length, int64_t filter_length, int64_t stride, bool is_width,
                         const EncoderContext& ctx) {
    try {
        return DepthwiseConv2dCmd::get_ds_conv2d_params(unit.size, data_length, filter_length, stride, is_width);
    } catch (const Error& refused) {
        // Up to the largest unit the configuration takes (tile_unit).
        for (int64_t larger = unit.size + 1; larger <= 255; ++larger) {
            try {
                DepthwiseConv2dCmd::get_ds_conv2d_params(larger, data_length, filter_length, stride, is_width);
            } catch (const Error&) {
                continue;
            }
            throw Error(fmt::format("{}: {} {} sets the tile; the next {} that tiles the axis is {}{}", refused.text(),
                                    unit.key, unit.size, unit.key, larger, given_at(ctx.config, unit.key)));
        }
        throw;
    }
}

}  // namespace

DsAxisParams DepthwiseConv2dCmd::get_ds_conv2d_params(int64_t in_unit, int64_t data_length, int64_t filter_length,
                                                      int64_t stride, bool is_width) {
    if (stride < 1 || filter_length < 1 || in_unit < 1)
        error("ds_conv2d {}: unit {}, filter {} and stride {} must each be at least 1",
              axis_name(is_width), in_unit, filter_length, stride);
    const DsAxisParams first = tile_pass(in_unit, data_length, filter_length, stride, is_width);
    if (data_length <= in_unit || !is_width) return first;

    const int64_t out_unit = mac_aligned_out_unit(first.out_unit, stride);
    if (out_unit < 1)
        error("ds_conv2d width: a tile of {} elements is too short to cut to a multiple of {} "
              "(filter {}, stride {})",
              in_unit, MAC_NUM, filter_length, stride);
    return tile_pass(out_unit * stride - 1 + filter_length, data_length, filter_length, stride, is_width);
}

CmdResult DepthwiseConv2dCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t weight_addr = attrs.get_int("weight_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const bool use_bias = has_bias(attrs);
    const std::vector<int64_t>& data_shape = shape_attr(attrs, "data_shape", 4);
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 2);
    const std::vector<int64_t>& out_shape = shape_attr(attrs, "out_shape", 4);
    int64_t stride_height = attrs.get_int("stride_height");
    int64_t stride_width = attrs.get_int("stride_width");
    const int64_t batch = data_shape[0], channel = data_shape[1];
    int64_t data_height = data_shape[2], data_width = data_shape[3];
    const Format data_format = attrs.get_format("data_format");
    const Format weight_format = attrs.get_format("weight_format");
    const Format out_format = attrs.get_format("out_format");
    attrs.get_double("data_scale");
    attrs.get_double("weight_scale");
    attrs.get_double("out_scale");
    const int64_t out_channel = out_shape[1];
    int64_t out_height = out_shape[2], out_width = out_shape[3];
    int64_t padding_top = attrs.get_int("padding_top");
    int64_t padding_bottom = attrs.get_int("padding_bottom");
    int64_t padding_left = attrs.get_int("padding_left");
    int64_t padding_right = attrs.get_int("padding_right");

    if (channel < 1) error("ds_conv2d channel {} not supported", channel);
    if (out_channel % channel != 0)
        error("ds_conv2d out channel {} is not a whole multiple of channel {}", out_channel,
              channel);
    const int64_t multi_channel = out_channel / channel;
    if (multi_channel > 255) error("multi_channel {} not supported", multi_channel);
    int64_t filter_height = weight_shape[0], filter_width = weight_shape[1];

    // A one-column convolution runs as a one-row one, so its long axis is tiled as the width.
    if (data_width == 1 && filter_width == 1 && out_width == 1) {
        std::swap(data_height, data_width);
        std::swap(filter_height, filter_width);
        std::swap(out_height, out_width);
        std::swap(stride_height, stride_width);
        std::swap(padding_top, padding_left);
        std::swap(padding_bottom, padding_right);
    }
    const int64_t in_height = data_height + padding_top + padding_bottom;
    const int64_t in_width = data_width + padding_left + padding_right;
    const DsAxisParams height_params = unit_tiling(ctx.row_tile(), in_height, filter_height, stride_height, false, ctx);
    const DsAxisParams width_params =
        unit_tiling(ctx.data_compress_col_tile(), in_width, filter_width, stride_width, true, ctx);

    CmdWriter cmd(DS_CONV2D_CMD_LIST, cmd_addr);
    cmd.set("data_addr", data_addr);
    cmd.set("weight_addr", weight_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("batch", batch);
    cmd.set("channel", channel);
    cmd.set("add_bias", use_bias ? 1 : 0);
    cmd.set("multi_channel", multi_channel);
    cmd.set("filter_height", filter_height);
    cmd.set("filter_width", filter_width);
    cmd.set("stride_height", stride_height);
    cmd.set("stride_width", stride_width);
    cmd.set("out_height", out_height);
    cmd.set("out_width", out_width);
    cmd.set("in_height", in_height);
    cmd.set("in_width", in_width);
    cmd.set("height_loop_num", height_params.loop_num);
    cmd.set("width_loop_num", width_params.loop_num);
    cmd.set("in_unit_height", height_params.in_unit);
    cmd.set("in_unit_width", width_params.in_unit);
    cmd.set("in_last_height", height_params.in_last);
    cmd.set("in_last_width", width_params.in_last);
    cmd.set("in_stride_unit_height", height_params.in_stride_unit);
    cmd.set("in_stride_unit_width", width_params.in_stride_unit);
    cmd.set("out_unit_height", height_params.out_unit);
    cmd.set("out_unit_width", width_params.out_unit);
    cmd.set("out_last_height", height_params.out_last);
    cmd.set("out_last_width", width_params.out_last);
    cmd.set("out_stride_unit_height", height_params.out_stride_unit);
    cmd.set("out_stride_unit_width", width_params.out_stride_unit);
    cmd.set("padding_right", padding_right);
    cmd.set("padding_left", padding_left);
    cmd.set("padding_bottom", padding_bottom);
    cmd.set("padding_top", padding_top);
    cmd.set("data_format", mac_format_code(data_format, "data_format"));
    cmd.set("weight_format", mac_format_code(weight_format, "weight_format"));
    cmd.set("out_format", mac_format_code(out_format, "out_format"));

    set_requant_fields(cmd, attrs, use_bias);
    return cmd.result();
}

WeightImage DepthwiseConv2dCmd::update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    const size_t count = attrs.get_values("weight_value").size();
    check_filter_values(count, {weight_shape.begin(), weight_shape.begin() + 4});
    const int64_t w_height = weight_shape[0], w_width = weight_shape[1];
    const int64_t w_channel = weight_shape[2], w_multi = weight_shape[3];
    const auto taps = static_cast<size_t>(w_height * w_width), rows = static_cast<size_t>(w_channel * w_multi);
    const bool use_bias = has_bias(attrs);
    const std::span<const double> bias = use_bias ? std::span<const double>(attrs.get_doubles("bias_value")) : std::span<const double>();
    if (use_bias && bias.size() != rows)
        bug("bias_value holds {} values, the depthwise filter has {} output channels", bias.size(), rows);

    // [H][W][C][M] -> one row per output channel c * M + m: its taps in (kh, kw) order, then its
    // bias value.
    return write_weight_image(attrs, bias, count + bias.size(), ctx, [&](auto& put) {
        for (size_t r = 0; r < rows; ++r) {
            put.weights(r, taps, rows);
            if (use_bias) put.bias(r);
        }
    });
}

}  // namespace velkor::v180::bitloom
