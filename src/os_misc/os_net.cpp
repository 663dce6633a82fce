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
#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"
#include <cstring>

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

// Refused: the peer said no (ECONNREFUSED); Failed: any other error.
enum class Attempt { Connected, Refused, Failed, TimedOut, NoSocket };

// RFC 8305: the next address is tried this long after the previous attempt
// began while that one still runs; the first to connect wins.
const unsigned int kNextAttemptDelayMs = 250;
// Attempts under way at once at most; further addresses wait for a slot.
const int kMaxPendingAttempts = 16;

enum class Start { Pending, ConnectedNow, Refused, Failed, NoSocket };

// Starts a non-blocking connection attempt to one address.
Start startAttempt(const addrinfo& address, int* descriptor) {
    // Close-on-exec keeps the connection out of programs the host starts.
    int socketDescriptor = calls().socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketDescriptor < 0) return Start::NoSocket;
    *descriptor = socketDescriptor;
    if (calls().connect(socketDescriptor, address.ai_addr, address.ai_addrlen) == 0) return Start::ConnectedNow;
    if (errno == EINPROGRESS || errno == EINTR) return Start::Pending;
    const bool refused = errno == ECONNREFUSED;
    calls().close(socketDescriptor);
    return refused ? Start::Refused : Start::Failed;
}

// Makes a connected socket the connection's: blocking, with the time-outs.
bool takeConnected(int descriptor, unsigned int timeoutMs) {
    if (!setBlocking(descriptor, true)) return false;
    setTransferTimeouts(descriptor, timeoutMs);
    return true;
}

// The error an attempt ended with: 0 when it connected, -1 when it cannot
// be told. A connection the peer reset or closed before this looked at it
// was made all the same: it counts as connected, and the break shows on the
// first transfer as on any broken connection (49), not as a refusal.
int attemptError(int descriptor) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (calls().getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    return error == ECONNRESET || error == EPIPE ? 0 : error;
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
    // taken out and handed back (-1 for none); the others that ended are
    // closed and counted in `*refused` (the peer said no) or `*failed`.
    int waitForOne(unsigned int waitMs, int* refused, int* failed) {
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
                continue;
            }
            // A connection made and reset at once by the server is still
            // the one made: its first transfer reports the reset.
            int error = attemptError(descriptor);
            if (error == 0 || error == ECONNRESET || error == EPIPE) {
                winner = descriptor;
                continue;
            }
            calls().close(descriptor);
            if (error == ECONNREFUSED) (*refused)++;
            else (*failed)++;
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
// waiting). Refused when some address refused and none connected; Failed
// when the attempts failed otherwise.
Attempt connectToAny(const addrinfo* list, unsigned int deadline, unsigned int timeoutMs, int* descriptor) {
    AddressOrder order(list);
    PendingAttempts pending;
    const addrinfo* next = order.next();
    bool refused = false;
    bool failed = false;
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
            if (start == Start::Refused || start == Start::Failed) {
                (start == Start::Refused ? refused : failed) = true;
                continue;
            }
            if (start == Start::ConnectedNow) {
                if (takeConnected(started, timeoutMs)) {
                    *descriptor = started;
                    return Attempt::Connected;
                }
                calls().close(started);
                failed = true;
                continue;
            }
            pending.add(started);
            nextStart = monotonicMs() + kNextAttemptDelayMs;
            continue;
        }
        if (pending.empty()) break;
        unsigned int waitMs = msUntil(deadline);
        if (next && !pending.full() && msUntil(nextStart) < waitMs) waitMs = msUntil(nextStart);
        int refusals = 0;
        int failures = 0;
        int winner = pending.waitForOne(waitMs, &refusals, &failures);
        if (winner >= 0) {
            if (takeConnected(winner, timeoutMs)) {
                *descriptor = winner;
                return Attempt::Connected;
            }
            calls().close(winner);
            failures++;
        }
        if (refusals) refused = true;
        if (failures) failed = true;
        if (refusals || failures) nextStart = monotonicMs();
        if (!timeLeft && !next) break;
    }
    if (!anySocket) return Attempt::NoSocket;
    if (refused) return Attempt::Refused;
    return failed ? Attempt::Failed : Attempt::TimedOut;
}

