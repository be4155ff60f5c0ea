// The convolution command "conv2d" and the deconvolution command "deconv", which share one
// layout and differ in the type code and in which filter dimension gives which channel count.
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout CONV2D_CMD_LIST = {"conv2d", 65, CONV2D_INS_NUM, {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"weight_addr", {3, 31, 0}},
    {"out_addr", {4, 31, 0}},
    {"in_channel", {5, 31, 16}},
    {"out_channel", {5, 15, 0}},
    {"w_row_loop_num", {6, 31, 24}},
    {"w_col_loop_num", {6, 23, 16}},
    {"w_last_row", {6, 15, 8}},
    {"w_last_col", {6, 7, 0}},
    {"data_height", {7, 31, 16}},
    {"data_width", {7, 15, 0}},
    {"batch", {8, 31, 24}},
    {"add_bias", {8, 23, 23}},
    {"data_format", {8, 18, 18}},
    {"weight_format", {8, 17, 17}},
    {"out_format", {8, 16, 16}},
    {"dilation_height", {8, 15, 12}},
    {"dilation_width", {8, 11, 8}},
    {"filter_height", {8, 7, 4}},
    {"filter_width", {8, 3, 0}},
    {"stride_height", {9, 31, 28}},
    {"stride_width", {9, 27, 24}},
    {"k", {9, 23, 20}},
    {"bias_k", {9, 19, 16}},
    {"padding_top", {9, 15, 12}},
    {"padding_bottom", {9, 11, 8}},
    {"padding_left", {9, 7, 4}},
    {"padding_right", {9, 3, 0}},
    {"out_height", {10, 31, 16}},
    {"out_width", {10, 15, 0}},
    {"scale_a_q", {11, 31, 16}},
    {"scale_b_q", {11, 15, 0}},
}};

const CmdLayout DECONV_CMD_LIST = {"deconv", 68, DECONV_INS_NUM, CONV2D_CMD_LIST};

CmdResult gen_conv_layout_cmd(const CmdAttrs& attrs, const EncoderContext& ctx, bool deconv) {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t weight_addr = attrs.get_int("weight_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const bool use_bias = has_bias(attrs);
    const std::vector<int64_t>& data_shape = shape_attr(attrs, "data_shape", 3);
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    const std::vector<int64_t>& out_shape = shape_attr(attrs, "out_shape", 3);
    const int64_t dilation_height = attrs.get_int("dilation_height");
    const int64_t dilation_width = attrs.get_int("dilation_width");
    const int64_t stride_height = attrs.get_int("stride_height");
    const int64_t stride_width = attrs.get_int("stride_width");
    const int64_t padding_top = attrs.get_int("padding_top");
    const int64_t padding_bottom = attrs.get_int("padding_bottom");
    const int64_t padding_left = attrs.get_int("padding_left");
    const int64_t padding_right = attrs.get_int("padding_right");
    attrs.get_int("weight_len");  // required, not encoded
    const Format data_format = attrs.get_format("data_format");
    const Format weight_format = attrs.get_format("weight_format");
    const Format out_format = attrs.get_format("out_format");

    // A deconvolution filter holds its output channels before its input channels.
    const int64_t w_total_row = deconv ? weight_shape[3] : weight_shape[2];
    const int64_t w_total_col = deconv ? weight_shape[2] : weight_shape[3];
    const int64_t col_unit = deconv ? ctx.data_compress_col_unit() : conv2d_col_unit(attrs, ctx);
    const MacTiling tiling = mac_tiling(w_total_row, w_total_col, ctx.ROW_UNIT(), col_unit);
    auto set_formats = [&](CmdWriter& cmd) {
        cmd.set("data_format", mac_format_code(data_format, "data_format"));
        cmd.set("weight_format", mac_format_code(weight_format, deconv ? "weight format" : "weight_format"));
        cmd.set("out_format", mac_format_code(out_format, deconv ? "out format" : "out_format"));
    };

    CmdWriter cmd(deconv ? DECONV_CMD_LIST : CONV2D_CMD_LIST, cmd_addr);
    cmd.set("data_addr", data_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("in_channel", w_total_row);
    cmd.set("out_channel", w_total_col);
    cmd.set("w_row_loop_num", tiling.row_loop_num);
    cmd.set("w_col_loop_num", tiling.col_loop_num);
    cmd.set("w_last_row", tiling.last_row);
    cmd.set("w_last_col", tiling.last_col);
    cmd.set("data_height", data_shape[1]);
    cmd.set("data_width", data_shape[2]);
    cmd.set("batch", data_shape[0]);
    cmd.set("add_bias", use_bias ? 1 : 0);
    if (deconv) set_formats(cmd);
    cmd.set("dilation_height", dilation_height);
    cmd.set("dilation_width", dilation_width);
    cmd.set("filter_height", weight_shape[0]);
    cmd.set("filter_width", weight_shape[1]);
    cmd.set("stride_height", stride_height);
    cmd.set("stride_width", stride_width);
    cmd.set("padding_top", padding_top);
    cmd.set("padding_bottom", padding_bottom);
    cmd.set("padding_left", padding_left);
    cmd.set("padding_right", padding_right);
    cmd.set("out_height", out_shape[1]);
    cmd.set("out_width", out_shape[2]);
    cmd.set("weight_addr", weight_addr);
    if (!deconv) set_formats(cmd);
    set_requant_fields(cmd, attrs, use_bias);
    return cmd.result();
}

CmdResult Conv2DCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    return gen_conv_layout_cmd(attrs, ctx, false);
}

WeightImage Conv2DCmd::update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    return mac_weight_image(weight_shape[0], weight_shape[1], weight_shape[2], weight_shape[3],
                            conv2d_col_unit(attrs, ctx), attrs, ctx);
}

}  // namespace velkor::v180::bitloom
