// Op-type ids of generation v100: the number of every op type name, which is what reaches the
// device (op-info records, MCU commands, private-firmware loads). The numbers are shared with
// the device firmware and may never be renumbered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::v100::typeindex {

// One row of the table: an op type name, exact and case-sensitive, and its id.
struct OpTypeRow {
    std::string_view name;
    int64_t id;
};

class OpsDict {
public:
    // Every row, in table order: the graph node types (16 to 110), the helper variants (5001 to
    // 5026), the merged ops (8001 to 8009), the private-firmware types (above 10000).
    static const std::vector<OpTypeRow>& OPS_MAP();
    // The id of `name`; none when no row has that name.
    static std::optional<int64_t> get_op_type_id(std::string_view name);
    // The names whose id is above 10000, in table order: their ops run on a private firmware.
    static std::vector<std::string> get_private_firmware_ops();
};

}  // namespace velkor::v100::typeindex
