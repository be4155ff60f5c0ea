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

namespace {

struct BNOperand {
    int64_t addr = 0;
    Format format = Format::Fp16;
    double scale = 0;
};

}  // namespace

CmdResult BNCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    BNOperand data0, data1, data2, out;
    data0.addr = attrs.get_int("data0_addr");
    data1.addr = attrs.get_int("data1_addr");
    data2.addr = attrs.get_int("data2_addr");
    out.addr = attrs.get_int("out_addr");
    const Shape& shape = attrs.get_ints("shape");
    out.format = attrs.get_format("out_format");
    data0.format = attrs.get_format("data0_format");
    data1.format = attrs.get_format("data1_format");
    data2.format = attrs.get_format("data2_format");
    out.scale = attrs.get_double("out_scale");
    data0.scale = attrs.get_double("data0_scale");
    data1.scale = attrs.get_double("data1_scale");
    data2.scale = attrs.get_double("data2_scale");

    if (shape.empty()) error("batch-norm shape [] has no channel dimension");
    const auto height_width = OPCmd::get_bias_height_width(shape);
    if (!height_width)
        error("batch-norm shape {} cannot be cut into at most {} rows of at most {} positions", shape_text(shape),
              OPCmd::UNIT_HEIGHT - 1, OPCmd::UNIT_WIDTH);
    const int64_t channel = shape.back();

    // Every operand starts `offset` channels in, each in its own element size: inputs 1 and 2
    // hold one element per channel.
    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel,
                           int64_t cur_channel) {
        const int64_t clear_cache = index == 0 ? 1 : 0;
        CmdWriter cmd(BN_CMD_LIST, cmd_addr, index);
        auto tile_addr = [&](const BNOperand& operand, const char* format_field) {
            cmd.set(format_field, op_format_code(operand.format, format_field));
            return operand.addr + offset * op_format_size(operand.format, format_field);
        };
        const int64_t cur_data0_addr = tile_addr(data0, "in0_format");
        const int64_t cur_data1_addr = tile_addr(data1, "in1_format");
        const int64_t cur_data2_addr = tile_addr(data2, "in2_format");
        const int64_t cur_out_addr = tile_addr(out, "out_format");
        cmd.set("clr_cache1", clear_cache);
        cmd.set("clr_cache0", clear_cache);
        cmd.set("data0_addr", cur_data0_addr);
        cmd.set("data1_addr", cur_data1_addr);
        cmd.set("data2_addr", cur_data2_addr);
        cmd.set("out_addr", cur_out_addr);
        cmd.set("proc_type", 8);
        // The pitches are those of the whole tensor, not of the tile.
        set_strided_tile(cmd, height, width, cur_channel, channel, width, channel, width);
        const int64_t un_out_scale = numkit::float_to_uint(out.scale);
        const int64_t un_data0_scale = numkit::float_to_uint(data0.scale);
        const int64_t un_data1_scale = numkit::float_to_uint(data1.scale);
        const int64_t un_data2_scale = numkit::float_to_uint(data2.scale);
        cmd.set("out_scale", un_out_scale);
        cmd.set("in0_scale", un_data0_scale);
        cmd.set("in1_scale", un_data1_scale);
        cmd.set("in2_scale", un_data2_scale);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height_width->height, height_width->width, channel, gen_one_cmd,
                                  ctx.op_unit_channels.fp16);
}

}  // namespace velkor::v180::bitloom
