// How the process heap behaves, settled once at start by every program that compiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velkor {

// Keeps freed memory in the process for the next layer or sample: large blocks come from the
// heap rather than from fresh mappings, and the heap's top is returned to the system only when
// a great deal of it lies free. Call before the first large allocation.
void settle_heap();

// Readies `bytes` of the heap for the allocations about to come, faulted in by one call where
// the system offers one rather than a fault per page as each is first written: for a large piece
// of work whose size is known before it starts (the parse of a model file). Pages the heap holds
// free already are taken as they are. Only on a settled heap, and only below its mapping
// threshold, where a freed block stays in the heap for the next.
void ready_heap(size_t bytes);

// Faults in the whole pages that lie within `bytes` at `data`, writable, in one call where the
// system offers one (a page at a time as each is first written otherwise): for memory about to
// be written nearly whole.
void fault_in(void* data, size_t bytes);

// Hands the pages of the heap's free blocks back to the system. For a point just after much
// memory was freed in scattered pieces that the rest of the run will not fill: the settled heap
// would keep them resident beside every later block, which none of the pieces may be large
// enough to hold.
void return_free_pages();

// return_free_pages, and the pages of whole slabs of free small blocks (those of up to 1 KB,
// which the program's operator new keeps apart, small_blocks.cpp): for a point where a whole
// piece of work has ended, as between two compiles in one process. It walks every free small
// block, which return_free_pages leaves alone.
void return_all_free_pages();

// Whether the program's operator new serves blocks of up to 1 KB from its own store. Not in the
// sanitizer builds, whose runtime's operator new serves; nor under a heap checker (valgrind's
// memcheck), which puts its own operators in place of the program's or, where it leaves them,
// watches the C library's blocks, which the store then hands out; nor where the store's address
// space cannot be had.
bool small_blocks_served();

// For a program whose process ends with its job, as the command line's does: what the job built
// is then left for the system, which takes its pages back with the process, rather than taken
// apart block by block (a twentieth of a long graph's compile, most of it cache misses). Off by
// default: a program that goes on after a job wants that memory back.
void set_exit_after_job(bool exits);
bool exits_after_job();

// While one lives, each block operator new hands this thread is noted, and struck off when it is
// freed: a piece of work that fails inside a library which promises nothing of its objects once an
// allocation has failed (a protobuf parse, whose map was seen to crash in its destructor then) is
// undone by freeing what it still holds, as it lies, without running a destructor. Only what the
// work alone allocates belongs inside: a block of another owner made there would be freed under
// it (set such work aside). One at a time on a thread. The notes cost a word per block handed out
// or freed, past the first few in pages of their own; a block that cannot be noted is not handed
// out (std::bad_alloc); blocks cut one after the other from a slab's fresh part are noted as one
// run. Outside a ledger, operator new and delete test for none on their common path: a ledger
// parks the thread's lists of free blocks, so that an allocation that is no run's next block takes
// the slow path, which notes it, and the free path's test of the thread's state sends each free to
// be struck off.
class BlockLedger {
public:
    BlockLedger();
    ~BlockLedger();
    BlockLedger(const BlockLedger&) = delete;
    BlockLedger& operator=(const BlockLedger&) = delete;

    // Frees every block noted and not freed since. The sanitizer builds, whose runtime has its own
    // operator new, note nothing: there the blocks stay, and the leak checker is told that what
    // `root` reaches is no loss.
    void release(const void* root) noexcept;

    // Nothing allocated or freed on this thread while one lives is noted or struck off.
    class Aside {
    public:
        Aside() noexcept;
        ~Aside();
        Aside(const Aside&) = delete;
        Aside& operator=(const Aside&) = delete;

    private:
        BlockLedger* set_aside_;
    };

private:
    friend struct BlockNotes;
    static constexpr size_t kFirstNotes = 256;
    uintptr_t first_[kFirstNotes];
    uintptr_t* blocks_ = first_;  // the blocks handed out and freed, in that order
    size_t size_ = 0, capacity_ = kFirstNotes;
};

namespace detail {
void leave(void* object, void (*destroy)(void*)) noexcept;
}  // namespace detail

// With exits_after_job, keeps `object` until the process ends, still reachable (a leak checker
// counts no loss); otherwise destroys it now.
template <class T>
void leave_to_exit(std::unique_ptr<T> object) {
    if (object && exits_after_job()) detail::leave(object.release(), [](void* p) { delete static_cast<T*>(p); });
}

// Destroys what leave_to_exit kept: for a program that measures a job as the command line runs it,
// then goes on.
void destroy_left();

}  // namespace velkor
