// The pooling op-unit kind: max and average pooling over windows that step by their own size.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/pool_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<POOL_FIELDS> POOL_CMD_LIST;

CmdResult PoolCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const Shape& shape = attrs.get_ints("shape");
    if (shape.size() != 4) error("pool shape {} error", shape_text(shape));
    const std::string& pool_mode = attrs.get_text("pool_mode");
    const int64_t pool_height = attrs.get_int("pool_height");
    const int64_t pool_width = attrs.get_int("pool_width");
    int64_t mode = 0;
    int64_t para = 0;
    if (pool_mode == "MaxPool") {
        mode = 0;
    } else if (pool_mode == "AvgPool") {
        mode = 1;
        para = attrs.get_int("pool_h_w");  // binary16 of the window area
    } else {
        bug("pool_mode {} error", pool_mode);
    }
    const int64_t data_channel_bias_width = attrs.get_int("data_channel_bias_width");
    const int64_t out_channel_bias_width = attrs.get_int("out_channel_bias_width");
    const int64_t data_width_bias_width = attrs.get_int("data_width_bias_width");
    const int64_t out_width_bias_width = attrs.get_int("out_width_bias_width");

    // The batch runs as more rows of the same window walk.
    const int64_t height = shape[0] * shape[1];
    const int64_t width = shape[2];
    const int64_t channel = shape[3];
    if (!(height <= OPCmd::UNIT_HEIGHT && width <= OPCmd::UNIT_WIDTH))
        error("height {} or width {} error", height, width);

    const OpOperand in(attrs, "data", "in_format");
    const OpOperand out(attrs, "out", "out_format");

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t tile_height, int64_t tile_width, int64_t,
                           int64_t cur_channel) {
        CmdWriter cmd(POOL_CMD_LIST, cmd_addr, index);
        set_operand<IN_SLOT>(cmd, in, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        cmd.set("proc_type", 1);
        set_strided_tile(cmd, tile_height, tile_width, cur_channel, data_channel_bias_width, data_width_bias_width,
                         out_channel_bias_width, out_width_bias_width);
        cmd.set("pool_mode", mode);
        cmd.set("pool_height", pool_height);
        cmd.set("pool_width", pool_width);
        cmd.set("para", para);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height, width, channel, gen_one_cmd, ctx.op_unit_channels.fp16);
}

}  // namespace velkor::v180::bitloom
