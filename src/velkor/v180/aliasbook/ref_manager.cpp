#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"

#include "velkor/v150/layerset.h"
#include "velkor/v180/aliasbook.h"

namespace velkor::v180::aliasbook {

namespace {

bool has_own_shape(const OpsBase* op) {
    return op->ref_mode == RefMode::ValueRef || op->ref_mode == RefMode::OptiValueRef;
}

}  // namespace

const RefManager::Chain* RefManager::chain(const OpsBase* op) const { return ref_ops_.find(op); }

void RefManager::add_op(OpsBase* op, OpsBase* input_op) {
    Chain new_chain{input_op};
    if (const Chain* input_chain = chain(input_op))
        new_chain.insert(new_chain.end(), input_chain->begin(), input_chain->end());
    // A chain through its own key would make every forwarded access loop for ever.
    if (std::find(new_chain.begin(), new_chain.end(), op) != new_chain.end())
        bug("{} cannot reference {}: the reference chain would loop", op->name(),
            input_op->name());
    ref_ops_[op] = std::move(new_chain);
}

OpsBase* RefManager::get_target_op(const OpsBase* op) const {
    const Chain* c = chain(op);
    return c ? c->back() : nullptr;
}

OpsBase* RefManager::get_prev_target_op(const OpsBase* op) const {
    const Chain* c = chain(op);
    return c ? c->front() : nullptr;
}

OpsBase* RefManager::get_target_shape_op(const OpsBase* op) const {
    const Chain* c = chain(op);
    if (!c) return nullptr;
    auto it = std::find_if(c->begin(), c->end(), has_own_shape);
    return it != c->end() ? *it : c->front();
}

OpsBase* RefManager::get_target_attribute_op(const OpsBase* op) const {
    const Chain* c = chain(op);
    if (!c) return nullptr;
    auto it = std::find_if(c->begin(), c->end(),
                           [](const OpsBase* member) { return member->ref_mode == RefMode::OptiValueRef; });
    return it != c->end() ? *it : c->front();
}

OpsBase* RefManager::get_target_size_op(const OpsBase* op) const { return get_target_attribute_op(op); }
OpsBase* RefManager::get_target_value_op(const OpsBase* op) const { return get_target_attribute_op(op); }
OpsBase* RefManager::get_target_addr_op(const OpsBase* op) const { return get_target_attribute_op(op); }

std::vector<OpsBase*> RefManager::get_ref_ops(const OpsBase* op) const {
    std::vector<OpsBase*> keys;
    for (const auto& [key, c] : ref_ops_)
        // Keys are the ops callers registered; the map holds them const only to be searched by const ops.
        if (std::find(c.begin(), c.end(), op) != c.end()) keys.push_back(const_cast<OpsBase*>(key));
    return keys;
}

int RefManager::get_value_mode_ref_num(const OpsBase* target_op) const {
    int num = 0;
    for (const auto& [key, c] : ref_ops_)
        if (has_own_shape(key) && std::find(c.begin(), c.end(), target_op) != c.end()) ++num;
    return num;
}

void RefManager::replace_op(OpsBase* dst_op, OpsBase* src_op) {
    for (auto& entry : ref_ops_) {
        auto it = std::find(entry.second.begin(), entry.second.end(), src_op);
        if (it != entry.second.end()) *it = dst_op;
    }
    Chain* src = ref_ops_.find(src_op);
    if (!src) return;
    Chain moved = std::move(*src);
    ref_ops_.erase(src_op);
    ref_ops_[dst_op] = std::move(moved);
}

}  // namespace velkor::v180::aliasbook
