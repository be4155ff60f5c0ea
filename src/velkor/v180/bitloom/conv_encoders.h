// The encoders of the convolution family: conv2d and deconv (one 12-word layout), the 14-word
// depthwise command with its per-axis tiler, and the transpose command that brackets depthwise
// work on channel-major data.
#pragma once

#include <cstdint>

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

// Convolution and deconvolution commands share one field table (conv2d_cmd.cpp).
constexpr int64_t CONV2D_INS_NUM = 12;
extern const CmdLayout CONV2D_CMD_LIST;
constexpr int64_t DECONV_INS_NUM = 12;
extern const CmdLayout DECONV_CMD_LIST;
// Depthwise convolution command (ds_conv2d_cmd.cpp).
constexpr int64_t DS_CONV2D_INS_NUM = 14;
extern const CmdLayout DS_CONV2D_CMD_LIST;
// Transpose command (transpose_cmd.cpp).
constexpr int64_t TRANSPOSE_INS_NUM = 7;
extern const CmdLayout TRANSPOSE_CMD_LIST;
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
