// Inside the command module: every command kind's length and field table, the tile units, and
// the encoder classes. Each table lives in its family's file beside the encoder that writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

// Tile units of the MAC array and the transpose unit, read from the configuration at each call.
// Each is 1 to 255: the last-tile fields that can reach a unit are 8 bits wide.
int64_t ROW_UNIT();
int64_t COL_UNIT_16BIT();
int64_t COL_UNIT_8BIT();
int64_t TRANS_ROW_UNIT_16BIT();
int64_t TRANS_ROW_UNIT_8BIT();
int64_t TRANS_COL_UNIT();
// Tile unit of the depthwise height and width tiling.
constexpr int64_t MAC_NUM = 8;

// Marks an encoder; holds nothing.
struct BaseCmd {};

// MCU and time commands (mcu_cmd.cpp, time_cmd.cpp).
constexpr int64_t MCU_INS_NUM = 4;
extern const FieldTable MCU_CMD_LIST;
constexpr int64_t TIME_INS_NUM = 3;
extern const FieldTable TIME_CMD_LIST;

// Fully-connected and transpose commands (matmul_cmd.cpp, transpose_cmd.cpp).
constexpr int64_t MATMUL_INS_NUM = 9;
extern const FieldTable MATMUL_CMD_LIST;
constexpr int64_t TRANSPOSE_INS_NUM = 7;
extern const FieldTable TRANSPOSE_CMD_LIST;

// Convolution and deconvolution commands share one layout (conv2d_cmd.cpp).
constexpr int64_t CONV2D_INS_NUM = 12;
extern const FieldTable CONV2D_CMD_LIST;
constexpr int64_t DECONV_INS_NUM = 12;
extern const FieldTable& DECONV_CMD_LIST;

// Depthwise convolution command (ds_conv2d_cmd.cpp).
constexpr int64_t DS_CONV2D_INS_NUM = 14;
extern const FieldTable DS_CONV2D_CMD_LIST;

// Element-wise op-unit kinds (element_wise_cmd.cpp).
constexpr int64_t ELEMENT_WISE_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable ELEMENT_WISE_CMD_LIST;
constexpr int64_t TENSOR_SCALAR_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable TENSOR_SCALAR_CMD_LIST;
constexpr int64_t TENSOR_VECTOR_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable TENSOR_VECTOR_CMD_LIST;
constexpr int64_t TENSOR_TENSOR_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable TENSOR_TENSOR_CMD_LIST;

// Activation, batch-norm and pooling op-unit kinds (active_cmd.cpp, bn_cmd.cpp, pool_cmd.cpp).
constexpr int64_t ACTIVE_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable ACTIVE_CMD_LIST;
constexpr int64_t BN_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable BN_CMD_LIST;
constexpr int64_t POOL_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable POOL_CMD_LIST;

// Reduction op-unit kind (reduce_cmd.cpp).
constexpr int64_t REDUCE_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable REDUCE_CMD_LIST;

// Copy and fill (copy_cmd.cpp, fill_cmd.cpp).
constexpr int64_t COPY_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable COPY_CMD_LIST;
constexpr int64_t FILL_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable FILL_CMD_LIST;

// Format conversions (convert_cmd.cpp). The four conversions between float32 and the integer
// formats share one layout; the copy-based kinds emit copy commands, so their names stand for
// the copy layout.
constexpr int64_t FP16TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable FP16TOFP32_CMD_LIST;
constexpr int64_t FP32TOINT16_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable FP32TOINT16_CMD_LIST;
constexpr int64_t FP32TOINT8_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable& FP32TOINT8_CMD_LIST;
constexpr int64_t INT16TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable& INT16TOFP32_CMD_LIST;
constexpr int64_t INT8TOFP32_INS_NUM = OPCmd::OP_INS_NUM;
extern const FieldTable& INT8TOFP32_CMD_LIST;
constexpr int64_t FP16TOINT16_INS_NUM = COPY_INS_NUM;
constexpr int64_t FP16TOINT8_INS_NUM = COPY_INS_NUM;
constexpr int64_t Int16TOFp16_INS_NUM = COPY_INS_NUM;
constexpr int64_t Int8TOFp16_INS_NUM = COPY_INS_NUM;
extern const FieldTable& FP16TOINT16_CMD_LIST;
extern const FieldTable& FP16TOINT8_CMD_LIST;
extern const FieldTable& Int16TOFp16_CMD_LIST;
extern const FieldTable& Int8TOFp16_CMD_LIST;

// Encoders. Each is created for one request; gen_cmd returns one type name per command and the
// words of all commands in the full form.
class MCUCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class TimeCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class CopyCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class FillCmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

// Reductions along one axis: over all elements, over the innermost (channel) axis, or over an
// axis with data behind it (the width). Large channel and all-element reductions pass binary16
// partial results through the scratch area at "tmp_addr".
class ReduceCmd : public OPCmd {
public:
    struct DimType {
        std::string kind;  // "reduce_all", "reduce_channel" or "reduce_width"
        std::array<int64_t, 3> hwc{};
        bool operator==(const DimType&) const = default;
    };
    static DimType _get_reduce_dim_type(const Shape& shape, int64_t axis);
    // "Sum" and "Mean" 0, "Max" 1, "Min" 2.
    static int64_t _get_reduce_mode(const std::string& type_);
    // Scratch bytes of the reduction; a reduction the commands cannot express is refused here,
    // before memory is assigned.
    int64_t get_tmp_size(const CmdAttrs& attrs) const;
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

// Format conversions.
class Fp16ToFp32Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Fp32ToInt16Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Fp32ToInt8Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Int16ToFp32Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Int8ToFp32Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Fp16ToInt16Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Fp16ToInt8Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Int16ToFp16Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

class Int8ToFp16Cmd : public BaseCmd {
public:
    CmdResult gen_cmd(const CmdAttrs& attrs) const;
};

}  // namespace velkor::v180::bitloom
