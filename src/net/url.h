// The one splitter of stream URLs: scheme, user information (and the
// password in it), host, port and path, as places in the URL text. The
// stream file opens by it, follows full-URL redirects by it, and a host
// program classifies and masks URLs by it.
#pragma once

#include "base/zorv_base.h"

enum {
    ZORV_NET_SCHEME_HTTP = 1,
    ZORV_NET_SCHEME_HTTPS = 2,
    ZORV_NET_SCHEME_MMS = 3,
};

extern "C" {

// Where the parts of a URL stand in its text: offsets from its start and
// lengths in bytes; a start of -1 (length 0) for a part it does not have.
typedef struct ZORV_NET_URL {
    int scheme;          // ZORV_NET_SCHEME_*
    int schemeLength;    // "http://" and the like, separators included
    int userStart;       // the user information before "@"
    int userLength;
    int passwordStart;   // the part of the user information after its first ":"
    int passwordLength;
    int hostStart;       // the host (an IPv6 address without its brackets)
    int hostLength;
    int portStart;       // the digits after the host's ":"
    int portLength;
    unsigned short port; // the port named (its low 16 bits), or the scheme's
    unsigned short portGiven;  // 1 when the URL names a port
    int pathStart;       // the path and query, up to the trailing blanks; -1 for "/"
    int pathLength;
} ZORV_NET_URL;
ZORV_ASSERT_SIZE(ZORV_NET_URL, 52);

// Splits `url`: "scheme://[user[:password]@]host[:port][path]", the scheme
// http, https or mms in any case, its "//" also written "\\"; the host a
// name of letters, digits and hyphens in dot-separated labels (so IDNA
// A-labels too; one trailing dot allowed), a dotted IPv4 address, or an
// IPv6 address in brackets. Trailing spaces, tabs and line feeds end the
// path. 0; 32 for a URL of another scheme ("ftp://...", `scheme` 0); 36 for
// null, a text that is not a URL, a host that is none of the above, or a
// control byte in the host, port or path. What was found before a fault
// stays in `parts` (the scheme, the user information and its password), so
// that a message about a URL that does not open can mask its password;
// the other parts stay at -1.
ZORV_EXPORT int ZORV_Net_SplitUrl(const char* url, ZORV_NET_URL* parts);

}  // extern "C"

namespace ZORV {
namespace net {

// Whether `host` (length bytes, no brackets) is a name of LDH labels, a
// dotted IPv4 address or (`bracketed`) an IPv6 address.
bool isValidHost(const char* host, int length, bool bracketed);

}  // namespace net
}  // namespace ZORV
