// The activation op-unit kind: Relu with an upper bound of 0 to 15 (0: none), Sigmoid, Tanh,
// Selu, and the two-input PRelu whose second input holds one slope per element.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t ACTIVE_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout ACTIVE_CMD_LIST;

class ActiveCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
