// Following a Location value: references resolved against the current
// target, dot segments removed.
#include "net/location.h"

#include "base/zorv_base.h"
#include "net/url.h"
#include "string/zorv_string.h"

namespace ZORV {
namespace net {

namespace {

// A Location value holds at most this much.
const int kLocationSize = 8192;

bool startsWithNoCase(const char* text, const char* prefix) {
    return ZORV_strnicmp(text, prefix, ZORV_strlen(prefix)) == 0;
}

bool hasScheme(const char* location) {
    return startsWithNoCase(location, "http://") || startsWithNoCase(location, "http:\\\\") ||
           startsWithNoCase(location, "https://") || startsWithNoCase(location, "https:\\\\");
}

bool isSecureUrl(const char* url) {
    return startsWithNoCase(url, "https://") || startsWithNoCase(url, "https:\\\\");
}

bool hasControlBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

// Length of a reference without its fragment.
int withoutFragment(const char* text, int length) {
    for (int i = 0; i < length; i++) {
        if (text[i] == '#') return i;
    }
    return length;
}

// `length` bytes of `text` as a path of its own, dot segments removed.
bool normalizedPath(const char* text, int length, char* out, int outSize) {
    char work[kLocationSize + 2];
    length = withoutFragment(text, length);
    if (length + 2 > static_cast<int>(sizeof(work))) return false;
    int used = 0;
    if (length == 0 || text[0] != '/') work[used++] = '/';
    ZORV_memmove(work + used, text, length);
    work[used + length] = '\0';
    return removeDotSegments(work, out, outSize);
}

// The path a relative reference (no scheme, no "//", no leading "/") leads
// to from `basePath`: the reference replaces the last segment of the base,
// or only its query when it starts with "?".
bool resolveRelativePath(const char* basePath, const char* reference, char* out, int outSize) {
    char merged[kLocationSize + kPathSize];
    int baseEnd = 0;
    int queryAt = 0;
    while (basePath[queryAt] && basePath[queryAt] != '?') queryAt++;
    if (reference[0] == '?') {
        baseEnd = queryAt;
    } else {
        for (int i = 0; i < queryAt; i++) {
            if (basePath[i] == '/') baseEnd = i + 1;
        }
    }
    int referenceLength = withoutFragment(reference, ZORV_strlen(reference));
    if (baseEnd + referenceLength + 2 > static_cast<int>(sizeof(merged))) return false;
    ZORV_memmove(merged, basePath, baseEnd);
    ZORV_memmove(merged + baseEnd, reference, referenceLength);
    return normalizedPath(merged, baseEnd + referenceLength, out, outSize);
}

int applyFullUrl(const char* value, Target* target) {
    // "https:" and the longest value fit together.
    char location[kLocationSize + 8];
    const bool secure = hasScheme(value) ? isSecureUrl(value) : target->secure;
    // A stream that came over TLS never goes on in plain text.
    if (target->secure && !secure) return ZORV_ERR_HTTP_DOWNGRADE;
    if (hasScheme(value)) {
        ZORV_strcpy(location, value);
    } else {
        ZORV_strcpy(location, secure ? "https:" : "http:");
        ZORV_strcat(location, value);
    }
    ZORV_NET_URL parts;
    int result = ZORV_Net_SplitUrl(location, &parts);
    if (result != ZORV_OK) return ZORV_ERR_INVALID_PARAM;
    if (parts.hostLength >= kHostSize) return ZORV_ERR_INVALID_PARAM;
    char newPath[kPathSize];
    if (parts.pathStart < 0) {
        ZORV_strcpy(newPath, "/");
    } else if (!normalizedPath(location + parts.pathStart, parts.pathLength, newPath, kPathSize - 1)) {
        return ZORV_ERR_INVALID_PARAM;
    }
    ZORV_memmove(target->host, location + parts.hostStart, parts.hostLength);
    target->host[parts.hostLength] = '\0';
    // "host:" without digits keeps the port the stream had.
    if (parts.port != 0) target->port = parts.port;
    ZORV_strcpy(target->path, newPath);
    target->redirected = true;
    target->secure = secure;
    return ZORV_OK;
}

}  // namespace

bool removeDotSegments(const char* path, char* out, int outSize) {
    int used = 0;
    const char* cursor = path;
    while (*cursor == '/') {
        const char* segment = cursor + 1;
        const char* end = segment;
        while (*end && *end != '/' && *end != '?') end++;
        int length = static_cast<int>(end - segment);
        bool last = *end != '/';
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            while (used > 0 && out[used - 1] != '/') used--;
            if (used > 0) used--;
            if (last) out[used++] = '/';
        } else if (length == 1 && segment[0] == '.') {
            if (last) out[used++] = '/';
        } else {
            if (used + 1 + length >= outSize) return false;
            out[used++] = '/';
            ZORV_memmove(out + used, segment, length);
            used += length;
        }
        cursor = end;
    }
    if (used == 0) out[used++] = '/';
    int queryLength = ZORV_strlen(cursor);
    if (used + queryLength >= outSize) return false;
    ZORV_memmove(out + used, cursor, queryLength);
    out[used + queryLength] = '\0';
    return true;
}

int applyLocation(const char* value, Target* target) {
    if (hasControlBytes(value) || ZORV_strlen(value) >= kLocationSize) return ZORV_ERR_INVALID_PARAM;
    if (hasScheme(value) || (value[0] == '/' && value[1] == '/')) return applyFullUrl(value, target);
    char newPath[kPathSize];
    bool fits = value[0] == '/' ? normalizedPath(value, ZORV_strlen(value), newPath, kPathSize - 1)
                                : resolveRelativePath(target->path, value, newPath, kPathSize - 1);
    if (!fits) return ZORV_ERR_INVALID_PARAM;
    ZORV_strcpy(target->path, newPath);
    target->redirected = true;
    return ZORV_OK;
}

}  // namespace net
}  // namespace ZORV
