// Process-wide network settings (proxy, time-out) and the small HTTP helpers:
// Base64 for Basic authentication and the status-line parser. The URL splitter
// is ZORV_Net_SplitUrl (net/url.h).
#pragma once

#include "base/zorv_base.h"

enum {
    ZORV_NET_PROTOCOL_HTTP10 = 0,  // "HTTP/1.0"
    ZORV_NET_PROTOCOL_HTTP11 = 1,  // "HTTP/1.1"
    ZORV_NET_PROTOCOL_ICY = 2,     // "ICY"
};

extern "C" {

// The settings are process-wide and have no lock: set them on the host's
// control thread while no stream is being opened (each open reads them once,
// at its start, on the opening thread). The helpers without settings
// (ZORV_Net_ParseHTTPStatus, ZORV_Net_EncodeBase64) may run on any threads
// at the same time.

// The proxy text as last given to ZORV_Net_SetProxy (pool-owned), or null.
extern ZORV_EXPORT char* ZORV_Net_ProxyString;
// Proxy host (pool-owned); null means that no proxy is used.
extern ZORV_EXPORT char* ZORV_Net_ProxyHostname;
// Proxy port; its low 16 bits are used when connecting.
extern ZORV_EXPORT int ZORV_Net_ProxyPort;
// Base64 form of the proxy credentials (pool-owned), or null.
extern ZORV_EXPORT char* ZORV_Net_ProxyAuth;
// Network time-out in milliseconds (5000 at load), read at the start of every
// connection: it bounds the lookup, the connect and every later send and
// receive (see ZORV_Net_SetTimeout for the bounds of whole calls).
extern ZORV_EXPORT int ZORV_Net_Timeout;
// The extra trust anchor for https streams (pool-owned path), or null.
extern ZORV_EXPORT char* ZORV_Net_TrustAnchor;

// Splits an HTTP or ICY status line in place: *protocol one of
// ZORV_NET_PROTOCOL_*, *status the code. The protocol token is terminated,
// and so is the code when a reason phrase follows it; a line without one
// ("HTTP/1.1 200") may end at the code, and nothing at or past `length` is
// read or written. 0; 36 for a line that is not a status line, a null
// pointer or a length of 0 or less.
ZORV_EXPORT int ZORV_Net_ParseHTTPStatus(char* line, int length, int* protocol, int* status);
// Base64 of the NUL-terminated text into out, at most outLength characters
// including the terminator. 0; 36 for a null pointer or an outLength too
// small for the whole encoding.
ZORV_EXPORT int ZORV_Net_EncodeBase64(const char* text, char* out, int outLength);
// "credentials@host:port", the credentials and the port (default 80)
// optional; an empty text removes the proxy. Replaces the proxy settings
// above. 0; 36 for null; 40 without memory (the proxy is then removed).
ZORV_EXPORT int ZORV_Net_SetProxy(const char* proxy);
// The proxy text, cut to `length` - 1 characters; empty when none is set.
// Always 0 (nothing is written for a null buffer or a length of 0 or less).
ZORV_EXPORT int ZORV_Net_GetProxy(char* buffer, int length);
// Sets or reads ZORV_Net_Timeout (t below). 0; Get gives 36 for null.
// What t bounds, however a server drips its bytes (t = 0 bounds nothing):
// - a host-name lookup: t, then 56 (50 when the name has no address); every
//   address of the host is tried within one further t, then 48 (55 when
//   every address refused);
// - an opening as a whole (connect, tunnel, TLS, request, status and
//   headers, across redirects and interim responses): 2 t after it began,
//   plus at most one t for a receive under way, then 49;
// - each read of a stream (one reallyRead, up to the block asked for or the
//   next metadata block, with the metadata and chunk lines on the way): it
//   hands out at once what the connection has already received; with
//   nothing received it waits for the first bytes at most t (plus at most
//   one t for a receive under way) and fails with 49 when none came. A
//   metadata block or a chunk line that has begun is waited for within the
//   same bound. So a station must send something within t: 5000, the
//   default, serves every bit rate.
// - a forward skip (reallySeek): each receive on the way waits at most t.
// Each receive takes up to 128 KiB of what the socket holds; the stream
// hands it out from the connection's receive buffer.
// A connection whose receive failed or ran out of time stays failed.
ZORV_EXPORT int ZORV_Net_SetTimeout(int milliseconds);
ZORV_EXPORT int ZORV_Net_GetTimeout(int* milliseconds);
// An https server's certificate chain must lead to a certificate of the
// system's trust store or of this extra trust anchor: a PEM file of one or
// more certificates, or a directory of certificates under their hashed names
// (as `openssl rehash` makes them), for private stations and tests. It is
// read by the first https connection made with it, and what was read then
// serves the later ones; one that cannot be read fails the connection with
// 53: a path that is neither a regular file nor a directory (a FIFO, a
// device) is never read, a file that holds no certificate is refused, and
// reading ends with the opening's time-out (a file system that hangs costs
// that opening its time-out and holds no other). Set it while no stream is being opened. An empty text removes the
// anchor. 0, 36 for null, 40 when the copy cannot be made (the anchor is
// then removed). There is no setting that switches verification off.
ZORV_EXPORT int ZORV_Net_SetTrustAnchor(const char* path);
// The anchor's path, cut to `length` - 1 characters; empty when none is set.
ZORV_EXPORT int ZORV_Net_GetTrustAnchor(char* buffer, int length);
// Reconnecting a station. A stream of unknown length that the server ends,
// resets, or lets stall past the time-out is opened again at the URL its
// last opening ended at (after redirects, with the same credentials), and
// the same file object goes on delivering sound from the new connection;
// a known length is never reconnected. Before each try the stream pauses,
// 500 ms at first, then twice as long each time up to `longestPauseMs`.
// `tries` bounds the tries in a row that bring no sound: then the read fails
// with the last try's failure. 0 tries (the setting at load) turns
// reconnecting off: a station then ends where its connection ends. Each
// stream reads the setting when it is opened. The count and the last cause
// are tags of the stream (docs/host-integration.md). 0; 36 for a negative
// value.
ZORV_EXPORT int ZORV_Net_SetReconnect(int tries, int longestPauseMs);
// Either pointer may be null. Always 0.
ZORV_EXPORT int ZORV_Net_GetReconnect(int* tries, int* longestPauseMs);

// Why an https opening failed with 53 (ZORV_ERR_NET_TLS_CERTIFICATE).
enum {
    ZORV_CERT_REFUSAL_NONE = 0,           // the opening was not refused over the certificate
    ZORV_CERT_REFUSAL_UNTRUSTED = 1,      // the chain leads to no trusted certificate
    ZORV_CERT_REFUSAL_NOT_VALID_NOW = 2,  // a certificate of the chain expired or is not valid yet
    ZORV_CERT_REFUSAL_OTHER_HOST = 3,     // the certificate names hosts, but not the URL's
    ZORV_CERT_REFUSAL_NAMES_NO_HOST = 4,  // its subjectAltName names no host (a CN is never taken)
    ZORV_CERT_REFUSAL_WEAK = 5,           // a key or signature below the library's floor
    ZORV_CERT_REFUSAL_ANCHOR = 6,         // the trust anchor is no regular file or directory, or unreadable
    ZORV_CERT_REFUSAL_OTHER = 7,          // any other refusal of the chain
};
// The reason of the last https opening made on the calling thread (a stream
// opened by ZORV::NetFile::open opens on the caller's thread): one of the
// values above, ZORV_CERT_REFUSAL_NONE when that opening did not end with
// 53 or none was made. 0, 36 for null.
ZORV_EXPORT int ZORV_Net_GetCertificateRefusal(int* reason);

}  // extern "C"
