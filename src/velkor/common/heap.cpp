#include "velkor/common/heap.h"

#include <malloc.h>

namespace velkor {

void settle_heap() {
    // By default glibc maps every block above a threshold (128 KiB, rising to at most 32 MiB as
    // blocks are freed) on its own and unmaps it when freed, and trims the heap's top past 128
    // KiB: a compile or a calibration then faults the same pages in again for every layer and
    // every sample. A fixed threshold at its ceiling keeps such blocks in the heap for reuse.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void return_free_pages() { malloc_trim(0); }

}  // namespace velkor
