// Command dispatch: one row per command kind, naming the layout the kind writes and its
// encoder's steps. Each request gets a fresh encoder.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/bitloom/control_cmd.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/bitloom/pool_cmd.h"
#include "velkor/v180/bitloom/reduce_cmd.h"

namespace velkor::v180::bitloom {

namespace {

using GenCmdFn = CmdResult (*)(const CmdAttrs&, const EncoderContext&);
using TmpSizeFn = int64_t (*)(const CmdAttrs&, const EncoderContext&);
using UpdateWeightsFn = WeightImage (*)(const CmdAttrs&, const EncoderContext&);

template <typename Encoder>
CmdResult gen(const CmdAttrs& attrs, const EncoderContext& ctx) {
    return Encoder{}.gen_cmd(attrs, ctx);
}

template <typename Encoder>
WeightImage weights(const CmdAttrs& attrs, const EncoderContext& ctx) {
    return Encoder{}.update_weights(attrs, ctx);
}

// A kind's step is one of three: absent (the kind has no such step), not built yet, or its
// encoder's function.
struct NotBuilt {};
constexpr NotBuilt NOT_BUILT;

template <typename Fn>
struct Step {
    constexpr Step() = default;
    constexpr Step(NotBuilt) : exists(true) {}
    constexpr Step(Fn fn) : fn(fn), exists(true) {}
    Fn fn = nullptr;
    bool exists = false;
};

struct DispatchRow {
    CmdKind kind;
    const CmdLayout& layout;  // of the commands the kind writes
    Step<GenCmdFn> gen_cmd;
    Step<TmpSizeFn> tmp_size;
    Step<UpdateWeightsFn> update_weights;
};

// The 27 command kinds.
const DispatchRow DISPATCH[] = {
    {CmdKind::MatMul, MATMUL_CMD_LIST, NOT_BUILT, NOT_BUILT, NOT_BUILT},
    {CmdKind::Conv2D, CONV2D_CMD_LIST, &gen<Conv2DCmd>, {}, &weights<Conv2DCmd>},
    {CmdKind::DepthwiseConv2d, DS_CONV2D_CMD_LIST, &gen<DepthwiseConv2dCmd>, {}, &weights<DepthwiseConv2dCmd>},
    {CmdKind::DeConv, DECONV_CMD_LIST, &gen<DeConvCmd>, {}, &weights<DeConvCmd>},
    {CmdKind::Transpose, TRANSPOSE_CMD_LIST, &gen<TransposeCmd>, {}, {}},
    {CmdKind::ElementWise, ELEMENT_WISE_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::TensorVector, TENSOR_VECTOR_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::TensorScalar, TENSOR_SCALAR_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::TensorRScalar, TENSOR_TENSOR_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::Active, ACTIVE_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::Pool, POOL_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::Copy, COPY_CMD_LIST, &gen<CopyCmd>, {}, {}},
    {CmdKind::Reduce, REDUCE_CMD_LIST, NOT_BUILT, NOT_BUILT, {}},
    // Element-wise commands: a subtraction, then a product.
    {CmdKind::SquaredDifference, ELEMENT_WISE_CMD_LIST, NOT_BUILT, {}, {}},
    {CmdKind::Fp16ToFp32, FP16TOFP32_CMD_LIST, &gen<Fp16ToFp32Cmd>, {}, {}},
    {CmdKind::Fp32ToInt16, FP32TOINT16_CMD_LIST, &gen<Fp32ToInt16Cmd>, {}, {}},
    {CmdKind::Fp32ToInt8, FP32TOINT8_CMD_LIST, &gen<Fp32ToInt8Cmd>, {}, {}},
    {CmdKind::Int16ToFp32, INT16TOFP32_CMD_LIST, &gen<Int16ToFp32Cmd>, {}, {}},
    {CmdKind::Int8ToFp32, INT8TOFP32_CMD_LIST, &gen<Int8ToFp32Cmd>, {}, {}},
    {CmdKind::Fp16ToInt16, FP16TOINT16_CMD_LIST, &gen<Fp16ToInt16Cmd>, {}, {}},
    {CmdKind::Fp16ToInt8, FP16TOINT8_CMD_LIST, &gen<Fp16ToInt8Cmd>, {}, {}},
    {CmdKind::Int16ToFp16, Int16TOFp16_CMD_LIST, &gen<Int16ToFp16Cmd>, {}, {}},
    {CmdKind::Int8ToFp16, Int8TOFp16_CMD_LIST, &gen<Int8ToFp16Cmd>, {}, {}},
    {CmdKind::MCU, MCU_CMD_LIST, &gen<MCUCmd>, {}, {}},
    {CmdKind::TIME, TIME_CMD_LIST, &gen<TimeCmd>, {}, {}},
    {CmdKind::FILL, FILL_CMD_LIST, &gen<FillCmd>, {}, {}},
    {CmdKind::BN, BN_CMD_LIST, NOT_BUILT, {}, {}},
};

const DispatchRow& row_of(CmdKind kind) {
    for (const DispatchRow& row : DISPATCH)
        if (row.kind == kind) return row;
    bug("command kind {} has no dispatch row", static_cast<int>(kind));
}

// The function of `step`; "[BUG] " when the kind has no such step, not implemented while its
// encoder is not built.
template <typename Fn>
Fn step_fn(const Step<Fn>& step, const char* name, CmdKind kind) {
    if (!step.exists) bug("{} can't find op: {}", name, kind);
    if (!step.fn) bug<NotImplementedError>("{}: no encoder for {} yet", name, kind);
    return step.fn;
}

// A command type that no encoder of this module writes; the chain functions still know it.
const CmdLayout MC_LAYOUT = {"mc", 0, 13, {}};

}  // namespace

std::optional<CmdKind> parse_cmd_kind(std::string_view name) {
    for (size_t i = 0; i < std::size(CMD_KIND_NAMES); ++i)
        if (CMD_KIND_NAMES[i] == name) return static_cast<CmdKind>(i);
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, CmdKind kind) { return out << cmd_kind_name(kind); }

const CmdLayout& cmd_layout(CmdKind kind) { return row_of(kind).layout; }

const std::vector<CmdInfo>& CmdAssist::CMD_INFO() {
    static const std::vector<CmdInfo> info = [] {
        std::vector<CmdInfo> rows{{MC_LAYOUT.name, MC_LAYOUT.type_id, MC_LAYOUT.ins_num}};
        for (const DispatchRow& row : DISPATCH) {
            const CmdLayout& layout = row.layout;
            const auto same = std::find_if(rows.begin(), rows.end(),
                                           [&](const CmdInfo& info) { return info.type_id == layout.type_id; });
            if (same == rows.end()) {
                rows.push_back({layout.name, layout.type_id, layout.ins_num});
            } else if (same->name != layout.name || same->ins_num != layout.ins_num) {
                bug("command type {} is {} of {} words in one layout and {} of {} in another", layout.type_id,
                    same->name, same->ins_num, layout.name, layout.ins_num);
            }
        }
        std::sort(rows.begin(), rows.end(), [](const CmdInfo& a, const CmdInfo& b) { return a.type_id < b.type_id; });
        return rows;
    }();
    return info;
}

CmdResult gen_op_cmd(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    return step_fn(row_of(kind).gen_cmd, "gen_op_cmd", kind)(attrs, ctx);
}

int64_t get_tmp_size(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    return step_fn(row_of(kind).tmp_size, "get_tmp_size", kind)(attrs, ctx);
}

WeightImage update_weights(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    return step_fn(row_of(kind).update_weights, "update_weights", kind)(attrs, ctx);
}

int64_t field_max(CmdKind kind, std::string_view field) {
    const CmdLayout& layout = cmd_layout(kind);
    const Field* found = layout.find(field);
    if (!found) bug("command {} has no field {}", layout.name, field);
    return (int64_t{1} << found->width()) - 1;
}

}  // namespace velkor::v180::bitloom
