// Sound bytes that show where they came from, for every layer's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvtest {

// Byte `position` of the pattern numbered `seed`: a mix of the position's
// bits, so misplaced, lost or duplicated bytes show in a comparison. The
// position's high word takes part, so a count that wraps at 2^32 shows too;
// patterns of different seeds differ.
inline unsigned char patternByte(uint64_t position, unsigned seed = 0) {
    const uint32_t low = static_cast<uint32_t>(position);
    const uint32_t high = static_cast<uint32_t>(position >> 32);
    const uint32_t x = low * 2654435761u + seed + high * 2246822519u;
    return static_cast<unsigned char>((x >> 24) ^ (x >> 13) ^ (low >> 8) ^ low);
}

// `count` bytes of the pattern from `start` on, in any byte container
// (std::string or a vector of bytes).
template <typename Bytes>
Bytes patternOf(size_t count, unsigned seed = 0, uint64_t start = 0) {
    Bytes out(count, 0);
    for (size_t i = 0; i < count; i++) out[i] = static_cast<typename Bytes::value_type>(patternByte(start + i, seed));
    return out;
}

}  // namespace zorvtest
