// The pooling op-unit kind: max and average pooling of an NHWC tensor, one command per group of
// channels; the window steps by its own size.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t POOL_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout POOL_CMD_LIST;

class PoolCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
