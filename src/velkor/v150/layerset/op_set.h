// Values and sets keyed by the ops of one compile (kit::opkit::OpMap), for this generation's ops.
#pragma once

#include "velkor/kit/opkit.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

template <typename V>
using OpMap = kit::opkit::OpMap<OpsBase, V>;
using OpSet = kit::opkit::OpSet<OpsBase>;

}  // namespace velkor::v150::layerset
