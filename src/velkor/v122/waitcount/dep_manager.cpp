#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/waitcount.h"
#include "velkor/v150/layerset.h"

namespace velkor::v122::waitcount {

namespace {

const OpList EMPTY;

OpList& add_to_map(const OpsBase* k_op, OpsBase* v_op, OrderedMap<const OpsBase*, OpList>& map) {
    OpList& list = map[k_op];
    list.push_back(v_op);
    return list;
}

// Replaces the first `from` in the list of `key` by `to`, at its place.
void replace_first(OrderedMap<const OpsBase*, OpList>& map, const OpsBase* key, const OpsBase* from, OpsBase* to) {
    OpList* list = map.find(key);
    auto it = list ? std::find(list->begin(), list->end(), from) : OpList::iterator{};
    if (!list || it == list->end())
        bug("merge_op: {} does not list {}", key->name(), from->name());
    *it = to;
}

void erase_first(OpList& list, const OpsBase* op) {
    auto it = std::find(list.begin(), list.end(), op);
    if (it != list.end()) list.erase(it);
}

void map_text(std::string& text, const OrderedMap<const OpsBase*, OpList>& map) {
    for (const auto& [key, ops] : map) {
        text += key->name() + ": [";
        for (const OpsBase* op : ops) text += op->name() + " ";
        text += "]\n";
    }
}

}  // namespace

std::string DepManager::str() const {
    std::string text = "dependency map:\n";
    map_text(text, dependency_map_);
    text += "\ninv dependency map:\n";
    map_text(text, inv_dependency_map_);
    return text;
}

void DepManager::remember(ListsByOp& lists, const OpsBase* key, const OpList* list) {
    if (list)
        lists.assign(key, list);
    else
        lists.erase(key);
}

const OpList& DepManager::look_up(const ListsByOp& lists, const OpsBase* key) {
    const OpList* const* list = lists.find(key);
    return list ? **list : EMPTY;
}

void DepManager::refresh(const OpsBase* key) {
    remember(deps_by_uid_, key, dependency_map_.find(key));
    remember(consumers_by_uid_, key, inv_dependency_map_.find(key));
}

void DepManager::add_op(OpsBase* op, OpsBase* dep_op) {
    remember(deps_by_uid_, op, &add_to_map(op, dep_op, dependency_map_));
    remember(consumers_by_uid_, dep_op, &add_to_map(dep_op, op, inv_dependency_map_));
}

const OpList& DepManager::get_dep_ops(const OpsBase* op) const { return look_up(deps_by_uid_, op); }

const OpList& DepManager::get_inv_dep_ops(const OpsBase* op) const {
    return look_up(consumers_by_uid_, op);
}

void DepManager::merge_op(OpsBase* dst_op, OpsBase* src_op) {
    // A reference op reads its target: anything else is a driver fault, found before any change.
    const OpList* src_deps = dependency_map_.find(src_op);
    if (!src_deps || std::find(src_deps->begin(), src_deps->end(), dst_op) == src_deps->end())
        bug("merge_op: {} does not read {}", src_op->name(), dst_op->name());
    const OpList src_dep_list = *src_deps;
    const OpList src_consumers = get_inv_dep_ops(src_op);
    const bool src_has_consumer_entry = inv_dependency_map_.contains(src_op);

    OpList* dst_deps = dependency_map_.find(dst_op);
    if (dst_deps && !dst_deps->empty())
        dst_deps->insert(dst_deps->end(), src_dep_list.begin(), src_dep_list.end());
    else
        dependency_map_[dst_op] = src_dep_list;

    for (const OpsBase* x : src_dep_list) replace_first(inv_dependency_map_, x, src_op, dst_op);

    OpList* dst_consumers = inv_dependency_map_.find(dst_op);
    if (dst_consumers && !dst_consumers->empty())
        dst_consumers->insert(dst_consumers->end(), src_consumers.begin(), src_consumers.end());
    else
        inv_dependency_map_[dst_op] = src_consumers;

    for (const OpsBase* y : src_consumers) replace_first(dependency_map_, y, src_op, dst_op);

    if (!src_dep_list.empty()) dependency_map_.erase(src_op);
    if (src_has_consumer_entry && !src_consumers.empty()) inv_dependency_map_.erase(src_op);

    erase_first(dependency_map_[dst_op], dst_op);
    erase_first(inv_dependency_map_[dst_op], dst_op);
    // The other keys' lists changed in place; only these two came or went.
    refresh(src_op);
    refresh(dst_op);
}

}  // namespace velkor::v122::waitcount
