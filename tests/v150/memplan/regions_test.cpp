#include <tuple>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {
namespace {

TEST(Regions, RelativeAddressIsRegionBaseOrOffset) {
    struct Case {
        AddrRegion region;
        const char* name;
        int64_t offs;
        int64_t expected;
    };
    const Case cases[] = {
        {AddrRegion::Data, "DATA", 0, 0x10000000},
        {AddrRegion::WeightCache, "WEIGHT_CACHE", 0x100, 0x50000100},
        {AddrRegion::Weight, "WEIGHT", 0x0FFFFFFF, 0x6FFFFFFF},
        {AddrRegion::MCU, "MCU", 0x40, 0x40},
        {AddrRegion::Cmd, "CMD", 12, 0x2000000C},
        {AddrRegion::DataIn, "DATA_IN", 4, 0x30000004},
        {AddrRegion::DataOut, "DATA_OUT", 0x20, 0x40000020},
        {AddrRegion::Cache, "CACHE", 0x40, 0x90000040},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_relative_addr(c.region, c.offs), c.expected) << c.name;
        EXPECT_EQ(get_relative_addr(c.region, -1), -1) << c.name;
        EXPECT_EQ(addr_region_name(c.region), c.name);
    }
    EXPECT_EQ(get_relative_addr(get_addr_type(IoType::ConstCache), 8), 0x50000008);
    EXPECT_EQ(BASE_FE_ADDR, int64_t{1} << 31);
}

TEST(Regions, CacheBaseIsARegionNibbleOfItsOwn) {
    EXPECT_EQ(BASE_CACHE_ADDR & (REGION_OFFSET_LIMIT - 1), 0);
    EXPECT_LT(BASE_CACHE_ADDR, int64_t{1} << 32);
    // Nor the chain-end word, whose nibble a cache address would otherwise share.
    for (int64_t other : {BASE_MCU_ADDR, BASE_DATA_ADDR, BASE_CMD_ADDR, BASE_DATA_IN_ADDR, BASE_DATA_OUT_ADDR,
                          BASE_TMP_ADDR, BASE_WEIGHT_ADDR, BASE_FE_ADDR, int64_t{0x70000000}})
        EXPECT_NE(BASE_CACHE_ADDR, other);
}

TEST(Regions, RefusesOffsetsThatWouldReachTheRegionBits) {
    try {
        get_relative_addr(AddrRegion::Data, 0x10000000);
        FAIL() << "an offset of 256 MiB must not become a CMD address";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[ERROR] offset 0x10000000 in region DATA", 0), 0u) << e.what();
    }
    try {
        get_relative_addr(AddrRegion::Weight, -8);
        FAIL() << "a negative offset must not be ORed into the base";
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] negative offset -8 in region WEIGHT");
    }
}

TEST(Regions, AddressTypeOfIoType) {
    const std::tuple<IoType, const char*, const char*> cases[] = {
        {IoType::In, "in", "DATA_IN"},
        {IoType::SeparateOut, "separate_out", "DATA_OUT"},
        {IoType::Const, "const", "WEIGHT"},
        {IoType::ConstCache, "const_cache", "WEIGHT_CACHE"},
        {IoType::Out, "out", "DATA"},
        {IoType::SeparateIn, "separate_in", "DATA"},
        {IoType::Data, "", "DATA"},
    };
    for (const auto& [io_type, name, addr_type] : cases) {
        EXPECT_EQ(io_type_name(io_type), name);
        EXPECT_EQ(addr_region_name(get_addr_type(io_type)), addr_type) << name;
    }
}

}  // namespace
}  // namespace velkor::v150::memplan
