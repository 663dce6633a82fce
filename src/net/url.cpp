// Stream URL splitting: scheme, optional user information, host, port, path.
#include "file_net/net_file.h"
#include "net/net.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

// User information is held with its terminator in an area of this size.
const int kUserInfoArea = 4096;
const int kMaxPortDigits = 255;
struct Scheme {
    const char* prefix;
    int length;
    bool isMms;
    unsigned short defaultPort;
};

// "http:\\" with two backslashes is accepted for every scheme, as some
// playlists write it.
const Scheme kSchemes[] = {
    {"http://", 7, false, 80},   {"http:\\\\", 7, false, 80}, {"https://", 8, false, 443},
    {"https:\\\\", 8, false, 443}, {"mms://", 6, true, 80},     {"mms:\\\\", 6, true, 80},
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

void copyTerminated(char* dest, const char* src, int length) {
    for (int i = 0; i < length; i++) dest[i] = src[i];
    dest[length] = 0;
}

// Everything after the user information ends up in a request line or header
// (the host in "Host:", the path or, through a proxy, the whole URL in the
// request line). A control byte there could end a line early and smuggle in
// text of its own, so such a URL is refused before anything is sent. The
// trailing blanks the path drops anyway are allowed.
bool isSafeForRequest(const char* hostStart, int hostLength, const char* rest) {
    if (holdsControlByte(hostStart, hostLength)) return false;
    return !holdsControlByte(rest, lengthWithoutTrailingBlanks(rest, ZORV_strlen(rest)));
}

}  // namespace

int NetFile::parseUrl(const char* url, char* host, int hostLength, char* auth, int authLength,
                      unsigned short* port, char* path, int pathLength, bool* isMms) {
    if (isMms) *isMms = false;
    if (!url || !host || !port || !path) return ZORV_ERR_INVALID_PARAM;

    const Scheme* scheme = findScheme(url);
    if (!scheme) return ZORV_ERR_INVALID_PARAM;
    if (scheme->isMms && isMms) *isMms = true;
    const char* cursor = url + scheme->length;

    // User information ends at an "@" that comes before any "/".
    char userInfo[kUserInfoArea];
    bool hasUserInfo = false;
    int scan = 0;
    while (cursor[scan] && cursor[scan] != '/' && cursor[scan] != '@') scan++;
    if (cursor[scan] == '@') {
        if (scan >= kUserInfoArea) return ZORV_ERR_INVALID_PARAM;
        copyTerminated(userInfo, cursor, scan);
        hasUserInfo = true;
        cursor += scan + 1;
    }

    // Host, port and path together must fit the host buffer.
    if (ZORV_strlen(cursor) >= hostLength) return ZORV_ERR_INVALID_PARAM;
    // An IPv6 address stands in brackets ("[::1]:8000"); the host is the
    // address without them.
    int nameLength = 0;
    int skip = 0;
    if (*cursor == '[') {
        const char* close = ZORV_strchr(cursor, ']');
        if (!close) return ZORV_ERR_INVALID_PARAM;
        cursor++;
        nameLength = static_cast<int>(close - cursor);
        skip = 1;
    } else {
        while (cursor[nameLength] && cursor[nameLength] != ':' && cursor[nameLength] != '/') nameLength++;
    }
    if (!isSafeForRequest(cursor, nameLength, cursor + nameLength + skip)) return ZORV_ERR_INVALID_PARAM;
    copyTerminated(host, cursor, nameLength);
    cursor += nameLength + skip;

    if (*cursor == ':') {
        cursor++;
        // Values beyond 16 bits keep their low 16 bits.
        unsigned int value = 0;
        for (int digits = 0; digits < kMaxPortDigits && *cursor >= '0' && *cursor <= '9'; digits++, cursor++)
            value = (value * 10u + static_cast<unsigned int>(*cursor - '0')) & 0xFFFFu;
        *port = static_cast<unsigned short>(value);
    } else {
        *port = scheme->defaultPort;
    }

    if (isPathEnd(*cursor)) {
        if (pathLength < 2) return ZORV_ERR_INVALID_PARAM;
        copyTerminated(path, "/", 1);
    } else {
        int length = ZORV_strlen(cursor);
        if (length >= pathLength) return ZORV_ERR_INVALID_PARAM;
        copyTerminated(path, cursor, lengthWithoutTrailingBlanks(cursor, length));
    }

    if (hasUserInfo && auth) return ZORV_Net_EncodeBase64(userInfo, auth, authLength);
    return ZORV_OK;
}

}  // namespace ZORV
