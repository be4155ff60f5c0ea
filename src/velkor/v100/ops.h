// The v100 op layer: the op framework (`OpsBase`, `OpsRefBase`, `OpsPadBase`) and the context
// of one compile (`CompileContext`) its ops live in.
#pragma once

#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"
