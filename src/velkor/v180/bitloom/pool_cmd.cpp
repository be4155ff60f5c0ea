// The pooling op-unit kind: max and average pooling over windows that step by their own size.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/pool_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout POOL_CMD_LIST = op_unit_layout({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in_format", {6, 28, 27}},
    {"pool_mode", {6, 22, 22}},
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
    {"pool_height", {11, 23, 20}},
    {"pool_width", {11, 19, 16}},
    {"para", {11, 15, 0}},
    {"out_scale", {13, 31, 0}},
    {"in_scale", {14, 31, 0}},
});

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
        set_operand(cmd, IN_SLOT, in, offset);
        set_operand(cmd, OUT_SLOT, out, offset);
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
