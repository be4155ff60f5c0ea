// Command chaining of generation v100: every op has written its commands as a chain of its own;
// these classes join them into the one chain of the model. Each op is wrapped in a decoration
// with its own links and state, so the pass labels the branches of conditionals, decides which
// op runs after each (with the jumps of while loops) and patches the ops' last commands without
// touching the ops' links. Private firmware loads are spliced into the chain around the ops
// that need them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"
#include "velkor/v100/ops.h"

namespace velkor::v100::chainlink {

using ops::OpsBase;

// ---- The decorated op list -------------------------------------------------------------------

// The wrapper of one op, with its own lists of producer and consumer wrappers (of type `Dec`,
// the derived decoration), position for position as the op's own lists; none where that op is
// not in the list. Name, type and index are read from the op at every call.
template <class Dec>
class OpDecorationBase {
public:
    explicit OpDecorationBase(OpsBase* raw_op) : raw_op_(raw_op) {}
    virtual ~OpDecorationBase() = default;
    OpDecorationBase(const OpDecorationBase&) = delete;
    OpDecorationBase& operator=(const OpDecorationBase&) = delete;

    OpsBase* raw_op() const { return raw_op_; }
    const std::string& name() const { return raw_op_->name(); }
    const std::string& type() const { return raw_op_->type(); }
    // The op's place in the compile's op order (not in the decorated list).
    int64_t index() const { return raw_op_->op_id(); }
    std::vector<Dec*>& input_ops() { return input_ops_; }
    const std::vector<Dec*>& input_ops() const { return input_ops_; }
    std::vector<Dec*>& output_ops() { return output_ops_; }
    const std::vector<Dec*>& output_ops() const { return output_ops_; }

private:
    OpsBase* raw_op_;
    std::vector<Dec*> input_ops_;
    std::vector<Dec*> output_ops_;
};

// The owner of the decorated list: one decoration per op of the list it is given, in its order,
// linked as the ops are. A derived manager calls `_reconnect_ops` once from its constructor.
template <class Dec>
class OpsDecManagerBase {
public:
    explicit OpsDecManagerBase(std::vector<OpsBase*> raw_op_list) : raw_ops_list_(std::move(raw_op_list)) {}
    OpsDecManagerBase(const OpsDecManagerBase&) = delete;
    OpsDecManagerBase& operator=(const OpsDecManagerBase&) = delete;

    const std::vector<std::unique_ptr<Dec>>& ops_list() const { return ops_list_; }
    // The decoration of `raw_op`, none when the op is not in the list.
    Dec* _get_dec_op(const OpsBase* raw_op) const {
        const size_t* at = at_.find(raw_op);
        return at ? ops_list_[*at].get() : nullptr;
    }
    // The op `dec_op` wraps, none when it is not in the list.
    OpsBase* _get_raw_op(const Dec* dec_op) const {
        return dec_op && at_.find(dec_op->raw_op()) ? dec_op->raw_op() : nullptr;
    }

protected:
    // Every decoration first, by `decoration` (a factory of one op's decoration), then the links
    // copied in their order, duplicates kept.
    template <class Factory>
    void _reconnect_ops(Factory decoration) {
        ops_list_.reserve(raw_ops_list_.size());
        for (OpsBase* op : raw_ops_list_) {
            at_.insert(op, ops_list_.size());
            ops_list_.push_back(decoration(op));
        }
        for (OpsBase* op : raw_ops_list_) {
            Dec* dec = _get_dec_op(op);
            dec->input_ops().reserve(op->input_ops().size());
            for (const OpsBase* producer : op->input_ops()) dec->input_ops().push_back(_get_dec_op(producer));
            dec->output_ops().reserve(op->output_ops().size());
            for (const OpsBase* consumer : op->output_ops()) dec->output_ops().push_back(_get_dec_op(consumer));
        }
    }

    // Where `dec` stands in the decorated list; a "[BUG] " for a decoration of another list.
    size_t _position(const Dec* dec) const {
        const size_t* at = at_.find(dec->raw_op());
        if (!at || ops_list_[*at].get() != dec) bug("{} is not in the decorated list", dec->name());
        return *at;
    }

