// Stream URL splitting: scheme, optional user information, host, port, path.
#include "net/url.h"

#include "string/zorv_string.h"

namespace ZORV {
namespace net {

namespace {

const int kMaxPortDigits = 255;
const int kMaxLabel = 63;
const int kMaxName = 253;

struct Scheme {
    const char* prefix;
    int length;
    int scheme;
    unsigned short defaultPort;
};

// "http:\\" with two backslashes is accepted for every scheme, as some
// playlists write it.
const Scheme kSchemes[] = {
    {"http://", 7, ZORV_NET_SCHEME_HTTP, 80},    {"http:\\\\", 7, ZORV_NET_SCHEME_HTTP, 80},
    {"https://", 8, ZORV_NET_SCHEME_HTTPS, 443}, {"https:\\\\", 8, ZORV_NET_SCHEME_HTTPS, 443},
    {"mms://", 6, ZORV_NET_SCHEME_MMS, 80},      {"mms:\\\\", 6, ZORV_NET_SCHEME_MMS, 80},
};

// Matches the start of url against prefix, ignoring case; url may be shorter.
bool startsWithIgnoringCase(const char* url, const char* prefix) {
    for (; *prefix; url++, prefix++) {
        if (ZORV_tolower(*url) != ZORV_tolower(*prefix)) return false;
    }
    return true;
}

const Scheme* findScheme(const char* url) {
    for (const Scheme& scheme : kSchemes) {
        if (startsWithIgnoringCase(url, scheme.prefix)) return &scheme;
    }
    return nullptr;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "name://" with a scheme name of RFC 3986's characters: a URL, of a scheme
// this library does not open. The length of "name://", or 0.
int otherSchemeEnd(const char* url) {
    if (!isLetter(*url)) return 0;
    const char* p = url + 1;
    while (isLetter(*p) || isDigit(*p) || *p == '+' || *p == '-' || *p == '.') p++;
    return p[0] == ':' && p[1] == '/' && p[2] == '/' ? static_cast<int>(p + 3 - url) : 0;
}

bool isControlByte(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool isPathEnd(char c) { return c == 0 || isTrailingBlank(c); }

// Length of text once trailing spaces, tabs and line feeds are dropped.
int lengthWithoutTrailingBlanks(const char* text, int length) {
    while (length > 0 && isTrailingBlank(text[length - 1])) length--;
    return length;
}

bool holdsControlByte(const char* text, int length) {
    for (int i = 0; i < length; i++) {
        if (isControlByte(text[i])) return true;
    }
    return false;
}

bool isLdhName(const char* host, int length) {
    // One trailing dot names the same host, fully qualified.
    if (length > 1 && host[length - 1] == '.') length--;
    if (length == 0 || length > kMaxName) return false;
    int labelLength = 0;
    for (int i = 0; i <= length; i++) {
        const bool labelEnds = i == length || host[i] == '.';
        if (labelEnds) {
            if (labelLength == 0 || labelLength > kMaxLabel) return false;
            if (host[i - 1] == '-' || host[i - labelLength] == '-') return false;
            labelLength = 0;
            continue;
        }
        char c = host[i];
        if (!isLetter(c) && !isDigit(c) && c != '-') return false;
        labelLength++;
    }
    return true;
}

bool isIpv6Address(const char* host, int length) {
    if (length < 2) return false;
    int colons = 0;
    for (int i = 0; i < length; i++) {
        char c = host[i];
        if (c == ':') colons++;
        else if (!isHexDigit(c) && c != '.') return false;
    }
    return colons >= 2;
}

}  // namespace

bool isValidHost(const char* host, int length, bool bracketed) {
    if (bracketed) return isIpv6Address(host, length);
    // A dotted IPv4 address is made of LDH labels too.
    return isLdhName(host, length);
}

}  // namespace net
}  // namespace ZORV

extern "C" {

int ZORV_Net_SplitUrl(const char* url, ZORV_NET_URL* parts) {
    using namespace ZORV::net;
    if (!url || !parts) return ZORV_ERR_INVALID_PARAM;
    ZORV_NET_URL& out = *parts;
    out = ZORV_NET_URL{0, 0, -1, 0, -1, 0, -1, 0, -1, 0, 0, 0, -1, 0};
    const Scheme* scheme = findScheme(url);
    const int otherSchemeLength = scheme ? 0 : otherSchemeEnd(url);
    if (!scheme && otherSchemeLength == 0) return ZORV_ERR_INVALID_PARAM;
    out.scheme = scheme ? scheme->scheme : 0;
    out.schemeLength = scheme ? scheme->length : otherSchemeLength;
    int at = out.schemeLength;

    // User information ends at the last "@" before any "/": a host holds
    // none, so one in a password that was not encoded stays with it.
    int authorityEnd = at;
    while (url[authorityEnd] && url[authorityEnd] != '/') authorityEnd++;
    int scan = authorityEnd;
    while (scan > at && url[scan - 1] != '@') scan--;
    if (scan > at) {
        scan--;
        out.userStart = at;
        out.userLength = scan - at;
        for (int i = at; i < scan; i++) {
            if (url[i] != ':') continue;
            out.passwordStart = i + 1;
            out.passwordLength = scan - i - 1;
            break;
        }
        at = scan + 1;
    }
    if (!scheme) return ZORV_ERR_UNSUPPORTED;

    // An IPv6 address stands in brackets ("[::1]:8000"); the host is the
    // address without them.
    const bool bracketed = url[at] == '[';
    int nameLength = 0;
    int skip = 0;
    if (bracketed) {
        const char* close = ZORV_strchr(url + at, ']');
        if (!close) return ZORV_ERR_INVALID_PARAM;
        at++;
        nameLength = static_cast<int>(close - (url + at));
        skip = 1;
    } else {
        while (url[at + nameLength] && url[at + nameLength] != ':' && url[at + nameLength] != '/') nameLength++;
    }
    // Everything after the user information ends up in a request line or
    // header: a control byte there could end a line early and smuggle in text
    // of its own, so such a URL is refused. The trailing blanks the path
    // drops anyway are allowed.
    const char* rest = url + at + nameLength + skip;
    if (holdsControlByte(url + at, nameLength) ||
        holdsControlByte(rest, lengthWithoutTrailingBlanks(rest, ZORV_strlen(rest))))
        return ZORV_ERR_INVALID_PARAM;
    if (!isValidHost(url + at, nameLength, bracketed)) return ZORV_ERR_INVALID_PARAM;
    out.hostStart = at;
    out.hostLength = nameLength;
    at += nameLength + skip;

    out.port = scheme->defaultPort;
    if (url[at] == ':') {
        at++;
        out.portStart = at;
        out.portGiven = 1;
        // Values beyond 16 bits keep their low 16 bits.
        unsigned int value = 0;
        for (int digits = 0; digits < kMaxPortDigits && isDigit(url[at]); digits++, at++)
            value = (value * 10u + static_cast<unsigned int>(url[at] - '0')) & 0xFFFFu;
        out.portLength = at - out.portStart;
        out.port = static_cast<unsigned short>(value);
    }

    if (!isPathEnd(url[at])) {
        out.pathStart = at;
        out.pathLength = lengthWithoutTrailingBlanks(url + at, ZORV_strlen(url + at));
    }
    return ZORV_OK;
}

}  // extern "C"
