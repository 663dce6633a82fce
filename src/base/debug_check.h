// ZORV_DCHECK(condition): an invariant that the code relies on but cannot
// report as a result code. Checked in the sanitizer and fuzz builds
// (ZORV_DCHECKS defined), where a broken invariant stops the process at once
// with the condition, file and line, so that a fuzzer or a test meets state
// corruption where it happens and not where it later shows. Compiled out
// elsewhere: the condition is not evaluated. Not part of the host interface.
#pragma once

#include "os_misc/os_misc.h"

#if defined(ZORV_DCHECKS)
#define ZORV_DCHECK(condition)                                                           \
    ((condition) ? static_cast<void>(0)                                                  \
                 : ::ZORV::debugCheckFailed(#condition, __FILE__, ZORV_DCHECK_LINE_(__LINE__)))
#define ZORV_DCHECK_LINE_(line) ZORV_DCHECK_TEXT_(line)
#define ZORV_DCHECK_TEXT_(line) #line

namespace ZORV {
[[noreturn]] inline void debugCheckFailed(const char* condition, const char* file, const char* line) {
    ZORV_OS_Debug_OutputStr("invariant broken: ");
    ZORV_OS_Debug_OutputStr(condition);
    ZORV_OS_Debug_OutputStr(" at ");
    ZORV_OS_Debug_OutputStr(file);
    ZORV_OS_Debug_OutputStr(":");
    ZORV_OS_Debug_OutputStr(line);
    ZORV_OS_Debug_OutputStr("\n");
    __builtin_trap();
}
}  // namespace ZORV
#else
#define ZORV_DCHECK(condition) static_cast<void>(sizeof(condition))
#endif
