// Element-wise binary ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsMcuTwoInputs, OpsBase);
VELKOR_PENDING_OP(OpsMaximum, OpsMcuTwoInputs, "Maximum");
VELKOR_PENDING_OP(OpsMinimum, OpsMcuTwoInputs, "Minimum");
VELKOR_PENDING_OP(OpsPow, OpsBase, "Pow");
VELKOR_PENDING_BASE(OpsArithBase, OpsBase);
VELKOR_PENDING_OP(OpsAddV2, OpsArithBase, "AddV2");
VELKOR_PENDING_OP(OpsAdd, OpsArithBase, "Add");
VELKOR_PENDING_OP(OpsSub, OpsArithBase, "Sub");
VELKOR_PENDING_OP(OpsMul, OpsArithBase, "Mul");
VELKOR_PENDING_OP(OpsDiv, OpsArithBase, "Div");
VELKOR_PENDING_OP(OpsRealDiv, OpsArithBase, "RealDiv");
VELKOR_PENDING_OP(OpsBiasAdd, OpsArithBase, "BiasAdd");
VELKOR_PENDING_OP(OpsFusedBatchNorm, OpsBase, "FusedBatchNorm");
VELKOR_PENDING_OP(OpsSquaredDifference, OpsBase, "SquaredDifference");

}  // namespace velkor::v150::layerset
