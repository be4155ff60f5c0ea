// The program's own malloc, calloc and realloc, which fail the allocation of a chosen number while
// armed: a memory limit makes any allocation fail, in a module of ours or in the libraries under
// it. Included once, by the one source of a test program that stands in for malloc.
#pragma once

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace failing_allocations {

// While armed: the allocations counted, and the one of that number fails.
inline long allocations = 0;
inline long failing = 0;
inline bool armed = false;

inline bool fails() {
    if (!armed) return false;
    return ++allocations == failing;
}

}  // namespace failing_allocations

extern "C" {
void* malloc(size_t size) noexcept { return failing_allocations::fails() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) noexcept { return failing_allocations::fails() ? nullptr : __libc_calloc(count, size); }
void* realloc(void* block, size_t size) noexcept { return failing_allocations::fails() ? nullptr : __libc_realloc(block, size); }
void free(void* block) noexcept { __libc_free(block); }
}
