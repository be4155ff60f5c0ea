// The strided copy: a block of height x width x channel elements between two tensors with their
// own pitches, formats and scales, one command per group of channels.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<COPY_FIELDS> COPY_CMD_LIST;

CmdResult CopyCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const OpOperand in(attrs, "data", "data_format");
    const OpOperand out(attrs, "out", "out_format");
    const Shape& shape = attrs.get_ints("shape");
    const int64_t data_channel_bias_width = attrs.get_int("data_channel_bias_width");
    const int64_t out_channel_bias_width = attrs.get_int("out_channel_bias_width");
    int64_t data_width_bias_width = attrs.get_int("data_width_bias_width");
    int64_t out_width_bias_width = attrs.get_int("out_width_bias_width");
    numkit::get_shape_num(shape);  // refuses a negative dimension

    int64_t height = 0;
    int64_t width = 0;
    // A scalar is one element, as every element count takes it.
    const int64_t channel = shape.empty() ? 1 : shape.back();
    if (data_width_bias_width == 1 && out_width_bias_width == 1) {
        // Both sides hold their positions as one run: fold it into rows of our choosing. A rank-1
        // block is one position of all its channels.
        const auto height_width = OPCmd::get_bias_height_width(shape);
        if (!height_width)
            error("copy shape {} cannot be cut into rows of at most {} positions",
                  shape_text(shape), OPCmd::UNIT_WIDTH);
        height = height_width->height;
        width = height_width->width;
        data_width_bias_width = width;
        out_width_bias_width = width;
    } else {
        if (shape.size() < 2)
            bug("strided copy shape {} needs a position and a channel dimension",
                shape_text(shape));
        height = numkit::get_shape_num(Shape(shape.begin(), shape.end() - 2));
        width = shape[shape.size() - 2];
        if (!(width <= OPCmd::UNIT_WIDTH && height <= OPCmd::UNIT_HEIGHT))
            error("width {} or height {} not supported", width, height);
    }

    const int64_t unit_channel = in.format == out.format
                                     ? numkit::get_op_unit_channel({in.format, out.format}, ctx.op_unit_channels)
                                     : ctx.op_unit_channels.fp16;

    // The channels of a position are one run on both sides. When a pitch of the request does not
    // fit its field, each position's run is copied on its own, in dense tiles that need no pitch.
    const auto fits = [](const FieldRow& row, int64_t value) { return value <= row.field.max(); };
    if (!fits(COPY_FIELDS["in_c_stride"], data_channel_bias_width) ||
        !fits(COPY_FIELDS["out_c_stride"], out_channel_bias_width) ||
        !fits(COPY_FIELDS["in_wc_stride"], data_channel_bias_width * data_width_bias_width) ||
        !fits(COPY_FIELDS["out_wc_stride"], out_channel_bias_width * out_width_bias_width)) {
        CmdResult result;
        int64_t index = 0;
        for (int64_t h = 0; h < height; ++h)
            for (int64_t w = 0; w < width; ++w) {
                const int64_t in_at = h * data_channel_bias_width * data_width_bias_width + w * data_channel_bias_width;
                const int64_t out_at = h * out_channel_bias_width * out_width_bias_width + w * out_channel_bias_width;
                auto gen_run_cmd = [&](int64_t, int64_t offset, int64_t tile_height, int64_t tile_width,
                                       int64_t tile_channel) {
                    CmdWriter cmd(COPY_CMD_LIST, cmd_addr, index++);
                    set_operand<IN_SLOT>(cmd, in, in_at + offset);
                    set_operand<OUT_SLOT>(cmd, out, out_at + offset);
                    cmd.set("proc_type", 2);
                    set_dense_tile(cmd, tile_height, tile_width, tile_channel);
                    return cmd.take();
                };
                const CmdResult run = OPCmd::gen_flat_cmd(channel, gen_run_cmd, unit_channel);
                result.names.insert(result.names.end(), run.names.begin(), run.names.end());
                result.words.insert(result.words.end(), run.words.begin(), run.words.end());
            }
        return result;
    }

    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t tile_height, int64_t tile_width, int64_t,
                           int64_t cur_channel) {
        CmdWriter cmd(COPY_CMD_LIST, cmd_addr, index);
        set_operand<IN_SLOT>(cmd, in, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        cmd.set("proc_type", 2);
        set_strided_tile(cmd, tile_height, tile_width, cur_channel, data_channel_bias_width, data_width_bias_width,
                         out_channel_bias_width, out_width_bias_width);
        return cmd.take();
    };
    return OPCmd::gen_op_bias_cmd(height, width, channel, gen_one_cmd, unit_channel);
}

}  // namespace velkor::v180::bitloom
