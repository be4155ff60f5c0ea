// Reference modes and the per-compile book of reference chains: which op reuses the data of
// which other op, and which op of a chain answers each forwarded attribute.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/common/ordered_map.h"

namespace velkor::v180::aliasbook {

// How an op reuses another op's data. The value of a member is its integer.
enum class RefMode : int {
    NoRef = 0,          // owns its data
    ShapeValueRef = 1,  // shape and value are the referenced op's (Identity)
    ValueRef = 2,       // own shape, the referenced op's value (Reshape)
    OptiValueRef = 3,   // own shape and value, found during the compile to coincide (Transpose)
};

// One manager per compile, over the op type `Op` of the op layer that uses it (the book reads an
// op's `ref_mode` and its `name()`, nothing else). Chains are snapshots: a chain is the op
// registered against, then that op's own chain as it stood at registration. Ops are keyed and
// compared by identity; the manager never owns an op. Modes are read on chain members at query
// time.
template <class Op>
class BasicRefManager {
public:
    using Chain = std::vector<Op*>;

    void add_op(Op* op, Op* input_op) {
        Chain new_chain{input_op};
        if (const Chain* input_chain = chain(input_op))
            new_chain.insert(new_chain.end(), input_chain->begin(), input_chain->end());
        // A chain through its own key would make every forwarded access loop for ever.
        if (std::find(new_chain.begin(), new_chain.end(), op) != new_chain.end())
            bug("{} cannot reference {}: the reference chain would loop", op->name(), input_op->name());
        ref_ops_[op] = std::move(new_chain);
    }

    // The ultimate target.
    Op* get_target_op(const Op* op) const {
        const Chain* c = chain(op);
        return c ? c->back() : nullptr;
    }
    // The first ValueRef/OptiValueRef member, else the direct input.
    Op* get_target_shape_op(const Op* op) const {
        const Chain* c = chain(op);
        if (!c) return nullptr;
        auto it = std::find_if(c->begin(), c->end(), has_own_shape);
        return it != c->end() ? *it : c->front();
    }
    // Attribute searches.
    Op* get_target_size_op(const Op* op) const { return get_target_attribute_op(op); }
    Op* get_target_value_op(const Op* op) const { return get_target_attribute_op(op); }
    Op* get_target_addr_op(const Op* op) const { return get_target_attribute_op(op); }
    // The direct input.
    Op* get_prev_target_op(const Op* op) const {
        const Chain* c = chain(op);
        return c ? c->front() : nullptr;
    }
    std::vector<Op*> get_ref_ops(const Op* op) const {
        std::vector<Op*> keys;
        for (const auto& [key, c] : ref_ops_)
            // Keys are the ops callers registered; the map holds them const only to be searched by const ops.
            if (std::find(c.begin(), c.end(), op) != c.end()) keys.push_back(const_cast<Op*>(key));
        return keys;
    }
    int get_value_mode_ref_num(const Op* target_op) const {
        int num = 0;
        for (const auto& [key, c] : ref_ops_)
            if (has_own_shape(key) && std::find(c.begin(), c.end(), target_op) != c.end()) ++num;
        return num;
    }

    // Puts dst_op in the place of src_op in every chain, and moves src_op's own chain to it.
    void replace_op(Op* dst_op, Op* src_op) {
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

    // The chain of `op`, or nullptr when it never registered.
    const Chain* chain(const Op* op) const { return ref_ops_.find(op); }
    // Keys with their chains, in key order.
    const OrderedMap<const Op*, Chain>& ref_ops() const { return ref_ops_; }

private:
    static bool has_own_shape(const Op* op) {
        return op->ref_mode == RefMode::ValueRef || op->ref_mode == RefMode::OptiValueRef;
    }
    // First OptiValueRef member, else the direct input; none without a chain.
    Op* get_target_attribute_op(const Op* op) const {
        const Chain* c = chain(op);
        if (!c) return nullptr;
        auto it = std::find_if(c->begin(), c->end(),
                               [](const Op* member) { return member->ref_mode == RefMode::OptiValueRef; });
        return it != c->end() ? *it : c->front();
    }

    OrderedMap<const Op*, Chain> ref_ops_;
};

}  // namespace velkor::v180::aliasbook
