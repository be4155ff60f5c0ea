// The rule registry and its driver, and the two rules that put the log-softmax ops in place of a
// Softmax read by a Log and of a LogSoftmax.
#include <algorithm>
#include <any>

#include "velkor/common/error.h"
#include "velkor/v100/swapbook.h"

namespace velkor::v100::swapbook {

using ops::Position;

namespace {

constexpr const char* CONTAIN_SOFTMAX = "(Contain Softmax)";

// The log-softmax ops exist on the 64-bit unit, whose MCU routines come with firmware loads.
bool rules_apply(const CompileContext& ctx) { return ctx.settings.NRE && ctx.settings.NPU_UNIT == "NPU64"; }

size_t position_in(const OpList& ops, const OpsBase* op) {
    const auto it = std::find(ops.begin(), ops.end(), op);
    if (it == ops.end()) bug("{} ({}) is not in the op list the rules rewrite", op->name(), op->type());
    return static_cast<size_t>(it - ops.begin());
}

// The softmax axis `op` holds as "axis", in the attributes the log-softmax ops are made with;
// without one they take the last axis.
ops::AttrMap axis_attrs(const OpsBase& op) {
    const std::any* axis = op.extra_attr("axis");
    if (!axis) return {};
    const auto* value = std::any_cast<int64_t>(axis);
    if (!value) bug("{} ({}) holds an axis that is no integer", op.name(), op.type());
    return ops::softmax_axis_attrs(*value);
}

// Puts the log-softmax ops in place of `first`, whose input they read and whose axis they take,
// and `last`, whose readers they feed and after which they are named (one op for a LogSoftmax).
// In the order they stand round `last`; in the list at `first`'s place, which `first` and `last`
// leave. The replaced ops keep their own links; nothing else names them afterwards.
void put_log_softmax(OpList& ops, OpsBase* first, OpsBase* last, CompileContext& ctx) {
    // Everything that can fail does so before anything changes.
    OpsBase* producer = first->input_ops().at(0);
    const auto slot = std::find(producer->output_ops().begin(), producer->output_ops().end(), first);
    if (slot == producer->output_ops().end())
        bug("{} reads {}, which does not list it among its readers", first->name(), producer->name());
    if (!ctx.OPS_SEQUENCE.position(last)) bug("{} ({}) is not in the op order", last->name(), last->type());
    position_in(ops, first);
    position_in(ops, last);
    const size_t slot_index = static_cast<size_t>(slot - producer->output_ops().begin());

    const std::string new_name = replacement_name(last->name());
    const ops::AttrMap new_attr = axis_attrs(*first);
    std::vector<OpsBase*> made;
    OpsBase* taker = nullptr;  // the op that reads the producer in `first`'s slot and feeds the readers
    if (ctx.settings.ACT_FUNC_USE_NPU) {
        OpsBase* before = ctx.make<ops::OpsSoftmaxAndLogBefore>(new_name, new_attr);
        OpsBase* main = ctx.make<ops::OpsSoftmaxAndLog>(new_name, new_attr);
        before->gen_op_id(last, Position::Before);
        main->gen_op_id(last, Position::After);
        main->set_input_ops(first->input_ops());
        main->input_ops().push_back(before);
        main->set_output_ops(last->output_ops());
        before->set_input_ops(first->input_ops());
        before->set_output_ops({main});
        producer->output_ops()[slot_index] = main;
        producer->output_ops().push_back(before);
        made = {before, main};
        taker = main;
    } else {
        OpsBase* mcu = ctx.make<ops::OpsSoftmaxAndLogMcu>(new_name, new_attr);
        mcu->gen_op_id(last, Position::After);
        mcu->set_input_ops(first->input_ops());
        mcu->set_output_ops(last->output_ops());
        producer->output_ops()[slot_index] = mcu;
        made = {mcu};
        taker = mcu;
    }
    ops::links::repoint_readers(*last, taker);
    for (OpsBase* op : made) ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, first)), op);
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, first)));
    if (last != first) ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(position_in(ops, last)));
}

}  // namespace

std::string replacement_name(const std::string& replaced) { return replaced + CONTAIN_SOFTMAX; }

// ---- Registry and driver -----------------------------------------------------------------------

std::vector<RuleEntry> GraphReplaceManagement::RULES = {
    {&RuleSoftmaxAndLog::check, &RuleSoftmaxAndLog::repalce},
    {&RuleLogSoftmax::check, &RuleLogSoftmax::repalce},
};

void GraphReplaceManagement::AddRule(CheckFn check, RepalceFn repalce) { RULES.push_back({check, repalce}); }

OpList& GraphReplaceManagement::run() {
    // The count is read before every pass: a rule added meanwhile runs too.
    for (size_t rule = 0; rule < RULES.size();) {
        const RuleEntry entry = RULES[rule];
        const int64_t index = entry.check(*_ops_list, ctx_);
        if (index == -1) {
            ++rule;
            continue;
        }
        if (index < 0 || index >= static_cast<int64_t>(_ops_list->size()))
            bug("replacement rule {} found position {} in an op list of {}", rule, index, _ops_list->size());
        const OpsBase* matched = (*_ops_list)[static_cast<size_t>(index)];
        _ops_list = &entry.repalce(*_ops_list, index, ctx_);
        // A rule that left its match in place would find it again for ever.
        if (std::find(_ops_list->begin(), _ops_list->end(), matched) != _ops_list->end())
            bug("replacement rule {} left {} ({}) in the op list", rule, matched->name(), matched->type());
    }
    return *_ops_list;
}

// ---- Softmax, then Log -----------------------------------------------------------------------

int64_t RuleSoftmaxAndLog::check(const OpList& ops, const CompileContext& ctx) {
    if (!rules_apply(ctx)) return -1;
    for (size_t i = 0; i < ops.size(); ++i) {
        const OpsBase* log = ops[i];
        if (log->type() != "Log" || log->input_ops().empty()) continue;
        const OpsBase* softmax = log->input_ops()[0];
        if (softmax->type() != "Softmax" || softmax->input_ops().empty()) continue;
        // Another reader of the softmax, the runtime's included, would lose its data.
        if (softmax->output_ops().size() != 1 || softmax->output_ops()[0] != log) continue;
        if (ops::is_model_output(softmax->io_type())) continue;
        return static_cast<int64_t>(i);
    }
    return -1;
}

OpList& RuleSoftmaxAndLog::repalce(OpList& ops, int64_t index, CompileContext& ctx) {
    OpsBase* op_log = ops.at(static_cast<size_t>(index));
    put_log_softmax(ops, op_log->input_ops().at(0), op_log, ctx);
    return ops;
}

// ---- LogSoftmax --------------------------------------------------------------------------------

int64_t RuleLogSoftmax::check(const OpList& ops, const CompileContext& ctx) {
    if (!rules_apply(ctx)) return -1;
    // One without an input is left for its own steps to refuse.
    const auto it = std::find_if(ops.begin(), ops.end(),
                                 [](const OpsBase* op) { return op->type() == "LogSoftmax" && !op->input_ops().empty(); });
    return it == ops.end() ? -1 : static_cast<int64_t>(it - ops.begin());
}

OpList& RuleLogSoftmax::repalce(OpList& ops, int64_t index, CompileContext& ctx) {
    OpsBase* op_log_softmax = ops.at(static_cast<size_t>(index));
    put_log_softmax(ops, op_log_softmax, op_log_softmax, ctx);
    return ops;
}

}  // namespace velkor::v100::swapbook
