// The program's operator new and delete for blocks of up to 1 KB: the op objects, their small
// vectors and strings, the graph's messages and the maps over them. Given to the C library's
// heap, a compile of 10,000 layers spent about a third of its time in that heap's free lists
// (sorting, coalescing and consolidating chunks scattered over 170 MB, cache misses mostly), a
// cost that grew faster than the layer count. Here each size (a multiple of 16 bytes) has a list
// of its own free blocks per thread, cut from 64 KB slabs that hold one size only: a block is
// taken and given back in a few instructions, and nothing is ever coalesced or sorted. Larger
// blocks (weights, images, text) stay with the C library, whose settings heap.cpp sets.
//
// A thread's free blocks go on serving that thread; those of a thread that ends go to a shared
// store that any thread draws from before it cuts a new slab. The slabs lie in one reservation
// of address space, so a pointer tells by its address whose it is and, through a table of one
// byte per slab, its size. When the reservation cannot be had or is used up, every block comes
// from the C library.
//
// Not in the sanitizer builds: their runtime has its own operator new, which watches the blocks.
// Nor under a heap checker (valgrind's memcheck): the store then hands every block to the C
// library, whose malloc and free the checker watches.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VELKOR_FOREIGN_NEW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKOR_FOREIGN_NEW 1
#endif

#ifndef VELKOR_FOREIGN_NEW

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "velkor/common/error.h"
#include "velkor/common/heap.h"

