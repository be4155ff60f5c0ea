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
// Bytes of one element of an op-unit format, refused as above.
int64_t op_format_size(Format format, std::string_view attr);

// The layout of an op-unit kind: commands of type "op", 17 words.
inline CmdLayout op_unit_layout(std::initializer_list<FieldTable::Entry> fields) {
    return {"op", 1, OPCmd::OP_INS_NUM, fields};
}
// A tile of consecutive elements: its shape, and pitches that follow from it on both sides.
void set_dense_tile(CmdWriter& cmd, int64_t height, int64_t width, int64_t channel);

}  // namespace velkor::v180::bitloom
