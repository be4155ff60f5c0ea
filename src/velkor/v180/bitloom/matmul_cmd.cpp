// The fully-connected command "fc": a batch of data rows times a tiled weight matrix.
#include "velkor/v180/bitloom/matmul_cmd.h"

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/mac_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const LayoutOf<MATMUL_FIELDS> MATMUL_CMD_LIST{"fc", 64, MATMUL_INS_NUM};

namespace {

// The fc command codes int8 and int16 only; anything else is the model's format, not a slip of
// ours, so it is an "[ERROR] ".
int64_t fc_format_code(Format format, const char* what) {
    if (numkit::format_row(format).mac_code < 0) error("{} {} not supported", what, format);
    return mac_format_code(format, what);
}

// Bytes of one element of a run-time right operand: 2 for "int16", 1 for any other format.
int64_t element_size(Format weight_format) {
    return weight_format == Format::Int16 ? numkit::INT16_SIZE : numkit::INT8_SIZE;
}

// A right operand larger than one block is copied into block order first.
bool needs_rearrange(int64_t rows, int64_t cols, const EncoderContext& ctx) {
    return rows > ctx.ROW_UNIT() || cols > fc_col_unit(ctx);
}

}  // namespace

CmdResult MatMulCmd::_gen_matmul_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t data_addr = attrs.get_int("data_addr");
    const int64_t weight_addr = attrs.get_int("weight_addr");
    const int64_t out_addr = attrs.get_int("out_addr");
    const bool use_bias = has_bias(attrs);
    const std::vector<int64_t>& data_shape = shape_attr(attrs, "data_shape", 1);
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 2);
    attrs.get_ints("out_shape");  // required, not encoded
    attrs.get_int("weight_len");  // required, not encoded
    const Format data_format = attrs.get_format("data_format");
    const Format weight_format = attrs.get_format("weight_format");
    const Format out_format = attrs.get_format("out_format");

    const int64_t w_total_row = weight_shape[0];
    const int64_t w_total_col = weight_shape[1];
    // An empty matrix has no last tile; the command cannot describe it.
    if (w_total_row < 1 || w_total_col < 1) bug("fc of a {} x {} weight matrix", w_total_row, w_total_col);
    const TileUnit row_unit = ctx.row_tile(), col_unit = fc_col_tile(ctx);
    const MacTiling tiling = mac_tiling(w_total_row, w_total_col, row_unit.size, col_unit.size);

    CmdWriter cmd(MATMUL_CMD_LIST, cmd_addr);
    cmd.set("data_addr", data_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("w_last_row", tiling.last_row);
    cmd.set("w_last_col", tiling.last_col);
    cmd.set("w_total_row", w_total_row);
    cmd.set("w_total_col", w_total_col);
    set_tiles(cmd, "w_row_loop_num", tiling.row_loop_num, w_total_row, "row", row_unit, ctx);
    set_tiles(cmd, "w_col_loop_num", tiling.col_loop_num, w_total_col, "column", col_unit, ctx);
    cmd.set("batch", data_shape[0]);
    cmd.set("add_bias", use_bias ? 1 : 0);
    cmd.set("weight_addr", weight_addr);
    cmd.set("data_format", fc_format_code(data_format, "data_format"));
    cmd.set("weight_format", fc_format_code(weight_format, "weight_format"));
    cmd.set("out_format", fc_format_code(out_format, "out_format"));
    set_requant_fields(cmd, attrs, use_bias);
    return cmd.result();
}

CmdResult MatMulCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    if (attrs.get_bool("frozen_weight")) return _gen_matmul_cmd(attrs, ctx);

    int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t in_addr = attrs.get_int("weight_addr");
    const int64_t tmp_addr = attrs.get_int("tmp_addr");
    const Format weight_format = attrs.get_format("weight_format");
    const double weight_scale = attrs.get_double("weight_scale");
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 2);
    const int64_t w_total_row = weight_shape[0];
    const int64_t w_total_col = weight_shape[1];
    if (w_total_row < 1 || w_total_col < 1) bug("fc of a {} x {} weight matrix", w_total_row, w_total_col);
    const int64_t row_unit = ctx.ROW_UNIT();
    const int64_t col_unit = fc_col_unit(ctx);
    const int64_t size = element_size(weight_format);

    std::vector<uint32_t> total_cmd;
    int64_t rearrange_addr = in_addr;
    if (needs_rearrange(w_total_row, w_total_col, ctx)) {
        // The copies convert by weight_scale and back by its reciprocal: without a scale there
        // is no identity to write.
        if (weight_scale == 0)
            error("weight_scale 0: a run-time right operand cannot be copied into block order");
        const MacTiling tiling = mac_tiling(w_total_row, w_total_col, row_unit, col_unit);
        for (int64_t i = 0; i < tiling.row_loop_num; ++i) {
            const int64_t row_len = i + 1 < tiling.row_loop_num ? row_unit : tiling.last_row;
            for (int64_t j = 0; j < tiling.col_loop_num; ++j) {
                const int64_t col_len = j + 1 < tiling.col_loop_num ? col_unit : tiling.last_col;
                const CmdAttrs copy = {
                    {"cmd_addr", cmd_addr},
                    {"data_addr", in_addr + (i * row_unit * w_total_col + j * col_unit) * size},
                    {"out_addr", tmp_addr + (i * row_unit * w_total_col + j * col_unit * row_len) * size},
                    {"data_channel_bias_width", w_total_col},
                    {"data_width_bias_width", int64_t{1}},
                    {"out_channel_bias_width", col_len},
                    {"out_width_bias_width", int64_t{1}},
                    {"data_format", weight_format},
                    {"out_format", weight_format},
                    {"data_scale", weight_scale},
                    {"out_scale", 1 / weight_scale},
                    {"shape", std::vector<int64_t>{row_len, col_len}},
                };
                const std::vector<uint32_t> words = CopyCmd{}.gen_cmd(copy, ctx).words;
                cmd_addr += static_cast<int64_t>(words.size()) * numkit::UINT_SIZE;
                total_cmd.insert(total_cmd.end(), words.begin(), words.end());
            }
        }
        rearrange_addr = tmp_addr;
    }

    // The fc command reads the operand where it now stands; every other key is the op's.
    CmdAttrs fc = attrs;
    fc.erase("frozen_weight");
    fc.set("cmd_addr", cmd_addr);
    fc.set("weight_addr", rearrange_addr);
    fc.set("weight_len", w_total_row * w_total_col);
    CmdResult result = _gen_matmul_cmd(fc, ctx);
    total_cmd.insert(total_cmd.end(), result.words.begin(), result.words.end());
    result.words = std::move(total_cmd);
    return result;
}

int64_t MatMulCmd::get_tmp_size(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 2);
    const Format weight_format = attrs.get_format("weight_format");
    const int64_t ci = weight_shape[0];
    const int64_t co = weight_shape[1];
    if (!needs_rearrange(ci, co, ctx)) return 0;
    return ci * co * element_size(weight_format);
}

WeightImage MatMulCmd::update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 2);
    return mac_weight_image(1, 1, weight_shape[0], weight_shape[1], fc_col_unit(ctx), attrs, ctx);
}

}  // namespace velkor::v180::bitloom
