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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // The first byte cuts the length short, as a caller with a shorter
    // count would: 0 keeps the whole text.
    size_t textSize = size - 1;
    size_t length = data[0] == 0 || data[0] > textSize ? textSize : data[0];
    char* line = static_cast<char*>(malloc(length ? length : 1));
    memcpy(line, data + 1, length);

    int protocol = -1;
    int status = -1;
    int rc = ZORV_Net_ParseHTTPStatus(line, static_cast<int>(length), &protocol, &status);
    require(rc == ZORV_OK || rc == ZORV_ERR_INVALID_PARAM);
    if (rc == ZORV_OK) {
        require(protocol >= 0 && protocol <= 2);
        // Both tokens were terminated inside the buffer, at two places.
        size_t zeros = 0;
        for (size_t i = 0; i < length; i++) zeros += line[i] == 0;
        require(zeros >= 2);
    }
    free(line);
    return 0;
}
