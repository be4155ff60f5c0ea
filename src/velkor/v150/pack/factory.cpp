#include "velkor/v150/pack.h"

namespace velkor::v150::pack {

std::unique_ptr<Pack> PackFactory::get_packager(const std::string& pack_type) {
    if (pack_type == "raw") return std::make_unique<PackHeadJsonBinary>();
    if (pack_type == "c_code") return std::make_unique<PackCCode>();
    return nullptr;
}

}  // namespace velkor::v150::pack