NetConnection* newConnection(int descriptor, unsigned int timeoutMs) {
    const int recordBytes = static_cast<int>((sizeof(NetConnection) + 7u) & ~7u);
    void* memory = poolAlloc(recordBytes + static_cast<int>(kReceiveBufferSize), kSource, __LINE__);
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
    connection->peerEnded = 0;
    connection->inputEnded = 0;
    connection->receiveStart = 0;
    connection->receiveEnd = 0;
    connection->receiveBuffer = static_cast<char*>(memory) + recordBytes;
    return connection;
}

bool isUsable(const NetConnection& connection) { return !connection.broken && !connection.woken.load(); }

// Ends a transfer that failed: the connection's byte stream cannot be
// trusted any more.
int breakConnection(NetConnection* connection) {
    connection->broken = 1;
    return ZORV_ERR_NET_SOCKET_ERROR;
}

unsigned int pendingCount(const NetConnection& connection) {
    return connection.receiveEnd - connection.receiveStart;
}

// Copies up to `size` pending bytes out; how many went.
unsigned int takePending(NetConnection* connection, char* buffer, unsigned int size) {
    unsigned int count = pendingCount(*connection);
    if (count > size) count = size;
    memmove(buffer, connection->receiveBuffer + connection->receiveStart, count);
    connection->receiveStart += count;
    if (connection->receiveStart == connection->receiveEnd) connection->receiveStart = connection->receiveEnd = 0;
    return count;
}

// One receive of the transport into the free end of the buffer, within
// `deadline` when `bounded`.
int receiveOnce(NetConnection* connection, bool bounded, unsigned int deadline, bool* ended) {
    *ended = false;
    if (connection->peerEnded || connection->inputEnded) {
        *ended = true;
        return ZORV_OK;
    }
    if (!isUsable(*connection)) return ZORV_ERR_NET_SOCKET_ERROR;
    if (bounded && isReached(deadline)) return breakConnection(connection);
    if (connection->receiveStart == connection->receiveEnd) {
        connection->receiveStart = connection->receiveEnd = 0;
    } else if (connection->receiveEnd == kReceiveBufferSize) {
        if (connection->receiveStart == 0) return ZORV_ERR_INVALID_PARAM;
        unsigned int count = pendingCount(*connection);
        memmove(connection->receiveBuffer, connection->receiveBuffer + connection->receiveStart, count);
        connection->receiveStart = 0;
        connection->receiveEnd = count;
    }
    unsigned int got = 0;
    int rc = connection->transport->receive(connection, connection->receiveBuffer + connection->receiveEnd,
                                            kReceiveBufferSize - connection->receiveEnd, &got);
    if (rc != ZORV_OK) return breakConnection(connection);
    if (got == 0) {
        connection->peerEnded = 1;
        *ended = true;
        return ZORV_OK;
    }
    connection->receiveEnd += got;
    return ZORV_OK;
}

