// The op order a conditional decided at run time can be chained in. Each op goes on to one op
// only, and an op of a branch goes on past the other branch: an op that runs whichever branch is
// taken must not stand between the branches, where it would lead every branch into the one that
// follows it. Such ops move in front of the conditional, or behind its Merge when they read a
// branch; ops of a branch that stand behind the Merge move in front of it.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "velkor/common/error.h"
#include "velkor/v100/chainlink.h"

namespace velkor::v100::chainlink {

namespace {

using Dec = OpConnectDecoration;

bool on_one_branch(const Dec& op, const std::string& merge) {
    const std::vector<int>* nums = branch_numbers(op.mutex_label(), merge);
    return nums && nums->size() == 1;
}

// Rearranges `order` around the conditional `merge` closes; whether anything moved.
bool keep_branches_apart(std::vector<Dec*>& order, const Dec& merge) {
    const std::string& name = merge.name();
    std::unordered_map<const Dec*, size_t> at;
    for (size_t i = 0; i < order.size(); ++i) at.emplace(order[i], i);
    const size_t end = at.at(&merge);

    // The ops of the branches, and the Switches that choose between them with the waits in
    // front of them: the conditional starts at the first of those Switches or Switch outputs.
    std::unordered_set<const Dec*> branch_ops;
    size_t begin = end;
    bool run_time = false;
    const auto take = [&](const Dec* op) {
        branch_ops.insert(op);
        if (const auto it = at.find(op); it != at.end()) begin = std::min(begin, it->second);
    };
    for (const Dec* op : order) {
        if (!on_one_branch(*op, name)) continue;
        branch_ops.insert(op);
        if (op->type() != "Switch_1" || op->input_ops().empty() || !op->input_ops()[0]) continue;
        run_time |= op->raw_op()->exe_info() == ops::ExeInfo::WaitExe;
        take(op);
        const Dec& switch_op = *op->input_ops()[0];
        if (on_one_branch(switch_op, name)) continue;  // a branch's own Switch
        take(&switch_op);
        if (switch_op.input_ops().size() == 3 && switch_op.input_ops()[2] && switch_op.input_ops()[2]->type() == "LoopWait")
            take(switch_op.input_ops()[2]);
    }
    // A predicate known at compile time runs one branch only, straight down the order.
    if (!run_time || begin >= end) return false;

    // Between the first choice and the Merge: what reads no branch moves in front, what reads
    // one behind the Merge, where no op of a branch may need it. Another Merge there writes no
    // command: it stays where it is, in front of its readers, unless it needs an op moved
    // behind.
    std::vector<Dec*> in_front, branches, behind;
    std::unordered_set<const Dec*> reads_branches, moved_behind;
    const auto placed_before = [&](const Dec* op, size_t i) {
        const auto it = at.find(op);
        return it != at.end() && it->second < i;
    };
    const auto needs = [](const Dec& op, const std::unordered_set<const Dec*>& ops) {
        return std::find_if(op.input_ops().begin(), op.input_ops().end(),
                            [&](const Dec* input) { return input && ops.count(input); });
    };
    for (size_t i = begin; i < end; ++i) {
        Dec* op = order[i];
        const std::vector<Dec*>& inputs = op->input_ops();
        if (branch_ops.count(op)) {
            const auto late = needs(*op, moved_behind);
            if (late != inputs.end())
                error("{} ({}) runs whichever branch of the conditional {} is taken, after an op of a branch, and {} "
                      "on a branch reads it: an op's commands go on one way only, so they cannot follow a branch and "
                      "lead into one",
                      (*late)->name(), (*late)->type(), name, op->name());
            branches.push_back(op);
            continue;
        }
        const bool reads_branch = std::any_of(inputs.begin(), inputs.end(), [&](const Dec* input) {
            return input && placed_before(input, i) && at.at(input) >= begin &&
                   (branch_ops.count(input) || reads_branches.count(input));
        });
        if (reads_branch) reads_branches.insert(op);
        const bool stays = op->type() == "Merge" && needs(*op, moved_behind) == inputs.end() &&
                           std::all_of(inputs.begin(), inputs.end(), [&](const Dec* input) { return placed_before(input, i); });
        if (stays) {
            branches.push_back(op);
        } else if (reads_branch) {
            behind.push_back(op);
            moved_behind.insert(op);
        } else {
            in_front.push_back(op);
        }
    }
    // Ops of a branch behind the Merge that need nothing from the Merge on.
    std::vector<Dec*> late, rest;
    std::unordered_set<const Dec*> stay_behind = moved_behind;
    stay_behind.insert(&merge);
    for (size_t i = end + 1; i < order.size(); ++i) {
        Dec* op = order[i];
        if (on_one_branch(*op, name) && needs(*op, stay_behind) == op->input_ops().end()) {
            late.push_back(op);
        } else {
            stay_behind.insert(op);
            rest.push_back(op);
        }
    }
    if (in_front.empty() && behind.empty() && late.empty()) return false;

    std::vector<Dec*> moved(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(begin));
    for (const auto* part : {&in_front, &branches, &late}) moved.insert(moved.end(), part->begin(), part->end());
    moved.push_back(order[end]);
    for (const auto* part : {&behind, &rest}) moved.insert(moved.end(), part->begin(), part->end());
    order = std::move(moved);
    return true;
}

}  // namespace

std::vector<OpsBase*> order_branches(const std::vector<OpsBase*>& op_list) {
    OpsConnectManager manager(op_list);
    manager._init_mutex_label();
    std::vector<Dec*> order;
    std::unordered_set<std::string> labelled;
    for (const auto& dec : manager.ops_list()) {
        order.push_back(dec.get());
        for (const auto& entry : dec->mutex_label()) labelled.insert(entry.first);
    }
    std::vector<const Dec*> merges;
    for (const Dec* dec : order)
        if (dec->type() == "Merge" && labelled.count(dec->name())) merges.push_back(dec);
    // Moving the ops of one conditional out of another's branches may bring others in: again
    // until nothing moves, each conditional's ops kept in their order.
    for (size_t round = 0;; ++round) {
        if (round > merges.size() + 1) bug("the branches of {} conditionals do not settle in the op order", merges.size());
        bool moved = false;
        for (const Dec* merge : merges) moved |= keep_branches_apart(order, *merge);
        if (!moved) break;
    }
    std::vector<OpsBase*> ops;
    for (const Dec* dec : order) ops.push_back(dec->raw_op());
    return ops;
}

}  // namespace velkor::v100::chainlink
