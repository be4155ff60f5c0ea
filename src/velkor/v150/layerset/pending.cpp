#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

void fail_not_built(const OpsBase& op) {
    error("{}: {} is not supported by this build yet", op.name(), op.type());
}

}  // namespace velkor::v150::layerset
