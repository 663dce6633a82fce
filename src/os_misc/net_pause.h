// A pause of a stream between two connections (before a reconnect) that
// another thread can end at once: closing the stream must not wait for it.
// Not part of the host interface.
#pragma once

#include "base/zorv_base.h"

namespace ZORV {
namespace os {

struct NetPause {
    int signal;  // an eventfd, readable once the pauses are ended; -1 when none could be had
};

// Sets the pause up; false when the system has no descriptor for it (the
// pause then cannot be ended early, but still ends on time).
ZORV_LOCAL bool openPause(NetPause* pause);
ZORV_LOCAL void closePause(NetPause* pause);
// Waits `ms` milliseconds, or less when the pauses are ended meanwhile or
// already were. True when they were ended.
ZORV_LOCAL bool pauseFor(NetPause* pause, unsigned int ms);
// From any thread: ends the pause under way and every later one at once.
ZORV_LOCAL void endPauses(NetPause* pause);

}  // namespace os
}  // namespace ZORV
