// Fuzzes the stream URL splitter with several buffer limits. The output
// buffers are exactly as large as the limits say, so that any write beyond a
// limit is caught; on success the outputs must be terminated within their
// limits and free of control bytes that could reach a request.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_net/net_file.h"

namespace {

const int kLimits[] = {1, 2, 8, 64, 255, 256, 4096};

int limitFrom(uint8_t selector) { return kLimits[selector % (sizeof(kLimits) / sizeof(kLimits[0]))]; }

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Length of a terminated text in a buffer of `limit` bytes; traps when the
// terminator is missing.
size_t terminatedLength(const char* buffer, int limit) {
    const void* end = memchr(buffer, 0, static_cast<size_t>(limit));
    require(end != nullptr);
    return static_cast<size_t>(static_cast<const char*>(end) - buffer);
}

bool holdsControlByte(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int hostLimit = limitFrom(data[0]);
    int pathLimit = limitFrom(data[0] >> 4);
    int authLimit = limitFrom(data[1]);
    bool withAuth = (data[1] & 0x80) == 0;
    bool withMms = (data[1] & 0x40) == 0;

    char* url = static_cast<char*>(malloc(size - 1));
    memcpy(url, data + 2, size - 2);
    url[size - 2] = 0;
    char* host = static_cast<char*>(malloc(static_cast<size_t>(hostLimit)));
    char* path = static_cast<char*>(malloc(static_cast<size_t>(pathLimit)));
    char* auth = static_cast<char*>(malloc(static_cast<size_t>(authLimit)));
    memset(auth, 0, static_cast<size_t>(authLimit));
    unsigned short port = 0;
    bool isMms = true;

    int rc = ZORV::NetFile::parseUrl(url, host, hostLimit, withAuth ? auth : nullptr, authLimit, &port, path,
                                     pathLimit, withMms ? &isMms : nullptr);
    require(rc == ZORV_OK || rc == ZORV_ERR_INVALID_PARAM);
    if (rc == ZORV_OK) {
        size_t hostLength = terminatedLength(host, hostLimit);
        size_t pathLength = terminatedLength(path, pathLimit);
        require(pathLength > 0);
        require(!holdsControlByte(host, hostLength));
        require(!holdsControlByte(path, pathLength));
        if (withAuth) terminatedLength(auth, authLimit);
        if (withMms) require(isMms == (url[0] == 'm' || url[0] == 'M'));
    }

    free(url);
    free(host);
    free(path);
    free(auth);
    return 0;
}
