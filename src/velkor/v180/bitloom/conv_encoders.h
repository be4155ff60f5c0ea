// The encoders of the convolution family: conv2d and deconv (one 12-word layout), the 14-word
// depthwise command with its per-axis tiler, and the transpose command that brackets depthwise
// work on channel-major data.
#pragma once

#include <cstdint>

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

// Convolution and deconvolution commands share one field table (conv2d_cmd.cpp).
constexpr int64_t CONV2D_INS_NUM = 12;
inline constexpr auto CONV2D_FIELDS = join_rows(
    CMD_HEADER,
    field_rows({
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
    }));
extern const LayoutOf<CONV2D_FIELDS> CONV2D_CMD_LIST;

constexpr int64_t DECONV_INS_NUM = 12;
extern const LayoutOf<CONV2D_FIELDS> DECONV_CMD_LIST;

// Depthwise convolution command (ds_conv2d_cmd.cpp).
constexpr int64_t DS_CONV2D_INS_NUM = 14;
// The paddings of word 12 run right to top, high to low.
inline constexpr auto DS_CONV2D_FIELDS = join_rows(
    CMD_HEADER,
    field_rows({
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
    }));
extern const LayoutOf<DS_CONV2D_FIELDS> DS_CONV2D_CMD_LIST;

// Transpose command (transpose_cmd.cpp).
constexpr int64_t TRANSPOSE_INS_NUM = 7;
inline constexpr auto TRANSPOSE_FIELDS = join_rows(
    CMD_HEADER,
    field_rows({
        {"data_addr", {2, 31, 0}},
        {"out_addr", {3, 31, 0}},
        {"row_loop_num", {4, 31, 16}},
        {"col_loop_num", {4, 15, 0}},
        {"data_format", {5, 31, 31}},
        {"batch", {5, 23, 16}},
        {"last_row", {5, 15, 8}},
        {"last_col", {5, 7, 0}},
        {"total_row", {6, 31, 16}},
        {"total_col", {6, 15, 0}},
    }));
extern const LayoutOf<TRANSPOSE_FIELDS> TRANSPOSE_CMD_LIST;
class Conv2DCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // Filter [H][W][I][O] and bias as the MAC array reads them.
    WeightImage update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

// The 12-word command conv2d and deconv share. The deconv form: a filter [H, W, out, in], the
// column unit by DATA_COMPRESS_ENABLE, and the format fields written right behind the bias flag.
CmdResult gen_conv_layout_cmd(const CmdAttrs& attrs, const EncoderContext& ctx, bool deconv);

class DeConvCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // Filter [H][W][O][I]: channel axes swapped and every filter turned by 180 degrees, then
    // laid out as the conv2d image.
    WeightImage update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

// Tiling of one axis of a depthwise command.
struct DsAxisParams {
    int64_t in_unit = 0;          // input elements of every tile but the last
    int64_t in_last = 0;          // input elements of the last tile
    int64_t in_stride_unit = 0;   // input distance between tile starts
    int64_t out_unit = 0;         // outputs of every tile but the last
    int64_t out_last = 0;         // outputs of the last tile
    int64_t out_stride_unit = 0;  // output distance between tiles
    int64_t loop_num = 0;         // tiles
    bool operator==(const DsAxisParams&) const = default;
};

class DepthwiseConv2dCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // One row per output channel: its taps, then its bias.
    WeightImage update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const;

    // Tiles of one axis: `in_unit` the longest input tile, `data_length` the padded input.
    // The width axis has its outputs per tile cut to a multiple of MAC_NUM input steps.
    static DsAxisParams get_ds_conv2d_params(int64_t in_unit, int64_t data_length, int64_t filter_length,
                                             int64_t stride, bool is_width);
};

class TransposeCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
