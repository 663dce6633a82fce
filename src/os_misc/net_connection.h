// One network connection as the socket layer keeps it, the transport its
// bytes travel through, its receive buffer, and the library-internal calls
// beside the exported socket functions of os_net.h: deadlines, buffered
// receives, waking a blocked receive, and the bounded host-name lookup. The
// time-out and every deadline come in as arguments: this layer reads no
// setting. Not part of the host interface.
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

// Bytes a connection's receive buffer holds at most: one receive takes as
// much of what the socket holds as fits.
const unsigned int kReceiveBufferSize = 131072;

// The record behind a connection handle (the handle is its address; -1 is
// no connection). Taken from the memory pool, with its receive buffer right
// behind it, when a connection is made, and given back by ZORV_OS_Net_Close.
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
    // Set when the peer ended its stream (a receive gave 0 bytes): no
    // receive is tried again.
    unsigned char peerEnded;
    // Set by netEndInput: the reader takes nothing more from the connection,
    // and every later receive gives the end of the stream. 1: all it wanted
    // has come; 2: what came could not be read on.
    unsigned char inputEnded;
    // Received bytes not taken yet: receiveBuffer[receiveStart, receiveEnd).
    unsigned int receiveStart;
    unsigned int receiveEnd;
    char* receiveBuffer;  // kReceiveBufferSize bytes, right behind the record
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
// itself ends by then too. `timeoutMs` (0 for none) bounds each later send
// and receive. `*handle` gets the connection or -1. 0; 40 no socket or no
// memory; 50 the host has no address; 56 the lookup did not end in time;
// 55 an address refused the connection and none took it; 49 the attempts
// failed otherwise (a network that cannot be reached, a reset); 48 none
// connected in time.
int netConnect(const char* host, unsigned short port, unsigned int timeoutMs, unsigned int deadline, void** handle);

// Bounds every call on the connection as a whole by `deadline` (monotonic
// milliseconds) instead of one time-out from the call, until
// netClearDeadline; each single receive or send still waits at most one
// time-out.
void netSetDeadline(const void* handle, unsigned int deadline);
void netClearDeadline(const void* handle);

// The received bytes not taken yet: their start, and their count in
// `*count` (0 and null for no connection).
const char* netPending(const void* handle, unsigned int* count);
// Takes the first `count` (<= the pending count) pending bytes.
void netTake(const void* handle, unsigned int count);
// One receive into the free end of the receive buffer (its pending bytes
// moved to its start first when that makes room), taking as much as the
// transport gives, waiting at most until the call's deadline
// (transferDeadline). 0 with `*ended` false when bytes came, 0 with `*ended`
// true at the end of the stream (and from then on), 49 when the receive
// failed, timed out or was woken (the connection then stays failed), 36
// when the buffer is full of pending bytes.
int netReceiveMore(const void* handle, bool* ended);
// The reader takes nothing more from the connection: later receives give
// the end of the stream at once. `complete`: all it wanted has come (as
// netInputComplete then says); else what came could not be read on (as
// netInputUnreadable says).
void netEndInput(const void* handle, bool complete);
bool netInputComplete(const void* handle);
bool netInputUnreadable(const void* handle);
// Whether a receive or send of the connection has failed, timed out or was
// woken: everything later fails.
bool netBroken(const void* handle);

// Ends whatever transfer of the connection waits, now and later: it fails
// with 49. Safe from any thread while another uses the connection, but not
// after or during ZORV_OS_Net_Close.
void netWake(const void* handle);

// Looks host up for TCP on port, giving up when `deadline` passes: 0 with
// the list in *result (free it with freeaddrinfo), 50 when the host has no
// address, 56 when the lookup did not end in time, 40 when no lookup could
// be started. A numeric address is converted
// at once; a name is looked up on a thread of its own, so that a lookup that
// hangs costs only the caller's wait, and no lock is held around it. An
// unbounded lookup (network time-out 0) waits for the answer however long
// it takes. The system's getaddrinfo does the lookup; a test program that
// defines its own getaddrinfo stands in front of it (to stall it, say).
int lookUpAddresses(const char* host, unsigned short port, unsigned int deadline, bool bounded, addrinfo** result);

}  // namespace os
}  // namespace ZORV
