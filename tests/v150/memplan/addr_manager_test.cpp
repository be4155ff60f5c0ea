#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {
namespace {

constexpr AddrRegion kTypes[] = {AddrRegion::MCU, AddrRegion::DataIn, AddrRegion::DataOut, AddrRegion::Data,
                                 AddrRegion::Cmd, AddrRegion::WeightCache, AddrRegion::Weight};

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(AddrManager, BumpRegionsCommandsAndMcuRecords) {
    for (const char* kind : {"NORMAL", "BUDDY", "BUDDY2"}) {
        AddrManager am(kind);
        for (const AddrRegion type : kTypes) EXPECT_EQ(am.get_addr(type), 0) << kind << " " << addr_region_name(type);
        EXPECT_TRUE(am.get_tensor_allocated_memory_info().empty());

        EXPECT_EQ(am.alloc_data_mem(5, AddrRegion::Weight, 100, 3, false), 0);
        EXPECT_EQ(am.alloc_data_mem(6, AddrRegion::Weight, 28, 1, true), 100);
        EXPECT_EQ(am.get_addr(AddrRegion::Weight), 128);
        for (const AddrRegion type : {AddrRegion::WeightCache, AddrRegion::DataIn, AddrRegion::DataOut})
            EXPECT_EQ(am.get_addr(type), 0);
        EXPECT_EQ(am.alloc_data_mem(7, AddrRegion::DataIn, 0, 1, false), 0);
        EXPECT_EQ(am.alloc_data_mem(8, AddrRegion::DataIn, 16, 1, false), 0);
        EXPECT_EQ(am.alloc_data_mem(9, AddrRegion::WeightCache, 8, 1, false), 0);
        EXPECT_EQ(am.alloc_data_mem(9, AddrRegion::DataOut, 12, 1, false), 0);
        am.free_data_mem(1234, AddrRegion::Weight);  // bump regions never free
        am.free_data_mem(8, AddrRegion::DataIn);

        am.alloc_cmd_mem(52);
        EXPECT_EQ(am.get_addr(AddrRegion::Cmd), 52);
        EXPECT_EQ(am.alloc_mcu_struct_mem(24), 0);
        EXPECT_EQ(am.alloc_mcu_struct_mem(24), 24);
        EXPECT_EQ(am.get_addr(AddrRegion::MCU), 48);
        EXPECT_EQ(am.get_addr(AddrRegion::DataIn), 16);

        am.clean();
        for (const AddrRegion type : kTypes) EXPECT_EQ(am.get_addr(type), 0) << kind << " " << addr_region_name(type);
        EXPECT_EQ(am.arith(), kind);
    }
}

TEST(AddrManager, RefusesUnknownKindsAndRegions) {
    EXPECT_EQ(message_of([] { AddrManager("buddy"); }), "[BUG] AddrManager arith buddy error");
    AddrManager am("NORMAL");
    EXPECT_EQ(message_of([&] { am.get_addr(AddrRegion::Cache); }), "[BUG] Unsupported address type \"CACHE\"");
    EXPECT_EQ(message_of([&] { am.alloc_data_mem(1, AddrRegion::Cmd, 4, 1, false); }), "[BUG] Unsupported address type \"CMD\"");
    EXPECT_EQ(message_of([&] { am.free_data_mem(1, AddrRegion::MCU); }), "[BUG] Unsupported address type \"MCU\"");
    EXPECT_EQ(message_of([&] { am.alloc_data_mem(1, AddrRegion::Weight, -1, 1, false); }), "[BUG] memory request of -1 bytes");
    EXPECT_EQ(am.get_addr(AddrRegion::Weight), 0);
    EXPECT_EQ(message_of([&] { am.free_data_mem(3, AddrRegion::Data); }), "[BUG] ts id 3 not in used memory list");
}

TEST(AddrManager, DataRegionAndScratchBlocks) {
    AddrManager am("NORMAL");
    EXPECT_EQ(am.alloc_tmp_mem(1, 64), 0);
    EXPECT_EQ(am.get_tensor_allocated_memory_info(), (std::vector<int64_t>{64}));
    am.free_tmp_mem(1);
    EXPECT_EQ(am.get_addr(AddrRegion::Data), 64) << "the high-water mark, not the top";
    am.free_tmp_mem(1);  // none left: nothing happens

    am.clean();
    EXPECT_EQ(am.alloc_data_mem(1, AddrRegion::Data, 300, 1, false), 0);
    EXPECT_EQ(am.alloc_data_mem(2, AddrRegion::Data, 100, 1, false), 300);
    EXPECT_EQ(am.alloc_data_mem(3, AddrRegion::Data, 200, 1, false), 400);
    EXPECT_EQ(am.alloc_data_mem(4, AddrRegion::Data, 50, 1, true), 600);  // resident: not listed
    EXPECT_EQ(am.get_tensor_allocated_memory_info(), (std::vector<int64_t>{100, 200, 300}));
    EXPECT_EQ(am.tensor_mm().get_allocated_memory_info(), (std::vector<int64_t>{100, 200, 300}))
        << "the manager's own list is sorted too";
    const auto earlier = am.get_tensor_allocated_memory_info();
    am.clean();
    EXPECT_EQ(earlier.size(), 3u);

    // Buddy managers record nothing.
    AddrManager buddy("BUDDY", earlier);
    buddy.alloc_data_mem(1, AddrRegion::Data, 250, 1, false);
    EXPECT_TRUE(buddy.get_tensor_allocated_memory_info().empty());
}

// The resident pass takes a scratch block for an op it places (an output kept in DATA) and
// never frees it; the liveness pass frees each op's own scratch after placing it. The first
// op's scratch must stay reserved for it, never reused by a later op.
TEST(AddrManager, ResidentScratchIsNeverHandedToAnotherOp) {
    AddrManager am("NORMAL");
    EXPECT_EQ(am.alloc_data_mem(10, AddrRegion::Data, 32, 1, true), 0);  // an "out" op placed statically
    EXPECT_EQ(am.alloc_tmp_mem(10, 16, true), 32);

    EXPECT_EQ(am.alloc_data_mem(11, AddrRegion::Data, 8, 1, false), 48);
    EXPECT_EQ(am.alloc_tmp_mem(11, 16), 56);
    EXPECT_EQ(am.alloc_data_mem(12, AddrRegion::Data, 8, 1, false), 72);
    am.free_data_mem(11, AddrRegion::Data);
    am.free_tmp_mem(12);  // op 12 took no scratch: nothing is released
    am.free_tmp_mem(11);
    EXPECT_EQ(am.alloc_data_mem(13, AddrRegion::Data, 24, 1, false), 48) << "op 11's data and scratch, joined";
    EXPECT_EQ(am.alloc_data_mem(14, AddrRegion::Data, 16, 1, false), 80) << "op 10's scratch is not free";
}

}  // namespace
}  // namespace velkor::v150::memplan
