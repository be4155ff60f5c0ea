// Small list helpers the driver's steps share.
#pragma once

#include <algorithm>

#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

// Membership by identity.
inline bool contains(const OpList& ops, const OpsBase* op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

}  // namespace velkor::v180::runwright
