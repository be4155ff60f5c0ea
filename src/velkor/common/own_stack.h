// Work run on a stack of its own, whatever stack the calling thread was given: for libraries whose
// frames go deeper than a small `ulimit -s` holds, or than the program can know (a crypto
// library's depend on the processor). Header-only: the modules of our own take it too.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELKOR_OWN_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKOR_OWN_STACK_ASAN 1
#endif
#endif
#ifdef VELKOR_OWN_STACK_ASAN
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace velkor {

namespace own_stack_detail {

struct Switch {
    void (*run)(void* work);
    void* work;
    ucontext_t caller{}, callee{};
    // For the address sanitizer, which must be told of every change of stack.
    void* caller_fake_stack = nullptr;
    const void* caller_bottom = nullptr;
    size_t caller_size = 0;
};

// The first frame on the stack. The switch's address comes in two halves: makecontext hands a
// function ints only.
inline void entry(unsigned high, unsigned low) {
    auto& to = *reinterpret_cast<Switch*>(static_cast<uintptr_t>(high) << 32 | static_cast<uintptr_t>(low));
#ifdef VELKOR_OWN_STACK_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &to.caller_bottom, &to.caller_size);
#endif
    to.run(to.work);
#ifdef VELKOR_OWN_STACK_ASAN
    __sanitizer_start_switch_fiber(nullptr, to.caller_bottom, to.caller_size);
#endif
    // Returns to `caller`, the context's link.
}

// The address sanitizer's own swapcontext warns at its first call that it cannot follow the
// switch; the fiber calls around it tell it of each switch, so the C library's is called, the
// next one after the caller's object.
inline int swap(ucontext_t* from, ucontext_t* to) {
#ifdef VELKOR_OWN_STACK_ASAN
    using Swap = int (*)(ucontext_t*, const ucontext_t*);
    static const auto libc_swap = reinterpret_cast<Swap>(::dlvsym(RTLD_NEXT, "swapcontext", "GLIBC_2.2.5"));
    if (libc_swap) return libc_swap(from, to);
#endif
    return ::swapcontext(from, to);
}

}  // namespace own_stack_detail

// Runs `work()` on a stack of `size` bytes, mapped for the call with a page below it that no
// access passes, on the calling thread, and returns when it ends: 0, or the errno of what kept it
// from running (ENOMEM: no room for the stack). Not on a thread of its own: under a limit of
// address space the C library cannot give a new thread a heap of its own, and then maps a page for
// each block asked for there, or ends the process where the thread's local data cannot be had.
// `work` lets no exception out.
template <class Work>
int run_on_own_stack(size_t size, Work& work) noexcept {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void* mapped = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return errno;
    int fault = 0;
    own_stack_detail::Switch to{[](void* w) { (*static_cast<Work*>(w))(); }, &work};
    char* const bottom = static_cast<char*>(mapped) + guard;
    if (::mprotect(mapped, guard, PROT_NONE) != 0 || ::getcontext(&to.callee) != 0) {
        fault = errno;
    } else {
        to.callee.uc_stack.ss_sp = bottom;
        to.callee.uc_stack.ss_size = size;
        to.callee.uc_link = &to.caller;
        const auto address = reinterpret_cast<uintptr_t>(&to);
        ::makecontext(&to.callee, reinterpret_cast<void (*)()>(&own_stack_detail::entry), 2,
                      static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xffffffffu));
#ifdef VELKOR_OWN_STACK_ASAN
        __sanitizer_start_switch_fiber(&to.caller_fake_stack, bottom, size);
#endif
        if (own_stack_detail::swap(&to.caller, &to.callee) != 0) fault = errno;
#ifdef VELKOR_OWN_STACK_ASAN
        __sanitizer_finish_switch_fiber(to.caller_fake_stack, nullptr, nullptr);
#endif
    }
    ::munmap(mapped, guard + size);
    return fault;
}

}  // namespace velkor
