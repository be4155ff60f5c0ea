#include "velkor/common/error.h"

namespace velkor {

void fail(const std::string& message) {
    if (message.rfind("[BUG]", 0) == 0) throw Bug(message);
    throw Error(message);
}

}  // namespace velkor
