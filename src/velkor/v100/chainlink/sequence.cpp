// The execution sequence: which op runs after each. Ops run down the list, passing over the
// other branch of a conditional; a loop's last op jumps back to its head and the Switch output
// that leaves it forward to its Exit.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "velkor/common/error.h"
#include "velkor/v100/chainlink.h"

namespace velkor::v100::chainlink {

namespace {

using DecList = std::vector<std::unique_ptr<OpConnectDecoration>>;

// The Merge a back edge feeds: through its copy into the Merge's buffer.
OpConnectDecoration* loop_head(OpConnectDecoration* op) {
    while (op && (op->type() == "NextIteration" || op->type() == "Merge_1"))
        op = op->output_ops().empty() ? nullptr : op->output_ops()[0];
    return op && op->type() == "Merge" ? op : nullptr;
}

// The heads of a loop need not stand together: a graph may pair every Enter with its Merge, and
// each entering value is copied into its head's buffer where its Enter stands. A jump back to the
// first head would run the copies behind it again and overwrite what the turn carried: the loop
// is entered through all of its copies first, and the ops among the heads run without them.
void enter_through_the_copies(const DecList& ops) {
    std::unordered_map<const OpConnectDecoration*, size_t> position;
    for (size_t p = 0; p < ops.size(); ++p) position.emplace(ops[p].get(), p);
    std::map<std::string, size_t> first_head;  // frame -> position of its first head
    std::unordered_set<const OpConnectDecoration*> is_head;
    for (const auto& op : ops) {
        if (op->type() != "NextIteration") continue;
        OpConnectDecoration* head = loop_head(op.get());
        if (!head || !position.contains(head)) continue;
        is_head.insert(head);
        const auto [at, fresh] = first_head.try_emplace(ops::frame_name(head->name()), position.at(head));
        if (!fresh) at->second = std::min(at->second, position.at(head));
    }
    for (const auto& [frame, first] : first_head) {
        std::vector<OpConnectDecoration*> copies;
        for (size_t p = first + 1; p < ops.size(); ++p) {
            OpConnectDecoration& op = *ops[p];
            if (op.type() != "Merge_1" || op.output_ops().empty() || !is_head.contains(op.output_ops()[0]) ||
                ops::frame_name(op.output_ops()[0]->name()) != frame || op.input_ops().empty() ||
                op.input_ops()[0]->type() == "NextIteration")
                continue;
            // Run ahead of its place, the copy must find its value computed already.
            const OpConnectDecoration* enter = op.input_ops()[0];
            const OpConnectDecoration* source = enter->input_ops().empty() ? nullptr : enter->input_ops()[0];
            if (source && source->has_commands() && position.at(source) > first)
                error("{} enters its loop with {}, which is computed after {}, the loop's first Merge, in the op "
                      "order: compute the values a loop starts from before the loop",
                      enter->name(), source->name(), ops[first]->name());
            copies.push_back(&op);
        }
        if (copies.empty()) continue;
        const std::unordered_set<const OpConnectDecoration*> moved(copies.begin(), copies.end());
        // Past the copies where they stood, then through them in front of the first head.
        for (const auto& op : ops) {
            if (moved.contains(op.get())) continue;
            OpConnectDecoration* next = op->next_exec_op();
            while (next && moved.contains(next)) next = next->next_exec_op();
            op->set_next_exec_op(next);
        }
        OpConnectDecoration* head = ops[first].get();
        for (const auto& op : ops)
            if (op->next_exec_op() == head && position.at(op.get()) < first) op->set_next_exec_op(copies.front());
        for (size_t k = 0; k + 1 < copies.size(); ++k) copies[k]->set_next_exec_op(copies[k + 1]);
        copies.back()->set_next_exec_op(head);
    }
}

}  // namespace

OpsConnectManager::OpsConnectManager(std::vector<OpsBase*> raw_op_list) : OpsDecManagerBase(std::move(raw_op_list)) {
    _reconnect_ops([this](OpsBase* op) { return std::make_unique<OpConnectDecoration>(op, *this); });
}

void OpsConnectManager::build_exec_sequence() {
    _init_mutex_label();
    _analyze_sequence();
    for (const auto& dec : ops_list_) dec->set_raw_op();
    bool is_first_op = true;
    for (const auto& dec : ops_list_) {
        if (!dec->has_commands()) continue;
        dec->set_priv_fw(is_first_op);
        is_first_op = false;
    }
}

size_t OpsConnectManager::get_jump_op_index(size_t p) const {
    const OpConnectDecoration& op = *ops_list_[p];
    if (p + 1 >= ops_list_.size()) error("{} NextIteration is the last op: no op follows it to jump from", op.name());
    const OpConnectDecoration* next = ops_list_[p + 1].get();
    return !op.output_ops().empty() && op.output_ops()[0] == next && next->type() == "Merge_1" ? p + 1 : p;
}

void OpsConnectManager::_analyze_sequence() {
    const size_t n = ops_list_.size();
    std::unordered_map<std::string, size_t> merge_at;
    for (size_t p = 0; p < n; ++p)
        if (ops_list_[p]->type() == "Merge") merge_at.emplace(ops_list_[p]->name(), p);
    // An op without commands that stands before the Merge of a branch `op` lies on, but is not
    // on that branch (a constant both branches read, an op of neither), runs nothing: landing
    // on it, `op` would go on where it goes on, the other branch as well.
    const auto outside_own_branch = [&](const OpConnectDecoration& op, size_t q) {
        const OpConnectDecoration& later = *ops_list_[q];
        if (later.has_commands()) return false;
        for (const auto& [merge, nums] : op.mutex_label()) {
            const auto closed_at = merge_at.find(merge);
            if (nums.size() != 1 || closed_at == merge_at.end() || q >= closed_at->second) continue;
            const std::vector<int>* theirs = branch_numbers(later.mutex_label(), merge);
            if (!theirs || *theirs != nums) return true;
        }
        return false;
    };

    // Down the list, passing over the ops of the other branch; a Switch decides by itself.
    for (size_t p = 0; p < n; ++p) {
        OpConnectDecoration& op = *ops_list_[p];
        if (op.type() == "Switch") {
            op.set_next_exec_op(&op);
            continue;
        }
        op.set_next_exec_op(nullptr);
        for (size_t q = p + 1; q < n; ++q) {
            if (op.is_label_conflicted(*ops_list_[q]) || outside_own_branch(op, q)) continue;
            op.set_next_exec_op(ops_list_[q].get());
            break;
        }
    }

    // The jumps of while loops: back to the loop's Merge, and out of the loop at its Exit.
    for (const auto& op : ops_list_) {
        const bool jumps_back = op->type() == "NextIteration" ||
                                (op->type() == "Merge_1" && !op->input_ops().empty() && op->input_ops()[0] &&
                                 op->input_ops()[0]->type() == "NextIteration");
        if (jumps_back) {
            if (op->output_ops().empty() || !op->output_ops()[0])
                error("{} ({}) has no output in the op list to jump back to", op->name(), op->type());
            op->set_next_exec_op(op->output_ops()[0]);
        } else if (op->type() == "Exit") {
            if (op->input_ops().empty() || !op->input_ops()[0])
                error("{} Exit has no input in the op list to leave its loop from", op->name());
            op->input_ops()[0]->set_next_exec_op(op.get());
        }
    }

    // An Exit runs on to the op after it in the list, so it must stand after its loop's back
    // edges: placed earlier, the loop would run its body again where it should leave.
    std::map<std::string, size_t> last_jump_of_frame;
    for (size_t p = 0; p < n; ++p)
        if (ops_list_[p]->type() == "NextIteration") last_jump_of_frame[ops::frame_name(ops_list_[p]->name())] = p;
    for (size_t p = 0; p < n; ++p) {
        const OpConnectDecoration& op = *ops_list_[p];
        if (op.type() != "Exit") continue;
        const auto last = last_jump_of_frame.find(ops::frame_name(op.name()));
        if (last != last_jump_of_frame.end() && last->second > p)
            error("{} Exit comes before {}, a back edge of its loop, in the graph's node order: the loop could "
                  "not be left; put the Exit nodes after the loop body, as TensorFlow writes them",
                  op.name(), ops_list_[last->second]->name());
    }

    // Several variables of one loop: only the last jump goes back, to the first head; the others
    // run on.
    std::optional<size_t> last_jump_index;
    for (size_t p = 0; p < n; ++p) {
        if (ops_list_[p]->type() != "NextIteration") continue;
        const size_t jump_index = get_jump_op_index(p);
        OpConnectDecoration& c = *ops_list_[jump_index];
        if (last_jump_index) {
            OpConnectDecoration& l = *ops_list_[*last_jump_index];
            const OpConnectDecoration* l_target = l.next_exec_op();
            const OpConnectDecoration* c_target = c.next_exec_op();
            // Heads of one frame may come in another order than their back edges: the last jump
            // still goes to the first head.
            const bool one_loop = l_target && c_target && l.index() > c_target->index() &&
                                  (l_target->index() < c_target->index() ||
                                   ops::frame_name(l_target->name()) == ops::frame_name(c_target->name()));
            if (one_loop) {
                if (*last_jump_index + 1 >= n) error("{} jumps back last: no op follows it to run on to", l.name());
                c.set_next_exec_op(l_target->index() < c_target->index() ? l.next_exec_op() : c.next_exec_op());
                l.set_next_exec_op(ops_list_[*last_jump_index + 1].get());
            }
        }
        last_jump_index = jump_index;
    }
    enter_through_the_copies(ops_list_);
}

}  // namespace velkor::v100::chainlink
