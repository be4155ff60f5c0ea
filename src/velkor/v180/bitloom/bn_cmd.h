// The batch-normalisation op-unit kind: a tensor and two per-channel operands, one command per
// group of channels.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t BN_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout BN_CMD_LIST;

class BNCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
