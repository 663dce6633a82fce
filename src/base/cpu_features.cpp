// The processor's vector instructions, from cpuid and xgetbv.
#include "base/cpu_features.h"

#include <cpuid.h>

namespace ZORV {

namespace {

// The register state the system saves on a task switch (XCR0).
unsigned long long savedRegisterState() {
    unsigned int low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<unsigned long long>(high) << 32 | low;
}

}  // namespace

CpuFeatures probeCpuFeatures() {
    CpuFeatures features{false, false, false};
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
    features.sse2 = (d & bit_SSE2) != 0;
    features.ssse3 = (c & bit_SSSE3) != 0;
    // AVX2 needs the system to keep the XMM and YMM state (XCR0 bits 1, 2).
    const bool avxSaved = (c & bit_OSXSAVE) && (c & bit_AVX) && (savedRegisterState() & 6) == 6;
    if (avxSaved && __get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        features.avx2 = (b & bit_AVX2) != 0;
    }
    return features;
}

}  // namespace ZORV
