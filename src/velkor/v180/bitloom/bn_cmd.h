// The batch-normalisation op-unit kind: a tensor and two per-channel operands, one command per
// group of channels.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t BN_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto BN_FIELDS = join_rows(
    OP_UNIT_HEADER_TWO_CACHES,
    field_rows({
        {"data0_addr", {2, 31, 0}},
        {"data1_addr", {3, 31, 0}},
        {"data2_addr", {4, 31, 0}},
        {"out_addr", {5, 31, 0}},
        {"out_format", {6, 30, 29}},
        {"in0_format", {6, 28, 27}},
        {"in1_format", {6, 26, 25}},
        {"in2_format", {6, 24, 23}},
    }),
    OP_UNIT_TILE,
    field_rows({
        {"out_scale", {13, 31, 0}},
        {"in0_scale", {14, 31, 0}},
        {"in1_scale", {15, 31, 0}},
        {"in2_scale", {16, 31, 0}},
    }));
extern const OpUnitLayout<BN_FIELDS> BN_CMD_LIST;

class BNCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

}  // namespace velkor::v180::bitloom
