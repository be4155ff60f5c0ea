#include "velkor/v180/foldrules.h"

namespace velkor::v180::foldrules {

const std::vector<const FoldBase*>& fold_class_list() {
    static const std::vector<const FoldBase*> rules;
    return rules;
}

}  // namespace velkor::v180::foldrules
