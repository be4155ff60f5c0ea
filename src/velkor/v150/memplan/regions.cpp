#include <iterator>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {

namespace {
struct Region {
    AddrRegion region;
    std::string_view addr_type;
    int64_t base;
};
// The regions, in the order of AddrRegion.
constexpr Region kRegions[] = {
    {AddrRegion::MCU, "MCU", BASE_MCU_ADDR},
    {AddrRegion::DataIn, "DATA_IN", BASE_DATA_IN_ADDR},
    {AddrRegion::DataOut, "DATA_OUT", BASE_DATA_OUT_ADDR},
    {AddrRegion::Data, "DATA", BASE_DATA_ADDR},
    {AddrRegion::Cmd, "CMD", BASE_CMD_ADDR},
    {AddrRegion::WeightCache, "WEIGHT_CACHE", BASE_TMP_ADDR},
    {AddrRegion::Weight, "WEIGHT", BASE_WEIGHT_ADDR},
    {AddrRegion::Cache, "CACHE", BASE_CACHE_ADDR},
};

struct IoTypeRow {
    IoType io_type;
    std::string_view name;
    AddrRegion region;  // where a tensor of the type is placed
};
// The I/O types, in the order of IoType.
constexpr IoTypeRow kIoTypes[] = {
    {IoType::Data, "", AddrRegion::Data},
    {IoType::In, "in", AddrRegion::DataIn},
    {IoType::Out, "out", AddrRegion::Data},
    {IoType::SeparateIn, "separate_in", AddrRegion::Data},
    {IoType::SeparateOut, "separate_out", AddrRegion::DataOut},
    {IoType::Const, "const", AddrRegion::Weight},
    {IoType::ConstCache, "const_cache", AddrRegion::WeightCache},
};

template <typename Row, size_t N, typename Key>
constexpr bool rows_in_order(const Row (&rows)[N], Key Row::*key) {
    for (size_t i = 0; i < N; ++i)
        if (static_cast<size_t>(rows[i].*key) != i) return false;
    return true;
}
static_assert(rows_in_order(kRegions, &Region::region) && std::size(kRegions) == size_t(AddrRegion::Cache) + 1,
              "one region row per AddrRegion, in order");
static_assert(rows_in_order(kIoTypes, &IoTypeRow::io_type) && std::size(kIoTypes) == size_t(IoType::ConstCache) + 1,
              "one I/O type row per IoType, in order");
}  // namespace

std::string_view addr_region_name(AddrRegion region) { return kRegions[static_cast<size_t>(region)].addr_type; }

std::string_view io_type_name(IoType io_type) { return kIoTypes[static_cast<size_t>(io_type)].name; }

int64_t get_relative_addr(AddrRegion region, int64_t addr_offs) {
    const Region& row = kRegions[static_cast<size_t>(region)];
    if (addr_offs == -1) return -1;  // nothing placed yet
    if (addr_offs < 0) bug("negative offset {} in region {}", addr_offs, row.addr_type);
    if (addr_offs >= REGION_OFFSET_LIMIT)
        error("offset 0x{:x} in region {} does not fit the 28-bit address field "
              "(a region holds at most 256 MiB)",
              addr_offs, row.addr_type);
    return row.base | addr_offs;
}

AddrRegion get_addr_type(IoType io_type) { return kIoTypes[static_cast<size_t>(io_type)].region; }

}  // namespace velkor::v150::memplan
