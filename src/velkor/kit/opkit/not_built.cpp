#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

void fail_not_built(std::string_view name, std::string_view type) {
    error("{}: {} is not supported by this build yet", name, type);
}

}  // namespace velkor::kit::opkit
