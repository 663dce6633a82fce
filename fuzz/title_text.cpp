// Fuzzes the stream-title decoder: whatever bytes a station sends, the result
// is valid UTF-8 that fits the capacity, equals the input when the input was
// valid UTF-8, and a short capacity cuts it without writing past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "string/title_text.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t length = size - 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t full = ZORV::titleTextCapacity(length);
    // The first byte chooses a capacity from 1 to the full one.
    size_t capacity = data[0] == 0 ? full : 1 + (full - 1) * data[0] / 255;
    char* out = static_cast<char*>(malloc(capacity));
    size_t written = ZORV::titleTextToUtf8(text, length, out, capacity);
    require(written < capacity && out[written] == 0);
    require(ZORV::isValidUtf8(reinterpret_cast<const unsigned char*>(out), written));
    bool valid = ZORV::isValidUtf8(data + 1, length);
    if (valid && capacity == full) require(written == length && memcmp(out, text, length) == 0);
    if (valid) require(memcmp(out, text, written) == 0);
    free(out);
    return 0;
}
