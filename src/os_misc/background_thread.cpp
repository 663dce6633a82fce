// Short-lived threads of the OS layer and the caller's bounded wait for them.
#include "os_misc/background_thread.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>

#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"

namespace ZORV {
namespace os {

namespace {

pthread_once_t gPinOnce = PTHREAD_ONCE_INIT;

// Marks the library, already loaded, as never to be unmapped. The handle is
// kept for good: closing it would undo nothing, and nothing needs it.
void pinLibrary() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&startBackgroundThread), &self) == 0 || !self.dli_fname) return;
    void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    (void)handle;
}

}  // namespace

bool startBackgroundThread(void* (*start)(void*), void* argument) {
    calls().once(&gPinOnce, &pinLibrary);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_attr_setstacksize(&attributes, libraryThreadStackBytes()) != 0) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    bool started = calls().threadCreate(&thread, &attributes, start, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

bool waitForSignal(int signal, unsigned int deadline, bool bounded) {
    for (;;) {
        pollfd entry{};
        entry.fd = signal;
        entry.events = POLLIN;
        unsigned int remaining = bounded ? msUntil(deadline) : 0;
        int wait = !bounded ? -1 : (remaining > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(remaining));
        int ready = calls().poll(&entry, 1, wait);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace os
}  // namespace ZORV
