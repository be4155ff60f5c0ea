#include "velkor/common/cpu.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace velkor::testing {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// A feature read wrong would quietly send every wide loop down its plain path. The compiler's
// own table, filled by its start-up probe in this program, must agree on the processor the
// tests run on.
TEST(CpuFeatures, AgreeWithTheCompilersOwnProbe) {
    __builtin_cpu_init();
    EXPECT_EQ(has_avx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c_bit = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    EXPECT_EQ(has_f16c(), __builtin_cpu_supports("avx") && f16c_bit);
    // Asked once: a second read gives the same.
    EXPECT_EQ(&cpu_features(), &cpu_features());
}
#endif

}  // namespace
}  // namespace velkor::testing
