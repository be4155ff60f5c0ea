// Pattern fusion rules of generation v150: the same rules as generation v180's, except that a
// fused bias-add op does not record the producer it folded.
#pragma once

#include <vector>

#include "velkor/v180/foldrules.h"

namespace velkor::v150::foldtable {

using v180::foldrules::FoldBase;

// The six rules in the order the driver applies them.
const std::vector<const FoldBase*>& fold_class_list();
// The rules of fold_class_list that the driver applies only when FUSE_BIASADD is set: the
// bias adds behind MatMul and Conv2D.
const std::vector<const FoldBase*>& quant_fold_class_list();

}  // namespace velkor::v150::foldtable
