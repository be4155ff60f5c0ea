// Tensor dependency maps of one compile: which ops read the output of which other ops.
#pragma once

#include <string>
#include <vector>

#include "velkor/common/ordered_map.h"
#include "velkor/v150/layerset.h"

namespace velkor::v122::waitcount {

using v150::layerset::OpsBase;
using OpList = std::vector<OpsBase*>;

// Ops are keyed and compared by identity; one entry per reading, so an op that reads an input
// twice is listed twice. The length of an op's consumer list is its dependency count.
class DepManager {
public:
    DepManager() = default;
    // Moves only: the lists by uid point into the maps' own lists.
    DepManager(DepManager&&) = default;
    DepManager& operator=(DepManager&&) = default;
    DepManager(const DepManager&) = delete;
    DepManager& operator=(const DepManager&) = delete;

    // "dependency map:" and "inv dependency map:" with one "name: [a b ]" line per key.
    std::string str() const;

    // Records that `op` reads `dep_op`.
    void add_op(OpsBase* op, OpsBase* dep_op);
    // Folds the reference op `src_op` into its target `dst_op`; `src_op` must read `dst_op`.
    void merge_op(OpsBase* dst_op, OpsBase* src_op);

    // The stored lists; an op without an entry gives an empty list and gets no entry.
    const OpList& get_dep_ops(const OpsBase* op) const;
    const OpList& get_inv_dep_ops(const OpsBase* op) const;

private:
    // Each key's list by the key's uid as well: on a large graph a lookup by hash misses the
    // caches where this does not.
    using ListsByOp = v150::layerset::OpMap<const OpList*>;
    static void remember(ListsByOp& lists, const OpsBase* key, const OpList* list);
    static const OpList& look_up(const ListsByOp& lists, const OpsBase* key);
    // Both lists of `key` as the maps now hold them.
    void refresh(const OpsBase* key);

    OrderedMap<const OpsBase*, OpList> dependency_map_;
    OrderedMap<const OpsBase*, OpList> inv_dependency_map_;
    ListsByOp deps_by_uid_;
    ListsByOp consumers_by_uid_;
};

}  // namespace velkor::v122::waitcount
