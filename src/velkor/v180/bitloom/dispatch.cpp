// Command dispatch: a command kind names its encoder; each request gets a fresh encoder.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {

namespace {

using GenCmdFn = CmdResult (*)(const CmdAttrs&);
using TmpSizeFn = int64_t (*)(const CmdAttrs&);
using UpdateWeightsFn = WeightImage (*)(const CmdAttrs&);

template <typename Encoder>
CmdResult run_gen_cmd(const CmdAttrs& attrs) {
    return Encoder{}.gen_cmd(attrs);
}

template <typename Encoder>
int64_t run_tmp_size(const CmdAttrs& attrs) {
    return Encoder{}.get_tmp_size(attrs);
}

template <typename Encoder>
WeightImage run_update_weights(const CmdAttrs& attrs) {
    return Encoder{}.update_weights(attrs);
}

struct GenCmdRow {
    std::string_view kind;
    GenCmdFn gen_cmd;  // null while the kind's encoder is not built
};

// The 27 command kinds, in their fixed order.
constexpr GenCmdRow GEN_OP_CMD_MAP[] = {
    {"MatMul", nullptr},
    {"Conv2D", &run_gen_cmd<Conv2DCmd>},
    {"DepthwiseConv2d", &run_gen_cmd<DepthwiseConv2dCmd>},
    {"DeConv", &run_gen_cmd<DeConvCmd>},
    {"Transpose", &run_gen_cmd<TransposeCmd>},
    {"ElementWise", nullptr},
    {"TensorVector", nullptr},
    {"TensorScalar", nullptr},
    {"TensorRScalar", nullptr},
    {"Active", nullptr},
    {"Pool", nullptr},
    {"Copy", &run_gen_cmd<CopyCmd>},
    {"Reduce", &run_gen_cmd<ReduceCmd>},
    {"SquaredDifference", nullptr},
    {"Fp16ToFp32", &run_gen_cmd<Fp16ToFp32Cmd>},
    {"Fp32ToInt16", &run_gen_cmd<Fp32ToInt16Cmd>},
    {"Fp32ToInt8", &run_gen_cmd<Fp32ToInt8Cmd>},
    {"Int16ToFp32", &run_gen_cmd<Int16ToFp32Cmd>},
    {"Int8ToFp32", &run_gen_cmd<Int8ToFp32Cmd>},
    {"Fp16ToInt16", &run_gen_cmd<Fp16ToInt16Cmd>},
    {"Fp16ToInt8", &run_gen_cmd<Fp16ToInt8Cmd>},
    {"Int16ToFp16", &run_gen_cmd<Int16ToFp16Cmd>},
    {"Int8ToFp16", &run_gen_cmd<Int8ToFp16Cmd>},
    {"MCU", &run_gen_cmd<MCUCmd>},
    {"TIME", &run_gen_cmd<TimeCmd>},
    {"FILL", &run_gen_cmd<FillCmd>},
    {"BN", nullptr},
};

struct TmpSizeRow {
    std::string_view kind;
    TmpSizeFn get_tmp_size;  // null while the kind's encoder is not built
};

constexpr TmpSizeRow GET_TMP_SIZE_MAP[] = {
    {"MatMul", nullptr},
    {"Reduce", &run_tmp_size<ReduceCmd>},
};

struct UpdateWeightsRow {
    std::string_view kind;
    UpdateWeightsFn update_weights;  // null while the kind's encoder is not built
};

constexpr UpdateWeightsRow UPDATE_WEIGHTS_MAP[] = {
    {"MatMul", nullptr},
    {"Conv2D", &run_update_weights<Conv2DCmd>},
    {"DepthwiseConv2d", &run_update_weights<DepthwiseConv2dCmd>},
    {"DeConv", &run_update_weights<DeConvCmd>},
};

template <typename Row>
const Row* find_row(std::span<const Row> rows, std::string_view kind) {
    for (const Row& row : rows)
        if (row.kind == kind) return &row;
    return nullptr;
}

}  // namespace

CmdResult gen_op_cmd(const std::string& op_name, const CmdAttrs& attrs) {
    const GenCmdRow* row = find_row<GenCmdRow>(GEN_OP_CMD_MAP, op_name);
    if (!row) throw Bug(fmt::format("[BUG] gen_op_cmd can't find op: {}", op_name));
    if (!row->gen_cmd) throw NotImplementedError(fmt::format("[BUG] gen_op_cmd: no encoder for {} yet", op_name));
    return row->gen_cmd(attrs);
}

int64_t get_tmp_size(const std::string& op_name, const CmdAttrs& attrs) {
    const TmpSizeRow* row = find_row<TmpSizeRow>(GET_TMP_SIZE_MAP, op_name);
    if (!row) throw Bug(fmt::format("[BUG] get_tmp_size can't find op: {}", op_name));
    if (!row->get_tmp_size)
        throw NotImplementedError(fmt::format("[BUG] get_tmp_size: no encoder for {} yet", op_name));
    return row->get_tmp_size(attrs);
}

WeightImage update_weights(const std::string& op_name, const CmdAttrs& attrs) {
    const UpdateWeightsRow* row = find_row<UpdateWeightsRow>(UPDATE_WEIGHTS_MAP, op_name);
    if (!row) throw Bug(fmt::format("[BUG] update_weights can't find op: {}", op_name));
    if (!row->update_weights)
        throw NotImplementedError(fmt::format("[BUG] update_weights: no encoder for {} yet", op_name));
    return row->update_weights(attrs);
}

int64_t field_max(std::string_view cmd_name, std::string_view field) {
    const FieldTable* table = cmd_name == "conv2d"      ? &CONV2D_CMD_LIST
                              : cmd_name == "ds_conv2d" ? &DS_CONV2D_CMD_LIST
                                                        : nullptr;
    const Field* found = table ? table->find(field) : nullptr;
    if (!found) throw Bug(fmt::format("[BUG] command {} has no field {}", cmd_name, field));
    return (int64_t{1} << found->width()) - 1;
}

}  // namespace velkor::v180::bitloom
