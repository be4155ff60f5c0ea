// Branch labels across Switch and Merge: each acyclic Merge tags its two inputs with branch
// numbers -1 and +1, and each tag is passed up the inputs until a Switch is met, so that the ops
// of the two branches of one conditional exclude each other. An op that runs on one branch alone
// but reaches neither input of the Merge takes that branch's number as well; one that a branch
// needs and an op off that branch reads too takes both.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "velkor/common/error.h"
#include "velkor/v100/chainlink.h"

namespace velkor::v100::chainlink {

namespace {

using Dec = OpConnectDecoration;

struct BranchLabel {
    const std::string& merge;
    int num;
};

// A Merge whose inputs all stand before it: a conditional's, not a while loop's.
bool is_acyclic_merge(const Dec& op) {
    if (op.type() != "Merge") return false;
    const int64_t index = op.index();
    return std::none_of(op.input_ops().begin(), op.input_ops().end(),
                        [&](const Dec* input) { return input && input->index() > index; });
}

void set_label(Dec& op, const BranchLabel& label) {
    for (auto& [merge, nums] : op.mutex_label()) {
        if (merge != label.merge) continue;
        if (std::find(nums.begin(), nums.end(), label.num) == nums.end()) nums.push_back(label.num);
        return;
    }
    op.mutex_label().push_back({label.merge, {label.num}});
}

// Input `at` of `op`, which a walk must follow: a missing one is a broken graph.
Dec& followed_input(const Dec& op, size_t at) {
    if (at >= op.input_ops().size() || !op.input_ops()[at])
        error("{} ({}) has no input {} in the op list to follow up to its branch", op.name(), op.type(), at);
    return *op.input_ops()[at];
}

// The predicate, the Identity ops above it and the first op above them that is none.
void set_switch_pred(Dec& pred, const BranchLabel& label) {
    Dec* op = &pred;
    set_label(*op, label);
    while (op->type() == "Identity") {
        op = &followed_input(*op, 0);
        set_label(*op, label);
    }
}

Dec& get_root_pred(Dec& pred) {
    Dec* op = &pred;
    while (op->type() == "Identity") op = &followed_input(*op, 0);
    return *op;
}

// A conditional's Switch: one whose predicate is no loop's LoopCond.
bool is_conditional_switch(const Dec& op) {
    return op.type() == "Switch" && get_root_pred(followed_input(op, 1)).type() != "LoopCond";
}

// The output port of a conditional's Switch that `op` stands for; none for any other op.
std::optional<size_t> conditional_port(const Dec& op) {
    if (op.type() != "Switch_1" || op.input_ops().empty() || !op.input_ops()[0] || !is_conditional_switch(*op.input_ops()[0]))
        return std::nullopt;
    const auto& outputs = op.input_ops()[0]->output_ops();
    return static_cast<size_t>(std::find(outputs.begin(), outputs.end(), &op) - outputs.begin());
}

const Dec& root_pred_of(const Dec& switch_op) { return get_root_pred(followed_input(switch_op, 1)); }

// The predicates that decide each conditional: those whose Switches the Merge's two inputs are
// reached from through different ports, up through every op. Which port leads to which input
// follows from that, however deep a branch holds its Switches (a loop, another conditional): a
// branch that the walk from the Merge does not reach down to its Switch still gets its outputs
// right. A Merge decided by a predicate of another joins that one's branches again (tf.cond's
// second result).
class Conditionals {
public:
    explicit Conditionals(const std::vector<std::unique_ptr<Dec>>& ops_list) {
        for (const auto& dec : ops_list) {
            if (!is_acyclic_merge(*dec) || dec->input_ops().size() != 2) continue;
            const auto reach_0 = ports_above(dec->input_ops()[0]), reach_1 = ports_above(dec->input_ops()[1]);
            // One input through one port, the other through the other (and maybe that one as
            // well, when it reads this conditional's other Merge).
            for (const auto& [pred, ports_0] : reach_0) {
                const auto it = reach_1.find(pred);
                if (it == reach_1.end()) continue;
                const std::unordered_set<size_t>& ports_1 = it->second;
                if (ports_0.size() == 1 && ports_1.count(1 - *ports_0.begin()))
                    decided_[pred].push_back({dec->name(), *ports_0.begin()});
                else if (ports_1.size() == 1 && ports_0.count(1 - *ports_1.begin()))
                    decided_[pred].push_back({dec->name(), 1 - *ports_1.begin()});
            }
        }
    }

    // The conditionals the Switches on `pred` decide, each with the port that leads to its Merge's
    // input 0.
    const std::vector<std::pair<std::string, size_t>>& decided_by(const Dec* pred) const {
        static const std::vector<std::pair<std::string, size_t>> none;
        const auto it = decided_.find(pred);
        return it == decided_.end() ? none : it->second;
    }

