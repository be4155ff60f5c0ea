#include "velkor/v150/pack.h"

namespace velkor::v150::pack {

// The container and C-source packers register here as they are built.
std::unique_ptr<Pack> PackFactory::get_packager(const std::string& pack_type) { return nullptr; }

}  // namespace velkor::v150::pack