namespace {

// Sizes 16 bytes apart. Memory freed at one size serves no other: with blocks of up to 4 KB
// here, a 10,000-layer compile peaked a fifth higher, for no time saved.
constexpr size_t kGrain = 16;
constexpr size_t kLargestSmall = 1024;
constexpr size_t kSizes = kLargestSmall / kGrain;  // size class c holds blocks of (c + 1) * 16 bytes
constexpr size_t kSlab = size_t{64} << 10;
// Address space only: a page is backed once a block on it is first handed out.
constexpr size_t kReserved = size_t{32} << 30;
constexpr size_t kSlabs = kReserved / kSlab;
// The start of the reservation holds each slab's size class (a byte), then the numbers of the
// slabs handed back and free for any size (a stack).
constexpr size_t kTableSlabs = (kSlabs * (1 + sizeof(uint32_t)) + kSlab - 1) / kSlab;
constexpr uint8_t kHandedBack = 0xff;

struct FreeBlock {
    FreeBlock* next;
};

// The untouched rest of a slab a thread left behind, kept in its own first block.
struct SlabRest {
    SlabRest* next;
    char* end;
};

// Of the reservation; null before the first block, or when refused.
std::atomic<char*> g_base{nullptr};
std::atomic<size_t> g_next_slab{kTableSlabs};
std::once_flag g_reserve_once;

// What threads that ended left: their free blocks and the rests of their slabs.
struct SharedStore {
    std::mutex mutex;
    FreeBlock* free[kSizes] = {};
    SlabRest* rests[kSizes] = {};
    size_t handed_back = 0;  // slabs on the stack
};
SharedStore& shared_store() {
    // Never destroyed: blocks are freed during the program's exit too.
    alignas(SharedStore) static unsigned char bytes[sizeof(SharedStore)];
    static SharedStore* store = new (bytes) SharedStore;
    return *store;
}

// Whose lists a thread's blocks come from and go back to.
enum class CacheState : uint8_t {
    Own,       // the thread's own, in its cache
    Ledgered,  // a ledger lives: the lists are parked, and every block is noted, alone or in a run
    Flushed,   // past the thread's end: blocks go to the shared store
};

struct ThreadCache {
    FreeBlock* free[kSizes];
    char* next[kSizes];  // the unused part of the class's current slab
    char* end[kSizes];
    CacheState state;
};
thread_local ThreadCache t_cache{};
// While a ledger lives on the thread, its lists lie here and the cache's stand empty but for the
// slabs of open runs: every other allocation then misses the fast path, and the free path's one
// test of the state, which it makes anyway, sends every free aside. The common path pays nothing
// for the ledger.
thread_local ThreadCache t_parked{};
// The ledger of this thread, if one lives.
thread_local velkor::BlockLedger* t_ledger = nullptr;
// A parse mostly builds: most of what a ledger's work takes is cut from the fresh part of a slab,
// one block after the other, which the fast path does with no note. Such blocks are noted as a
// run, once it ends: where it starts, by class, while the cache cuts from it.
thread_local char* t_run_from[kSizes];
thread_local size_t t_open_runs = 0;

size_t block_size(size_t c) { return (c + 1) * kGrain; }
size_t size_class(size_t size) { return (size - 1) / kGrain; }

// Huge pages only past the slab table and the first 4 MB of slabs: a short run (a start-up, a
// small model) would fault in, clear and hold 2 MB for its first blocks.
constexpr size_t kSmallPagesFirst = kTableSlabs * kSlab + (size_t{4} << 20);

// A valgrind tool that watches the heap (memcheck, massif, ...) preloads an object of its own that
// replaces malloc, vgpreload_<tool>; one that does not (callgrind, cachegrind) preloads only the
// core's, and the store serves as in a run of its own, which is what they measure.
bool heap_checked() {
    const char* preload = std::getenv("LD_PRELOAD");
    constexpr std::string_view kPreload = "vgpreload_";
    for (const char* at = preload; at && (at = std::strstr(at, kPreload.data())); at += kPreload.size())
        if (std::string_view(at + kPreload.size()).substr(0, 5) != "core-") return true;
    return false;
}

void reserve() {
    if (heap_checked()) return;
    void* base = mmap(nullptr, kReserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    madvise(base, kSmallPagesFirst, MADV_NOHUGEPAGE);
    // Past them, asked for: most kernels give huge pages only where a program asks. The blocks of
    // a long graph are read in no order the pages keep (maps over ops, lists of pointers), and
    // with small pages a 10,000-layer compile took a page fault per 4 KB and a TLB miss on most
    // reads. A kernel without them ignores the advice.
    madvise(static_cast<char*>(base) + kSmallPagesFirst, kReserved - kSmallPagesFirst, MADV_HUGEPAGE);
    g_base.store(static_cast<char*>(base), std::memory_order_release);
}

char* base() { return g_base.load(std::memory_order_relaxed); }

bool ours(const void* p) {
    char* b = base();
    return b && static_cast<size_t>(static_cast<const char*>(p) - b) < kReserved;
}

uint8_t* class_table() { return reinterpret_cast<uint8_t*>(base()); }
uint32_t* handed_back_stack() { return reinterpret_cast<uint32_t*>(base() + kSlabs); }
size_t slab_of(const void* p) { return static_cast<size_t>(static_cast<const char*>(p) - base()) / kSlab; }

void* large_block(size_t size) { return std::malloc(size ? size : 1); }

// At a thread's end, its free blocks and slab rests go to the shared store.
void flush(ThreadCache& cache) {
    SharedStore& store = shared_store();
    std::lock_guard lock(store.mutex);
    for (size_t c = 0; c < kSizes; ++c) {
        while (FreeBlock* block = cache.free[c]) {
            cache.free[c] = block->next;
            block->next = store.free[c];
            store.free[c] = block;
        }
        if (cache.next[c] + block_size(c) <= cache.end[c]) {
            auto* rest = reinterpret_cast<SlabRest*>(cache.next[c]);
            rest->end = cache.end[c];
            rest->next = store.rests[c];
            store.rests[c] = rest;
        }
        cache.next[c] = cache.end[c] = nullptr;
    }
    cache.state = CacheState::Flushed;
}

// The main thread ends with the process: no other thread could use what it left, and walking
// every free block of a large compile (millions) cost a twentieth of its time at exit.
struct Flusher {
    bool armed = false;
    ~Flusher() {
        if (armed && static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) flush(t_cache);
    }
};

// The slow path of class `c` in the lists of `cache` (the thread's, or those it parked): free
// blocks or a slab rest from the shared store, else a new slab.
void* refill(ThreadCache& cache, size_t c) {
    if (t_cache.state == CacheState::Flushed) return nullptr;
    static thread_local Flusher flusher;
    flusher.armed = true;
    SharedStore& store = shared_store();
    size_t slab = kSlabs;
    {
        std::lock_guard lock(store.mutex);
        if (FreeBlock* block = store.free[c]) {
            store.free[c] = nullptr;
            cache.free[c] = block->next;
            return block;
        }
        if (SlabRest* rest = store.rests[c]) {
            store.rests[c] = rest->next;
            cache.next[c] = reinterpret_cast<char*>(rest) + block_size(c);
            cache.end[c] = rest->end;
            return rest;
        }
        if (store.handed_back) slab = handed_back_stack()[--store.handed_back];
    }
    if (slab == kSlabs) slab = g_next_slab.fetch_add(1, std::memory_order_relaxed);
    if (slab >= kSlabs) return nullptr;
    class_table()[slab] = static_cast<uint8_t>(c);
    char* start = base() + slab * kSlab;
    const size_t size = block_size(c);
    cache.next[c] = start + size;
    cache.end[c] = start + kSlab / size * size;
    return start;
}

// A block of class `c` from the list or the current slab of `cache`, or null when both are empty.
inline void* listed_block(ThreadCache& cache, size_t c) {
    if (FreeBlock* block = cache.free[c]) {
        // The list's next block is read by the next allocation of this size: fetched now, it is
        // in the cache by then rather than a stall in it.
        FreeBlock* next = block->next;
        __builtin_prefetch(next);
        cache.free[c] = next;
        return block;
    }
    if (cache.next[c] != cache.end[c]) {
        void* block = cache.next[c];
        cache.next[c] += block_size(c);
        return block;
    }
    return nullptr;
}

// A block of `size` from the lists of `cache`, a new slab of them, or the C library.
void* any_block(ThreadCache& cache, size_t size) {
    if (size > kLargestSmall) return large_block(size);
    if (!base()) {
        std::call_once(g_reserve_once, reserve);
        if (!base()) return large_block(size);
    }
    const size_t c = size_class(size ? size : 1);
    if (void* block = listed_block(cache, c)) return block;
    if (void* block = refill(cache, c)) return block;
    return large_block(size);
}

inline void* noted(void* p) noexcept;
bool room_for_run() noexcept;
void close_run(size_t c) noexcept;
void close_runs() noexcept;

// Every block while a ledger lives that the fast path did not cut from an open run: from the
// parked lists, noted unless set aside, or the first of a new run.
inline void* ledger_block(size_t size) {
    // Without the reservation every block is the C library's.
    if (size - 1 >= kLargestSmall || !t_ledger || !base()) return noted(any_block(t_parked, size));
    const size_t c = (size - 1) / kGrain;
    // The run's slab is cut to its end.
    if (t_run_from[c]) close_run(c);
    if (FreeBlock* block = t_parked.free[c]) {
        t_parked.free[c] = block->next;
        return noted(block);
    }
    if (t_parked.next[c] == t_parked.end[c]) {
        void* block = refill(t_parked, c);
        // Free blocks of the shared store, or none: noted one by one.
        if (t_parked.next[c] == t_parked.end[c]) return noted(block ? block : large_block(size));
        t_parked.next[c] = static_cast<char*>(block);
    }
    char* const first = t_parked.next[c];
    if (!room_for_run()) {
        t_parked.next[c] += block_size(c);
        return noted(first);
    }
    t_run_from[c] = first;
    ++t_open_runs;
    t_cache.next[c] = first + block_size(c);
    t_cache.end[c] = t_parked.end[c];
    t_parked.next[c] = t_parked.end[c] = nullptr;
    return first;
}

// Everything but a block of a size class whose list or slab has one: the first block of the
// program, a new slab, a large block, and every block while a ledger lives. Kept apart so that
// the common case saves no registers.
[[gnu::noinline]] void* slow_block(size_t size) {
    if (t_cache.state == CacheState::Ledgered) return ledger_block(size);
    return any_block(t_cache, size);
}

// Before the reservation every list is empty and every slab used up, so the first block takes
// the slow way too. A size of 0 wraps past the largest class and takes it as well.
inline void* small_block(size_t size) {
    if (size - 1 < kLargestSmall)
        if (void* block = listed_block(t_cache, (size - 1) / kGrain)) return block;
    return slow_block(size);
}

inline bool struck(void* p) noexcept;

// A block freed while a ledger lives goes back to the parked lists, struck off unless set aside;
// one freed after its thread's end goes to the shared store.
[[gnu::noinline]] void release_aside(FreeBlock* block, size_t c) noexcept {
    if (t_cache.state == CacheState::Ledgered) {
        if (!struck(block)) return;
        block->next = t_parked.free[c];
        t_parked.free[c] = block;
        return;
    }
    SharedStore& store = shared_store();
    std::lock_guard lock(store.mutex);
    block->next = store.free[c];
    store.free[c] = block;
}

// A block of the C library freed while a ledger lives. Apart, so that the common path saves no
// registers for it.
[[gnu::noinline]] void release_large_noted(void* p) noexcept {
    if (struck(p)) std::free(p);
}

inline void release(void* p) noexcept {
    if (!ours(p)) {
        if (t_ledger) [[unlikely]] return release_large_noted(p);
        std::free(p);  // null too
        return;
    }
    const size_t c = class_table()[slab_of(p)];
    auto* block = static_cast<FreeBlock*>(p);
    ThreadCache& cache = t_cache;
    if (cache.state != CacheState::Own) [[unlikely]] return release_aside(block, c);
    block->next = cache.free[c];
    cache.free[c] = block;
}

// The thread's lists parked while a ledger lives, and given back after.
void park() noexcept {
    ThreadCache& cache = t_cache;
    std::memcpy(t_parked.free, cache.free, sizeof cache.free);
    std::memcpy(t_parked.next, cache.next, sizeof cache.next);
    std::memcpy(t_parked.end, cache.end, sizeof cache.end);
    std::memset(cache.free, 0, sizeof cache.free);
    std::memset(cache.next, 0, sizeof cache.next);
    std::memset(cache.end, 0, sizeof cache.end);
    cache.state = CacheState::Ledgered;
}

void unpark() noexcept {
    ThreadCache& cache = t_cache;
    std::memcpy(cache.free, t_parked.free, sizeof cache.free);
    std::memcpy(cache.next, t_parked.next, sizeof cache.next);
    std::memcpy(cache.end, t_parked.end, sizeof cache.end);
    cache.state = CacheState::Own;
}

// The slabs whose every block is free in this thread's lists or the shared store go back to the
// system and serve any size later. Blocks another thread holds keep their slab.
void hand_back_free_slabs() {
    if (!base()) return;
    ThreadCache& cache = t_cache;
    SharedStore& store = shared_store();
    std::lock_guard lock(store.mutex);
    const size_t used = std::min(g_next_slab.load(std::memory_order_relaxed), kSlabs);
    // Free blocks per slab, counted outside the blocks themselves.
    const size_t count_bytes = used * sizeof(uint32_t);
    void* counts_map = mmap(nullptr, count_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (counts_map == MAP_FAILED) return;
    auto* free_blocks = static_cast<uint32_t*>(counts_map);
    const auto count_list = [&](const FreeBlock* block) {
        for (; block; block = block->next) ++free_blocks[slab_of(block)];
    };
    const auto blocks_in = [](const char* from, const char* to, size_t c) { return static_cast<uint32_t>((to - from) / block_size(c)); };
    // Lists parked under a ledger are not counted: their slabs stay.
    for (size_t c = 0; c < kSizes; ++c) {
        if (cache.state == CacheState::Own) {
            count_list(cache.free[c]);
            if (cache.next[c] != cache.end[c]) free_blocks[slab_of(cache.next[c])] += blocks_in(cache.next[c], cache.end[c], c);
        }
        count_list(store.free[c]);
        for (const SlabRest* rest = store.rests[c]; rest; rest = rest->next)
            free_blocks[slab_of(rest)] += blocks_in(reinterpret_cast<const char*>(rest), rest->end, c);
    }
    uint8_t* table = class_table();
    const auto slab_free = [&](size_t slab) {
        return table[slab] != kHandedBack && free_blocks[slab] == kSlab / block_size(table[slab]);
    };
    const auto wholly_free = [&](const void* p) { return slab_free(slab_of(p)); };
    // Free blocks and slab rests alike are linked through their first word.
    const auto keep_others = [&](auto*& head) {
        auto** link = &head;
        while (*link)
            if (wholly_free(*link))
                *link = (*link)->next;
            else
                link = &(*link)->next;
    };
    for (size_t c = 0; c < kSizes; ++c) {
        if (cache.state == CacheState::Own) {
            keep_others(cache.free[c]);
            if (cache.next[c] != cache.end[c] && wholly_free(cache.next[c])) cache.next[c] = cache.end[c] = nullptr;
        }
        keep_others(store.free[c]);
        keep_others(store.rests[c]);
    }
    // Runs of such slabs in one call each.
    uint32_t* stack = handed_back_stack();
    for (size_t slab = kTableSlabs; slab < used;) {
        if (!slab_free(slab)) {
            ++slab;
            continue;
        }
        const size_t first = slab;
        while (slab < used && slab_free(slab)) {
            table[slab] = kHandedBack;
            stack[store.handed_back++] = static_cast<uint32_t>(slab);
            ++slab;
        }
        madvise(base() + first * kSlab, (slab - first) * kSlab, MADV_DONTNEED);
    }
    munmap(counts_map, count_bytes);
}

void* checked(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

void* aligned_block(size_t size, std::align_val_t align) {
    const size_t a = static_cast<size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(align);
    void* p = nullptr;
    return posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}

}  // namespace

namespace velkor {

// The notes lie in the ledger, then in pages of their own: noting a block allocates none. A block freed is
// noted again, marked in its lowest bit (every block is aligned to 16 bytes): striking off its
// first note would search for it, and the notes are sorted only when they are used. A run is one
// note, marked in its highest bit, which no address has: its first block's place in the
// reservation and its count (it lies in one slab, of at most 4096 blocks). Room for the note of
// every open run is kept, so that a run can always be closed.
struct BlockNotes {
    static constexpr size_t kFirstBytes = size_t{16} << 10;
    static constexpr uintptr_t kFreed = 1;
    static constexpr uintptr_t kRun = uintptr_t{1} << 63;
    static constexpr int kCountBits = 13;

    struct Run {
        uintptr_t first;
        size_t count, size;
        bool holds(uintptr_t block) const { return block >= first && block < first + count * size; }
    };
    static uintptr_t run_note(const char* first, size_t count) {
        return kRun | static_cast<uintptr_t>(first - base()) << kCountBits | count;
    }
    static Run run_of(uintptr_t note) {
        const uintptr_t first = reinterpret_cast<uintptr_t>(base()) + ((note & ~kRun) >> kCountBits);
        return {first, note & ((uintptr_t{1} << kCountBits) - 1), block_size(class_table()[slab_of(reinterpret_cast<const void*>(first))])};
    }
    // What the notes are sorted by: a block's address, or the run note itself, past every address.
    static uintptr_t key(uintptr_t note) { return note & kRun ? note : note & ~kFreed; }

    // The first notes lie in the ledger itself: a small graph maps no pages for them.
    [[gnu::noinline]] static bool grow(BlockLedger& ledger) noexcept {
        const bool mapped = ledger.blocks_ != ledger.first_;
        const size_t bytes = ledger.capacity_ * sizeof(uintptr_t);
        const size_t more = mapped ? 2 * bytes : kFirstBytes;
        void* notes = mapped ? mremap(ledger.blocks_, bytes, more, MREMAP_MAYMOVE)
                             : mmap(nullptr, more, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (notes == MAP_FAILED) return false;
        if (!mapped) std::memcpy(notes, ledger.first_, bytes);
        ledger.blocks_ = static_cast<uintptr_t*>(notes);
        ledger.capacity_ = more / sizeof(uintptr_t);
        // Every page is written: faulted in by one call rather than a fault each.
        velkor::fault_in(static_cast<char*>(notes) + bytes, more - bytes);
        return true;
    }

    static bool note(BlockLedger& ledger, uintptr_t entry) noexcept {
        if (ledger.size_ + t_open_runs >= ledger.capacity_ && !grow(ledger)) return false;
        ledger.blocks_[ledger.size_++] = entry;
        return true;
    }

    static bool room_for_run(BlockLedger& ledger) noexcept {
        return ledger.size_ + t_open_runs + 1 < ledger.capacity_ || grow(ledger);
    }

    // In the room kept for it.
    static void note_run(BlockLedger& ledger, const char* first, size_t count) noexcept {
        if (count) ledger.blocks_[ledger.size_++] = run_note(first, count);
    }

    // A free with no room left for its note takes the block's note back instead (0), found from
    // the newest: what a parse frees is mostly what it has just outgrown. False when the block
    // has no note of its own.
    static bool strike(BlockLedger& ledger, uintptr_t block) noexcept {
        for (size_t i = ledger.size_; i-- > 0;)
            if (ledger.blocks_[i] == block) {
                ledger.blocks_[i] = 0;
                return true;
            }
        return false;
    }

    // Whether `block` lies in a run, open or noted.
    static bool in_run(const BlockLedger& ledger, uintptr_t block) noexcept {
        const auto* p = reinterpret_cast<const char*>(block);
        if (!ours(p)) return false;
        const size_t c = class_table()[slab_of(p)];
        if (t_run_from[c] && p >= t_run_from[c] && p < t_cache.next[c]) return true;
        for (size_t i = 0; i < ledger.size_; ++i)
            if ((ledger.blocks_[i] & kRun) && run_of(ledger.blocks_[i]).holds(block)) return true;
        return false;
    }

    // A block's notes, kept in the order they were taken, end with its handing out when the work
    // still holds it; a block of a run that has no note of its own is held, as it was handed out
    // before any. Counting them would not do: a block of another owner freed under the ledger may
    // be handed out to the work again, one free and one handing out that leave it held.
    static void free_held(BlockLedger& ledger) noexcept {
        uintptr_t* const notes = ledger.blocks_;
        uintptr_t* const end = notes + ledger.size_;
        std::stable_sort(notes, end, [](uintptr_t a, uintptr_t b) { return key(a) < key(b); });
        uintptr_t* const runs = std::partition_point(notes, end, [](uintptr_t note) { return !(note & kRun); });
        const auto held = [](uintptr_t last) { return !(last & kFreed); };
        for (const uintptr_t* run = runs; run != end; ++run) {
            const Run r = run_of(*run);
            for (size_t i = 0; i < r.count; ++i) {
                const uintptr_t block = r.first + i * r.size;
                const uintptr_t* after = std::upper_bound(notes, runs, block, [](uintptr_t b, uintptr_t note) { return b < key(note); });
                if (after == notes || key(after[-1]) != block || held(after[-1])) ::release(reinterpret_cast<void*>(block));
            }
        }
        // The runs lie in key order, that is by their first block, and apart.
        const auto in_runs = [&](uintptr_t block) {
            const uintptr_t* after = std::upper_bound(runs, end, block, [](uintptr_t b, uintptr_t note) { return b < run_of(note).first; });
            return after != runs && run_of(after[-1]).holds(block);
        };
        for (const uintptr_t* at = notes; at != runs;) {
            const uintptr_t block = key(*at);
            uintptr_t last = *at;
            for (; at != runs && key(*at) == block; ++at) last = *at;
            if (block && held(last) && !in_runs(block)) ::release(reinterpret_cast<void*>(block));
        }
        ledger.size_ = 0;
    }
};

BlockLedger::BlockLedger() {
    // Another ledger set aside has parked the lists too.
    if (t_cache.state == CacheState::Ledgered) bug("a block ledger begun while another lives on its thread");
    if (t_cache.state == CacheState::Flushed) bug("a block ledger begun on a thread past its end");
    park();
    t_ledger = this;
}

BlockLedger::~BlockLedger() {
    close_runs();
    t_ledger = nullptr;
    unpark();
    if (blocks_ != first_) munmap(blocks_, capacity_ * sizeof(uintptr_t));
}

// Without the ledger, the parked lists serve and take blocks as ever, and nothing is noted.
void BlockLedger::release(const void*) noexcept {
    close_runs();
    t_ledger = nullptr;
    BlockNotes::free_held(*this);
    t_ledger = this;
}

// What is set aside must not be cut from a run.
BlockLedger::Aside::Aside() noexcept : set_aside_(t_ledger) {
    if (set_aside_) close_runs();
    t_ledger = nullptr;
}
BlockLedger::Aside::~Aside() { t_ledger = set_aside_; }

}  // namespace velkor

namespace {

// `p` as handed out with a ledger: noted, or released and null when it cannot be.
inline void* noted(void* p) noexcept {
    if (velkor::BlockLedger* ledger = t_ledger; ledger && p) {
        if (!velkor::BlockNotes::note(*ledger, reinterpret_cast<uintptr_t>(p))) {
            release(p);
            return nullptr;
        }
    }
    return p;
}

// Whether `p` may be freed: its free noted, or its handing out taken back, or it is of another
// owner. A block of a run whose free cannot be noted stays handed out, for the release to free.
inline bool struck(void* p) noexcept {
    velkor::BlockLedger* ledger = t_ledger;
    if (!ledger || !p) return true;
    const auto block = reinterpret_cast<uintptr_t>(p);
    using velkor::BlockNotes;
    return BlockNotes::note(*ledger, block | BlockNotes::kFreed) || BlockNotes::strike(*ledger, block) ||
           !BlockNotes::in_run(*ledger, block);
}

bool room_for_run() noexcept { return velkor::BlockNotes::room_for_run(*t_ledger); }

// Notes the run of class `c` and parks what is left of its slab.
void close_run(size_t c) noexcept {
    const size_t count = static_cast<size_t>(t_cache.next[c] - t_run_from[c]) / block_size(c);
    velkor::BlockNotes::note_run(*t_ledger, t_run_from[c], count);
    t_run_from[c] = nullptr;
    --t_open_runs;
    t_parked.next[c] = t_cache.next[c];
    t_parked.end[c] = t_cache.end[c];
    t_cache.next[c] = t_cache.end[c] = nullptr;
}

void close_runs() noexcept {
    for (size_t c = 0; t_open_runs > 0 && c < kSizes; ++c)
        if (t_run_from[c]) close_run(c);
}

}  // namespace

namespace velkor {
void return_all_free_pages() {
    return_free_pages();
    hand_back_free_slabs();
}

bool small_blocks_served() {
    std::call_once(g_reserve_once, reserve);
    return base() != nullptr;
}
}  // namespace velkor

// A ledger's notes are taken on the slow paths (slow_block, release_aside): the common path of
// each is what it is without one.
//
// Never inlined: a heap checker puts its own operators in place of these, by their symbols, and
// sees only calls made to them. A copy inlined into a caller compiled with this file (a unity
// unit, whose templates other units take too) would free the checker's blocks with free(), and
// hand it blocks of the store to free as its own.
[[gnu::noinline]] void* operator new(size_t size) { return checked(small_block(size)); }
[[gnu::noinline]] void* operator new[](size_t size) { return checked(small_block(size)); }
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept { return small_block(size); }
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept { return small_block(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

// Over-aligned blocks are few: the C library's, which release() frees too; they test the ledger
// themselves.
[[gnu::noinline]] void* operator new(size_t size, std::align_val_t align) { return checked(noted(aligned_block(size, align))); }
[[gnu::noinline]] void* operator new[](size_t size, std::align_val_t align) { return checked(noted(aligned_block(size, align))); }
[[gnu::noinline]] void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept { return noted(aligned_block(size, align)); }
[[gnu::noinline]] void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept { return noted(aligned_block(size, align)); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { struck(p) ? std::free(p) : void(); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { struck(p) ? std::free(p) : void(); }
[[gnu::noinline]] void operator delete(void* p, size_t, std::align_val_t) noexcept { struck(p) ? std::free(p) : void(); }
[[gnu::noinline]] void operator delete[](void* p, size_t, std::align_val_t) noexcept { struck(p) ? std::free(p) : void(); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { struck(p) ? std::free(p) : void(); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { struck(p) ? std::free(p) : void(); }

#else

#include "velkor/common/heap.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_LEAK_CHECK 1
#endif
#endif
#ifdef VELKOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace velkor {
void return_all_free_pages() { return_free_pages(); }
bool small_blocks_served() { return false; }

BlockLedger::BlockLedger() = default;
BlockLedger::~BlockLedger() = default;
void BlockLedger::release(const void* root) noexcept {
#ifdef VELKOR_LEAK_CHECK
    if (root) __lsan_ignore_object(root);
#else
    (void)root;
#endif
}
BlockLedger::Aside::Aside() noexcept : set_aside_(nullptr) {}
BlockLedger::Aside::~Aside() { (void)set_aside_; }
}  // namespace velkor

#endif  // VELKOR_FOREIGN_NEW
