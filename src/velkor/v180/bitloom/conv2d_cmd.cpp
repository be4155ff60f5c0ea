// The convolution command "conv2d" and the deconvolution command "deconv", which share one
// layout and differ in the type code and in which filter dimension gives which channel count.
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"

namespace velkor::v180::bitloom {

const LayoutOf<CONV2D_FIELDS> CONV2D_CMD_LIST{"conv2d", 65, CONV2D_INS_NUM};

const LayoutOf<CONV2D_FIELDS> DECONV_CMD_LIST{"deconv", 68, DECONV_INS_NUM};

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
    const TileUnit row_unit = ctx.row_tile();
    const TileUnit col_unit = deconv ? ctx.data_compress_col_tile() : conv2d_col_tile(attrs, ctx);
    const MacTiling tiling = mac_tiling(w_total_row, w_total_col, row_unit.size, col_unit.size);
    auto set_formats = [&](auto& cmd) {
        cmd.set("data_format", mac_format_code(data_format, "data_format"));
        cmd.set("weight_format", mac_format_code(weight_format, deconv ? "weight format" : "weight_format"));
        cmd.set("out_format", mac_format_code(out_format, deconv ? "out format" : "out_format"));
    };

    CmdWriter cmd(deconv ? DECONV_CMD_LIST : CONV2D_CMD_LIST, cmd_addr);
    cmd.set("data_addr", data_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("in_channel", w_total_row);
    cmd.set("out_channel", w_total_col);
    set_tiles(cmd, "w_row_loop_num", tiling.row_loop_num, w_total_row, "row", row_unit, ctx);
    set_tiles(cmd, "w_col_loop_num", tiling.col_loop_num, w_total_col, "column", col_unit, ctx);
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
                            conv2d_col_tile(attrs, ctx).size, attrs, ctx);
}

}  // namespace velkor::v180::bitloom
