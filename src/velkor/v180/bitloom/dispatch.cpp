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
int64_t tmp(const CmdAttrs& attrs, const EncoderContext& ctx) {
    return Encoder{}.get_tmp_size(attrs, ctx);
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

// One row per command kind, made from VELKOR_CMD_KINDS.
#define VELKOR_STEP_yes(step, Encoder) &step<Encoder>
#define VELKOR_STEP_no(step, Encoder) {}
#define VELKOR_STEP_todo(step, Encoder) NOT_BUILT
#define VELKOR_DISPATCH_ROW(kind, layout, Encoder, has_tmp_size, has_weights)                     \
    {CmdKind::kind, layout, &gen<Encoder>, VELKOR_STEP_##has_tmp_size(tmp, Encoder), \
     VELKOR_STEP_##has_weights(weights, Encoder)},
const DispatchRow DISPATCH[] = {VELKOR_CMD_KINDS(VELKOR_DISPATCH_ROW)};
#undef VELKOR_DISPATCH_ROW
#undef VELKOR_STEP_todo
#undef VELKOR_STEP_no
#undef VELKOR_STEP_yes

const DispatchRow& row_of(CmdKind kind) { return DISPATCH[static_cast<size_t>(kind)]; }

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
    for (size_t i = 0; i < CMD_KIND_COUNT; ++i)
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
    return found->max();
}

}  // namespace velkor::v180::bitloom
