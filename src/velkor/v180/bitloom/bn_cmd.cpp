// The batch-normalisation op-unit kind: a tensor with two per-channel operands.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}. The mode flags sit where the chain functions set them, as in
// every other kind; the encoder writes 0 to both.
const CmdLayout BN_CMD_LIST = op_unit_layout({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache1", {0, 9, 9}},
    {"clr_cache0", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data0_addr", {2, 31, 0}},
    {"data1_addr", {3, 31, 0}},
    {"data2_addr", {4, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in0_format", {6, 28, 27}},
    {"in1_format", {6, 26, 25}},
    {"in2_format", {6, 24, 23}},
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
    {"out_scale", {13, 31, 0}},
    {"in0_scale", {14, 31, 0}},
    {"in1_scale", {15, 31, 0}},
    {"in2_scale", {16, 31, 0}},
});

CmdResult BNCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const Shape& shape = attrs.get_ints("shape");
    if (shape.empty()) error("batch-norm shape [] has no channel dimension");
    const auto height_width = OPCmd::get_bias_height_width(shape);
    if (!height_width)
        error("batch-norm shape {} cannot be cut into at most {} rows of at most {} positions", shape_text(shape),
              OPCmd::UNIT_HEIGHT - 1, OPCmd::UNIT_WIDTH);
    const int64_t channel = shape.back();
    const OpOperand data0(attrs, "data0", "in0_format");
    const OpOperand data1(attrs, "data1", "in1_format");
    const OpOperand data2(attrs, "data2", "in2_format");
    const OpOperand out(attrs, "out", "out_format");

    // Every operand starts `offset` channels in, each in its own element size: inputs 1 and 2
    // hold one element per channel.
    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel,
                           int64_t cur_channel) {
        CmdWriter cmd(BN_CMD_LIST, cmd_addr, index);
        set_both_cache_clears(cmd, index);
        set_operand(cmd, IN0_SLOT, data0, offset);
        set_operand(cmd, IN1_SLOT, data1, offset);
        set_operand(cmd, IN2_SLOT, data2, offset);
        set_operand(cmd, OUT_SLOT, out, offset);
        cmd.set("proc_type", 8);
        // The pitches are those of the whole tensor, not of the tile.
        set_strided_tile(cmd, height, width, cur_channel, channel, width, channel, width);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height_width->height, height_width->width, channel, gen_one_cmd,
                                  ctx.op_unit_channels.fp16);
}

}  // namespace velkor::v180::bitloom
