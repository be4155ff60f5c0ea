#include "velkor/v180/foldrules/splice.h"

#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::v180::foldrules {

using v150::layerset::OpsFactory;

OpsBase* make_fused_op(const FoldContext& context, const std::string& type, const OpsBase& takes_place_of,
                       const v150::layerset::AttrMap& attrs) {
    const v150::layerset::OpCreator create = OpsFactory::get_op_by_type(type);
    if (!create) bug("fusion: no op class is registered for {}", type);
    OpsBase* op = context.arena.adopt(create(takes_place_of.name(), attrs, context.ctx));
    op->format = takes_place_of.format;
    op->scale = takes_place_of.scale;
    return op;
}

namespace {

// Lists shorter than this are searched: an index would cost more than it saves.
constexpr size_t kIndexedFrom = 512;

// The usual splice, made without moving another op: the op at `index` is one of `ops`, none of
// `ops` stands before it and `producer` does (or is not in the list). The fused op then takes
// its place and the others leave holes, as the list without holes would have it.
bool splice_in_place(OpPlaces& places, const std::vector<OpsBase*>& list, const std::vector<OpsBase*>& ops,
                     OpsBase* fused_op, size_t index, const OpsBase* producer) {
    if (index >= list.size() || !list[index] || std::find(ops.begin(), ops.end(), list[index]) == ops.end()) return false;
    std::vector<size_t> gone;
    for (const OpsBase* op : ops) {
        const std::optional<size_t> at = places.find(op);
        if (!at) continue;
        if (*at < index) return false;
        gone.push_back(*at);
    }
    if (const std::optional<size_t> at = places.find(producer); at && *at >= index) return false;
    for (const size_t at : gone) places.take_out(at);
    places.put(index, fused_op);
    return true;
}

}  // namespace

std::optional<size_t> OpPlaces::find(const OpsBase* op) {
    if (!op) return std::nullopt;
    if (const size_t* known = at_.find(op); known && *known < list_.size() && list_[*known] == op)
        return *known;
    const auto it = std::find(list_.begin(), list_.end(), op);
    if (it == list_.end()) return std::nullopt;
    // Not where the index has it: the index is not made yet, or the list moved.
    if (list_.size() >= kIndexedFrom) index_list();
    return static_cast<size_t>(it - list_.begin());
}

void OpPlaces::index_list() {
    at_.clear();
    for (size_t i = 0; i < list_.size(); ++i)
        if (list_[i]) at_.insert(list_[i], i);  // the first place of an op, as a search finds it
}

void OpPlaces::put(size_t at, OpsBase* op) {
    if (list_[at]) at_.erase(list_[at]);
    list_[at] = op;
    if (!at_.empty()) at_.assign(op, at);
}

void OpPlaces::take_out(size_t at) {
    if (list_[at]) at_.erase(list_[at]);
    list_[at] = nullptr;
    holes_ = true;
}

void OpPlaces::insert(size_t at, OpsBase* op) {
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(at), op);
    at_.clear();
}

void OpPlaces::close_holes() {
    if (!holes_) return;
    std::erase(list_, nullptr);
    holes_ = false;
    at_.clear();
}

size_t position_in(const FoldContext& context, const OpsBase* op) {
    std::optional<size_t> at;
    if (context.places) {
        at = context.places->find(op);
    } else if (const auto it = std::find(context.graph_ops.begin(), context.graph_ops.end(), op); it != context.graph_ops.end()) {
        at = static_cast<size_t>(it - context.graph_ops.begin());
    }
    if (!at) bug("fusion: {} is matched but not in the op list", op->name());
    return *at;
}

void splice_into_list(const FoldContext& context, const std::vector<OpsBase*>& ops, OpsBase* fused_op, size_t index,
                      const OpsBase* producer) {
    std::vector<OpsBase*>& graph_ops = context.graph_ops;
    if (OpPlaces* places = context.places) {
        if (splice_in_place(*places, graph_ops, ops, fused_op, index, producer)) return;
        // Any other splice is made in the list without holes, `index` counted in it.
        const auto before = graph_ops.begin() + static_cast<std::ptrdiff_t>(std::min(index, graph_ops.size()));
        index = static_cast<size_t>(std::count_if(graph_ops.begin(), before, [](const OpsBase* op) { return op != nullptr; }));
        places->close_holes();
    }
    for (OpsBase* op : ops) {
        const auto it = std::find(graph_ops.begin(), graph_ops.end(), op);
        if (it != graph_ops.end()) graph_ops.erase(it);
    }
    index = std::min(index, graph_ops.size());
    const auto found = std::find(graph_ops.begin(), graph_ops.end(), producer);
    if (found != graph_ops.end()) index = std::max(index, static_cast<size_t>(found - graph_ops.begin()) + 1);
    graph_ops.insert(graph_ops.begin() + static_cast<std::ptrdiff_t>(index), fused_op);
}

void remove_from_list(const FoldContext& context, const OpsBase* op) {
    if (OpPlaces* places = context.places) {
        if (const std::optional<size_t> at = places->find(op)) places->take_out(*at);
        return;
    }
    const auto it = std::find(context.graph_ops.begin(), context.graph_ops.end(), op);
    if (it != context.graph_ops.end()) context.graph_ops.erase(it);
}

void insert_into_list(const FoldContext& context, size_t at, OpsBase* op) {
    if (context.places) return context.places->insert(at, op);
    context.graph_ops.insert(context.graph_ops.begin() + static_cast<std::ptrdiff_t>(at), op);
}


std::vector<OpsBase*> other_readers(const OpsBase& op, const std::vector<OpsBase*>& readers) {
    std::vector<OpsBase*> others;
    for (OpsBase* consumer : op.output_ops())
        if (std::find(readers.begin(), readers.end(), consumer) == readers.end() &&
            std::find(others.begin(), others.end(), consumer) == others.end())
            others.push_back(consumer);
    return others;
}

}  // namespace velkor::v180::foldrules
