// Alias links, splicing an op into the graph, and registering helper ops in the op order.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/links.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

namespace {

// Visits `op` and its aliases depth first, each before its own aliases, in registration order;
// `visit` takes the op and whether nothing aliases it. An alias listed twice is visited twice;
// links that lead back to an op on the way are a "[BUG] ".
template <class Visit>
void walk_aliases(OpsBase* op, Visit visit) {
    struct Frame {
        OpsBase* op;
        size_t next = 0;
    };
    std::vector<Frame> path{{op}};
    visit(op, op->ops_ref_self().empty());
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next == frame.op->ops_ref_self().size()) {
            path.pop_back();
            continue;
        }
        OpsBase* alias = frame.op->ops_ref_self()[frame.next++];
        if (std::any_of(path.begin(), path.end(), [&](const Frame& f) { return f.op == alias; }))
            bug("{}: the alias links from {} lead back to {}", op->name(), frame.op->name(), alias->name());
        visit(alias, alias->ops_ref_self().empty());
        path.push_back({alias});
    }
}

void check_position(const OpsBase& op, Position position) {
    if (position != Position::After && position != Position::Before)
        bug("gen_op_id error, position must be AFTER or BEFORE: {} got {}", op.name(), static_cast<int>(position));
}

}  // namespace

bool links::contains(const std::vector<OpsBase*>& list, const OpsBase* op) {
    return std::find(list.begin(), list.end(), op) != list.end();
}

void links::replace_first(std::vector<OpsBase*>& list, const OpsBase* from, OpsBase* to) {
    const auto it = std::find(list.begin(), list.end(), from);
    if (it != list.end()) *it = to;
}

void links::replace_all(std::vector<OpsBase*>& list, const OpsBase* from, OpsBase* to) {
    for (OpsBase*& entry : list)
        if (entry == from) entry = to;
}

void links::repoint_readers(const OpsBase& from, OpsBase* to) {
    for (OpsBase* reader : from.output_ops()) replace_all(reader->input_ops(), &from, to);
}

bool links::read_only_by(const OpsBase& op, const std::vector<OpsBase*>& readers) {
    return std::all_of(op.output_ops().begin(), op.output_ops().end(), [&](const OpsBase* r) { return contains(readers, r); });
}

std::vector<OpsBase*> OpsBase::real_output_ops() const {
    std::vector<OpsBase*> real;
    walk_aliases(const_cast<OpsBase*>(this), [&](OpsBase* op, bool) {
        real.insert(real.end(), op->output_ops().begin(), op->output_ops().end());
    });
    return real;
}

std::vector<OpsBase*> OpsBase::last_ref_ops() {
    std::vector<OpsBase*> leaves;
    walk_aliases(this, [&](OpsBase* op, bool leaf) {
        if (leaf) leaves.push_back(op);
    });
    return leaves;
}

void OpsBase::reference_register(OpsBase* target_op) {
    target_op->ops_ref_self().push_back(this);
    ref_op_ = target_op;
}

void OpsBase::reference_deregister(OpsBase* target_op) {
    std::vector<OpsBase*>& aliases = target_op->ops_ref_self();
    const auto it = std::find(aliases.begin(), aliases.end(), this);
    if (it == aliases.end()) bug("reference_deregister: {} is no alias of {}", name_, target_op->name());
    aliases.erase(it);
    ref_op_ = nullptr;
}

void OpsBase::replace_ref_target_op(OpsBase* old_target_op) {
    ops_ref_self_ = old_target_op->ops_ref_self();
    old_target_op->set_ops_ref_self({});
    for (OpsBase* alias : ops_ref_self_) alias->ref_op_ = this;
}

void OpsBase::insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) {
    if (input_ops.size() != 1 && output_ops.size() > 1)
        bug("insert op error! {} between {} inputs and {} outputs", name_, input_ops.size(), output_ops.size());
    // Copies first: a caller may hand over lists of the ops they rewire.
    input_ops_ = input_ops;
    output_ops_ = output_ops;

    if (output_ops_.empty()) {
        for (OpsBase* input : input_ops_) input->output_ops().push_back(this);
    } else if (input_ops_.size() == 1) {
        OpsBase* input = input_ops_[0];
        for (OpsBase* output : output_ops_) links::replace_first(output->input_ops(), input, this);
        std::vector<OpsBase*>& consumers = input->output_ops();
        for (OpsBase*& consumer : consumers)
            if (links::contains(output_ops_, consumer)) consumer = this;
        // Each consumer once, in the order of its first entry.
        std::vector<OpsBase*> once;
        std::unordered_set<const OpsBase*> seen;
        for (OpsBase* consumer : consumers)
            if (seen.insert(consumer).second) once.push_back(consumer);
        input->set_output_ops(std::move(once));
    } else {
        OpsBase* output = output_ops_[0];
        for (OpsBase* input : input_ops_) links::replace_first(input->output_ops(), output, this);
        std::vector<OpsBase*>& producers = output->input_ops();
        for (OpsBase*& producer : producers)
            if (links::contains(input_ops_, producer)) producer = this;
        if (!links::contains(producers, this)) producers.push_back(this);
    }
}

MergeResult OpsBase::merge() { bug("{} ({}) cannot be merged", name_, type_); }

void OpsBase::gen_op_id(OpsBase* relative_op, Position position) {
    OpSequence& order = ctx_->OPS_SEQUENCE;
    if (!relative_op) {
        order.append(this);
        return;
    }
    check_position(*this, position);
    const auto at = order.position(relative_op);
    if (!at) bug("gen_op_id: {} is placed {} {}, which is not in the op order", name_, position_name(position), relative_op->name());
    order.insert(position == Position::After ? *at + 1 : *at, this);
}

void OpsBase::init(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops,
                   OpsBase* relative_op, Position position) {
    // Everything that can refuse the op does so before a link or a state changes.
    if (position == Position::After && input_ops.size() != 1)
        bug("ref_op error: {} placed AFTER with {} inputs", name_, input_ops.size());
    nativebridge::check_input_ops_num(name_, static_cast<int64_t>(input_ops.size()));
    if (relative_op) {
        check_position(*this, position);
        if (!ctx_->OPS_SEQUENCE.position(relative_op))
            bug("init: {} is placed {} {}, which is not in the op order", name_, position_name(position),
                relative_op->name());
    }

    if (position == Position::After) replace_ref_target_op(input_ops[0]);
    exe_info_ = exe_info_of(input_ops);
    gen_op_id(relative_op, position);
    insert(input_ops, output_ops);
    gen_shape();
    prepare_content();
}

}  // namespace velkor::v100::ops
