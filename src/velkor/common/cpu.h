// What the processor offers beyond the build's baseline, asked once.
#pragma once

namespace velkor {

#if defined(__x86_64__) && defined(__GNUC__)
inline bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#else
inline bool has_avx2() { return false; }
#endif

}  // namespace velkor
