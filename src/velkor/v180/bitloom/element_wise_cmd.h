// The element-wise op-unit kinds (encoders not built yet): tensor with tensor, with a scalar, with
// a per-channel vector, and the reversed tensor-scalar kind.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t ELEMENT_WISE_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout ELEMENT_WISE_CMD_LIST;
constexpr int64_t TENSOR_SCALAR_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout TENSOR_SCALAR_CMD_LIST;
constexpr int64_t TENSOR_VECTOR_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout TENSOR_VECTOR_CMD_LIST;
constexpr int64_t TENSOR_TENSOR_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout TENSOR_TENSOR_CMD_LIST;

}  // namespace velkor::v180::bitloom
