#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/memplan.h"

namespace velkor::v150::memplan {
namespace {

using Range = std::pair<int64_t, int64_t>;  // [saddr, eaddr)

std::vector<Range> free_ranges(const IMemoryManager& mm) {
    std::vector<Range> out;
    for (const auto& z : mm.free_memory()) out.emplace_back(z.saddr, z.eaddr);
    return out;
}

// One step of a worked table: malloc(id, size, dep_cnt, false) when size >= 0, else free(id).
struct Step {
    int64_t id;
    int64_t size;         // -1: free(id)
    int64_t offset;       // malloc result
    int64_t total;        // _total_size afterwards
    int64_t max_total;    // high-water mark afterwards
    std::vector<Range> free_list;
    int64_t dep_cnt = 1;
};

void run_table(const std::vector<Step>& steps) {
    NormalMemoryManager mm;
    int n = 0;
    for (const auto& s : steps) {
        ++n;
        if (s.size >= 0)
            EXPECT_EQ(mm.malloc(s.id, s.size, s.dep_cnt, false).saddr, s.offset) << "step " << n;
        else
            mm.free(s.id);
        EXPECT_EQ(mm.current_total_size(), s.total) << "step " << n;
        EXPECT_EQ(mm.get_total_size(), s.max_total) << "step " << n;
        EXPECT_EQ(free_ranges(mm), s.free_list) << "step " << n;
    }
}

TEST(TensorMemoryManager, FourteenStepTable) {
    run_table({
        {1, 100, 0, 100, 100, {}},
        {2, 64, 100, 164, 164, {}},
        {3, 100, 164, 264, 264, {}},
        {4, 64, 264, 328, 328, {}},
        {5, 16, 328, 344, 344, {}},
        {4, -1, 0, 344, 344, {{264, 328}}},
        {2, -1, 0, 344, 344, {{264, 328}, {100, 164}}},
        {6, 64, 264, 344, 344, {{100, 164}}},
        {7, 40, 100, 344, 344, {{140, 164}}},
        {1, -1, 0, 344, 344, {{140, 164}, {0, 100}}},
        {7, -1, 0, 344, 344, {{0, 164}}},
        {5, -1, 0, 328, 344, {{0, 164}}},
        {6, -1, 0, 264, 344, {{0, 164}}},
        {3, -1, 0, 0, 344, {}},
    });
    NormalMemoryManager mm;
    for (auto [id, size] : std::vector<Range>{{1, 100}, {2, 64}, {3, 100}, {4, 64}, {5, 16}, {6, 64}, {7, 40}})
        mm.malloc(id, size, 1, false);
    EXPECT_EQ(mm.get_allocated_memory_info(), (std::vector<int64_t>{100, 64, 100, 64, 16, 64, 40}));
}

TEST(TensorMemoryManager, FourteenStepTableWithTwoReadersAtStepFour) {
    run_table({
        {1, 100, 0, 100, 100, {}},
        {2, 64, 100, 164, 164, {}},
        {3, 100, 164, 264, 264, {}},
        {4, 64, 264, 328, 328, {}, 2},
        {5, 16, 328, 344, 344, {}},
        {4, -1, 0, 344, 344, {}},  // one reader left: still in use
        {2, -1, 0, 344, 344, {{100, 164}}},
        {6, 64, 100, 344, 344, {}},
        {7, 40, 344, 384, 384, {}},
    });
}

TEST(TensorMemoryManager, ReleaseRulesAndFailures) {
    NormalMemoryManager mm;
    EXPECT_EQ(mm.get_total_size(), 0);
    EXPECT_TRUE(mm.get_allocated_memory_info().empty());
    mm.free(-2);  // read-only blocks: ignored
    try {
        mm.free(9);
        FAIL();
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] ts id 9 not in used memory list");
    }

