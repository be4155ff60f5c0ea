// Reduction and pooling ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsReduceBase, OpsBase);
VELKOR_PENDING_OP(OpsSum, OpsReduceBase, "Sum");
VELKOR_PENDING_OP(OpsMean, OpsReduceBase, "Mean");
VELKOR_PENDING_BASE(OpsPoolBase, OpsBase);
VELKOR_PENDING_OP(OpsMaxPool, OpsPoolBase, "MaxPool");
VELKOR_PENDING_OP(OpsAvgPool, OpsPoolBase, "AvgPool");

}  // namespace velkor::v150::layerset
