// Host-name lookups bounded in time. The system's getaddrinfo gives no
// bound of its own (a silent name server holds it for many seconds), so a
// name is looked up on a short-lived thread while the caller waits on a
// descriptor that the thread signals; a caller whose time ran out leaves,
// and the thread cleans up after itself when its lookup ends. No lock is
// shared between lookups, so a slow one delays nobody else.
//
// Nothing waits for a lookup thread: not the caller after its time, not the
// process at its exit, not the host's dlclose (background_thread.h pins the
// library before the first thread starts).
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "os_misc/background_thread.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"
#include "base/thread_checker.h"

namespace ZORV {
namespace os {

namespace {

// One lookup, shared by the caller and the lookup thread; whichever lets
// go last frees it. It lives on the C heap, not in the memory pool: a
// thread whose caller gave up may still finish after the host has shut the
// library's pool down.
struct Lookup {
    std::atomic<int> holders;
    int signal;          // eventfd the thread writes to when the answer is in
    int status;          // getaddrinfo's result
    addrinfo* answer;    // its list, until the caller takes it
    char service[8];
    char host[1];        // the name, terminated; allocated to its length
};

// The atomic count orders both sides' work before the free; the thread
// checker is told so.
void letGo(Lookup* lookup) {
    ZORV_HAPPENS_BEFORE(&lookup->holders);
    if (lookup->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ZORV_HAPPENS_AFTER(&lookup->holders);
    if (lookup->answer) calls().freeaddrinfo(lookup->answer);
    calls().close(lookup->signal);
    free(lookup);
}

addrinfo streamHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return hints;
}

void* runLookup(void* argument) {
    Lookup* lookup = static_cast<Lookup*>(argument);
    addrinfo hints = streamHints(0);
    lookup->status = calls().getaddrinfo(lookup->host, lookup->service, &hints, &lookup->answer);
    if (lookup->status != 0) lookup->answer = nullptr;
    // The answer is complete before the caller learns of it through the
    // descriptor, an ordering the thread checker cannot see by itself.
    ZORV_HAPPENS_BEFORE(&lookup->signal);
    uint64_t one = 1;
    ssize_t written = calls().write(lookup->signal, &one, sizeof(one));
    (void)written;
    letGo(lookup);
    return nullptr;
}

Lookup* newLookup(const char* host, unsigned short port) {
    size_t length = strlen(host);
    Lookup* lookup = static_cast<Lookup*>(malloc(sizeof(Lookup) + length));
    if (!lookup) return nullptr;
    lookup->signal = calls().eventfd(0, EFD_CLOEXEC);
    if (lookup->signal < 0) {
        free(lookup);
        return nullptr;
    }
    new (&lookup->holders) std::atomic<int>(2);
    lookup->status = EAI_AGAIN;
    lookup->answer = nullptr;
    snprintf(lookup->service, sizeof(lookup->service), "%u", static_cast<unsigned int>(port));
    memcpy(lookup->host, host, length + 1);
    return lookup;
}

}  // namespace

int lookUpAddresses(const char* host, unsigned short port, unsigned int deadline, bool bounded, addrinfo** result) {
    *result = nullptr;
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned int>(port));
    addrinfo numeric = streamHints(AI_NUMERICHOST);
    if (calls().getaddrinfo(host, service, &numeric, result) == 0) return ZORV_OK;
    *result = nullptr;

    Lookup* lookup = newLookup(host, port);
    if (!lookup) return ZORV_ERR_MEMORY;
    if (!startBackgroundThread(&runLookup, lookup)) {
        lookup->holders.store(1);
        letGo(lookup);
        return ZORV_ERR_MEMORY;
    }
    bool answered = waitForSignal(lookup->signal, deadline, bounded);
    if (answered) ZORV_HAPPENS_AFTER(&lookup->signal);
    int rc = answered ? ZORV_ERR_NET_URL : ZORV_ERR_NET_LOOKUP_TIMEOUT;
    if (answered && lookup->status == 0 && lookup->answer) {
        *result = lookup->answer;
        lookup->answer = nullptr;
        rc = ZORV_OK;
    }
    letGo(lookup);
    return rc;
}

}  // namespace os
}  // namespace ZORV
