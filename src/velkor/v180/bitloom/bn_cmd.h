// The batch-normalisation op-unit kind (encoder not built yet).
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t BN_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout BN_CMD_LIST;

}  // namespace velkor::v180::bitloom
