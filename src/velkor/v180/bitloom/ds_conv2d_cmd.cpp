// The depthwise convolution command "ds_conv2d": channel-major images, tiled along the padded
// height and width.
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}; the paddings of word 12 run right to top, high to low.
const FieldTable DS_CONV2D_CMD_LIST = {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"weight_addr", {3, 31, 0}},
    {"out_addr", {4, 31, 0}},
    {"in_unit_height", {5, 31, 24}},
    {"in_unit_width", {5, 23, 16}},
    {"in_last_height", {5, 15, 8}},
    {"in_last_width", {5, 7, 0}},
    {"out_unit_height", {6, 31, 24}},
    {"out_unit_width", {6, 23, 16}},
    {"out_last_height", {6, 15, 8}},
    {"out_last_width", {6, 7, 0}},
    {"in_stride_unit_height", {7, 31, 24}},
    {"in_stride_unit_width", {7, 23, 16}},
    {"out_stride_unit_height", {7, 15, 8}},
    {"out_stride_unit_width", {7, 7, 0}},
    {"in_height", {8, 31, 16}},
    {"in_width", {8, 15, 0}},
    {"add_bias", {9, 31, 31}},
    {"data_format", {9, 26, 26}},
    {"weight_format", {9, 25, 25}},
    {"out_format", {9, 24, 24}},
    {"batch", {9, 23, 16}},
    {"channel", {9, 15, 0}},
    {"out_height", {10, 31, 16}},
    {"out_width", {10, 15, 0}},
    {"k", {11, 31, 28}},
    {"bias_k", {11, 27, 24}},
    {"multi_channel", {11, 23, 16}},
    {"filter_height", {11, 15, 12}},
    {"filter_width", {11, 11, 8}},
    {"stride_height", {11, 7, 4}},
    {"stride_width", {11, 3, 0}},
    {"height_loop_num", {12, 31, 24}},
    {"width_loop_num", {12, 23, 16}},
    {"padding_right", {12, 15, 12}},
    {"padding_left", {12, 11, 8}},
    {"padding_bottom", {12, 7, 4}},
    {"padding_top", {12, 3, 0}},
    {"scale_a_q", {13, 31, 16}},
    {"scale_b_q", {13, 15, 0}},
};

}  // namespace velkor::v180::bitloom
