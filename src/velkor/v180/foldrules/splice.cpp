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

size_t position_in(const std::vector<OpsBase*>& graph_ops, const OpsBase* op) {
    const auto it = std::find(graph_ops.begin(), graph_ops.end(), op);
    if (it == graph_ops.end()) bug("fusion: {} is matched but not in the op list", op->name());
    return static_cast<size_t>(it - graph_ops.begin());
}

void splice_into_list(std::vector<OpsBase*>& graph_ops, const std::vector<OpsBase*>& ops, OpsBase* fused_op,
                      size_t index, const OpsBase* producer) {
    for (OpsBase* op : ops) {
        const auto it = std::find(graph_ops.begin(), graph_ops.end(), op);
        if (it != graph_ops.end()) graph_ops.erase(it);
    }
    index = std::min(index, graph_ops.size());
    const auto found = std::find(graph_ops.begin(), graph_ops.end(), producer);
    if (found != graph_ops.end()) index = std::max(index, static_cast<size_t>(found - graph_ops.begin()) + 1);
    graph_ops.insert(graph_ops.begin() + static_cast<std::ptrdiff_t>(index), fused_op);
}

std::string name_list(const std::vector<OpsBase*>& ops) {
    std::string text;
    for (const OpsBase* op : ops) text += (text.empty() ? "" : ", ") + op->name();
    return text;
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
