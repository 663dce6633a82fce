// One network connection as the socket layer keeps it, the transport its
// bytes travel through, and the library-internal calls beside the exported
// socket functions of os_net.h: deadlines, waking a blocked receive, and the
// bounded host-name lookup. Not part of the host interface.
#pragma once

#include <atomic>

#include "base/zorv_base.h"

struct addrinfo;

namespace ZORV {
namespace os {

struct NetConnection;

// The transport of a connection: the only code that moves its bytes. Plain
// TCP is the default (tcpTransport). A layer that must sit between the
// socket and the stream code (TLS) is put over a connection once the TCP
// connection stands: it sets `transport` to its own table and keeps its
// state in `layerState`; for its own traffic on the socket it calls the
// plain TCP entries, which keep every limit below. Everything above the
// transport (whole-buffer sends, sized and line receives, the HTTP code)
// stays as it is.
//
// Contract of each entry, for every transport:
// - send: sends up to `length` (> 0) bytes; `*sent` gets how many went
//   (at least one on success). Returns 0, or 49 when the connection failed,
//   was woken or the send timed out.
// - receive: receives up to `size` (> 0) bytes, waiting for the first of
//   them at most one network time-out; `*received` gets how many came.
//   Returns 0 with *received 0 when the peer has ended the stream, 0 with
//   *received > 0 for data, or 49 when the wait ran out, the connection
//   failed or it was woken (netWake).
// - release: frees the layer's own state before the socket is closed; must
//   not block for long (the peer may be gone). May be null.
// Callers never run two entries on one connection at the same time; netWake
// is the only call another thread may make meanwhile, and it works on the
// socket, so it ends a wait in any layer.
struct NetTransport {
    int (*send)(NetConnection* connection, const char* data, unsigned int length, unsigned int* sent);
    int (*receive)(NetConnection* connection, char* buffer, unsigned int size, unsigned int* received);
    void (*release)(NetConnection* connection);
};

// The record behind a connection handle (the handle is its address; -1 is
// no connection). Taken from the memory pool when a connection is made and
// given back by ZORV_OS_Net_Close.
struct NetConnection {
    int descriptor;                   // the TCP socket
    unsigned int timeoutMs;           // the network time-out when the connection was made; 0 = none
    const NetTransport* transport;    // tcpTransport() unless a layer sits over the socket
    void* layerState;                 // that layer's own state; null for plain TCP
    unsigned int deadline;            // monotonic milliseconds; bounds every wait while hasDeadline
    unsigned char hasDeadline;
    // Set once a transfer failed or ran out of time, or the connection was
    // refused: the byte stream can no longer be trusted, and every later
    // transfer fails at once with 49.
    unsigned char broken;
    std::atomic<unsigned char> woken;  // set by netWake, from any thread
};

const NetTransport& tcpTransport();

// Milliseconds of the monotonic clock; differences wrap modulo 2^32.
unsigned int monotonicMs();
// The same clock read more cheaply, up to a few milliseconds behind: for
// the deadline of every read of a stream.
unsigned int coarseMonotonicMs();
// Milliseconds from now until `deadline` (0 once it has passed).
unsigned int msUntil(unsigned int deadline);

// The instant by which one call on the connection must end: the
// connection's deadline while one is set (its users set none later than one
// time-out from the call), else one network time-out from now. False when
// nothing bounds the call (time-out 0 and no deadline). A
// transport that waits by itself (on a non-blocking socket) waits until
// then; the sized and line receives bound their whole call by it.
bool transferDeadline(const NetConnection& connection, unsigned int* deadline);

// Opens a TCP connection to host (a name, a dotted IPv4 address or an IPv6
// address without brackets) and port, trying every address the lookup gives
// in its order, IPv6 and IPv4 alike, all within `deadline`. The lookup
// itself ends by then too. `*handle` gets the connection or -1. Results as
// ZORV_OS_Net_Connect.
int netConnect(const char* host, unsigned short port, unsigned int deadline, void** handle);

// Bounds every call on the connection as a whole by `deadline` (monotonic
// milliseconds) instead of one time-out from the call, until
// netClearDeadline; each single receive or send still waits at most one
// time-out.
void netSetDeadline(const void* handle, unsigned int deadline);
void netClearDeadline(const void* handle);

// ZORV_OS_Net_Read that ends as soon as `minimum` (<= `size`) bytes are in:
// it takes up to `size` bytes, but waits only for the first `minimum`, so a
// byte the peer has already sent beyond them comes along without a receive
// of its own. Results as ZORV_OS_Net_Read.
int netReadAtLeast(const void* handle, char* buffer, unsigned int minimum, unsigned int size,
                   unsigned int* received);

// Ends whatever transfer of the connection waits, now and later: it fails
// with 49. Safe from any thread while another uses the connection, but not
// after or during ZORV_OS_Net_Close.
void netWake(const void* handle);

// Looks host up for TCP on port, giving up when `deadline` passes: 0 with
// the list in *result (free it with freeaddrinfo), 50 for no address in
// time, 40 when no lookup could be started. A numeric address is converted
// at once; a name is looked up on a thread of its own, so that a lookup that
// hangs costs only the caller's wait, and no lock is held around it. An
// unbounded lookup (network time-out 0) waits for the answer however long
// it takes. The system's getaddrinfo does the lookup; a test program that
// defines its own getaddrinfo stands in front of it (to stall it, say).
int lookUpAddresses(const char* host, unsigned short port, unsigned int deadline, bool bounded, addrinfo** result);

}  // namespace os
}  // namespace ZORV
