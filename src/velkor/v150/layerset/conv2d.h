// Convolution ops, declared with their bases. The family is not built yet:
// each op class stops at its first lifecycle step (pending.h).
#pragma once

#include "velkor/v150/layerset/pending.h"

namespace velkor::v150::layerset {

VELKOR_PENDING_BASE(OpsConv2DBase, OpsBase);
VELKOR_PENDING_OP(OpsConv2D, OpsConv2DBase, "Conv2D");
VELKOR_PENDING_OP(OpsConv2DBiasAdd, OpsConv2DBase, "Conv2DBiasAdd");
VELKOR_PENDING_OP(OpsDepthwiseConv2dNative, OpsConv2DBase, "DepthwiseConv2dNative");
VELKOR_PENDING_OP(OpsDepthwiseConv2dBiasAdd, OpsConv2DBase, "DepthwiseConv2dBiasAdd");
VELKOR_PENDING_OP(OpsSpaceToBatchND, OpsBase, "SpaceToBatchND");
VELKOR_PENDING_OP(OpsBatchToSpaceND, OpsBase, "BatchToSpaceND");

}  // namespace velkor::v150::layerset
