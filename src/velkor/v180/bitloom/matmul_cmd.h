// The matrix-multiply encoder: one fc command, preceded by the copies that rearrange a run-time
// right operand into MAC-block order, and the weight image of a constant right operand.
#pragma once

#include <cstdint>

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

constexpr int64_t MATMUL_INS_NUM = 9;
extern const CmdLayout MATMUL_CMD_LIST;

class MatMulCmd : public BaseCmd {
public:
    // The fc command of a frozen right operand, or the block copies of a run-time one into the
    // scratch area followed by the fc command that reads them there.
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // The weight matrix [rows, cols] and its bias in MAC-block order.
    WeightImage update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // Scratch bytes the copies of a run-time right operand need: all of it, or nothing.
    int64_t get_tmp_size(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    // The one fc command.
    CmdResult _gen_matmul_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

// Column unit of the fc command, of its weight image, of the copies of a run-time right operand
// and of the scratch they need: one rule for all four, so no copy can leave the scratch area
// and the command's tiling always matches the image.
inline int64_t fc_col_unit(const EncoderContext& ctx) { return ctx.data_compress_col_unit(); }

}  // namespace velkor::v180::bitloom
