// The element-wise op-unit kinds: tensor with tensor, with a scalar, with
// a per-channel vector, and the reversed tensor-scalar kind.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t ELEMENT_WISE_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto ELEMENT_WISE_FIELDS = join_rows(
    OP_UNIT_HEADER_TWO_CACHES,
    OP_UNIT_TWO_INPUTS,
    field_rows({{"tensor_tensor_proc_mode", {6, 14, 13}}}),
    OP_UNIT_TILE,
    OP_UNIT_TWO_INPUT_SCALES);
extern const OpUnitLayout<ELEMENT_WISE_FIELDS> ELEMENT_WISE_CMD_LIST;

constexpr int64_t TENSOR_SCALAR_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto TENSOR_SCALAR_FIELDS = join_rows(
    OP_UNIT_HEADER,
    OP_UNIT_ONE_INPUT,
    field_rows({{"tensor_proc_mode", {6, 18, 15}}}),
    OP_UNIT_TILE,
    field_rows({{"para", {11, 15, 0}}}),
    OP_UNIT_ONE_INPUT_SCALES);
extern const OpUnitLayout<TENSOR_SCALAR_FIELDS> TENSOR_SCALAR_CMD_LIST;

constexpr int64_t TENSOR_VECTOR_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto TENSOR_VECTOR_FIELDS = join_rows(
    OP_UNIT_HEADER_TWO_CACHES,
    OP_UNIT_TWO_INPUTS,
    field_rows({{"tensor_vector_proc_mode", {6, 12, 11}}}),
    OP_UNIT_TILE,
    OP_UNIT_TWO_INPUT_SCALES);
extern const OpUnitLayout<TENSOR_VECTOR_FIELDS> TENSOR_VECTOR_CMD_LIST;

constexpr int64_t TENSOR_TENSOR_INS_NUM = OPCmd::OP_INS_NUM;
// The reversed tensor-scalar kind: the scalar is input 0, carried in `para`.
inline constexpr auto TENSOR_TENSOR_FIELDS = join_rows(
    OP_UNIT_HEADER_TWO_CACHES,
    OP_UNIT_TWO_INPUTS,
    field_rows({{"tensor_tensor_proc_mode", {6, 14, 13}}}),
    OP_UNIT_TILE,
    field_rows({{"para", {11, 15, 0}}}),
    OP_UNIT_TWO_INPUT_SCALES);
extern const OpUnitLayout<TENSOR_TENSOR_FIELDS> TENSOR_TENSOR_CMD_LIST;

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
