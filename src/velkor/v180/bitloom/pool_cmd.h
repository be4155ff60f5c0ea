// The pooling op-unit kind (encoder not built yet).
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t POOL_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout POOL_CMD_LIST;

}  // namespace velkor::v180::bitloom
