// Layout and alias ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_OP(OpsShape, OpsBase, "Shape");
VELKOR_PENDING_OP(OpsReshape, OpsBase, "Reshape");
VELKOR_PENDING_OP(OpsSqueeze, OpsBase, "Squeeze");
VELKOR_PENDING_OP(OpsExpandDims, OpsBase, "ExpandDims");
VELKOR_PENDING_OP(OpsTranspose, OpsBase, "Transpose");
VELKOR_PENDING_OP(OpsPad, OpsBase, "Pad");

}  // namespace velkor::v150::layerset
