// The vector instructions this processor offers, asked of the processor
// itself when first needed (never while the library loads).
#pragma once

namespace ZORV {

struct CpuFeatures {
    bool sse2;
    bool ssse3;
    bool avx2;  // the processor has it and the system saves its registers
};

// Asks the processor on every call; callers keep what they need.
CpuFeatures probeCpuFeatures();

}  // namespace ZORV
