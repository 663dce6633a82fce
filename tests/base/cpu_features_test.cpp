// The library asks the processor itself which vector instructions it may use
// (at the first decode, not while it loads); its answer must be the
// compiler's run-time answer on this machine.
#include <gtest/gtest.h>

#include "base/cpu_features.h"

namespace {

TEST(CpuFeatures, AgreeWithTheCompilersRunTimeProbe) {
    __builtin_cpu_init();
    const ZORV::CpuFeatures cpu = ZORV::probeCpuFeatures();
    EXPECT_EQ(__builtin_cpu_supports("sse2") != 0, cpu.sse2);
    EXPECT_EQ(__builtin_cpu_supports("ssse3") != 0, cpu.ssse3);
    EXPECT_EQ(__builtin_cpu_supports("avx2") != 0, cpu.avx2);
}

}  // namespace
