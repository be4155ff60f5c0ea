// The reduction op-unit kind: sum, mean, maximum and minimum along one axis, over all elements,
// over the innermost (channel) axis, or over an axis with data behind it (the width).
#pragma once

#include <array>
#include <string>

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t REDUCE_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto REDUCE_FIELDS = join_rows(
    OP_UNIT_HEADER,
    OP_UNIT_ONE_INPUT,
    field_rows({
        {"reduce_mode", {6, 10, 9}},
        {"reduce_axis", {6, 8, 7}},
    }),
    OP_UNIT_TILE,
    field_rows({{"para", {11, 15, 0}}}),
    OP_UNIT_ONE_INPUT_SCALES);
extern const OpUnitLayout<REDUCE_FIELDS> REDUCE_CMD_LIST;

// Large channel and all-element reductions pass binary16 partial results through the scratch
// area at "tmp_addr".
class ReduceCmd : public OPCmd {
public:
    struct DimType {
        std::string kind;  // "reduce_all", "reduce_channel" or "reduce_width"
        std::array<int64_t, 3> hwc{};
        bool operator==(const DimType&) const = default;
    };
    static DimType _get_reduce_dim_type(const Shape& shape, int64_t axis);
    // "Sum" and "Mean" 0, "Max" 1, "Min" 2.
    static int64_t _get_reduce_mode(const std::string& type_);
    // Scratch bytes of the reduction; a reduction the commands cannot express is refused here,
    // before memory is assigned.
    int64_t get_tmp_size(const CmdAttrs& attrs, const EncoderContext& ctx) const;
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
