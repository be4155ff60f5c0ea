// The op-unit command ("op", 17 words): its tile limits, the tilers every op-unit encoder hands
// its per-tile builder to, and the rules all op-unit kinds share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/cmd_writer.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

class OPCmd {
public:
    static constexpr int64_t OP_INS_NUM = 17;
    static constexpr int64_t UNIT_CHANNEL = 64;
    static constexpr int64_t UNIT_WIDTH = 4095;
    static constexpr int64_t UNIT_HEIGHT = 4095;
    static constexpr int64_t F32_UNIT_CHANNEL = 32;

    // Builds the command of one tile: (index, offset, height, width, channel) -> 17 words.
    using FlatTileFn = std::function<std::vector<uint32_t>(int64_t index, int64_t offset, int64_t height,
                                                            int64_t width, int64_t channel)>;
    // The per-channel form adds the tile's own channel count.
    using BiasTileFn = std::function<std::vector<uint32_t>(int64_t index, int64_t offset, int64_t height,
                                                            int64_t width, int64_t channel, int64_t cur_channel)>;

    struct HeightWidth {
        int64_t height = 0;
        int64_t width = 0;
        bool operator==(const HeightWidth&) const = default;
    };

    // A flat run of `length` elements in at most three tiles: whole rows of UNIT_WIDTH pixels,
    // one partial row, one remainder pixel.
    static CmdResult gen_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func, int64_t unit_channel);
    static CmdResult gen_op_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func);
    static CmdResult gen_op_f32_flat_cmd(int64_t length, const FlatTileFn& gen_one_cmd_func);
    // One tile per group of `unit_channel` channels over the whole height x width.
    static CmdResult gen_op_bias_cmd(int64_t height, int64_t width, int64_t channel, const BiasTileFn& gen_one_cmd_func,
                                     int64_t unit_channel);
    // The pixels of `shape` (all dimensions but the last) folded into rows within the limits;
    // nothing when no width divides them.
    static std::optional<HeightWidth> get_bias_height_width(const Shape& shape);
};

// Two-bit element-format code of the op-unit commands (fp16 0, int8 1, int16 2). A format the op
// unit does not take is refused with "[BUG] <attr> <format> not supported", `attr` naming the
// attribute.
int64_t op_format_code(Format format, std::string_view attr);

// One tensor an op-unit command reads or writes: its base address, its format with the format's
// code and element size, and its scale. A format the op unit does not take is refused as
// op_format_code says, `what` naming the tensor.
struct OpOperand {
    // Without a scale: 0.
    OpOperand(int64_t addr, Format format, std::string_view what);
    // The request's `<key>_addr`, `<key>_format` and `<key>_scale`.
    OpOperand(const CmdAttrs& attrs, const std::string& key, std::string_view what);

    // The address `offset` elements in.
    int64_t at(int64_t offset) const { return addr + offset * size; }

    int64_t addr;
    Format format;
    int64_t code;
    int64_t size;
    double scale;
};

