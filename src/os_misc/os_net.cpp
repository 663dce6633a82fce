// The socket layer over BSD sockets: TCP connections to every address of a
// host (IPv6 and IPv4, attempts overlapping as RFC 8305 has them) opened
// within a time-out, whole-buffer sends, sized
// receives and byte-wise line receives, each bounded in time as a whole and
// each endable from another thread (netWake). The bytes themselves travel
// through the connection's transport (net_connection.h).
#include "os_misc/os_net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <new>

#include "memory/memory.h"
#include "net/net.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"

namespace ZORV {
namespace os {

namespace {

const char kSource[] = "src/os_misc";
const intptr_t kNoConnection = -1;

void* handleOf(NetConnection* connection) { return connection; }
bool isNoConnection(const void* handle) { return !handle || reinterpret_cast<intptr_t>(handle) == kNoConnection; }
NetConnection* connectionOf(const void* handle) {
    return isNoConnection(handle) ? nullptr : static_cast<NetConnection*>(const_cast<void*>(handle));
}

// Whole calls are timed on the cheaper clock: read once per call, and again
// only when a call has to wait on.
bool isReached(unsigned int deadline) { return deadline - coarseMonotonicMs() - 1u >= 0x7FFFFFFFu; }

int pollWait(unsigned int remainingMs) {
    return remainingMs > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(remainingMs);
}

bool setBlocking(int descriptor, bool blocking) {
    int flags = calls().fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return calls().fcntl(descriptor, F_SETFL, flags) == 0;
}

// Each single send or receive waits at most the time-out; the deadlines of
// whole calls are checked between them.
void setTransferTimeouts(int descriptor, unsigned int timeoutMs) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeoutMs / 1000u);
    limit.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000u) * 1000u);
    calls().setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    calls().setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

enum class Attempt { Connected, Refused, TimedOut, NoSocket };

// RFC 8305: the next address is tried this long after the previous attempt
// began while that one still runs; the first to connect wins.
const unsigned int kNextAttemptDelayMs = 250;
// Attempts under way at once at most; further addresses wait for a slot.
const int kMaxPendingAttempts = 16;

enum class Start { Pending, ConnectedNow, Failed, NoSocket };

// Starts a non-blocking connection attempt to one address.
Start startAttempt(const addrinfo& address, int* descriptor) {
    // Close-on-exec keeps the connection out of programs the host starts.
    int socketDescriptor = calls().socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketDescriptor < 0) return Start::NoSocket;
    *descriptor = socketDescriptor;
    if (calls().connect(socketDescriptor, address.ai_addr, address.ai_addrlen) == 0) return Start::ConnectedNow;
    if (errno == EINPROGRESS || errno == EINTR) return Start::Pending;
    calls().close(socketDescriptor);
    return Start::Failed;
}

// Makes a connected socket the connection's: blocking, with the time-outs.
bool takeConnected(int descriptor, unsigned int timeoutMs) {
    if (!setBlocking(descriptor, true)) return false;
    setTransferTimeouts(descriptor, timeoutMs);
    return true;
}

