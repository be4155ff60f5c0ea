// MCU firmware slots of one compile: the parameter records of the ops that run on the MCU and
// the firmware types they need.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velkor::v150::mcuslots {

class FWManager {
public:
    // Firmware type name -> id.
    static const std::map<std::string, int64_t> FW_DICT;

    // Appends the record and returns the type's id; a "[BUG] " for a type FW_DICT lacks.
    int64_t register_fw(const std::string& fw_type, const std::vector<uint8_t>& fw_content);
    // In name order, so the output is the same from run to run.
    const std::set<std::string>& get_used_fw_types() const { return used_fw_types_; }
    // Every registered record, in registration order.
    const std::vector<uint8_t>& get_fw_content() const { return fw_content_; }

private:
    std::set<std::string> used_fw_types_;
    std::vector<uint8_t> fw_content_;
};

}  // namespace velkor::v150::mcuslots
