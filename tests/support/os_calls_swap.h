// Swaps one entry of the OS layer's table of calls (src/os_misc/os_calls.h)
// for the life of a scope, so that a test can make the system refuse what it
// can refuse (a mutex, a semaphore, a thread, a socket) or behave as it
// rarely does (a clock that goes backwards). The real call is put back when
// the scope ends. Swap only while no thread of the library runs.
#pragma once

#include "os_misc/os_calls.h"

namespace zorvtest {

template <typename Call>
class SwappedCall {
public:
    SwappedCall(Call ZORV::OsCalls::*entry, Call replacement)
        : entry_(entry), saved_(ZORV_OS_Calls()->*entry) {
        ZORV_OS_Calls()->*entry_ = replacement;
    }
    ~SwappedCall() { ZORV_OS_Calls()->*entry_ = saved_; }
    SwappedCall(const SwappedCall&) = delete;
    SwappedCall& operator=(const SwappedCall&) = delete;

private:
    Call ZORV::OsCalls::*entry_;
    Call saved_;
};

// SwappedCall<decltype(ZORV::OsCalls::mutexInit)> without spelling the type.
template <typename Call>
SwappedCall<Call> swapCall(Call ZORV::OsCalls::*entry, Call replacement) {
    return SwappedCall<Call>(entry, replacement);
}

// The real call behind an entry, for a replacement that passes some calls on.
template <typename Call>
Call realCall(Call ZORV::OsCalls::*entry) {
    return ZORV_OS_RealCalls()->*entry;
}

}  // namespace zorvtest
