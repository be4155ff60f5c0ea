// The merged classes the driver tries on each op, in order. A class joins by its entry here.
#include "velkor/v100/blendkit.h"

namespace velkor::v100::blendkit {

const std::vector<MergedClass>& merged_classes() {
    static const std::vector<MergedClass> classes = {
        merged_class<OpsMoments>(),
        merged_class<OpsPrelu>(),
        merged_class<OpsDilatedConv2D>(),
    };
    return classes;
}

}  // namespace velkor::v100::blendkit
