// TLS over one connection of the socket layer: the handshake with the
// server's certificate chain verified against the system's trust store (and
// an optional extra trust anchor) and its name or address checked; then the
// connection's transport carries the protected stream, so that whole sends,
// sized and line receives, deadlines and wake-ups work on it as on plain
// TCP. Not part of the host interface.
#pragma once

namespace ZORV {
namespace os {

// Why an opening was refused with 53 (netCertificateRefusal).
enum class CertificateRefusal {
    None = 0,              // not refused over the certificate
    Untrusted = 1,         // the chain leads to no trusted certificate
    NotValidNow = 2,       // a certificate of the chain has expired or is not valid yet
    OtherHost = 3,         // the certificate names hosts, but not this one
    NamesNoHost = 4,       // its subjectAltName names no host at all (a CN is never taken)
    Weak = 5,              // a key or signature of the chain is below the floor
    AnchorUnreadable = 6,  // the trust anchor is not a regular file or directory, or cannot be read
    Other = 7,             // any other refusal of the chain (purpose, constraints, ...)
};

// Puts TLS 1.2 or later over the standing TCP connection behind `handle`
// (netConnect), at security level 2 or higher and never with a suite
// without encryption or authentication, whatever the system's OpenSSL
// configuration says. `host` is the URL's host: a name loses one trailing
// dot, must be an LDH name (36 otherwise, before anything is sent), is sent
// as SNI and must match a DNS name of the certificate's subjectAltName (the
// subject's common name is never taken); an IPv4 or IPv6 literal (without
// brackets) must match one of its IP addresses and is not sent as SNI. The
// chain must lead to a certificate of the system's trust store or of
// `trustAnchor` (a PEM file, or a directory of hashed certificates; null or
// empty for none; read by readTrustAnchor within the call's bound when no
// context for it is cached, with no lock held). No application data moves before all of this has
// succeeded. The handshake's waits end by the connection's deadline
// (netSetDeadline), each one also by the network time-out.
// On success ZORV_OS_Net_Write, _Read and _ReadLine move the protected
// stream: a receive gives 0 bytes at the server's close_notify, and at its
// closing the TCP connection without one (as plain TCP ends, after every
// byte before it was verified); a record that fails verification, a reset
// or a time-out fail with 49. Renegotiations and key updates the server
// asks for are carried out on the way. ZORV_OS_Net_Close sends close_notify
// when the socket takes it at once. On failure the connection carries
// nothing more (the caller closes it).
// Results: 0; 40 no memory (the pool, or OpenSSL's own allocations); 48 the
// handshake did not finish in time; 49 the connection was refused, broken
// or woken; 51 OpenSSL 3 is not available; 52 the handshake failed (the peer
// does not speak TLS 1.2 or later, or broke it off); 53 the chain is not
// trusted, not valid now or not for `host`, or the trust anchor cannot be
// read; 36 for no connection, no host or a host that is no LDH name.
// OpenSSL's error queue of the calling thread is left as it was, here and in
// every transfer and the close.
int netStartTls(const void* handle, const char* host, const char* trustAnchor);

// Why the last netStartTls on the calling thread gave 53; None when it gave
// anything else.
CertificateRefusal netCertificateRefusal();

// 0 when TLS can be used (OpenSSL 3 loads, at the first call), else 51.
int netTlsAvailable();

}  // namespace os
}  // namespace ZORV