bool attemptSucceeded(int descriptor) {
    int error = 0;
    socklen_t length = sizeof(error);
    return calls().getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The addresses in the order they are tried: the lookup's order, but the
// families taking turns, beginning with the family of the first address
// (RFC 8305, section 4), so that a broken path of one family costs one
// attempt's delay, not one per address.
class AddressOrder {
public:
    explicit AddressOrder(const addrinfo* list)
        : family_(list ? list->ai_family : AF_UNSPEC), same_(list), other_(list), sameTurn_(true) {
        skip(&same_, true);
        skip(&other_, false);
    }
    const addrinfo* next() {
        const addrinfo** from = (sameTurn_ && same_) || !other_ ? &same_ : &other_;
        const addrinfo* address = *from;
        if (!address) return nullptr;
        bool same = from == &same_;
        *from = address->ai_next;
        skip(from, same);
        sameTurn_ = !same;
        return address;
    }

private:
    void skip(const addrinfo** cursor, bool same) {
        while (*cursor && ((*cursor)->ai_family == family_) != same) *cursor = (*cursor)->ai_next;
    }

    int family_;
    const addrinfo* same_;
    const addrinfo* other_;
    bool sameTurn_;
};

// The attempts under way.
class PendingAttempts {
public:
    PendingAttempts() : count_(0) {}
    ~PendingAttempts() {
        for (int i = 0; i < count_; i++) calls().close(descriptors_[i]);
    }
    bool full() const { return count_ == kMaxPendingAttempts; }
    bool empty() const { return count_ == 0; }
    void add(int descriptor) { descriptors_[count_++] = descriptor; }

    // Waits up to `waitMs` for attempts to end. The first that connected is
    // taken out and handed back (-1 for none); the failed ones are closed and
    // counted in `*failed`.
    int waitForOne(unsigned int waitMs, int* failed) {
        pollfd entries[kMaxPendingAttempts];
        for (int i = 0; i < count_; i++) {
            entries[i].fd = descriptors_[i];
            entries[i].events = POLLOUT;
            entries[i].revents = 0;
        }
        int ready = calls().poll(entries, static_cast<nfds_t>(count_), pollWait(waitMs));
        if (ready <= 0) return -1;
        int winner = -1;
        int kept = 0;
        for (int i = 0; i < count_; i++) {
            int descriptor = descriptors_[i];
            if (entries[i].revents == 0 || winner >= 0) {
                descriptors_[kept++] = descriptor;
            } else if (winner < 0 && attemptSucceeded(descriptor)) {
                winner = descriptor;
            } else {
                calls().close(descriptor);
                (*failed)++;
            }
        }
        count_ = kept;
        return winner;
    }

private:
    int descriptors_[kMaxPendingAttempts];
    int count_;
};

// Connects to the first address that answers. An attempt starts at once,
// the next one kNextAttemptDelayMs later while the earlier ones still run,
// or at once when an attempt failed; the first connection made is kept and
// the attempts still under way are closed. Everything ends by `deadline`
// (a deadline already passed still tries each address once, without
// waiting). Refused when some address refused and none connected.
Attempt connectToAny(const addrinfo* list, unsigned int deadline, unsigned int timeoutMs, int* descriptor) {
    AddressOrder order(list);
    PendingAttempts pending;
    const addrinfo* next = order.next();
    bool refused = false;
    bool anySocket = false;
    unsigned int nextStart = monotonicMs();
    for (;;) {
        bool timeLeft = msUntil(deadline) != 0;
        if (next && !pending.full() && (pending.empty() || msUntil(nextStart) == 0 || !timeLeft)) {
            int started = -1;
            Start start = startAttempt(*next, &started);
            next = order.next();
            if (start == Start::NoSocket) continue;
            anySocket = true;
            if (start == Start::Failed) {
                refused = true;
                continue;
            }
            if (start == Start::ConnectedNow) {
                if (takeConnected(started, timeoutMs)) {
                    *descriptor = started;
                    return Attempt::Connected;
                }
                calls().close(started);
                refused = true;
                continue;
            }
            pending.add(started);
            nextStart = monotonicMs() + kNextAttemptDelayMs;
            continue;
        }
        if (pending.empty()) break;
        unsigned int waitMs = msUntil(deadline);
        if (next && !pending.full() && msUntil(nextStart) < waitMs) waitMs = msUntil(nextStart);
        int failed = 0;
        int winner = pending.waitForOne(waitMs, &failed);
        if (winner >= 0) {
            if (takeConnected(winner, timeoutMs)) {
                *descriptor = winner;
                return Attempt::Connected;
            }
            calls().close(winner);
            failed++;
        }
        if (failed) {
            refused = true;
            nextStart = monotonicMs();
        }
        if (!timeLeft && !next) break;
    }
    if (!anySocket) return Attempt::NoSocket;
    return refused ? Attempt::Refused : Attempt::TimedOut;
}

NetConnection* newConnection(int descriptor, unsigned int timeoutMs) {
    void* memory = poolAlloc(static_cast<int>(sizeof(NetConnection)), kSource, __LINE__);
    if (!memory) return nullptr;
    NetConnection* connection = new (memory) NetConnection;
    connection->descriptor = descriptor;
    connection->timeoutMs = timeoutMs;
    connection->transport = &tcpTransport();
    connection->layerState = nullptr;
    connection->deadline = 0;
    connection->hasDeadline = 0;
    connection->broken = 0;
    connection->woken.store(0);
    return connection;
}

bool isUsable(const NetConnection& connection) { return !connection.broken && !connection.woken.load(); }

// Ends a transfer that failed: the connection's byte stream cannot be
// trusted any more.
int breakConnection(NetConnection* connection) {
    connection->broken = 1;
    return ZORV_ERR_NET_SOCKET_ERROR;
}

// Receives until at least `minimum` of at most `size` bytes are in, the peer
// ends the stream or the call's time runs out. `*received` counts what
// arrived either way.
int receiveUpTo(NetConnection* connection, char* buffer, unsigned int minimum, unsigned int size,
                unsigned int* received) {
    *received = 0;
    if (!isUsable(*connection)) return ZORV_ERR_NET_SOCKET_ERROR;
    unsigned int deadline = 0;
    bool bounded = transferDeadline(*connection, &deadline);
    while (*received < minimum) {
        unsigned int got = 0;
        int rc = connection->transport->receive(connection, buffer + *received, size - *received, &got);
        if (rc != ZORV_OK) return breakConnection(connection);
        if (got == 0) break;
        *received += got;
        if (*received < minimum && bounded && isReached(deadline)) return breakConnection(connection);
    }
    return ZORV_OK;
}

// Plain TCP.

int tcpSend(NetConnection* connection, const char* data, unsigned int length, unsigned int* sent) {
    *sent = 0;
    for (;;) {
        if (connection->woken.load()) return ZORV_ERR_NET_SOCKET_ERROR;
        // MSG_NOSIGNAL: a peer that has gone away must give an error code,
        // not a SIGPIPE that ends the host process.
        ssize_t n = calls().send(connection->descriptor, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ZORV_ERR_NET_SOCKET_ERROR;
        *sent = static_cast<unsigned int>(n);
        return ZORV_OK;
    }
}

int tcpReceive(NetConnection* connection, char* buffer, unsigned int size, unsigned int* received) {
    *received = 0;
    for (;;) {
        ssize_t n = calls().recv(connection->descriptor, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A wake-up shuts the socket down, which ends the receive as if the
        // peer had closed: that is a failure, not the end of the stream.
        if (connection->woken.load()) return ZORV_ERR_NET_SOCKET_ERROR;
        if (n < 0) return ZORV_ERR_NET_SOCKET_ERROR;
        *received = static_cast<unsigned int>(n);
        return ZORV_OK;
    }
}

const NetTransport kTcpTransport = {&tcpSend, &tcpReceive, nullptr};

}  // namespace

const NetTransport& tcpTransport() { return kTcpTransport; }

unsigned int monotonicMs() {
    timespec now{};
    calls().clockGetTime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned int>(now.tv_sec) * 1000u + static_cast<unsigned int>(now.tv_nsec / 1000000);
}

bool transferDeadline(const NetConnection& connection, unsigned int* deadline) {
    // A deadline set on the connection comes before one time-out from now
    // wherever it is used (a read of the stream, an opening), so the clock
    // need not be read for every call.
    if (connection.hasDeadline) {
        *deadline = connection.deadline;
        return true;
    }
    *deadline = coarseMonotonicMs() + connection.timeoutMs;
    return connection.timeoutMs != 0;
}

unsigned int coarseMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<unsigned int>(now.tv_sec) * 1000u + static_cast<unsigned int>(now.tv_nsec / 1000000);
}

unsigned int msUntil(unsigned int deadline) {
    unsigned int left = deadline - monotonicMs();
    // More than half the clock's range ahead means the deadline lies behind.
    return left > 0x7FFFFFFFu ? 0 : left;
}

int netConnect(const char* host, unsigned short port, unsigned int deadline, void** handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    *handle = reinterpret_cast<void*>(kNoConnection);
    if (!host) return ZORV_ERR_INVALID_PARAM;
    unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);

    // A time-out of 0 lets the lookup take as long as it takes; the
    // connection attempt itself then does not wait.
    addrinfo* addresses = nullptr;
    int rc = lookUpAddresses(host, port, deadline, timeoutMs != 0, &addresses);
    if (rc != ZORV_OK) return rc;

    int descriptor = -1;
    Attempt outcome = connectToAny(addresses, deadline, timeoutMs, &descriptor);
    calls().freeaddrinfo(addresses);
    if (outcome == Attempt::NoSocket) return ZORV_ERR_MEMORY;
    if (outcome == Attempt::TimedOut) return ZORV_ERR_NET_CONNECT;

    NetConnection* connection = newConnection(descriptor, timeoutMs);
    if (!connection) {
        if (descriptor >= 0) calls().close(descriptor);
        return ZORV_ERR_MEMORY;
    }
    // A refusal is not reported here: the first send or receive reports it.
    if (outcome == Attempt::Refused) connection->broken = 1;
    *handle = handleOf(connection);
    return ZORV_OK;
}

