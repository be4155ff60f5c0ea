// Concatenate, slice and split ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsConcatBase, OpsBase);
VELKOR_PENDING_OP(OpsConcat, OpsConcatBase, "Concat");
VELKOR_PENDING_OP(OpsConcatV2, OpsConcatBase, "ConcatV2");
VELKOR_PENDING_OP(OpsPack, OpsConcatBase, "Pack");
VELKOR_PENDING_BASE(OpsSliceBase, OpsBase);
VELKOR_PENDING_OP(OpsStridedSlice, OpsSliceBase, "StridedSlice");
VELKOR_PENDING_OP(OpsSlice, OpsSliceBase, "Slice");
VELKOR_PENDING_OP(OpsSplit, OpsBase, "Split");

// One output of a Split, made by the graph builder; its output index comes from its name
// ("s" is port 0, "s:2" port 2).
class OpsSubSplit : public OpsPending<OpsBase> {
public:
    OpsSubSplit(std::string name, AttrMap attrs, RefManager& aliasbook);
    int64_t aux() const { return aux_; }

private:
    int64_t aux_ = 0;
};

}  // namespace velkor::v150::layerset
