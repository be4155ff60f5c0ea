#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/mcuslots.h"

namespace velkor::v150::mcuslots {

const std::map<std::string, int64_t> FWManager::FW_DICT = {
    {"MAXIMUM_SCALAR", 16},
    {"MINIMUM_SCALAR", 17},
    {"MAXIMUM_ELEMENTWISE", 18},
    {"MINIMUM_ELEMENTWISE", 19},
};

int64_t FWManager::register_fw(const std::string& fw_type, const std::vector<uint8_t>& fw_content) {
    auto it = FW_DICT.find(fw_type);
    if (it == FW_DICT.end()) bug("Fw_type {} not in FW_DICT", fw_type);
    fw_content_.insert(fw_content_.end(), fw_content.begin(), fw_content.end());
    used_fw_types_.insert(fw_type);
    return it->second;
}

}  // namespace velkor::v150::mcuslots
