// Op-unit tilers: cut a tensor into tiles of at most UNIT_HEIGHT rows of UNIT_WIDTH pixels of
// one unit channel, and hand each tile to the encoder's per-tile builder.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/op_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

namespace {

void check_unit_channel(int64_t unit_channel) {
    if (unit_channel < 1) error("op-unit channel unit {} not supported", unit_channel);
}

void append(CmdResult& result, const std::vector<uint32_t>& words) {
    result.names.emplace_back("op");
    result.words.insert(result.words.end(), words.begin(), words.end());
}

}  // namespace

CmdResult OPCmd::gen_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func, int64_t unit_channel) {
    check_unit_channel(unit_channel);
    if (length < 0) bug("op-unit run of {} elements", length);
    const int64_t limit = UNIT_WIDTH * UNIT_HEIGHT * unit_channel;
    if (length > limit)
        error("op-unit run of {} elements exceeds {} elements", length, limit);

    CmdResult result;
    int64_t offset = 0;
    int64_t index = 0;
    const int64_t row = UNIT_WIDTH * unit_channel;
    if (length >= row) {
        const int64_t height = length / row;
        append(result, gen_one_cmd_func(index++, offset, height, UNIT_WIDTH, unit_channel));
        offset += height * row;
        length -= height * row;
    }
    if (length >= unit_channel) {
        const int64_t width = length / unit_channel;
        append(result, gen_one_cmd_func(index++, offset, 1, width, unit_channel));
        offset += width * unit_channel;
        length -= width * unit_channel;
    }
    if (length > 0) append(result, gen_one_cmd_func(index, offset, 1, 1, length));
    return result;
}

CmdResult OPCmd::gen_op_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func) {
    return gen_flat_cmd(length, gen_one_cmd_func, UNIT_CHANNEL);
}

CmdResult OPCmd::gen_op_f32_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func) {
    return gen_flat_cmd(length, gen_one_cmd_func, F32_UNIT_CHANNEL);
}

CmdResult OPCmd::gen_op_bias_cmd(int64_t height, int64_t width, int64_t channel, const BiasTileFn& gen_one_cmd_func,
                                 int64_t unit_channel) {
    check_unit_channel(unit_channel);
    if (height > UNIT_HEIGHT || width > UNIT_WIDTH)
        error("op-unit tile of height {} or width {} exceeds {}", height, width, UNIT_WIDTH);
    if (height < 0 || width < 0 || channel < 0)
        bug("op-unit tile of height {}, width {}, channel {}", height, width, channel);

    CmdResult result;
    const int64_t channel_ctr = CmdAssist::ceil_div(channel, unit_channel);
    const int64_t last_channel = channel - (channel_ctr - 1) * unit_channel;
    for (int64_t i = 0; i < channel_ctr; ++i) {
        const int64_t cur_channel = i < channel_ctr - 1 ? unit_channel : last_channel;
        append(result, gen_one_cmd_func(i, i * unit_channel, height, width, channel, cur_channel));
    }
    return result;
}

std::optional<OPCmd::HeightWidth> OPCmd::get_bias_height_width(const Shape& shape) {
    const Shape pixels = shape.empty() ? Shape{} : Shape(shape.begin(), shape.end() - 1);
    const int64_t num = numkit::get_shape_num(pixels);
    if (num < UNIT_WIDTH) return HeightWidth{1, num};
    for (int64_t i = UNIT_WIDTH; i >= 2; --i)
        if (num % i == 0 && num / i < UNIT_HEIGHT) return HeightWidth{num / i, i};
    return std::nullopt;
}

int64_t op_format_code(Format format, std::string_view attr) {
    const int64_t code = numkit::format_row(format).op_code;
    if (code < 0) bug("{} {} not supported", attr, format);
    return code;
}

OpOperand::OpOperand(int64_t addr, Format format, std::string_view what)
    : addr(addr), format(format), code(op_format_code(format, what)), size(numkit::format_row(format).bytes), scale(0) {}

// Read in member order, so that of two faults the same one is always reported.
OpOperand::OpOperand(const CmdAttrs& attrs, const std::string& key, std::string_view what)
    : addr(attrs.get_int(key + "_addr")),
      format(attrs.get_format(key + "_format")),
      code(op_format_code(format, what)),
      size(numkit::format_row(format).bytes),
      scale(attrs.get_double(key + "_scale")) {}

}  // namespace velkor::v180::bitloom
