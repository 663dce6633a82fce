/*
 * Times a wait by polling an eventfd until a deadline; a write from another thread makes it
 * readable and so cuts the wait short.
 */
#include "os_misc/net_pause.h"

#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <climits>

#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"

namespace ZORV {
namespace os {

bool openPause(NetPause* pause) {
    pause->signal = calls().eventfd(0, EFD_CLOEXEC);
    return pause->signal >= 0;
}

void closePause(NetPause* pause) {
    if (pause->signal >= 0) calls().close(pause->signal);
    pause->signal = -1;
}

bool pauseFor(NetPause* pause, unsigned int ms) {
    unsigned int deadline = monotonicMs() + ms;
    for (;;) {
        unsigned int left = msUntil(deadline);
        // Without a descriptor the wait sleeps in slices of at most one second, which also keeps
        // the microsecond product from overflowing: 2500 ms becomes about 1000, 1000 and 500.
        if (pause->signal < 0) {
            if (left == 0) return false;
            calls().sleepMicroseconds(left > 1000 ? 1000u * 1000u : left * 1000u);
            continue;
        }
        pollfd entry{};
        entry.fd = pause->signal;
        entry.events = POLLIN;
        int ready = calls().poll(&entry, 1, left > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(left));
        // The counter is not read back, so it stays readable and later pauses return true at once.
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void endPauses(NetPause* pause) {
    if (pause->signal < 0) return;
    uint64_t one = 1;
    ssize_t written = calls().write(pause->signal, &one, sizeof(one));
    (void)written;
}

}  // namespace os
}  // namespace ZORV