// Fills `buffer` with `size` bytes (pending ones first), or fewer when the
// peer ends the stream; `*received` counts what came either way. What is
// left to receive goes straight into `buffer` when it is large; a small rest
// is received into the receive buffer, so that a reader of small pieces
// still takes what the socket holds in one receive.
int receiveFully(NetConnection* connection, char* buffer, unsigned int size, unsigned int* received) {
    *received = takePending(connection, buffer, size);
    if (*received == size) return ZORV_OK;
    unsigned int deadline = 0;
    bool bounded = transferDeadline(*connection, &deadline);
    while (*received < size) {
        if (connection->peerEnded || connection->inputEnded) return ZORV_OK;
        if (!isUsable(*connection)) return ZORV_ERR_NET_SOCKET_ERROR;
        if (size - *received < kReceiveBufferSize / 4) {
            bool ended = false;
            int rc = receiveOnce(connection, bounded, deadline, &ended);
            if (rc != ZORV_OK) return rc;
            if (ended) return ZORV_OK;
            *received += takePending(connection, buffer + *received, size - *received);
            continue;
        }
        unsigned int got = 0;
        int rc = connection->transport->receive(connection, buffer + *received, size - *received, &got);
        if (rc != ZORV_OK) return breakConnection(connection);
        if (got == 0) {
            connection->peerEnded = 1;
            return ZORV_OK;
        }
        *received += got;
        if (*received < size && bounded && isReached(deadline)) return breakConnection(connection);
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

int netConnect(const char* host, unsigned short port, unsigned int timeoutMs, unsigned int deadline, void** handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    *handle = reinterpret_cast<void*>(kNoConnection);
    if (!host) return ZORV_ERR_INVALID_PARAM;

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
    if (outcome == Attempt::Refused) return ZORV_ERR_NET_REFUSED;
    if (outcome == Attempt::Failed) return ZORV_ERR_NET_SOCKET_ERROR;

    NetConnection* connection = newConnection(descriptor, timeoutMs);
    if (!connection) {
        if (descriptor >= 0) calls().close(descriptor);
        return ZORV_ERR_MEMORY;
    }
    *handle = handleOf(connection);
    return ZORV_OK;
}

void netSetDeadline(const void* handle, unsigned int deadline) {
    NetConnection* connection = connectionOf(handle);
    if (!connection) return;
    connection->deadline = deadline;
    connection->hasDeadline = 1;
}

const char* netPending(const void* handle, unsigned int* count) {
    NetConnection* connection = connectionOf(handle);
    *count = connection ? pendingCount(*connection) : 0;
    return connection ? connection->receiveBuffer + connection->receiveStart : nullptr;
}

void netTake(const void* handle, unsigned int count) {
    NetConnection* connection = connectionOf(handle);
    if (!connection) return;
    if (count > pendingCount(*connection)) count = pendingCount(*connection);
    connection->receiveStart += count;
    if (connection->receiveStart == connection->receiveEnd) connection->receiveStart = connection->receiveEnd = 0;
}

int netReceiveMore(const void* handle, bool* ended) {
    NetConnection* connection = connectionOf(handle);
    *ended = false;
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    unsigned int deadline = 0;
    bool bounded = transferDeadline(*connection, &deadline);
    return receiveOnce(connection, bounded, deadline, ended);
}

void netEndInput(const void* handle, bool complete) {
    NetConnection* connection = connectionOf(handle);
    if (connection && !connection->inputEnded) connection->inputEnded = complete ? 1 : 2;
}

bool netInputComplete(const void* handle) {
    NetConnection* connection = connectionOf(handle);
    return connection && connection->inputEnded == 1;
}

bool netInputUnreadable(const void* handle) {
    NetConnection* connection = connectionOf(handle);
    return connection && connection->inputEnded == 2;
}

bool netBroken(const void* handle) {
    NetConnection* connection = connectionOf(handle);
    return !connection || !isUsable(*connection);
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
    return ZORV::os::receiveFully(connection, buffer, size, received);
}

int ZORV_OS_Net_ReadLine(const void* handle, char* buffer, unsigned int length) {
    if (!buffer) return ZORV_ERR_INVALID_PARAM;
    // A zero-length buffer has no room even for the terminator.
    if (length > 0) buffer[0] = 0;
    NetConnection* connection = ZORV::os::connectionOf(handle);
    if (!connection) return ZORV_ERR_NET_SOCKET_ERROR;
    if (length == 0) return ZORV_ERR_INVALID_PARAM;

    unsigned int deadline = 0;
    bool bounded = ZORV::os::transferDeadline(*connection, &deadline);
    unsigned int stored = 0;
    int rc = ZORV_OK;
    // The line is taken from the receive buffer; what follows its end stays
    // there for the next read.
    while (stored < length) {
        if (connection->receiveStart == connection->receiveEnd) {
            bool ended = false;
            rc = ZORV::os::receiveOnce(connection, bounded, deadline, &ended);
            if (rc != ZORV_OK || ended) break;
        }
        char byte = connection->receiveBuffer[connection->receiveStart++];
        if (byte == '\n') break;
        if (byte != '\r') buffer[stored++] = byte;
    }
    if (connection->receiveStart == connection->receiveEnd) connection->receiveStart = connection->receiveEnd = 0;
    // A full buffer gives up its last byte to the terminator.
    buffer[stored == length ? length - 1 : stored] = 0;
    return rc;
}

}  // extern "C"
