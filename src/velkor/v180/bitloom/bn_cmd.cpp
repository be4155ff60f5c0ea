// The batch-normalisation op-unit kind: a tensor with two per-channel operands.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<BN_FIELDS> BN_CMD_LIST;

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
        set_operand<IN0_SLOT>(cmd, data0, offset);
        set_operand<IN1_SLOT>(cmd, data1, offset);
        set_operand<IN2_SLOT>(cmd, data2, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        cmd.set("proc_type", 8);
        // The pitches are those of the whole tensor, not of the tile.
        set_strided_tile(cmd, height, width, cur_channel, channel, width, channel, width);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height_width->height, height_width->width, channel, gen_one_cmd,
                                  ctx.op_unit_channels.fp16);
}

}  // namespace velkor::v180::bitloom
