#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {
namespace {

constexpr int64_t kNoClass = -1;

struct Request {
    int64_t size, halving, gap_cut;  // allocated sizes, or kNoClass
};

struct ClassCase {
    std::vector<int64_t> memory_info;  // as the normal pass reports it: ascending
    std::vector<int64_t> halving;
    std::vector<int64_t> gap_cut;
    std::vector<Request> requests;
};

const ClassCase kCases[] = {
    {{3000, 5000, 40000, 65536, 70000, 150000, 200000, 300000},
     {300000, 150000, 40000, 5000, 3000},
     {300000, 200000, 150000, 70000, 65536, 40000, 5000, 3000},
     {{2000, 2000, 2000},
      {3000, 3000, 3000},
      {4000, 5000, 5000},
      {40000, 40000, 40000},
      {65536, 150000, 65536},
      {200000, 300000, 200000},
      {300001, kNoClass, kNoClass}}},
    {{1024, 1500, 2000, 3000, 4000, 4096},
     {4096, 3000, 1024},
     {4096, 3000, 2000, 1024},
     {{4000, 4096, 4096}, {2500, 3000, 3000}, {1500, 3000, 2000}, {1024, 1024, 1024}, {1000, 1000, 1000}}},
    // Equal gaps: the larger sizes win the cuts.
    {{1024, 2048, 3072, 4096}, {4096, 2048, 1024}, {4096, 3072, 2048, 1024}, {{3000, 4096, 3072}}},
    {{}, {1024}, {1024}, {{1000, 1000, 1000}, {1024, 1024, 1024}, {1025, kNoClass, kNoClass}}},
    {{500}, {1024}, {1024}, {{500, 500, 500}}},
    {{1024}, {1024, 1024}, {1024}, {{1024, 1024, 1024}}},
    {{2048}, {2048, 2048}, {2048, 1024}, {{1500, 1500, 2048}}},
    // A zero gap becomes a cut when there are cuts to spare.
    {{2048, 4096, 4096}, {4096, 2048}, {4096, 4096, 2048, 1024}, {{3000, 4096, 4096}}},
    // The floor class can lie above an earlier class of the gap-cut list.
    {{10, 1000000},
     {1000000, 1000000, 10000},
     {1000000, 10, 10000},
     {{10, 10, 10}, {9999, 9999, 9999}, {10000, 10000, 10000}, {20000, 1000000, 1000000}}},
};

int64_t rounded(const BuddyMemoryManagerBase& mm, int64_t size) {
    try {
        return mm._get_buddy_size(size);
    } catch (const Bug&) {
        return kNoClass;
    }
}

TEST(BuddyMemoryManager, SizeClassRulesAndRounding) {
    for (const auto& c : kCases) {
        const auto info = c.memory_info;
        BuddyMemoryManager halving(c.memory_info);
        Buddy2MemoryManager gap_cut(c.memory_info);
        EXPECT_EQ(c.memory_info, info) << "the caller's list is left alone";
        const auto label = ::testing::PrintToString(c.memory_info);
        EXPECT_EQ(halving.buddy_list(), c.halving) << label;
        EXPECT_EQ(gap_cut.buddy_list(), c.gap_cut) << label;
        for (const auto& r : c.requests) {
            EXPECT_EQ(rounded(halving, r.size), r.halving) << label << " request " << r.size;
            EXPECT_EQ(rounded(gap_cut, r.size), r.gap_cut) << label << " request " << r.size;
        }
    }
}

TEST(BuddyMemoryManager, AnchorCountFollowsTheLargestSize) {
    const std::pair<int64_t, int64_t> cases[] = {{1024, 1}, {2048, 2},  {4096, 3},   {8192, 4},       {16384, 5},
                                                 {32768, 6}, {65536, 7}, {65537, 8}, {300000, 8}, {1000000000, 8}};
    for (auto [largest, count] : cases)
        EXPECT_EQ(Buddy2MemoryManager::get_anchor_num(largest, std::max<int64_t>(largest / 100, 1024)), count)
            << largest;
}

TEST(BuddyMemoryManager, DynamicRequestsTakeTheirClassResidentOnesTheirSize) {
    BuddyMemoryManager mm({3000, 5000, 40000});
    EXPECT_EQ(mm.malloc(1, 4000, 1, false).size, 5000);
    EXPECT_EQ(mm.malloc(2, 4000, 1, true).saddr, 5000);
    EXPECT_EQ(mm.get_total_size(), 9000);
    EXPECT_EQ(mm.malloc_tmp(3, 100, false).size, 100);  // below the floor class
    mm.free(1);
    EXPECT_EQ(mm.malloc(4, 3500, 1, false).saddr, 0) << "the freed 5000-byte block fits the class of 3500";
    EXPECT_TRUE(mm.get_allocated_memory_info().empty());
    try {
        mm.malloc(5, 40001, 1, false);
        FAIL();
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] no buddy size class for a request of 40001 bytes (largest class 40000)");
    }

    mm.clean();
    EXPECT_EQ(mm.buddy_list(), (std::vector<int64_t>{40000, 40000, 5000, 3000}));
    EXPECT_EQ(mm.get_total_size(), 0);
}

}  // namespace
}  // namespace velkor::v150::memplan
