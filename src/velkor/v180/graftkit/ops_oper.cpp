#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/graftkit.h"

namespace velkor::v180::graftkit {

namespace {

bool contains(const std::vector<OpsBase*>& ops, const OpsBase* op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Link edits found first and made together, so a refused call changes nothing. Each edit
// claims one entry; a later search for the same op finds the next entry still holding it.
class LinkEdits {
public:
    void claim(std::vector<OpsBase*>& list, const OpsBase* from, OpsBase* to, const OpsBase* owner) {
        std::set<size_t>& taken = claimed_[&list];
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == from && !taken.count(i)) {
                taken.insert(i);
                edits_.push_back({&list, i, to});
                return;
            }
        }
        bug("replace_ops: {} has no link left to {}", owner->name(), from->name());
    }
    void apply() {
        for (const auto& e : edits_) (*e.list)[e.index] = e.to;
    }

private:
    struct Edit {
        std::vector<OpsBase*>* list;
        size_t index;
        OpsBase* to;
    };
    std::map<const std::vector<OpsBase*>*, std::set<size_t>> claimed_;
    std::vector<Edit> edits_;
};

}  // namespace

void OpsOper::append_op(OpsBase* src_op, OpsBase* op, bool is_separate) {
    if (is_separate) {
        op->set_output_ops({});
        op->set_input_ops({src_op});
        op->format = src_op->format;
        src_op->output_ops().push_back(op);
        return;
    }
    // Every input of a consumer that reads src_op moves to op, however often the consumer is
    // listed, and op lists each consumer once per input it now feeds.
    const std::vector<OpsBase*> consumers = src_op->output_ops();
    std::vector<OpsBase*> distinct;
    std::map<const OpsBase*, size_t> readings;
    for (OpsBase* c : consumers) {
        if (readings.count(c)) continue;
        size_t k = static_cast<size_t>(std::count(c->input_ops().begin(), c->input_ops().end(), src_op));
        if (k == 0)
            bug("append_op: {} is listed as a consumer of {} but does not read it", c->name(),
                src_op->name());
        readings[c] = k;
        distinct.push_back(c);
    }
    std::vector<OpsBase*> op_consumers;
    std::map<const OpsBase*, size_t> listed;
    for (OpsBase* c : consumers)
        if (listed[c] < readings[c]) {
            op_consumers.push_back(c);
            ++listed[c];
        }
    for (OpsBase* c : distinct) {
        op_consumers.insert(op_consumers.end(), readings[c] - listed[c], c);
        std::replace(c->input_ops().begin(), c->input_ops().end(), src_op, op);
    }
    op->set_output_ops(std::move(op_consumers));
    op->set_input_ops({src_op});
    op->format = src_op->format;
    src_op->set_output_ops({op});
}

void OpsOper::replace_ops(const std::vector<OpsBase*>& ops, const std::vector<OpsBase*>& input_ops,
                          const std::vector<OpsBase*>& output_ops, OpsBase* fused_op) {
    // A chain op that feeds an op outside the chain and outside output_ops would leave that op
    // reading an op the caller is about to drop.
    for (const OpsBase* chain_op : ops)
        for (const OpsBase* consumer : chain_op->output_ops())
            if (!contains(ops, consumer) && !contains(output_ops, consumer))
                bug("replace_ops: {} also feeds {}, outside the fused chain", chain_op->name(),
                    consumer->name());
    LinkEdits edits;
    for (OpsBase* chain_op : ops)
        for (OpsBase* producer : chain_op->input_ops())
            if (contains(input_ops, producer)) edits.claim(producer->output_ops(), chain_op, fused_op, producer);
    for (OpsBase* chain_op : ops)
        for (OpsBase* consumer : chain_op->output_ops())
            if (contains(output_ops, consumer)) edits.claim(consumer->input_ops(), chain_op, fused_op, consumer);
    // Copies first: output_ops may be the live consumer list of a chain op.
    std::vector<OpsBase*> fused_inputs = input_ops, fused_outputs = output_ops;
    edits.apply();
    fused_op->set_input_ops(std::move(fused_inputs));
    fused_op->set_output_ops(std::move(fused_outputs));
}

}  // namespace velkor::v180::graftkit