    // Whether `op` is another Merge that joins the branches of the conditional `merge` closes.
    bool joins(const Dec& op, const std::string& merge) const {
        if (op.name() == merge || !is_acyclic_merge(op)) return false;
        return std::any_of(decided_.begin(), decided_.end(), [&](const auto& entry) {
            const auto& merges = entry.second;
            const auto decides = [&](const std::string& name) {
                return std::any_of(merges.begin(), merges.end(), [&](const auto& m) { return m.first == name; });
            };
            return decides(merge) && decides(op.name());
        });
    }

private:
    // Root predicate -> the ports of its Switches that the ops above `start` come through.
    static std::unordered_map<const Dec*, std::unordered_set<size_t>> ports_above(const Dec* start) {
        std::unordered_map<const Dec*, std::unordered_set<size_t>> ports;
        std::vector<const Dec*> stack{start};
        std::unordered_set<const Dec*> visited;
        while (!stack.empty()) {
            const Dec* op = stack.back();
            stack.pop_back();
            if (!op || !visited.insert(op).second) continue;
            if (const auto port = conditional_port(*op)) ports[&root_pred_of(*op->input_ops()[0])].insert(*port);
            stack.insert(stack.end(), op->input_ops().begin(), op->input_ops().end());
        }
        return ports;
    }

