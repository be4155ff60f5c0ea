#include "velkor/v180/foldrules.h"

namespace velkor::v180::foldrules {

const std::vector<const FoldBase*>& fold_class_list() {
    static const FoldFusedBatchNorm fold_fused_batch_norm;
    static const std::vector<const FoldBase*> rules = {&fold_fused_batch_norm};
    return rules;
}

}  // namespace velkor::v180::foldrules
