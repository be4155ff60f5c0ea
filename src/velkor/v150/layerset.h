// The op module of generation v150: the op node base, every op class, and the op-type table.
// This header is the module's public face; the files in layerset/ are its parts.
#pragma once

#include "velkor/v150/layerset/ops_base.h"
#include "velkor/v150/layerset/inputs.h"
#include "velkor/v150/layerset/passthrough.h"
#include "velkor/v150/layerset/arith.h"
#include "velkor/v150/layerset/matmul.h"
#include "velkor/v150/layerset/active.h"
#include "velkor/v150/layerset/concat.h"
#include "velkor/v150/layerset/reduce.h"
#include "velkor/v150/layerset/layout.h"
#include "velkor/v150/layerset/conv2d.h"
#include "velkor/v150/layerset/factory.h"
#include "velkor/v150/layerset/op_set.h"
