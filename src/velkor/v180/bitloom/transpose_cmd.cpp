// The transpose command: a batch of row-major matrices, each transposed.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"

namespace velkor::v180::bitloom {

const LayoutOf<TRANSPOSE_FIELDS> TRANSPOSE_CMD_LIST{"transpose", 67, TRANSPOSE_INS_NUM};

CmdResult TransposeCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const int64_t batch = attrs.get_int("batch");
    const int64_t total_row = attrs.get_int("total_row");
    const int64_t total_col = attrs.get_int("total_col");
    const Format data_format = attrs.get_format("data_format");

    const int64_t format_code = mac_format_code(data_format, "data_format");
    const int64_t row_unit = data_format == Format::Int16 ? ctx.TRANS_ROW_UNIT_16BIT() : ctx.TRANS_ROW_UNIT_8BIT();
    // An empty matrix has no last tile; the command cannot describe it.
    if (total_row < 1 || total_col < 1)
        bug("transpose of a {} x {} matrix", total_row, total_col);
    const MacTiling tiling = mac_tiling(total_row, total_col, row_unit, ctx.TRANS_COL_UNIT());

    CmdWriter cmd(TRANSPOSE_CMD_LIST, cmd_addr);
    cmd.set("data_addr", data_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("batch", batch);
    cmd.set("data_format", format_code);
    cmd.set("row_loop_num", tiling.row_loop_num);
    cmd.set("col_loop_num", tiling.col_loop_num);
    cmd.set("last_row", tiling.last_row);
    cmd.set("last_col", tiling.last_col);
    cmd.set("total_row", total_row);
    cmd.set("total_col", total_col);
    return cmd.result();
}

}  // namespace velkor::v180::bitloom
