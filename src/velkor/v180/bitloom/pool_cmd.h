// The pooling op-unit kind: max and average pooling of an NHWC tensor, one command per group of
// channels; the window steps by its own size.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t POOL_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto POOL_FIELDS = join_rows(
    OP_UNIT_HEADER,
    OP_UNIT_ONE_INPUT,
    field_rows({{"pool_mode", {6, 22, 22}}}),
    OP_UNIT_TILE,
    field_rows({
        {"pool_height", {11, 23, 20}},
        {"pool_width", {11, 19, 16}},
        {"para", {11, 15, 0}},
    }),
    OP_UNIT_ONE_INPUT_SCALES);
extern const OpUnitLayout<POOL_FIELDS> POOL_CMD_LIST;

class PoolCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
