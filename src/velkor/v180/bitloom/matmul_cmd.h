// The matrix-multiply encoder: one fc command, preceded by the copies that rearrange a run-time
// right operand into MAC-block order, and the weight image of a constant right operand.
#pragma once

#include <cstdint>

#include "velkor/v180/bitloom/cmd_writer.h"

namespace velkor::v180::bitloom {

constexpr int64_t MATMUL_INS_NUM = 9;
inline constexpr auto MATMUL_FIELDS = join_rows(
    CMD_HEADER,
    field_rows({
        {"data_addr", {2, 31, 0}},
        {"weight_addr", {3, 31, 0}},
        {"out_addr", {4, 31, 0}},
        {"w_total_row", {5, 31, 16}},
        {"w_total_col", {5, 15, 0}},
        {"w_row_loop_num", {6, 31, 24}},
        {"w_col_loop_num", {6, 23, 16}},
        {"w_last_row", {6, 15, 8}},
        {"w_last_col", {6, 7, 0}},
        {"batch", {7, 31, 24}},
        {"add_bias", {7, 23, 23}},
        {"k", {7, 15, 12}},
        {"bias_k", {7, 11, 8}},
        {"data_format", {7, 2, 2}},
        {"weight_format", {7, 1, 1}},
        {"out_format", {7, 0, 0}},
        {"scale_a_q", {8, 31, 16}},
        {"scale_b_q", {8, 15, 0}},
    }));
extern const LayoutOf<MATMUL_FIELDS> MATMUL_CMD_LIST;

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
inline TileUnit fc_col_tile(const EncoderContext& ctx) { return ctx.data_compress_col_tile(); }
inline int64_t fc_col_unit(const EncoderContext& ctx) { return fc_col_tile(ctx).size; }

}  // namespace velkor::v180::bitloom
