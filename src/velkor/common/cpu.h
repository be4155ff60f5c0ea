// What the processor offers beyond the build's baseline, asked once, when first needed.
//
// Read from CPUID here rather than through the compiler's CPU-model table: that table is filled
// by a start-up constructor that asks a dozen CPUID leaves, and under a hypervisor each one
// traps (about 5 µs here), in every process, whether it runs the wide code or not.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace velkor {

struct CpuFeatures {
    bool avx2 = false;
    bool f16c = false;
};

#if defined(__x86_64__) && defined(__GNUC__)
inline const CpuFeatures& cpu_features() {
    static const CpuFeatures features = [] {
        CpuFeatures found;
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const unsigned top = __get_cpuid_max(0, nullptr);
        if (top < 1) return found;
        __cpuid(1, eax, ebx, ecx, edx);
        // Both widen the vector registers: the processor must have AVX and the system save its
        // state (SSE and AVX bits of XCR0).
        if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return found;
        unsigned xcr0 = 0, xcr0_high = 0;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
        if ((xcr0 & 0x6) != 0x6) return found;
        found.f16c = (ecx & bit_F16C) != 0;
        if (top >= 7) {
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            found.avx2 = (ebx & bit_AVX2) != 0;
        }
        return found;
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
