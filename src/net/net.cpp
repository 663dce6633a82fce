// Network settings (proxy, time-out), Base64 and the HTTP/ICY status line.
#include "net/net.h"

#include <climits>

#include "memory/memory.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_net.h"
#include "os_misc/os_tls.h"
#include "string/zorv_string.h"

extern "C" {
char* ZORV_Net_ProxyString = nullptr;
char* ZORV_Net_ProxyHostname = nullptr;
int ZORV_Net_ProxyPort = 0;
char* ZORV_Net_ProxyAuth = nullptr;
int ZORV_Net_Timeout = 5000;
char* ZORV_Net_TrustAnchor = nullptr;
}

namespace {

const char kSource[] = "src/net";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kProxyStringFreedLine = 185;
const int kProxyHostnameFreedLine = 191;
const int kProxyAuthFreedLine = 197;
const int kWorkCopyOfFailureLine = 245;
const int kWorkCopyFreedLine = 276;
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The index of the match is handed out as *protocol, so the order must stay that of
// ZORV_NET_PROTOCOL_*.
const char* const kProtocols[] = {"HTTP/1.0", "HTTP/1.1", "ICY"};
const int kProxyAuthArea = 4096;
const int kDefaultProxyPort = 80;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal conversion: leading blanks, an optional sign, digits up to the first
// other character. Values beyond the int range are held at its ends rather
// than overflowing.
int decimalValue(const char* text) {
    while (isBlank(*text)) text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        // Holding the value at INT_MAX + 1 keeps the long long from overflowing on any number of
        // digits, yet leaves room for INT_MIN: "-2147483649" is held at 2147483648 and negated to
        // -2147483648.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Position of the first space or NUL at or after start and below length, or
// -1 when there is none there.
int tokenEnd(const char* line, int start, int length) {
    for (int i = start; i < length; i++) {
        if (line[i] == ' ' || line[i] == 0) return i;
    }
    return -1;
}

// Takes the address of the setting so that it can null the pointer after the free; if the copy
// that follows fails, the setting then reads as not set instead of pointing at freed memory.
void freeSetting(char** setting, int line) {
    if (*setting) ZORV::poolFree(*setting, kSource, line);
    *setting = nullptr;
}

// Copies a setting's text for a caller, cut to fit; empty for none.
int copySetting(const char* setting, char* buffer, int length) {
    if (!buffer || length <= 0) return ZORV_OK;
    ZORV_strncpy(buffer, setting ? setting : "", length);
    // A setting of `length` or more characters fills the buffer, so the last byte is overwritten
    // to end the text whatever the copy wrote.
    buffer[length - 1] = 0;
    return ZORV_OK;
}

}  // namespace

extern "C" {

int ZORV_Net_ParseHTTPStatus(char* line, int length, int* protocol, int* status) {
    if (!line || !protocol || !status || length <= 0) return ZORV_ERR_INVALID_PARAM;
    int protocolEnd = tokenEnd(line, 0, length);
    if (protocolEnd < 0) return ZORV_ERR_INVALID_PARAM;
    // Ending the token in place lets the comparison see it alone. This comes before the token is
    // checked, so a refused line may come back changed.
    line[protocolEnd] = 0;
    int index = -1;
    for (int i = 0; i < 3 && index < 0; i++) {
        if (ZORV_strcmp(line, kProtocols[i]) == 0) index = i;
    }
    if (index < 0) return ZORV_ERR_INVALID_PARAM;
    *protocol = index;

    int statusStart = protocolEnd + 1;
    // When the token ends on the last byte, statusStart equals length and there is no status byte
    // to read.
    if (statusStart >= length) return ZORV_ERR_INVALID_PARAM;
    // The reason phrase may be missing ("HTTP/1.1 200"): the code then runs
    // to the end of the line.
    int statusEnd = tokenEnd(line, statusStart, length);
    if (statusEnd >= 0) {
        line[statusEnd] = 0;
        *status = decimalValue(line + statusStart);
        return ZORV_OK;
    }
    // The code reaches the end of the line, and no terminator may be written at `length`, so the
    // digits go to a local buffer where decimalValue finds a NUL. "HTTP/1.1 200" with length 12
    // has statusStart 9 and copies 3 bytes.
    char code[16];
    int codeLength = length - statusStart < 15 ? length - statusStart : 15;
    for (int i = 0; i < codeLength; i++) code[i] = line[statusStart + i];
    code[codeLength] = 0;
    *status = decimalValue(code);
    return ZORV_OK;
}

int ZORV_Net_EncodeBase64(const char* text, char* out, int outLength) {
    if (!text || !out) return ZORV_ERR_INVALID_PARAM;
    int stored = 0;
    auto put = [&](char c) {
        if (stored >= outLength) return false;
        out[stored++] = c;
        return true;
    };
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes) {
        // bytes[2] is looked at only when bytes[1] is not the terminator, so the read stays inside
        // the text.
        int count = bytes[1] == 0 ? 1 : (bytes[2] == 0 ? 2 : 3);
        unsigned int group = static_cast<unsigned int>(bytes[0]) << 16;
        if (count > 1) group |= static_cast<unsigned int>(bytes[1]) << 8;
        if (count > 2) group |= bytes[2];
        for (int i = 0; i < 4; i++) {
            // A group of `count` bytes gives count + 1 letters, then "=" up to four. "A" makes the
            // group 0x410000, whose first two six-bit values are both 16, so the result is "QQ==".
            char c = i <= count ? kBase64Alphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
            if (!put(c)) return ZORV_ERR_INVALID_PARAM;
        }
        bytes += count;
    }
    // The terminator needs a place of its own: four letters take an outLength of at least 5.
    if (stored >= outLength) return ZORV_ERR_INVALID_PARAM;
    out[stored] = 0;
    return ZORV_OK;
}

int ZORV_Net_SetProxy(const char* proxy) {
    if (!proxy) return ZORV_ERR_INVALID_PARAM;
    // Everything is cleared first, so no credentials or port of the former proxy can be paired
    // with the new host. The old text is freed before `proxy` is read, so `proxy` must not point
    // into these settings.
    freeSetting(&ZORV_Net_ProxyString, kProxyStringFreedLine);
    freeSetting(&ZORV_Net_ProxyHostname, kProxyHostnameFreedLine);
    freeSetting(&ZORV_Net_ProxyAuth, kProxyAuthFreedLine);
    ZORV_Net_ProxyPort = 0;
    if (!*proxy) return ZORV_OK;

    // The work copy is cut into pieces with NULs below, while ZORV_Net_ProxyString keeps the text
    // whole for ZORV_Net_GetProxy. Each return from here on has to free the work copy.
    char* work = ZORV_strdup(proxy);
    if (!work) return ZORV_ERR_MEMORY;
    ZORV_Net_ProxyString = ZORV_strdup(proxy);
    if (!ZORV_Net_ProxyString) {
        ZORV::poolFree(work, kSource, kWorkCopyOfFailureLine);
        return ZORV_ERR_MEMORY;
    }

    char* hostPart = work;
    char* at = ZORV_strchr(work, '@');
    if (at) {
        *at = 0;
        char encoded[kProxyAuthArea];
        // With 4095 places, terminator included, the longest encoding is 4092 letters, made from
        // 3069 bytes of credentials; anything longer is refused.
        int rc = ZORV_Net_EncodeBase64(work, encoded, kProxyAuthArea - 1);
        if (rc == ZORV_OK) {
            ZORV_Net_ProxyAuth = ZORV_strdup(encoded);
            if (!ZORV_Net_ProxyAuth) rc = ZORV_ERR_MEMORY;
        }
        // ZORV_Net_ProxyHostname is still null at this point, so a failure here leaves no proxy in
        // use.
        if (rc != ZORV_OK) {
            ZORV::poolFree(work, kSource, kWorkCopyOfFailureLine);
            return rc;
        }
        hostPart = at + 1;
    }

    int port = kDefaultProxyPort;
    // An IPv6 address stands in brackets: "[::1]:3128".
    char* hostEnd = hostPart;
    if (*hostPart == '[') {
        char* close = ZORV_strchr(hostPart, ']');
        if (close) {
            hostPart++;
            *close = 0;
            hostEnd = close + 1;
        }
    }
    // The search starts behind the bracket so that the colons of an IPv6 address are not taken for
    // the port's. For "[::1]:3128" the host is "::1", hostEnd points at ":3128" and the port
    // becomes 3128.
    char* colon = ZORV_strchr(hostEnd, ':');
    if (colon) {
        *colon = 0;
        port = decimalValue(colon + 1);
    }
    ZORV_Net_ProxyHostname = ZORV_strdup(hostPart);
    ZORV::poolFree(work, kSource, kWorkCopyFreedLine);
    if (!ZORV_Net_ProxyHostname) return ZORV_ERR_MEMORY;
    // Stored only once the host has been copied; when that copy fails, the port stays 0 and the
    // host null.
    ZORV_Net_ProxyPort = port;
    return ZORV_OK;
}

int ZORV_Net_GetProxy(char* buffer, int length) { return copySetting(ZORV_Net_ProxyString, buffer, length); }

int ZORV_Net_SetTimeout(int milliseconds) {
    ZORV_Net_Timeout = milliseconds;
    return ZORV_OK;
}

int ZORV_Net_GetTimeout(int* milliseconds) {
    if (!milliseconds) return ZORV_ERR_INVALID_PARAM;
    *milliseconds = ZORV_Net_Timeout;
    return ZORV_OK;
}

int ZORV_Net_SetTrustAnchor(const char* path) {
    if (!path) return ZORV_ERR_INVALID_PARAM;
    // The old path goes before the new one is copied, so `path` must not be ZORV_Net_TrustAnchor
    // itself.
    freeSetting(&ZORV_Net_TrustAnchor, __LINE__);
    if (!*path) return ZORV_OK;
    ZORV_Net_TrustAnchor = ZORV_strdup(path);
    return ZORV_Net_TrustAnchor ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_Net_GetTrustAnchor(char* buffer, int length) { return copySetting(ZORV_Net_TrustAnchor, buffer, length); }

// The socket layer takes its time-out as an argument; the setting is read
// here, once per connection.
int ZORV_OS_Net_Connect(const char* host, unsigned short port, void** handle) {
    unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    // The time-out is passed twice: as a length of time, and added to the monotonic clock as a
    // point in time.
    return ZORV::os::netConnect(host, port, timeoutMs, ZORV::os::monotonicMs() + timeoutMs, handle);
}

int ZORV_Net_GetCertificateRefusal(int* reason) {
    using ZORV::os::CertificateRefusal;
    // The reason is handed out below by a plain cast, so both enums must keep the same numbers;
    // the build stops when one of them is changed alone.
    static_assert(static_cast<int>(CertificateRefusal::None) == ZORV_CERT_REFUSAL_NONE, "");
    static_assert(static_cast<int>(CertificateRefusal::Untrusted) == ZORV_CERT_REFUSAL_UNTRUSTED, "");
    static_assert(static_cast<int>(CertificateRefusal::NotValidNow) == ZORV_CERT_REFUSAL_NOT_VALID_NOW, "");
    static_assert(static_cast<int>(CertificateRefusal::OtherHost) == ZORV_CERT_REFUSAL_OTHER_HOST, "");
    static_assert(static_cast<int>(CertificateRefusal::NamesNoHost) == ZORV_CERT_REFUSAL_NAMES_NO_HOST, "");
    static_assert(static_cast<int>(CertificateRefusal::Weak) == ZORV_CERT_REFUSAL_WEAK, "");
    static_assert(static_cast<int>(CertificateRefusal::AnchorUnreadable) == ZORV_CERT_REFUSAL_ANCHOR, "");
    static_assert(static_cast<int>(CertificateRefusal::Other) == ZORV_CERT_REFUSAL_OTHER, "");
    if (!reason) return ZORV_ERR_INVALID_PARAM;
    *reason = static_cast<int>(ZORV::os::netCertificateRefusal());
    return ZORV_OK;
}

}  // extern "C"
