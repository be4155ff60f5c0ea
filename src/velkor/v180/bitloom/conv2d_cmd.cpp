// The convolution command "conv2d" and the deconvolution command "deconv", which share one
// layout and differ in the type code and in which filter dimension gives which channel count.
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const FieldTable CONV2D_CMD_LIST = {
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
};

const FieldTable& DECONV_CMD_LIST = CONV2D_CMD_LIST;

}  // namespace velkor::v180::bitloom
