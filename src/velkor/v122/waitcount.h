// Tensor dependency maps of one compile: which ops read the output of which other ops.
#pragma once

#include <string>
#include <vector>

#include "velkor/common/ordered_map.h"

namespace velkor::v150::layerset {
class OpsBase;
}

namespace velkor::v122::waitcount {

using v150::layerset::OpsBase;
using OpList = std::vector<OpsBase*>;

// Ops are keyed and compared by identity; one entry per reading, so an op that reads an input
// twice is listed twice. The length of an op's consumer list is its dependency count.
class DepManager {
public:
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
    OrderedMap<const OpsBase*, OpList> dependency_map_;
    OrderedMap<const OpsBase*, OpList> inv_dependency_map_;
};

}  // namespace velkor::v122::waitcount
