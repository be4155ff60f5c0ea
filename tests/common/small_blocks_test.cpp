// The program's operator new and delete: blocks of every size stay apart and aligned through
// reuse, and cross threads, including threads that end before their blocks are freed; a block
// ledger frees what its work still holds and nothing else.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "support/cli.h"
#include "velkor/common/heap.h"

namespace {

struct Block {
    unsigned char* p;
    size_t size;
    unsigned char mark;
};

void fill(const Block& b) { std::memset(b.p, b.mark, b.size); }
bool intact(const Block& b) {
    for (size_t i = 0; i < b.size; ++i)
        if (b.p[i] != b.mark) return false;
    return true;
}

// Sizes across both grains and past the largest small block, with their neighbours.
std::vector<size_t> sizes() {
    std::vector<size_t> out = {0, 1, 15, 16, 17, 1023, 1024, 1025, 1279, 1280, 4095, 4096, 4097, 100000};
    for (size_t s = 24; s < 4096; s += 168) out.push_back(s);
    return out;
}

TEST(SmallBlocks, BlocksOfEverySizeAreApartAlignedAndReused) {
    std::vector<Block> live;
    unsigned char mark = 1;
    for (int round = 0; round < 20; ++round)
        for (const size_t size : sizes()) {
            auto* p = static_cast<unsigned char*>(::operator new(size));
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << size;
            live.push_back({p, size, mark++});
            fill(live.back());
        }
    std::set<unsigned char*> distinct;
    for (const Block& b : live) {
        EXPECT_TRUE(intact(b)) << b.size;
        distinct.insert(b.p);
    }
    EXPECT_EQ(distinct.size(), live.size());

    // Sized and unsized deletes, then the same blocks again from the freed ones.
    for (int again = 0; again < 2; ++again) {
        for (size_t i = 0; i < live.size(); ++i) {
#if defined(__cpp_sized_deallocation)
            if (i % 2)
                ::operator delete(live[i].p, live[i].size);
            else
#endif
                ::operator delete(live[i].p);
        }
        for (Block& b : live) {
            b.p = static_cast<unsigned char*>(::operator new(b.size));
            fill(b);
        }
        for (const Block& b : live) EXPECT_TRUE(intact(b)) << b.size;
    }
    for (const Block& b : live) ::operator delete(b.p);

    // Arrays, the nothrow forms and over-aligned blocks.
    auto* ints = new int[300];
    ints[299] = 7;
    delete[] ints;
    void* n = ::operator new(64, std::nothrow);
    ASSERT_NE(n, nullptr);
    ::operator delete(n, std::nothrow);
    struct alignas(256) Wide {
        char bytes[300];
    };
    auto wide = std::make_unique<Wide>();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 256, 0u);
}

TEST(SmallBlocks, BlocksCrossThreadsThatEnd) {
    // Blocks made in threads that end are freed here, and the threads' leftovers serve the next.
    for (int round = 0; round < 4; ++round) {
        std::vector<Block> made;
        std::thread maker([&] {
            unsigned char mark = 1;
            for (int i = 0; i < 3000; ++i) {
                const size_t size = 8 + static_cast<size_t>(i % 97) * 40;
                made.push_back({static_cast<unsigned char*>(::operator new(size)), size, mark++});
                fill(made.back());
            }
            // Freed in the thread: they go on serving others once it ends.
            for (int i = 0; i < 500; ++i) {
                ::operator delete(made.back().p);
                made.pop_back();
            }
        });
        maker.join();
        std::vector<Block> mine;
        for (int i = 0; i < 3000; ++i) {
            const size_t size = 8 + static_cast<size_t>(i % 89) * 44;
            mine.push_back({static_cast<unsigned char*>(::operator new(size)), size, static_cast<unsigned char>(i * 3 + 1)});
            fill(mine.back());
        }
        for (const Block& b : made) EXPECT_TRUE(intact(b));
        for (const Block& b : mine) EXPECT_TRUE(intact(b));
        // Freed by another thread than the one that made them.
        std::thread freer([&] {
            for (const Block& b : mine) ::operator delete(b.p);
        });
        freer.join();
        for (const Block& b : made) ::operator delete(b.p);
    }
}

