// Element-wise unary and activation ops, and the output copy and conversion ops, declared
// with their bases. The family is not built yet: each op class stops at its first lifecycle
// step (pending.h).
#pragma once

#include "velkor/v150/layerset/output_copy.h"
#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsActiveBase, OpsBase);
VELKOR_PENDING_OP(OpsRelu, OpsActiveBase, "Relu");
VELKOR_PENDING_OP(OpsRelu6, OpsActiveBase, "Relu6");
VELKOR_PENDING_OP(OpsSelu, OpsActiveBase, "Selu");
VELKOR_PENDING_OP(OpsSigmoid, OpsActiveBase, "Sigmoid");
VELKOR_PENDING_OP(OpsTanh, OpsActiveBase, "Tanh");
VELKOR_PENDING_BASE(OpsUnitaryBase, OpsBase);
VELKOR_PENDING_OP(OpsExp, OpsUnitaryBase, "Exp");
VELKOR_PENDING_OP(OpsLog, OpsUnitaryBase, "Log");
VELKOR_PENDING_OP(OpsSqrt, OpsUnitaryBase, "Sqrt");
VELKOR_PENDING_OP(OpsSquare, OpsUnitaryBase, "Square");
VELKOR_PENDING_OP(OpsReciprocal, OpsUnitaryBase, "Reciprocal");
VELKOR_PENDING_OP(OpsNeg, OpsUnitaryBase, "Neg");
VELKOR_PENDING_OP(OpsRsqrt, OpsUnitaryBase, "Rsqrt");
VELKOR_PENDING_OP(OpsAbs, OpsBase, "Abs");

}  // namespace velkor::v150::layerset
