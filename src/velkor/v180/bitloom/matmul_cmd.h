// The fully-connected command "fc" (encoder not built yet).
#pragma once

#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {

constexpr int64_t MATMUL_INS_NUM = 9;
extern const CmdLayout MATMUL_CMD_LIST;

}  // namespace velkor::v180::bitloom