    // Resident zones are never released and never recorded.
    EXPECT_EQ(mm.malloc(1, 32, 1, true).saddr, 0);
    mm.free(1);
    mm.free(1);
    EXPECT_EQ(mm.used_memory().size(), 1u);
    EXPECT_EQ(mm.used_memory()[0].dep_cnt, -1);
    EXPECT_TRUE(mm.get_allocated_memory_info().empty());

    // A zone of a block never expected to be read (dep_cnt 0) is never released either.
    EXPECT_EQ(mm.malloc(2, 8, 0, false).saddr, 32);
    mm.free(2);
    EXPECT_EQ(mm.current_total_size(), 40);

    // Once released, a further free is an internal error.
    EXPECT_EQ(mm.malloc(3, 8, 1, false).saddr, 40);
    mm.free(3);
    EXPECT_THROW(mm.free(3), Bug);

    // Two blocks under one id are released oldest first.
    EXPECT_EQ(mm.malloc(4, 8, 1, false).saddr, 40);
    EXPECT_EQ(mm.malloc(4, 8, 1, false).saddr, 48);
    EXPECT_EQ(mm.malloc(5, 8, 1, false).saddr, 56);
    mm.free(4);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{40, 48}}));

    // Zero bytes: at the low end of the smallest fitting zone, without moving anything.
    EXPECT_EQ(mm.malloc(6, 0, 1, false).saddr, 40);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{40, 48}}));

    // No fitting zone: the top grows even though the free zones would hold the request.
    EXPECT_EQ(mm.malloc(7, 16, 1, false).saddr, 64);
    EXPECT_EQ(mm.get_total_size(), 80);

    EXPECT_THROW(mm.malloc(8, -4, 1, false), Bug);

    mm.clean();
    EXPECT_EQ(mm.get_total_size(), 0);
    EXPECT_EQ(mm.current_total_size(), 0);
    EXPECT_TRUE(mm.used_memory().empty());
    EXPECT_TRUE(mm.free_memory().empty());
    EXPECT_TRUE(mm.get_allocated_memory_info().empty());
}

// A scratch block belongs to the op that took it: freeing another op's scratch never touches
// it, and a resident one outlives every free.
TEST(TensorMemoryManager, ScratchBlocksAreReleasedByTheirOwner) {
    NormalMemoryManager mm;
    EXPECT_EQ(mm.malloc(1, 100, 1, false).saddr, 0);
    EXPECT_EQ(mm.malloc_tmp(1, 50, true).saddr, 100);   // op 1: resident scratch
    EXPECT_EQ(mm.malloc(2, 10, 1, false).saddr, 150);
    EXPECT_EQ(mm.malloc_tmp(2, 50, false).saddr, 160);  // op 2: its own scratch
    EXPECT_EQ(mm.malloc(4, 10, 1, false).saddr, 210);
    mm.free_tmp(2);
    mm.free_tmp(2);  // nothing left: no effect
    mm.free_tmp(7);  // an op without scratch: no effect
    mm.free_tmp(1);  // resident: stays
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{160, 210}}));
    EXPECT_EQ(mm.malloc(3, 50, 1, false).saddr, 160) << "op 3 reuses op 2's scratch, never op 1's";

    // A data free of an op never releases its scratch block, and the other way round.
    EXPECT_EQ(mm.malloc_tmp(3, 8, false).saddr, 220);
    mm.free(3);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{160, 210}}));
    mm.free_tmp(3);
    EXPECT_EQ(mm.current_total_size(), 220);
    EXPECT_EQ(mm.get_allocated_memory_info(), (std::vector<int64_t>{100, 10, 50, 10, 50, 8}));
}

TEST(TensorMemoryManager, ReleaseBetweenTwoFreeZonesJoinsAllThreeAtTheEndOfTheList) {
    NormalMemoryManager mm;
    for (int64_t id = 1; id <= 5; ++id) mm.malloc(id, 10, 1, false);
    mm.free(4);
    mm.free(2);
    mm.free(1);  // merges with [10, 20)
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{30, 40}, {0, 20}}));
    mm.free(3);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{0, 40}}));
    EXPECT_EQ(mm.current_total_size(), 50);
}

