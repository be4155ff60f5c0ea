// What the processor offers beyond the build's baseline, as the C library's loader found it.
//
// Not through the compiler's CPU-model table where the C library has its own: that table is
// filled by a start-up constructor that asks a dozen CPUID leaves, and under a hypervisor each
// one traps (about 5 µs here), in every process, whether it runs the wide code or not. The
// loader has asked them already at every start, and its table says what is usable.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#if __has_include(<sys/platform/x86.h>)
// The header is written for C: its functions return _Bool, which clang's C++ does not know.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define VELKOR_CPU_FROM_LIBC 1
#else
#include <cpuid.h>
#endif
#endif

namespace velkor {

struct CpuFeatures {
    bool avx2 = false;
    bool f16c = false;
};

#if defined(VELKOR_CPU_FROM_LIBC)
inline const CpuFeatures& cpu_features() {
    // Active: the processor has it and the system saves the registers it uses.
    static const CpuFeatures features{static_cast<bool>(CPU_FEATURE_ACTIVE(AVX2)),
                                      static_cast<bool>(CPU_FEATURE_ACTIVE(F16C))};
    return features;
}
#elif defined(__x86_64__) && defined(__GNUC__)
inline const CpuFeatures& cpu_features() {
    static const CpuFeatures features = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // F16C from CPUID itself: not every compiler's table knows its name.
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
        return CpuFeatures{static_cast<bool>(__builtin_cpu_supports("avx2")),
                           __builtin_cpu_supports("avx") && f16c};
    }();
    return features;
}
#else
inline const CpuFeatures& cpu_features() {
    static const CpuFeatures none;
    return none;
}
#endif

inline bool has_avx2() { return cpu_features().avx2; }
inline bool has_f16c() { return cpu_features().f16c; }

}  // namespace velkor