    std::vector<OpsBase*> raw_ops_list_;
    std::vector<std::unique_ptr<Dec>> ops_list_;

private:
    // Each op's place in the decorated list (the first, should an op be listed twice).
    kit::opkit::OpMap<OpsBase, size_t> at_;
};

// ---- Chaining ------------------------------------------------------------------------------

// The branches an op lies on: Merge name -> branch numbers (-1 for the Merge's input 0, +1 for
// input 1), each number once, names in the order they were first added.
using MutexLabel = std::vector<std::pair<std::string, std::vector<int>>>;

// "{'m': [-1, 1]}", "{}" for none.
std::string label_text(const MutexLabel& label);
// The branch numbers `label` holds for the Merge `merge`; none when it names no such Merge.
const std::vector<int>* branch_numbers(const MutexLabel& label, const std::string& merge);

class OpsConnectManager;

// One op of the chaining pass: its branch labels and the op that runs after it.
class OpConnectDecoration : public OpDecorationBase<OpConnectDecoration> {
public:
    // `manager` keeps what the splices of one pass share.
    OpConnectDecoration(OpsBase* raw_op, OpsConnectManager& manager);

    MutexLabel& mutex_label() { return mutex_label_; }
    const MutexLabel& mutex_label() const { return mutex_label_; }
    void assign_mutex_label(MutexLabel label) { mutex_label_ = std::move(label); }
    OpConnectDecoration* next_exec_op() const { return next_exec_op_; }
    void set_next_exec_op(OpConnectDecoration* op) { next_exec_op_ = op; }

    // Whether this op and `op` lie on different branches of one Merge.
    bool is_label_conflicted(const OpConnectDecoration& op) const;
    // Whether the op wrote a command.
    bool has_commands() const;
    // The first op with commands that runs after this one: ops without commands are passed
    // over, a Switch resolved at compile time into the branch it takes. None when nothing with
    // commands follows.
    OpConnectDecoration* next_with_commands() const;

    // Pass 1: the op's last command continues at the first command of the next op with
    // commands, or ends the chain.
    void set_raw_op();
    // Pass 2, for an op with commands: the private firmware loads of this op (when it is the
    // first with commands) and of the op with commands after it are spliced in.
    void set_priv_fw(bool is_first_op);

    // "<name> <index> -> <next name> <next index>" (or "None"), then the labels, each line ended.
    std::string str() const;

private:
    void insert_priv_firmware(OpConnectDecoration* prev_op, OpConnectDecoration& op);

    OpsConnectManager& manager_;
    MutexLabel mutex_label_;
    OpConnectDecoration* next_exec_op_ = nullptr;
};

// The chaining pass over the op list of one compile, in op order, once every op has written its
// commands and the firmware loads are in place.
class OpsConnectManager : public OpsDecManagerBase<OpConnectDecoration> {
public:
    explicit OpsConnectManager(std::vector<OpsBase*> raw_op_list);

    // Labels, then every op's next op, then the links, then the firmware splices.
    void build_exec_sequence();

    void _init_mutex_label();
    void _analyze_sequence();

private:
    friend class OpConnectDecoration;

    // Position of `op` in the decorated list.
    size_t position(const OpConnectDecoration* op) const { return _position(op); }
    size_t get_jump_op_index(size_t p) const;

    // Ops whose private firmware is already in the chain, by uid: a second op that runs before
    // one only points at its load.
    std::unordered_set<int64_t> spliced_;
};

// `op_list` (in op order) rearranged so that each conditional decided at run time can be chained:
// an op that runs whichever branch is taken stands in front of the conditional, or behind its
// Merge when it reads a branch; an op of a branch behind the Merge moves in front of it; the
// rest keeps its order. An "[ERROR] " for an op that must follow a branch and lead into one.
std::vector<OpsBase*> order_branches(const std::vector<OpsBase*>& op_list);

}  // namespace velkor::v100::chainlink
