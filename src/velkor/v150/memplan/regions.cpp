#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

namespace {
struct Region {
    std::string_view addr_type;
    int64_t base;
};
constexpr Region kRegions[] = {
    {"MCU", BASE_MCU_ADDR},       {"DATA_IN", BASE_DATA_IN_ADDR},      {"DATA_OUT", BASE_DATA_OUT_ADDR},
    {"DATA", BASE_DATA_ADDR},     {"CMD", BASE_CMD_ADDR},              {"WEIGHT_CACHE", BASE_TMP_ADDR},
    {"WEIGHT", BASE_WEIGHT_ADDR}, {"CACHE", BASE_CACHE_ADDR},
};
}  // namespace

int64_t get_relative_addr(std::string_view addr_type, int64_t addr_offs) {
    const Region* region = nullptr;
    for (const auto& r : kRegions)
        if (r.addr_type == addr_type) region = &r;
    if (!region) bug("unknown address type \"{}\"", addr_type);
    if (addr_offs == -1) return -1;  // nothing placed yet
    if (addr_offs < 0) bug("negative offset {} in region {}", addr_offs, addr_type);
    if (addr_offs >= REGION_OFFSET_LIMIT)
        error("offset 0x{:x} in region {} does not fit the 28-bit address field "
              "(a region holds at most 256 MiB)",
              addr_offs, addr_type);
    return region->base | addr_offs;
}

std::string get_addr_type(std::string_view io_type) {
    if (io_type == "in") return "DATA_IN";
    if (io_type == "separate_out") return "DATA_OUT";
    if (io_type == "const") return "WEIGHT";
    if (io_type == "const_cache") return "WEIGHT_CACHE";
    return "DATA";
}

}  // namespace velkor::v150::memplan
