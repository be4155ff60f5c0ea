// The activation op-unit kind: Relu with an upper bound of 0 to 15 (0: none), Sigmoid, Tanh,
// Selu, and the two-input PRelu whose second input holds one slope per element.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t ACTIVE_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto ACTIVE_FIELDS = join_rows(
    OP_UNIT_HEADER_TWO_CACHES,
    OP_UNIT_TWO_INPUTS,
    field_rows({{"active_mode", {6, 6, 4}}}),
    OP_UNIT_TILE,
    field_rows({
        {"relu_max_value", {11, 27, 24}},
        {"para", {11, 15, 0}},
        {"para2", {12, 31, 16}},
        {"para3", {12, 15, 0}},
    }),
    OP_UNIT_TWO_INPUT_SCALES);
extern const OpUnitLayout<ACTIVE_FIELDS> ACTIVE_CMD_LIST;

class ActiveCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