int64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

TEST(SmallBlocks, WholeFreeSlabsGoBackAndServeOtherSizes) {
    // 32 MB of small blocks, freed: their pages go back, and the slabs serve another size after.
    constexpr size_t kCount = 1 << 19, kSize = 64;
    std::vector<void*> blocks(kCount);
    for (void*& p : blocks) std::memset(p = ::operator new(kSize), 1, kSize);
    const int64_t held = resident_bytes();
    for (void* p : blocks) ::operator delete(p);
    velkor::return_all_free_pages();
    if (velkor::small_blocks_served()) {
        EXPECT_LT(resident_bytes(), held - static_cast<int64_t>(kCount * kSize) / 2);
    }
    std::vector<Block> other;
    for (size_t i = 0; i < kCount / 4; ++i) {
        other.push_back({static_cast<unsigned char*>(::operator new(200)), 200, static_cast<unsigned char>(i | 1)});
        fill(other.back());
    }
    for (const Block& b : other) ASSERT_TRUE(intact(b));
    for (const Block& b : other) ::operator delete(b.p);
    velkor::return_all_free_pages();
}

// Allocations of `size` until each of `held` has come back, at most `tries`: none of `avoid`, and
// none twice (a block freed twice would be). Nothing else is allocated meanwhile, which could take
// them first.
void expect_taken_back(size_t size, std::vector<void*> held, const std::vector<void*>& avoid) {
    constexpr size_t kTries = 200000;
    std::vector<void*> again;
    again.reserve(kTries);
    std::sort(held.begin(), held.end());
    size_t found = 0;
    while (again.size() < kTries && found < held.size()) {
        void* p = ::operator new(size);
        again.push_back(p);
        if (std::binary_search(held.begin(), held.end(), p)) ++found;
    }
    EXPECT_EQ(found, held.size()) << "blocks of " << size << " bytes the work held were not freed";
    for (void* p : avoid) EXPECT_EQ(std::count(again.begin(), again.end(), p), 0) << "a block in use handed out";
    std::vector<void*> sorted = again;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a block handed out twice: freed twice";
    for (void* p : again) ::operator delete(p);
}

// Blocks freed one by one and blocks cut in runs from fresh slabs, a block of another owner freed
// under the ledger and handed to the work again, blocks set aside in the middle of a run, and a
// block of the C library.
TEST(SmallBlocks, ALedgerFreesWhatItsWorkStillHoldsAndNothingElse) {
    if (!velkor::small_blocks_served()) GTEST_SKIP() << "the store does not serve operator new here";
    constexpr size_t kSize = 208, kOther = 400, kLarge = 1 << 20;
    // Blocks of another owner, made before the ledger: one kept, one freed under it.
    const Block kept{static_cast<unsigned char*>(::operator new(kSize)), kSize, 0x5a};
    fill(kept);
    void* freed_under = ::operator new(kSize);
    // Their room made before the ledger, which would free it with the work's blocks.
    std::vector<void*> held, others;
    held.reserve(3000);
    others.reserve(20);
    Block aside_block{}, aside_other{};
    const size_t heap_before = mallinfo2().uordblks;
    {
        velkor::BlockLedger ledger;
        ::operator delete(freed_under);
        // More than the notes the ledger holds in itself: the rest lie in pages of their own.
        for (int i = 0; i < 3000; ++i) held.push_back(::operator new(kSize));
        for (int i = 0; i < 1000; ++i) {
            ::operator delete(held.back());
            held.pop_back();
        }
        for (int i = 0; i < 10; ++i) others.push_back(::operator new(kOther));
        [[maybe_unused]] void* large = ::operator new(kLarge);
        {
            const velkor::BlockLedger::Aside aside;
            aside_block = {static_cast<unsigned char*>(::operator new(kSize)), kSize, 0xa5};
            aside_other = {static_cast<unsigned char*>(::operator new(kOther)), kOther, 0x3c};
            fill(aside_block);
            fill(aside_other);
        }
        for (int i = 0; i < 10; ++i) others.push_back(::operator new(kOther));
        ledger.release(nullptr);
    }
    // The large block went back to the C library.
    EXPECT_LT(mallinfo2().uordblks, heap_before + kLarge / 2);
    expect_taken_back(kSize, held, {kept.p, aside_block.p});
    expect_taken_back(kOther, others, {aside_other.p});
    EXPECT_TRUE(intact(kept));
    EXPECT_TRUE(intact(aside_block));
    EXPECT_TRUE(intact(aside_other));
    ::operator delete(kept.p);
    ::operator delete(aside_block.p);
    ::operator delete(aside_other.p);
}