void netSetDeadline(const void* handle, unsigned int deadline) {
    NetConnection* connection = connectionOf(handle);
    if (!connection) return;
    connection->deadline = deadline;
    connection->hasDeadline = 1;
}

int netReadAtLeast(const void* handle, char* buffer, unsigned int minimum, unsigned int size,
                   unsigned int* received) {
    NetConnection* connection = connectionOf(handle);
    if (received) *received = 0;
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    if (!received || !buffer || minimum > size) return ZORV_ERR_INVALID_PARAM;
    return receiveUpTo(connection, buffer, minimum, size, received);
}

void netClearDeadline(const void* handle) {
    NetConnection* connection = connectionOf(handle);
    if (connection) connection->hasDeadline = 0;
}

void netWake(const void* handle) {
    NetConnection* connection = connectionOf(handle);
    if (!connection) return;
    connection->woken.store(1);
    // Ends a receive or send that waits on the socket, in this thread or
    // another, whatever layer waits there.
    if (connection->descriptor >= 0) calls().shutdown(connection->descriptor, SHUT_RDWR);
}

}  // namespace os
}  // namespace ZORV

using ZORV::os::NetConnection;

extern "C" {

// The layer keeps no state of its own beyond each connection and lookup, so
// setting it up and down needs nothing and is safe from any thread at any
// time; both stay for the hosts that call them.
int ZORV_OS_Net_Init() { return ZORV_OK; }

int ZORV_OS_Net_Shutdown() { return ZORV_OK; }

int ZORV_OS_Net_Connect(const char* host, unsigned short port, void** handle) {
    unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    return ZORV::os::netConnect(host, port, ZORV::os::monotonicMs() + timeoutMs, handle);
}

int ZORV_OS_Net_Close(const void* handle) {
    NetConnection* connection = ZORV::os::connectionOf(handle);
    if (!connection) return ZORV_OK;
    if (connection->transport->release) connection->transport->release(connection);
    if (connection->descriptor >= 0) ZORV::os::calls().close(connection->descriptor);
    connection->~NetConnection();
    ZORV::poolFree(connection, ZORV::os::kSource, __LINE__);
    return ZORV_OK;
}

int ZORV_OS_Net_Write(const void* handle, const char* data, unsigned int length) {
    NetConnection* connection = ZORV::os::connectionOf(handle);
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    if (!data && length != 0) return ZORV_ERR_INVALID_PARAM;
    if (!ZORV::os::isUsable(*connection)) return ZORV_ERR_NET_SOCKET_ERROR;
    unsigned int deadline = 0;
    bool bounded = ZORV::os::transferDeadline(*connection, &deadline);
    unsigned int done = 0;
    while (done < length) {
        unsigned int sent = 0;
        if (connection->transport->send(connection, data + done, length - done, &sent) != ZORV_OK)
            return ZORV::os::breakConnection(connection);
        done += sent;
        if (done < length && bounded && ZORV::os::isReached(deadline)) return ZORV::os::breakConnection(connection);
    }
    return ZORV_OK;
}

int ZORV_OS_Net_Read(const void* handle, char* buffer, unsigned int size, unsigned int* received) {
    NetConnection* connection = ZORV::os::connectionOf(handle);
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    if (!received || (!buffer && size != 0)) return ZORV_ERR_INVALID_PARAM;
    return ZORV::os::receiveUpTo(connection, buffer, size, size, received);
}

int ZORV_OS_Net_ReadLine(const void* handle, char* buffer, unsigned int length) {
    if (!buffer) return ZORV_ERR_INVALID_PARAM;
    // A zero-length buffer has no room even for the terminator.
    if (length > 0) buffer[0] = 0;
    NetConnection* connection = ZORV::os::connectionOf(handle);
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    if (length == 0) return ZORV_ERR_INVALID_PARAM;
    if (!ZORV::os::isUsable(*connection)) return ZORV_ERR_NET_SOCKET_ERROR;

    unsigned int deadline = 0;
    bool bounded = ZORV::os::transferDeadline(*connection, &deadline);
    unsigned int stored = 0;
    int rc = ZORV_OK;
    // One byte per receive, so that nothing past the line end leaves the socket.
    while (stored < length) {
        char byte = 0;
        unsigned int got = 0;
        if (connection->transport->receive(connection, &byte, 1, &got) != ZORV_OK) {
            rc = ZORV::os::breakConnection(connection);
            break;
        }
        if (got != 1 || byte == '\n') break;
        if (byte != '\r') buffer[stored++] = byte;
        if (bounded && ZORV::os::isReached(deadline)) {
            rc = ZORV::os::breakConnection(connection);
            break;
        }
    }
    // A full buffer gives up its last byte to the terminator.
    buffer[stored == length ? length - 1 : stored] = 0;
    return rc;
}

}  // extern "C"
