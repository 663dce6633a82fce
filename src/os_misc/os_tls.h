// TLS over one connected TCP socket: the handshake with the server's
// certificate chain verified against the system's trust store (and an
// optional extra trust anchor) and its name or address checked, then whole
// sends and sized receives of the protected stream, each bounded by a
// deadline. Not part of the host interface: the socket layer puts it under a
// connection when a stream asks for https.
#pragma once

namespace ZORV {
namespace os {

struct TlsConnection;

// What a TLS connection waits on between its attempts to move data.
struct TlsWait {
    // Absolute time on the monotonic millisecond clock of monotonicNowMs();
    // compared wrap-aware.
    unsigned int deadlineMs;
    // A descriptor polled for reading beside the socket, -1 for none: once it
    // is readable the call gives up at once (the connection is being closed).
    int wakeDescriptor;
};

// Milliseconds on the monotonic clock; wraps after about 49 days.
unsigned int monotonicNowMs();

// Makes a TLS 1.2-or-later client connection over `descriptor`, a connected
// TCP socket that is switched to non-blocking mode for good. `host` is the
// URL's host: a name is sent as SNI and must match the certificate's DNS
// names; an IPv4 or IPv6 literal (without brackets) must match one of its IP
// addresses and is not sent as SNI. The chain must lead to a certificate of
// the system's trust store or of `trustAnchor` (a PEM file, or a directory
// of hashed certificates; null for none). No application data is sent or
// received before all of this has succeeded.
// Results: 0 with `*connection` set (pool-owned); otherwise `*connection` is
// null and the descriptor is left to the caller:
//   40 no memory (the pool for the record, or OpenSSL's own allocations);
//   48 the handshake did not finish before the deadline, or was woken;
//   51 OpenSSL 3 is not available;
//   52 the handshake failed (the peer does not speak TLS 1.2 or later, or
//      broke the connection);
//   53 the certificate chain is not trusted, not valid now or not for
//      `host`, or the trust anchor cannot be read.
int tlsOpen(int descriptor, const char* host, const char* trustAnchor, const TlsWait& wait,
            TlsConnection** connection);

// Sends all `length` bytes. 0, or 49 when the connection fails, the deadline
// passes or the wait is woken.
int tlsSend(TlsConnection* connection, const char* data, unsigned int length, const TlsWait& wait);

// Receives what has arrived, between 1 and `size` bytes, waiting for the
// first of them. 0 with `*received` 0 is the server's orderly end of the
// stream (its close_notify). 49, with `*received` 0, when the connection
// fails or ends without close_notify, the deadline passes, or the wait is
// woken. A renegotiation or key update the server asks for is carried out
// on the way.
int tlsReceive(TlsConnection* connection, char* buffer, unsigned int size, unsigned int* received,
               const TlsWait& wait);

// Sends close_notify if the socket takes it at once, and frees the
// connection. The descriptor itself stays open for the caller to close.
// A null connection is ignored.
void tlsClose(TlsConnection* connection);

}  // namespace os
}  // namespace ZORV
