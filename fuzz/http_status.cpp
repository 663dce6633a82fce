// Fuzzes the HTTP/ICY status-line parser. The line sits in a buffer of
// exactly the given length with no terminator behind it, so that a read past
// the length is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/net.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// The first space or NUL at or after start, or length when there is none.
size_t tokenEnd(const char* text, size_t start, size_t length) {
    for (size_t i = start; i < length; i++) {
        if (text[i] == ' ' || text[i] == 0) return i;
    }
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // The first byte cuts the length short, as a caller with a shorter
    // count would: 0 keeps the whole text.
    size_t textSize = size - 1;
    size_t length = data[0] == 0 || data[0] > textSize ? textSize : data[0];
    char* line = static_cast<char*>(malloc(length ? length : 1));
    memcpy(line, data + 1, length);
    const char* text = reinterpret_cast<const char*>(data + 1);

    int protocol = -1;
    int status = -1;
    int rc = ZORV_Net_ParseHTTPStatus(line, static_cast<int>(length), &protocol, &status);
    require(rc == ZORV_OK || rc == ZORV_ERR_INVALID_PARAM);
    if (rc == ZORV_OK) {
        require(protocol >= 0 && protocol <= 2);
        // The protocol token is terminated in place. So is the code, unless
        // it runs to the end of the buffer (a line without a reason phrase),
        // where no terminator fits.
        size_t protocolEnd = tokenEnd(text, 0, length);
        require(protocolEnd < length && line[protocolEnd] == 0);
        size_t codeEnd = tokenEnd(text, protocolEnd + 1, length);
        if (codeEnd < length) require(line[codeEnd] == 0);
    }
    free(line);
    return 0;
}
