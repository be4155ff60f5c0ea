#include "velkor/common/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace velkor {

namespace {
constexpr size_t kMapThreshold = size_t{32} << 20;
// Below this the faults saved are too few to matter.
constexpr size_t kReadyFrom = size_t{256} << 10;
std::atomic<bool> settled{false};
std::atomic<bool> exit_after_job{false};

struct Left {
    void* object;
    void (*destroy)(void*);
};
struct LeftObjects {
    std::mutex mutex;
    std::vector<Left> objects;
};
LeftObjects& left_objects() {
    // Never destroyed: what it holds is meant to outlive every destructor of the program's exit.
    static auto* left = new LeftObjects;
    return *left;
}
}  // namespace

void settle_heap() {
    // By default glibc maps every block above a threshold (128 KiB, rising to at most 32 MiB as
    // blocks are freed) on its own and unmaps it when freed, and trims the heap's top past 128
    // KiB: a compile or a calibration then faults the same pages in again for every layer and
    // every sample. A fixed threshold at its ceiling keeps such blocks in the heap for reuse.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    settled = true;
}

void fault_in(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // A kernel that refuses the call leaves the pages to fault one by one.
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

void ready_heap(size_t bytes) {
    if (!settled || bytes < kReadyFrom || bytes >= kMapThreshold) return;
    // One block as large as what comes, faulted in whole and given back: the heap keeps its pages
    // for the blocks that follow.
    void* block = std::malloc(bytes);
    if (!block) return;
    fault_in(block, bytes);
    std::free(block);
}

void return_free_pages() { malloc_trim(0); }

void set_exit_after_job(bool exits) { exit_after_job = exits; }
bool exits_after_job() { return exit_after_job; }

void detail::leave(void* object, void (*destroy)(void*)) noexcept {
    try {
        LeftObjects& left = left_objects();
        std::lock_guard lock(left.mutex);
        left.objects.push_back({object, destroy});
        return;
    } catch (...) {
        // No room to keep it (a destructor may not throw): it is taken apart as usual.
    }
    destroy(object);
}

void destroy_left() {
    std::vector<Left> objects;
    {
        LeftObjects& left = left_objects();
        std::lock_guard lock(left.mutex);
        objects.swap(left.objects);
    }
    for (const Left& left : objects) left.destroy(left.object);
}

}  // namespace velkor
