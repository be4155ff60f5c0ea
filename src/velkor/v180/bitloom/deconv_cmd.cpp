// The deconvolution command "deconv": the conv2d layout with the filter's channel axes swapped.
// Its column unit follows DATA_COMPRESS_ENABLE for the command and the image alike.
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

CmdResult DeConvCmd::gen_cmd(const CmdAttrs& attrs) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t weight_addr = attrs.get_int("weight_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const bool use_bias = has_bias(attrs);
    const std::vector<int64_t>& data_shape = shape_attr(attrs, "data_shape", 3);
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    const std::vector<int64_t>& out_shape = shape_attr(attrs, "out_shape", 3);
    const std::string& data_format = attrs.get_text("data_format");
    const std::string& weight_format = attrs.get_text("weight_format");
    const std::string& out_format = attrs.get_text("out_format");
    const int64_t dilation_height = attrs.get_int("dilation_height");
    const int64_t dilation_width = attrs.get_int("dilation_width");
    const int64_t stride_height = attrs.get_int("stride_height");
    const int64_t stride_width = attrs.get_int("stride_width");
    const int64_t padding_top = attrs.get_int("padding_top");
    const int64_t padding_bottom = attrs.get_int("padding_bottom");
    const int64_t padding_left = attrs.get_int("padding_left");
    const int64_t padding_right = attrs.get_int("padding_right");
    attrs.get_int("weight_len");  // required, not encoded

    // The filter is [H, W, out, in].
    const int64_t w_total_col = weight_shape[2];
    const int64_t w_total_row = weight_shape[3];
    const MacTiling tiling = mac_tiling(w_total_row, w_total_col, ROW_UNIT(), data_compress_col_unit());
    constexpr int64_t type_id = 68;

    CmdWriter cmd(DECONV_CMD_LIST, DECONV_INS_NUM);
    cmd.set("op_type", type_id);
    cmd.set("next_addr_mode", 0);
    cmd.set("addr_mode", 0);
    cmd.set("clr_cache", 1);
    cmd.set("next_cmd_addr", cmd_addr + DECONV_INS_NUM * numkit::UINT_SIZE);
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
    cmd.set("data_format", mac_format_code(data_format, "data_format"));
    cmd.set("weight_format", mac_format_code(weight_format, "weight format"));
    cmd.set("out_format", mac_format_code(out_format, "out format"));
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

    const numkit::ScaleParams params = mac_scale_params(attrs, use_bias);
    cmd.set("k", params.k);
    cmd.set("scale_a_q", params.scale_a_q);
    cmd.set("bias_k", params.bias_k);
    cmd.set("scale_b_q", params.scale_b_q);
    return {{std::string(CmdAssist::get_cmd_name_by_id(type_id))}, cmd.take()};
}

WeightImage DeConvCmd::update_weights(const CmdAttrs& attrs) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    const std::vector<double>& value = attrs.get_doubles("weight_value");
    const int64_t height = weight_shape[0], width = weight_shape[1];
    const int64_t out_channel = weight_shape[2], in_channel = weight_shape[3];
    check_filter_values(value, weight_shape);

    // [H][W][O][I] -> [H][W][I][O], each filter turned by 180 degrees; read from the source,
    // written to a separate copy.
    std::vector<double> hwio(value.size());
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < width; ++j)
            for (int64_t c = 0; c < in_channel; ++c)
                for (int64_t o = 0; o < out_channel; ++o) {
                    const int64_t si = height - 1 - i, sj = width - 1 - j;
                    hwio[static_cast<size_t>(((i * width + j) * in_channel + c) * out_channel + o)] =
                        value[static_cast<size_t>(((si * width + sj) * out_channel + o) * in_channel + c)];
                }
    return mac_weight_image(hwio, height, width, in_channel, out_channel, data_compress_col_unit(), attrs);
}

}  // namespace velkor::v180::bitloom
