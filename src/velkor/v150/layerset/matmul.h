// Fully-connected ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsMatMulBase, OpsBase);
VELKOR_PENDING_OP(OpsMatMul, OpsMatMulBase, "MatMul");
VELKOR_PENDING_OP(OpsBatchMatMulV2, OpsMatMulBase, "BatchMatMulV2");
VELKOR_PENDING_OP(OpsMatMulBiasAdd, OpsMatMulBase, "MatMulBiasAdd");

}  // namespace velkor::v150::layerset