    std::unordered_map<const Dec*, std::vector<std::pair<std::string, size_t>>> decided_;
};

// The walk up from `start`: every op it meets takes `label`; at a Switch it labels the third
// input and the predicate chain and stops. The Merge the label names is never walked (a branch
// that reads a value of a loop around the conditional would come back to it), nor one that joins
// its branches again, whose value runs on either. An op met twice is walked once: its labels
// would not change.
void set_mutex_label(Dec& start, const BranchLabel& label, const Conditionals& conditionals) {
    std::vector<Dec*> stack{&start};
    std::unordered_set<const Dec*> visited;
    while (!stack.empty()) {
        Dec* op = stack.back();
        stack.pop_back();
        if ((op->type() == "Merge" && op->name() == label.merge) || conditionals.joins(*op, label.merge)) continue;
        if (!visited.insert(op).second) continue;
        set_label(*op, label);
        if (op->type() == "Switch") {
            if (op->input_ops().size() == 3 && op->input_ops()[2]) set_label(*op->input_ops()[2], label);
            set_switch_pred(followed_input(*op, 1), label);
            continue;
        }
        for (auto it = op->input_ops().rbegin(); it != op->input_ops().rend(); ++it)
            if (*it) stack.push_back(*it);
    }
}

// Whether every input of the Merge `op` lies on branch `num` of `merge` alone.
bool all_inputs_on(const Dec& op, const std::string& merge, int num) {
    return std::all_of(op.input_ops().begin(), op.input_ops().end(), [&](const Dec* input) {
        const std::vector<int>* nums = input ? branch_numbers(input->mutex_label(), merge) : nullptr;
        return nums && *nums == std::vector<int>{num};
    });
}

// What runs only when one branch of `merge` is taken: every op downstream of an output of a
// conditional's Switch that lies on that branch alone. An op there that reaches neither input
// of the Merge (a second output of the branch, a loop whose result stays in it) is labelled, with
// the ops it needs, as if it fed the Merge on that branch. A Merge of another conditional joins
// the branch only when all of its inputs lie on it, a loop's Merge with its entry; the branch's
// own Merge never does. An op the walk put on one branch that an op off it reads too, outside
// the branch, runs on either branch.
void label_branch(const std::vector<std::unique_ptr<Dec>>& ops_list, const std::string& merge,
                  const Conditionals& conditionals) {
    std::unordered_map<const Dec*, int> on_branch;
    std::vector<const Dec*> work;
    for (const auto& dec : ops_list) {
        const std::vector<int>* nums = branch_numbers(dec->mutex_label(), merge);
        if (!nums || nums->size() != 1 || !conditional_port(*dec)) continue;
        on_branch.emplace(dec.get(), nums->front());
        work.push_back(dec.get());
    }
    while (!work.empty()) {
        const Dec* op = work.back();
        work.pop_back();
        const int num = on_branch.at(op);
        for (Dec* reader : op->output_ops()) {
            if (!reader || on_branch.count(reader)) continue;
            if (reader->type() == "Merge" &&
                (reader->name() == merge || (is_acyclic_merge(*reader) && !all_inputs_on(*reader, merge, num))))
                continue;
            const std::vector<int>* nums = branch_numbers(reader->mutex_label(), merge);
            if (!nums) set_mutex_label(*reader, {merge, num}, conditionals);
            else if (*nums != std::vector<int>{num}) continue;
            on_branch.emplace(reader, num);
            work.push_back(reader);
        }
    }

    for (const auto& dec : ops_list) {
        const std::vector<int>* nums = branch_numbers(dec->mutex_label(), merge);
        if (!nums || nums->size() != 1 || on_branch.count(dec.get())) continue;
        const std::vector<int> mine = *nums;
        // A Switch's own outputs lie on the branches it chooses between.
        const bool read_off = std::any_of(dec->output_ops().begin(), dec->output_ops().end(), [&](const Dec* reader) {
            if (!reader || (reader->type() == "Merge" && reader->name() == merge) || dec->type() == "Switch") return false;
            const std::vector<int>* theirs = branch_numbers(reader->mutex_label(), merge);
            return !theirs || *theirs != mine;
        });
        if (read_off) set_mutex_label(*dec, {merge, -mine.front()}, conditionals);
    }
}

// The label a silent Switch output takes, from its Switch's root predicate (`label_1`) and its
// sibling output (`label_2`), over the Merges both name.
MutexLabel get_anti_label(const MutexLabel& label_1, const MutexLabel& label_2) {
    MutexLabel out_label;
    for (const auto& entry : label_1) {
        const std::string& merge = entry.first;
        const std::vector<int>& nums_1 = entry.second;
        const std::vector<int>* other = branch_numbers(label_2, merge);
        if (!other) continue;
        const std::vector<int>& nums_2 = *other;
        if (nums_1.size() == 2 && nums_2.size() == 1)
            out_label.push_back({merge, {-nums_2[0]}});
        else if (nums_1.size() == nums_2.size())
            out_label.push_back({merge, nums_2});
        else
            bug("set lable error: {} of merge {}", label_text(label_1), merge);
    }
    return out_label;
}

}  // namespace

const std::vector<int>* branch_numbers(const MutexLabel& label, const std::string& merge) {
    const auto it = std::find_if(label.begin(), label.end(), [&](const auto& e) { return e.first == merge; });
    return it == label.end() ? nullptr : &it->second;
}

bool OpConnectDecoration::is_label_conflicted(const OpConnectDecoration& op) const {
    for (const auto& [merge, nums] : mutex_label_) {
        const std::vector<int>* other = branch_numbers(op.mutex_label(), merge);
        if (other && nums.size() == 1 && other->size() == 1 && nums[0] + (*other)[0] == 0) return true;
    }
    return false;
}

void OpsConnectManager::_init_mutex_label() {
    const Conditionals conditionals(ops_list_);
    for (const auto& dec : ops_list_) {
        if (!is_acyclic_merge(*dec)) continue;
        if (dec->input_ops().size() > 2)
            error("{} Merge input op num must be 2, but it has {}", dec->name(), dec->input_ops().size());
        for (size_t pos = 0; pos < dec->input_ops().size(); ++pos)
            if (Dec* input = dec->input_ops()[pos])
                set_mutex_label(*input, {dec->name(), pos == 1 ? 1 : -1}, conditionals);
    }

    // A Switch output that leads to no acyclic Merge takes the branch its sibling does not; in a
    // conditional its predicate decides, the branch its port leads to, which holds where the
    // walks end above the predicate's other Switches (a loop or a conditional inside a branch)
    // and leave the predicate with one branch only.
    for (const auto& dec : ops_list_) {
        if (dec->type() != "Switch_1" || !dec->mutex_label().empty() || dec->input_ops().empty()) continue;
        Dec* switch_op = dec->input_ops()[0];
        if (!switch_op) continue;
        MutexLabel label;
        if (!switch_op->mutex_label().empty()) {
            const auto& outputs = switch_op->output_ops();
            if (outputs.size() < 2 || !outputs[0] || !outputs[1])
                bug("{}: its Switch {} has {} outputs in the op list", dec->name(), switch_op->name(), outputs.size());
            const Dec& another_switch_out = outputs[0] == dec.get() ? *outputs[1] : *outputs[0];
            const Dec& root_pred = get_root_pred(followed_input(*switch_op, 1));
            label = get_anti_label(root_pred.mutex_label(), another_switch_out.mutex_label());
        }
        if (const auto port = conditional_port(*dec)) {
            for (const auto& [merge, port_of_input_0] : conditionals.decided_by(&root_pred_of(*switch_op))) {
                const int num = *port == port_of_input_0 ? -1 : 1;
                const auto entry =
                    std::find_if(label.begin(), label.end(), [m = merge](const auto& e) { return e.first == m; });
                if (entry == label.end()) label.push_back({merge, {num}});
                else entry->second = {num};
            }
        }
        dec->assign_mutex_label(std::move(label));
    }

    for (const auto& dec : ops_list_)
        if (is_acyclic_merge(*dec)) label_branch(ops_list_, dec->name(), conditionals);
}

}  // namespace velkor::v100::chainlink
