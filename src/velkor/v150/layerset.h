// The op module of generation v150: the op node base, every op class, and the op-type table.
// This header is the module's public face; the files in layerset/ are its parts.
#pragma once

#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {

// Numeric support as the op classes use it.
using v180::numkit::F16_SIZE;
using v180::numkit::F32_SIZE;
using v180::numkit::UINT_SIZE;
using v180::numkit::ceil_align;
using v180::numkit::float32_to_float16;
using v180::numkit::get_broadcast_shape;
using v180::numkit::get_shape_bytes;
using v180::numkit::get_shape_num;
using v180::numkit::need_broadcast;
using v180::numkit::save_histgram;
using v180::numkit::simplify_shape;

// The command module the op families hand their command attributes to.
namespace bitloom = ::velkor::v180::bitloom;

// Region addressing for the command attributes of the op families.
using memplan::AddrRegion;
using memplan::get_addr_type;
using memplan::get_relative_addr;

}  // namespace velkor::v150::layerset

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
