// The v100 op layer: the op framework (`OpsBase`, `OpsRefBase`, `OpsPadBase`), every op class of
// generation v100 by family, the op factory with its op-type table, and the context of one
// compile (`CompileContext`) the ops live in.
#pragma once

#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"
#include "velkor/v100/ops/links.h"
// The families, in the order their bases need.
#include "velkor/v100/ops/inputs.h"
#include "velkor/v100/ops/matmul.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/slice.h"
#include "velkor/v100/ops/concat.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/pool.h"
#include "velkor/v100/ops/layout.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/tensor_array.h"
#include "velkor/v100/ops/reduce.h"
#include "velkor/v100/ops/unary.h"
#include "velkor/v100/ops/control_flow.h"
#include "velkor/v100/ops/log_softmax.h"
#include "velkor/v100/ops/data_move.h"
#include "velkor/v100/ops/factory.h"
