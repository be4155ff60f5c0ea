// The element-wise op-unit kinds: tensor with tensor, with a scalar, with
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

namespace velkor::v180::bitloom {

class ElementWiseCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class TensorScalarCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class TensorRScalarCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class TensorVectorCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

// Two tensor-tensor steps: the difference into the scratch area, then its square.
class SquaredDifferenceCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