// The bytes the C library's heap has handed out and not had back.
size_t c_heap_in_use() { return mallinfo2().uordblks; }

// Where the store has no address space (none can be had: here under a limit of the child's; under a
// heap checker it stands aside the same way), every block is the C library's, and a ledger notes and
// frees them as it does the store's: what the work holds, and not what is set aside or another's.
TEST(SmallBlocks, ALedgerFreesTheCLibrarysBlocksWhereTheStoreHasNoRoom) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (velkor::small_blocks_served()) {
        // The reservation does not fit in 4 GiB.
        const std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
        const velkor::testing::ChildResult child =
            velkor::testing::run_child("/proc/self/exe", {filter}, std::filesystem::current_path(), {.memory_kib = int64_t{4096} << 10});
        const bool passed =
            child.out.find("[  PASSED  ] 1 test.") != std::string::npos && child.out.find("SKIPPED") == std::string::npos;
        EXPECT_TRUE(child.status == 0 && passed) << child.out << child.err;
        return;
    }
    constexpr size_t kSize = 208, kOther = 400;
    // Seen only where the C library's heap serves the program's operator new, not another's.
    const size_t probed = c_heap_in_use();
    void* probe = ::operator new(kSize);
    const bool c_library = c_heap_in_use() >= probed + kSize;
    ::operator delete(probe);
    if (!c_library) GTEST_SKIP() << "another operator new serves: the sanitizers' or a heap checker's";

    const Block kept{static_cast<unsigned char*>(::operator new(kSize)), kSize, 0x5a};
    fill(kept);
    void* freed_under = ::operator new(kSize);
    std::vector<void*> held;
    held.reserve(3000);
    Block aside_block{};
    const size_t before = c_heap_in_use();
    {
        velkor::BlockLedger ledger;
        ::operator delete(freed_under);
        for (int i = 0; i < 3000; ++i) held.push_back(::operator new(i % 2 ? kSize : kOther));
        for (int i = 0; i < 1000; ++i) {
            ::operator delete(held.back());
            held.pop_back();
        }
        {
            const velkor::BlockLedger::Aside aside;
            aside_block = {static_cast<unsigned char*>(::operator new(kOther)), kOther, 0xa5};
            fill(aside_block);
        }
        EXPECT_GT(c_heap_in_use(), before + 2000 * kSize);
        ledger.release(nullptr);
    }
    // Gone: the work's blocks and the one freed under the ledger; left: the one set aside. The C
    // library counts as handed out the few freed blocks of each size it keeps for its thread.
    constexpr size_t kCached = 7 * (kSize + 16 + kOther + 16);
    EXPECT_GE(c_heap_in_use(), before - kSize + kOther);
    EXPECT_LE(c_heap_in_use(), before + kOther + 16 + kCached);
    EXPECT_TRUE(intact(kept));
    EXPECT_TRUE(intact(aside_block));
    ::operator delete(kept.p);
    ::operator delete(aside_block.p);
}

}  // namespace
