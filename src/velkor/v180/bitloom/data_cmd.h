// The data-movement op-unit kinds: the strided copy, the fill from a constant, and the format
// conversions (copy_cmd.cpp, fill_cmd.cpp, convert_cmd.cpp). The four conversions between
// float32 and the integer formats share one layout; the copy-based conversions emit copy
// commands, so their names stand for the copy layout.
#pragma once

#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

constexpr int64_t COPY_INS_NUM = OPCmd::OP_INS_NUM;
inline constexpr auto COPY_FIELDS = join_rows(
    OP_UNIT_HEADER,
    OP_UNIT_ONE_INPUT,
    OP_UNIT_TILE,
    OP_UNIT_ONE_INPUT_SCALES);
extern const OpUnitLayout<COPY_FIELDS> COPY_CMD_LIST;

constexpr int64_t FILL_INS_NUM = OPCmd::OP_INS_NUM;
// No scale fields: the constant in `para` is the value.
inline constexpr auto FILL_FIELDS = join_rows(
    OP_UNIT_HEADER,
    OP_UNIT_ONE_INPUT,
    OP_UNIT_TILE,
    field_rows({{"para", {11, 15, 0}}}));
extern const OpUnitLayout<FILL_FIELDS> FILL_CMD_LIST;

constexpr int64_t FP16TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
// Float16 to float32 has a one-bit mode and no scales.
inline constexpr auto FP16TOFP32_FIELDS = join_rows(
    OP_UNIT_HEADER,
    field_rows({
        {"data_addr", {2, 31, 0}},
        {"out_addr", {5, 31, 0}},
        {"format_proc_mode", {6, 19, 19}},
    }),
    OP_UNIT_TILE);
extern const OpUnitLayout<FP16TOFP32_FIELDS> FP16TOFP32_CMD_LIST;

constexpr int64_t FP32TOINT16_INS_NUM = OPCmd::OP_INS_NUM;
// The four conversions between float32 and the integer formats share one layout.
inline constexpr auto FP32TOINT16_FIELDS = join_rows(
    OP_UNIT_HEADER,
    field_rows({
        {"data_addr", {2, 31, 0}},
        {"out_addr", {5, 31, 0}},
        {"format_proc_mode", {6, 21, 19}},
    }),
    OP_UNIT_TILE,
    OP_UNIT_ONE_INPUT_SCALES);
extern const OpUnitLayout<FP32TOINT16_FIELDS> FP32TOINT16_CMD_LIST;

constexpr int64_t FP32TOINT8_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout& FP32TOINT8_CMD_LIST;
constexpr int64_t INT16TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout& INT16TOFP32_CMD_LIST;
constexpr int64_t INT8TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
extern const CmdLayout& INT8TOFP32_CMD_LIST;
constexpr int64_t FP16TOINT16_INS_NUM = COPY_INS_NUM;
constexpr int64_t FP16TOINT8_INS_NUM = COPY_INS_NUM;
constexpr int64_t Int16TOFp16_INS_NUM = COPY_INS_NUM;
constexpr int64_t Int8TOFp16_INS_NUM = COPY_INS_NUM;
extern const CmdLayout& FP16TOINT16_CMD_LIST;
extern const CmdLayout& FP16TOINT8_CMD_LIST;
extern const CmdLayout& Int16TOFp16_CMD_LIST;
extern const CmdLayout& Int8TOFp16_CMD_LIST;

// Encoders. gen_cmd returns one type name per command and the words of all commands in the
// full form.
class CopyCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

class FillCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};

// A format conversion from `In` to `Out` elements.
template <Format In, Format Out>
class ConvertCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const;
};
using Fp16ToFp32Cmd = ConvertCmd<Format::Fp16, Format::Fp32>;
using Fp32ToInt16Cmd = ConvertCmd<Format::Fp32, Format::Int16>;
using Fp32ToInt8Cmd = ConvertCmd<Format::Fp32, Format::Int8>;
using Int16ToFp32Cmd = ConvertCmd<Format::Int16, Format::Fp32>;
using Int8ToFp32Cmd = ConvertCmd<Format::Int8, Format::Fp32>;
using Fp16ToInt16Cmd = ConvertCmd<Format::Fp16, Format::Int16>;
using Fp16ToInt8Cmd = ConvertCmd<Format::Fp16, Format::Int8>;
using Int16ToFp16Cmd = ConvertCmd<Format::Int16, Format::Fp16>;
using Int8ToFp16Cmd = ConvertCmd<Format::Int8, Format::Fp16>;

}  // namespace velkor::v180::bitloom