// The opening rows every op-unit kind extends: the command header with one cache flag, or
// with one per input for the kinds of two or three inputs.
inline constexpr auto OP_UNIT_HEADER = CMD_HEADER;
inline constexpr auto OP_UNIT_HEADER_TWO_CACHES = CMD_HEADER_TWO_CACHES;
// The operands' addresses and formats, where every op-unit kind has them: one input, or two.
// Their scales follow the kind's own rows at the end.
inline constexpr auto OP_UNIT_ONE_INPUT = field_rows({
    {"data_addr", {2, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in_format", {6, 28, 27}},
});
inline constexpr auto OP_UNIT_ONE_INPUT_SCALES = field_rows({
    {"out_scale", {13, 31, 0}},
    {"in_scale", {14, 31, 0}},
});
inline constexpr auto OP_UNIT_TWO_INPUTS = field_rows({
    {"data0_addr", {2, 31, 0}},
    {"data1_addr", {3, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in0_format", {6, 28, 27}},
    {"in1_format", {6, 26, 25}},
});
inline constexpr auto OP_UNIT_TWO_INPUT_SCALES = field_rows({
    {"out_scale", {13, 31, 0}},
    {"in0_scale", {14, 31, 0}},
    {"in1_scale", {15, 31, 0}},
});
// The rows every op-unit kind has after its own modes: the unit's procedure, the tile's shape,
// and each side's pitch between positions and between rows.
inline constexpr auto OP_UNIT_TILE = field_rows({
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
});

// The layout of an op-unit kind: commands of type "op", 17 words.
template <const auto& Fields>
struct OpUnitLayout : LayoutOf<Fields> {
    OpUnitLayout() : LayoutOf<Fields>("op", 1, OPCmd::OP_INS_NUM) {}
};

// The three fields an operand fills in an op-unit command.
struct OpSlot {
    std::string_view format, addr, scale;
};
inline constexpr OpSlot IN_SLOT{"in_format", "data_addr", "in_scale"};
inline constexpr OpSlot IN0_SLOT{"in0_format", "data0_addr", "in0_scale"};
inline constexpr OpSlot IN1_SLOT{"in1_format", "data1_addr", "in1_scale"};
inline constexpr OpSlot IN2_SLOT{"in2_format", "data2_addr", "in2_scale"};
inline constexpr OpSlot OUT_SLOT{"out_format", "out_addr", "out_scale"};

// Writes `operand` into `Slot` for the tile `offset` elements in: its format code, its address
// there, and its scale as the bits of a single-precision float.
template <const OpSlot& Slot, const auto& Fields>
void set_operand(CmdWriter<Fields>& cmd, const OpOperand& operand, int64_t offset) {
    cmd.set(Slot.format, operand.code);
    cmd.set(Slot.addr, operand.at(offset));
    cmd.set(Slot.scale, numkit::float_to_uint(operand.scale));
}

// The kinds whose cache flag is split over two bits clear both on a run's first command.
template <const auto& Fields>
void set_both_cache_clears(CmdWriter<Fields>& cmd, int64_t index) {
    cmd.set("clr_cache0", index == 0 ? 1 : 0);
    cmd.set("clr_cache1", index == 0 ? 1 : 0);
}

// The kinds of two inputs and one output: both cache flags, and each operand in its slot.
template <const auto& Fields>
void set_two_input_operands(CmdWriter<Fields>& cmd, int64_t index, int64_t offset, const OpOperand& in0,
                            const OpOperand& in1, const OpOperand& out) {
    set_both_cache_clears(cmd, index);
    set_operand<IN0_SLOT>(cmd, in0, offset);
    set_operand<IN1_SLOT>(cmd, in1, offset);
    set_operand<OUT_SLOT>(cmd, out, offset);
}

// A tile inside larger tensors: its shape, and each side's pitch between positions (its channel
// extent) and between rows (that times its positions per row).
template <const auto& Fields>
void set_strided_tile(CmdWriter<Fields>& cmd, int64_t height, int64_t width, int64_t channel,
                      int64_t data_channel_bias_width, int64_t data_width_bias_width, int64_t out_channel_bias_width,
                      int64_t out_width_bias_width) {
    cmd.set("height", height);
    cmd.set("width", width);
    cmd.set("channel", channel);
    cmd.set("in_wc_stride", data_channel_bias_width * data_width_bias_width);
    cmd.set("in_c_stride", data_channel_bias_width);
    cmd.set("out_wc_stride", out_channel_bias_width * out_width_bias_width);
    cmd.set("out_c_stride", out_channel_bias_width);
}

// A tile of consecutive elements: its shape, and pitches that follow from it on both sides.
template <const auto& Fields>
void set_dense_tile(CmdWriter<Fields>& cmd, int64_t height, int64_t width, int64_t channel) {
    set_strided_tile(cmd, height, width, channel, channel, width, channel, width);
}

}  // namespace velkor::v180::bitloom
