// The socket layer over BSD sockets: IPv4 TCP connections opened with a
// time-out, whole-buffer sends, sized receives and byte-wise line receives.
#include "os_misc/os_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/net.h"
#include "os_misc/os_misc.h"

namespace {

// Host-name lookups return their result in shared storage; this lock
// serialises them.
ZORV_OS_CRITICALSECTION* gNetCrit = nullptr;
unsigned char gNetInitialised = 0;

const intptr_t kNoConnection = -1;

int descriptorOf(const void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }
void* handleOf(intptr_t descriptor) { return reinterpret_cast<void*>(descriptor); }
bool isNoConnection(const void* handle) { return reinterpret_cast<intptr_t>(handle) == kNoConnection; }

unsigned int monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned int>(now.tv_sec) * 1000u + static_cast<unsigned int>(now.tv_nsec / 1000000);
}

// Looks the name up inside the network lock and copies the first IPv4
// address out of the shared result before the lock is left.
int lookUpHost(const char* host, in_addr_t* address) {
    int rc = ZORV_OS_CriticalSection_Enter(gNetCrit);
    if (rc != ZORV_OK) return rc;
    hostent* entry = gethostbyname(host);
    bool found = entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list &&
                 entry->h_addr_list[0];
    if (found) {
        in_addr first;
        const char* bytes = entry->h_addr_list[0];
        char* target = reinterpret_cast<char*>(&first);
        for (int i = 0; i < 4; i++) target[i] = bytes[i];
        *address = first.s_addr;
    }
    ZORV_OS_CriticalSection_Leave(gNetCrit);
    return found ? ZORV_OK : ZORV_ERR_NET_URL;
}

int resolve(const char* host, in_addr_t* address) {
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        *address = dotted;
        return ZORV_OK;
    }
    return lookUpHost(host, address);
}

// Waits until the connecting socket is writable (connected, or failed with an
// error that the first send or receive reports). Signals do not cut the wait
// short. poll rather than select, so that a host process holding many
// descriptors cannot push this one beyond a fixed-size descriptor set.
bool waitUntilWritable(int descriptor, unsigned int timeoutMs) {
    unsigned int start = monotonicMilliseconds();
    unsigned int remaining = timeoutMs;
    for (;;) {
        pollfd entry{};
        entry.fd = descriptor;
        entry.events = POLLOUT;
        int wait = remaining > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(remaining);
        int ready = poll(&entry, 1, wait);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
        unsigned int elapsed = monotonicMilliseconds() - start;
        if (elapsed >= timeoutMs) return false;
        remaining = timeoutMs - elapsed;
    }
}

bool setBlocking(int descriptor, bool blocking) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(descriptor, F_SETFL, flags) == 0;
}

void setTransferTimeouts(int descriptor, unsigned int timeoutMs) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeoutMs / 1000u);
    limit.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000u) * 1000u);
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

// Closes a half-made connection once and takes the caller's handle back, so
// that a later close cannot hit a descriptor that now belongs to another part
// of the process.
int failConnect(int descriptor, void** handle, int rc) {
    close(descriptor);
    *handle = handleOf(kNoConnection);
    return rc;
}

}  // namespace

extern "C" {

int ZORV_OS_Net_Init() {
    if (gNetInitialised) return ZORV_OK;
    ZORV_OS_CRITICALSECTION* lock = nullptr;
    int rc = ZORV_OS_CriticalSection_Create(&lock, false);
    if (rc != ZORV_OK) return rc;
    gNetCrit = lock;
    gNetInitialised = 1;
    return ZORV_OK;
}

int ZORV_OS_Net_Shutdown() {
    if (gNetInitialised && gNetCrit) {
        ZORV_OS_CriticalSection_Free(gNetCrit);
        gNetCrit = nullptr;
        gNetInitialised = 0;
    }
    return ZORV_OK;
}

int ZORV_OS_Net_Connect(const char* host, unsigned short port, void** handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    *handle = handleOf(kNoConnection);
    if (!host) return ZORV_ERR_INVALID_PARAM;
    unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);

    // Close-on-exec keeps the connection out of programs the host starts.
    int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return ZORV_ERR_MEMORY;
    *handle = handleOf(descriptor);

    in_addr_t address = 0;
    int rc = resolve(host, &address);
    if (rc != ZORV_OK) return failConnect(descriptor, handle, rc);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;

    if (!setBlocking(descriptor, false)) return failConnect(descriptor, handle, ZORV_ERR_NET_CONNECT);
    // A refused connection is not told apart here: the socket turns writable
    // with the error pending, and the first send or receive reports it.
    connect(descriptor, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    if (!waitUntilWritable(descriptor, timeoutMs)) return failConnect(descriptor, handle, ZORV_ERR_NET_CONNECT);
    if (!setBlocking(descriptor, true)) return failConnect(descriptor, handle, ZORV_ERR_NET_CONNECT);
    setTransferTimeouts(descriptor, timeoutMs);
    return ZORV_OK;
}

int ZORV_OS_Net_Close(const void* handle) {
    if (!isNoConnection(handle)) close(descriptorOf(handle));
    return ZORV_OK;
}

int ZORV_OS_Net_Write(const void* handle, const char* data, unsigned int length) {
    if (isNoConnection(handle)) return ZORV_ERR_NET_SOCKET_ERROR;
    if (!data && length != 0) return ZORV_ERR_INVALID_PARAM;
    int descriptor = descriptorOf(handle);
    unsigned int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone away must give an error code,
        // not a SIGPIPE that ends the host process.
        ssize_t n = send(descriptor, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ZORV_ERR_NET_SOCKET_ERROR;
        sent += static_cast<unsigned int>(n);
    }
    return ZORV_OK;
}

int ZORV_OS_Net_Read(const void* handle, char* buffer, unsigned int size, unsigned int* received) {
    if (isNoConnection(handle)) return ZORV_ERR_NET_SOCKET_ERROR;
    if (!received || (!buffer && size != 0)) return ZORV_ERR_INVALID_PARAM;
    int descriptor = descriptorOf(handle);
    *received = 0;
    while (*received < size) {
        ssize_t n = recv(descriptor, buffer + *received, size - *received, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ZORV_ERR_NET_SOCKET_ERROR;
        if (n == 0) break;
        *received += static_cast<unsigned int>(n);
    }
    return ZORV_OK;
}

int ZORV_OS_Net_ReadLine(const void* handle, char* buffer, unsigned int length) {
    if (!buffer) return ZORV_ERR_INVALID_PARAM;
    // A zero-length buffer has no room even for the terminator.
    if (length > 0) buffer[0] = 0;
    if (isNoConnection(handle)) return ZORV_ERR_NET_SOCKET_ERROR;
    if (length == 0) return ZORV_ERR_INVALID_PARAM;

    unsigned int stored = 0;
    // One byte per receive, so that nothing past the line end leaves the socket.
    while (stored < length) {
        char byte = 0;
        unsigned int got = 0;
        ZORV_OS_Net_Read(handle, &byte, 1, &got);
        if (got != 1 || byte == '\n') break;
        if (byte == '\r') continue;
        buffer[stored++] = byte;
    }
    // A full buffer gives up its last byte to the terminator.
    buffer[stored == length ? length - 1 : stored] = 0;
    return ZORV_OK;
}

}  // extern "C"
