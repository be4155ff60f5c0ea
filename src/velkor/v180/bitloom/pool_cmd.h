// The pooling op-unit kind: max and average pooling of an NHWC tensor, one command per group of
// channels; the window steps by its own size.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t POOL_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto POOL_FIELDS = join_rows(
    OP_UNIT_HEADER,
    field_rows({
        {"data_addr", {2, 31, 0}},
        {"out_addr", {5, 31, 0}},
        {"out_format", {6, 30, 29}},
        {"in_format", {6, 28, 27}},
        {"pool_mode", {6, 22, 22}},
    }),
    OP_UNIT_TILE,
    field_rows({
        {"pool_height", {11, 23, 20}},
        {"pool_width", {11, 19, 16}},
        {"para", {11, 15, 0}},
        {"out_scale", {13, 31, 0}},
        {"in_scale", {14, 31, 0}},
    }));
extern const OpUnitLayout<POOL_FIELDS> POOL_CMD_LIST;

class PoolCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
