// Process-wide network settings (proxy, time-out) and the small HTTP helpers:
// Base64 for Basic authentication and the status-line parser. The URL splitter
// is ZORV::NetFile::parseUrl (file_net/net_file.h).
#pragma once

#include "base/zorv_base.h"

enum {
    ZORV_NET_PROTOCOL_HTTP10 = 0,  // "HTTP/1.0"
    ZORV_NET_PROTOCOL_HTTP11 = 1,  // "HTTP/1.1"
    ZORV_NET_PROTOCOL_ICY = 2,     // "ICY"
};

extern "C" {

// The proxy text as last given to ZORV_Net_SetProxy (pool-owned), or null.
extern ZORV_EXPORT char* ZORV_Net_ProxyString;
// Proxy host (pool-owned); null means that no proxy is used.
extern ZORV_EXPORT char* ZORV_Net_ProxyHostname;
// Proxy port; its low 16 bits are used when connecting.
extern ZORV_EXPORT int ZORV_Net_ProxyPort;
// Base64 form of the proxy credentials (pool-owned), or null.
extern ZORV_EXPORT char* ZORV_Net_ProxyAuth;
// Network time-out in milliseconds, read at the start of every connection.
extern ZORV_EXPORT int ZORV_Net_Timeout;

// Splits an HTTP or ICY status line in place (both tokens are terminated).
ZORV_EXPORT int ZORV_Net_ParseHTTPStatus(char* line, int length, int* protocol, int* status);
// Base64 of the NUL-terminated text into out, at most outLength characters
// including the terminator.
ZORV_EXPORT int ZORV_Net_EncodeBase64(const char* text, char* out, int outLength);
// "credentials@host:port", the credentials and the port optional; an empty
// text removes the proxy.
ZORV_EXPORT int ZORV_Net_SetProxy(const char* proxy);
ZORV_EXPORT int ZORV_Net_GetProxy(char* buffer, int length);
ZORV_EXPORT int ZORV_Net_SetTimeout(int milliseconds);
ZORV_EXPORT int ZORV_Net_GetTimeout(int* milliseconds);

}  // extern "C"
