// Building the GET and CONNECT requests.
#include "net/request.h"

#include <cstdio>

#include "base/zorv_base.h"
#include "string/zorv_string.h"

namespace ZORV {
namespace net {

namespace {

const char kUserAgent[] = "ZORV/4.83";

// Bytes below 32 and DEL would let a value end a request line early and
// smuggle lines of its own into the request.
bool hasControlBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986's unreserved and sub-delims characters, and the others a path
// and query hold as they are.
bool mayStandInTarget(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return ZORV_strchr("-._~!$&'()*+,;=:@/?", static_cast<char>(c)) != nullptr && c != 0;
}

// Appends formatted text; false when it does not fit.
class Writer {
public:
    Writer(char* out, int size) : out_(out), size_(size), used_(0), fits_(size > 0) {
        if (fits_) out_[0] = '\0';
    }
    template <typename... Args>
    void add(const char* format, Args... args) {
        if (!fits_) return;
        int room = size_ - used_;
        int written = snprintf(out_ + used_, static_cast<size_t>(room), format, args...);
        if (written < 0 || written >= room) {
            fits_ = false;
            return;
        }
        used_ += written;
    }
    bool fits() const { return fits_; }
    int used() const { return used_; }

private:
    char* out_;
    int size_;
    int used_;
    bool fits_;
};

bool isIpv6Literal(const char* host) { return ZORV_strchr(host, ':') != nullptr; }

// The host as a Host header or a URL names it: an IPv6 address in brackets,
// and the port after it when `withPort`.
void addAuthority(Writer& writer, const char* host, unsigned short port, bool withPort) {
    const bool brackets = isIpv6Literal(host);
    writer.add(brackets ? "[%s]" : "%s", host);
    if (withPort) writer.add(":%u", static_cast<unsigned int>(port));
}

bool isDefaultPort(const Endpoint& endpoint) { return endpoint.port == (endpoint.secure ? 443 : 80); }

int finish(const Writer& writer, int* length) {
    if (!writer.fits()) return ZORV_ERR_INVALID_PARAM;
    *length = writer.used();
    return ZORV_OK;
}

}  // namespace

bool encodeRequestTarget(const char* path, char* out, int size) {
    static const char kHex[] = "0123456789ABCDEF";
    int used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p && *p != '#'; p++) {
        const bool keep = mayStandInTarget(*p) || (*p == '%' && isHexDigit(static_cast<char>(p[1])) &&
                                                  isHexDigit(static_cast<char>(p[2])));
        const int needed = keep ? 1 : 3;
        if (used + needed >= size) return false;
        if (keep) {
            out[used++] = static_cast<char>(*p);
        } else {
            out[used++] = '%';
            out[used++] = kHex[*p >> 4];
            out[used++] = kHex[*p & 15];
        }
    }
    if (used >= size) return false;
    out[used] = '\0';
    return true;
}

int buildGetRequest(const Endpoint& endpoint, const GetOptions& options, char* out, int size, int* length) {
    if (hasControlBytes(endpoint.host) || hasControlBytes(endpoint.path) ||
        (options.auth && hasControlBytes(options.auth)) || (options.proxyAuth && hasControlBytes(options.proxyAuth)))
        return ZORV_ERR_INVALID_PARAM;
    // A path that is percent-encoded grows at most threefold.
    char target[3 * 256 + 1];
    if (!encodeRequestTarget(endpoint.path, target, sizeof(target))) return ZORV_ERR_INVALID_PARAM;
    Writer writer(out, size);
    writer.add("%s", "GET ");
    if (options.absoluteForm) {
        writer.add("%s", endpoint.secure ? "https://" : "http://");
        addAuthority(writer, endpoint.host, endpoint.port, !isDefaultPort(endpoint));
    }
    writer.add("%s HTTP/1.1\r\nHost: ", target);
    addAuthority(writer, endpoint.host, endpoint.port, !isDefaultPort(endpoint));
    writer.add("\r\nUser-Agent: %s\r\nIcy-MetaData:1\r\n", kUserAgent);
    if (options.proxyAuth) writer.add("Proxy-Authorization: Basic %s\r\n", options.proxyAuth);
    if (options.auth) writer.add("Authorization: Basic %s\r\n", options.auth);
    if (options.ranged) writer.add("Range: bytes=%u-\r\n", options.rangeStart);
    writer.add("%s", "Connection: close\r\n\r\n");
    return finish(writer, length);
}

int buildConnectRequest(const Endpoint& endpoint, const char* proxyAuth, char* out, int size, int* length) {
    if (hasControlBytes(endpoint.host) || (proxyAuth && hasControlBytes(proxyAuth))) return ZORV_ERR_INVALID_PARAM;
    Writer writer(out, size);
    writer.add("%s", "CONNECT ");
    addAuthority(writer, endpoint.host, endpoint.port, true);
    writer.add("%s", " HTTP/1.1\r\nHost: ");
    addAuthority(writer, endpoint.host, endpoint.port, true);
    writer.add("\r\nUser-Agent: %s\r\n", kUserAgent);
    if (proxyAuth) writer.add("Proxy-Authorization: Basic %s\r\n", proxyAuth);
    writer.add("%s", "\r\n");
    return finish(writer, length);
}

}  // namespace net
}  // namespace ZORV