// A caller that picks the place itself: it asks where a request would land, then claims a range
// inside one hole (what is left keeps its place in the free list) or at the top.
TEST(TensorMemoryManager, PlacedByTheCaller) {
    NormalMemoryManager mm;
    for (int64_t id = 1; id <= 5; ++id) mm.malloc(id, 10 * id, 1, false);  // [0,10) [10,30) [30,60) [60,100) [100,150)
    mm.free(4);
    mm.free(2);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{60, 100}, {10, 30}}));
    EXPECT_EQ(mm.best_fit(15), 10);
    EXPECT_EQ(mm.best_fit(21), 60);
    EXPECT_EQ(mm.best_fit(41), std::nullopt);

    const auto zone = mm.malloc_at(7, 70, 20, 1, false);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->saddr, 70);
    EXPECT_EQ(zone->eaddr, 90);
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{60, 70}, {90, 100}, {10, 30}}));
    EXPECT_TRUE(mm.malloc_at(8, 150, 30, 1, true));
    EXPECT_EQ(mm.current_total_size(), 180);
    EXPECT_EQ(mm.get_total_size(), 180);

    for (const auto& [saddr, size] : std::vector<Range>{{85, 10}, {55, 10}, {20, 11}, {200, 4}})
        EXPECT_FALSE(mm.malloc_at(9, saddr, size, 1, false)) << saddr;
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{60, 70}, {90, 100}, {10, 30}}));
    EXPECT_EQ(mm.current_total_size(), 180);

    mm.free(7);  // joins both neighbours
    EXPECT_EQ(free_ranges(mm), (std::vector<Range>{{10, 30}, {60, 100}}));
    EXPECT_EQ(mm.get_allocated_memory_info(), (std::vector<int64_t>{10, 20, 30, 40, 50}));
}

// Thousands of owners in use at once, ids that share their low bits among them, each with two data
// blocks and a scratch block, released in a shuffled order: each free takes its owner's oldest
// block and nothing else, as the index of owners fills, empties and fills again.
TEST(TensorMemoryManager, ManyOwnersEachReleaseTheirOwnOldestBlock) {
    NormalMemoryManager mm;
    struct Owned {
        int64_t id;
        int64_t first, second, scratch;  // where the blocks start
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<Owned> owners;
        for (int64_t n = 0; n < 3000; ++n) {
            const int64_t id = n % 3 == 0 ? n << 32 : n + 1;
            Owned o{id, 0, 0, 0};
            o.first = mm.malloc(id, 8, 1, false).saddr;
            o.scratch = mm.malloc_tmp(id, 4, false).saddr;
            owners.push_back(o);
        }
        for (Owned& o : owners) o.second = mm.malloc(o.id, 8, 1, false).saddr;
        std::mt19937 shuffle(7 + round);
        std::shuffle(owners.begin(), owners.end(), shuffle);
        const auto in_use = [&](int64_t saddr) {
            for (const MemoryZone& z : mm.used_memory())
                if (z.saddr == saddr) return true;
            return false;
        };
        for (size_t i = 0; i < owners.size(); ++i) {
            const Owned& o = owners[i];
            // Sampled: a look at every zone in use after every free would take a while.
            const auto expect = [&](int64_t saddr, bool used) {
                if (i % 97 != 0) return;
                EXPECT_EQ(in_use(saddr), used) << o.id << " at " << saddr;
            };
            mm.free(o.id);
            expect(o.first, false);
            expect(o.second, true);
            expect(o.scratch, true);
            mm.free_tmp(o.id);
            expect(o.scratch, false);
            mm.free(o.id);
            expect(o.second, false);
            EXPECT_THROW(mm.free(o.id), Bug) << o.id;
        }
        EXPECT_TRUE(mm.used_memory().empty());
        EXPECT_EQ(mm.current_total_size(), 0);
    }
}

}  // namespace
}  // namespace velkor::v150::memplan
