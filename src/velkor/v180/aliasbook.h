// Reference modes and the per-compile book of reference chains: which op reuses the data of
// which other op, and which op of a chain answers each forwarded attribute.
#pragma once

#include <vector>

#include "velkor/common/ordered_map.h"

namespace velkor::v150::layerset {
class OpsBase;
}

namespace velkor::v180::aliasbook {

using v150::layerset::OpsBase;

// How an op reuses another op's data. The value of a member is its integer.
enum class RefMode : int {
    NoRef = 0,          // owns its data
    ShapeValueRef = 1,  // shape and value are the referenced op's (Identity)
    ValueRef = 2,       // own shape, the referenced op's value (Reshape)
    OptiValueRef = 3,   // own shape and value, found during the compile to coincide (Transpose)
};

// One manager per compile. Chains are snapshots: a chain is the op registered against, then
// that op's own chain as it stood at registration. Ops are keyed and compared by identity; the
// manager never owns an op. Modes are read on chain members at query time.
class RefManager {
public:
    using Chain = std::vector<OpsBase*>;

    void add_op(OpsBase* op, OpsBase* input_op);

    OpsBase* get_target_op(const OpsBase* op) const;         // the ultimate target
    OpsBase* get_target_shape_op(const OpsBase* op) const;   // first ValueRef/OptiValueRef member
    OpsBase* get_target_size_op(const OpsBase* op) const;    // attribute search
    OpsBase* get_target_value_op(const OpsBase* op) const;   // attribute search
    OpsBase* get_target_addr_op(const OpsBase* op) const;    // attribute search
    OpsBase* get_prev_target_op(const OpsBase* op) const;    // the direct input
    std::vector<OpsBase*> get_ref_ops(const OpsBase* op) const;
    int get_value_mode_ref_num(const OpsBase* target_op) const;

    // Puts dst_op in the place of src_op in every chain, and moves src_op's own chain to it.
    void replace_op(OpsBase* dst_op, OpsBase* src_op);

    // The chain of `op`, or nullptr when it never registered.
    const Chain* chain(const OpsBase* op) const;
    // Keys with their chains, in key order.
    const OrderedMap<const OpsBase*, Chain>& ref_ops() const { return ref_ops_; }

private:
    // First OptiValueRef member, else the direct input; none without a chain.
    OpsBase* get_target_attribute_op(const OpsBase* op) const;

    OrderedMap<const OpsBase*, Chain> ref_ops_;
};

}  // namespace velkor::v180::aliasbook
