// What the rules share: building a fused op in the arena and putting it in the op list.
#pragma once

#include <string>
#include <vector>

#include "velkor/v180/foldrules.h"

namespace velkor::v180::foldrules {

// A new op of the registered `type`, made in the context's arena. It produces the tensor of
// `takes_place_of`, so it takes that op's element format and output scale.
OpsBase* make_fused_op(const FoldContext& context, const std::string& type, const OpsBase& takes_place_of,
                       const v150::layerset::AttrMap& attrs);

// The position of `op` in the context's op list (holes counted); a matched op outside the list
// is a bug.
size_t position_in(const FoldContext& context, const OpsBase* op);

// Removes each of `ops` (first occurrence) from the op list, then inserts `fused_op` at
// `index`, or at the end when the shortened list is no longer; but never before `producer`,
// whose result it reads. `index` is a position as position_in gives it.
void splice_into_list(const FoldContext& context, const std::vector<OpsBase*>& ops, OpsBase* fused_op, size_t index,
                      const OpsBase* producer);

// `op` out of the op list, when it is there.
void remove_from_list(const FoldContext& context, const OpsBase* op);

// `op` into the op list before position `at`.
void insert_into_list(const FoldContext& context, size_t at, OpsBase* op);


// The consumers of `op` other than `readers`, each once.
std::vector<OpsBase*> other_readers(const OpsBase& op, const std::vector<OpsBase*>& readers);

}  // namespace velkor::v180::foldrules
