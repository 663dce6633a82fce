// Drives one ZORV::File over bytes in memory with an arbitrary sequence of
// reads, seeks, start offsets and swapped reads, on a device that may not
// seek, may hide its length and may deliver short reads, with block sizes
// from unbuffered to 8 KiB. Every read is checked against the bytes the
// device holds: no wrong byte, no byte past the end, no crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_global.h"
#include "memory_file.h"

namespace {

// Three bits of the first input byte index this table, so it must keep eight entries; the same
// holds for kChunks.
const unsigned int kBlockSizes[] = {0, 1, 7, 512, 2048, 3000, 4096, 8192};
const unsigned int kChunks[] = {0, 1, 3, 100, 1000, 2047, 5000, 0};
// The size is taken modulo this value, so the data is at most 39999 bytes long, and may be empty.
const unsigned int kMaxData = 40000;
const int kMaxOps = 400;

// Built on the first call and never deleted, so one pool serves every run and its counts can be
// compared within a run.
zorvhost::HostGlobal& host() {
    static zorvhost::HostGlobal* global = new zorvhost::HostGlobal();
    return *global;
}

// ZORV_FUZZ_TRACE=1 prints every operation and the file's state, to follow
// a saved input step by step.
bool tracing() {
    // Read once per process; any value counts, even an empty one or "0", because only the
    // variable's presence is tested.
    static const bool on = getenv("ZORV_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const char* what, const ZORV::File& file, long long a, long long b, int result) {
    if (!tracing()) return;
    fprintf(stderr, "%-6s %lld %lld -> %d  pos=%u len=%u start=%u end=%u dev=%u bpos=%u fill=%u\n", what, a, b,
            result, file.position, file.length, file.startOffset, file.bufferEnd, file.deviceEnd, file.bufferPos,
            file.fillOffset);
}

// Traps instead of using assert, so the checks stay active in builds that define NDEBUG.
#define check(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            if (tracing()) fprintf(stderr, "check failed, line %d\n", __LINE__); \
            __builtin_trap();                                                    \
        }                                                                        \
    } while (0)

// Little-endian, so bytes 10 27 00 00 (hex) give 10000. Each byte is widened before its shift
// because shifting an int by 24 could reach the sign bit.
uint32_t word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Takes position and end before the read, then judges the result by how far the position moved.
// The swap argument must match file.swapBytes, which the caller sets.
void checkRead(ZORV::File& file, const std::vector<unsigned char>& data, unsigned int elementSize,
               unsigned int count, bool swap) {
    const unsigned int before = file.position;
    // Length counts from the start offset, so length 900 with start 100 ends at 1000. All ones
    // means unknown and stays as it is.
    const uint64_t endBefore = file.length == 0xFFFFFFFFu ? 0xFFFFFFFFull
                                                          : static_cast<uint32_t>(file.length + file.startOffset);
    // The extra byte keeps the buffer non-empty when the count is zero.
    std::vector<unsigned char> out(static_cast<size_t>(elementSize) * count + 1, 0xA5);
    // A value no valid read returns, so the checks on refused reads can tell that the count was
    // left untouched.
    unsigned int got = 0xFFFFFFFFu;
    int result = file.read(out.data(), elementSize, count, &got);
    trace("read", file, elementSize, count, result);
    const bool unreadable = (file.blockSize == 0 && !file.seekable);
    if (unreadable) {
        check(result == ZORV_ERR_INVALID_PARAM && got == 0xFFFFFFFFu);
        return;
    }
    if (before > endBefore) {
        check(result == ZORV_ERR_FILE_BAD && got == 0xFFFFFFFFu && file.position == before);
        return;
    }
    check(result == ZORV_OK || result == ZORV_ERR_FILE_EOF);
    check(got <= count);
    const unsigned int bytes = file.position - before;
    // The position may advance over part of an element while the count covers whole ones: 10 bytes
    // of 4-byte elements give a count of 2.
    check(got == bytes / elementSize);
    // Every byte delivered is the device's byte at its position.
    const uint64_t available = before < data.size() ? data.size() - before : 0;
    check(bytes <= available);
    for (unsigned int i = 0; i < got * elementSize; i++) {
        unsigned int at = i;
        // Mirrors the index inside its element: for 4-byte elements, i = 5 maps to 4 + (3 - 1) =
        // 6, and i = 6 maps back to 5.
        if (swap && (elementSize == 2 || elementSize == 4)) at = i - i % elementSize + (elementSize - 1 - i % elementSize);
        check(out[i] == data[before + at]);
    }
    // An end the file learns or corrects is never before the device's data,
    // unless the window begins after the data and is left empty.
    const uint64_t endAfter = file.length == 0xFFFFFFFFu ? 0xFFFFFFFFull
                                                         : static_cast<uint32_t>(file.length + file.startOffset);
    if (endAfter != endBefore) {
        check(endAfter >= data.size() || (file.startOffset > data.size() && file.length == 0));
    }
    // A read ends short, or with the end of data, only at the end.
    const uint64_t reached = static_cast<uint64_t>(before) + bytes;
    const bool atEnd = reached >= data.size() || reached == endBefore || reached == endAfter;
    if (bytes < static_cast<uint64_t>(elementSize) * count) check(result == ZORV_ERR_FILE_EOF && atEnd);
    // A full read may also report the end, provided it stopped there.
    if (result == ZORV_ERR_FILE_EOF) check(atEnd);
}

// Works out the expected target before seeking, since the seek changes the position that mode 1
// starts from.
void checkSeek(ZORV::File& file, int offset, int mode) {
    const unsigned int before = file.position;
    const uint32_t end = file.length == 0xFFFFFFFFu ? 0xFFFFFFFFu : file.length + file.startOffset;
    uint32_t target = 0;
    if (mode == 0) target = file.startOffset + static_cast<uint32_t>(offset);
    if (mode == 1) target = before + static_cast<uint32_t>(offset);
    if (mode == 2) target = end + static_cast<uint32_t>(offset);
    // A target below zero wraps to a huge unsigned value, so one comparison catches both
    // directions. With end 1000, offset -5 from 0 becomes 4294967291 and clamps to 0, while offset
    // 1500 clamps to 1000. With an unknown length nothing exceeds the end, so wrapped values
    // stand.
    if (target > end) target = offset < 0 ? 0 : end;
    int result = file.seek(offset, mode);
    trace("seek", file, offset, mode, result);
    if (file.seekable) {
        // An unbuffered file moves its device, which may refuse.
        check(result == ZORV_OK || (file.bufferSize == 0 && result == ZORV_ERR_FILE_BAD));
        check(file.position == target);
    } else {
        check(result == ZORV_OK || result == ZORV_ERR_FILE_COULDNOTSEEK);
        check(file.position == (result == ZORV_OK ? target : before));
    }
    unsigned int told = 0;
    // Moving the start offset can leave the position before it; the subtraction then wraps, and
    // tell must return the same wrapped value.
    check(file.tell(&told) == ZORV_OK && told == file.position - file.startOffset);
}

}  // namespace

// Input is one flag byte, two size bytes, then operations of five bytes each: a selector and a
// 32-bit argument. Flags 0x2D, for example, mean seekable, unknown length, block size 512 and
// chunk 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    if (inputSize < 3) return 0;
    host().bind();
    const uint8_t flags = input[0];
    const bool seekable = flags & 1;
    const bool known = flags & 2;
    const unsigned int blockSize = kBlockSizes[(flags >> 2) & 7];
    const unsigned int chunk = kChunks[(flags >> 5) & 7];
    const unsigned int size = (static_cast<unsigned int>(input[1]) | static_cast<unsigned int>(input[2]) << 8) % kMaxData;

    std::vector<unsigned char> data(size);
    // A repeatable pattern whose neighbours differ (0, 239, 222, ...), so that data read from a
    // wrong position is likely to show.
    for (unsigned int i = 0; i < size; i++) data[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);

    // Taken before the file exists; the inner scope destroys the file before the count is compared
    // again.
    const int poolBefore = host().pool().bytesInUse;
    {
        zorvhost::MemoryFile file(data.data(), size, seekable, known);
        file.init(0, static_cast<int>(blockSize));
        // Repeated after init, so the flag is clear whatever init leaves in it.
        if (!seekable) file.seekable = 0;
        file.setMaxChunk(chunk);
        check(file.open("fuzz", 0, false, nullptr) == ZORV_OK);
        if (tracing())
            fprintf(stderr, "size %u seekable %d known %d block %u chunk %u\n", size, seekable, known, blockSize, chunk);

        const uint8_t* op = input + 3;
        size_t left = inputSize - 3;
        // Trailing bytes too few for a whole operation are ignored.
        for (int n = 0; n < kMaxOps && left >= 5; n++, op += 5, left -= 5) {
            const uint32_t arg = word(op + 1);
            switch (op[0] % 7) {
                case 0: checkRead(file, data, 1, arg % 12000, false); break;
                // Offsets run from -5000 to 44999, past both ends of the largest data.
                case 1: checkSeek(file, static_cast<int>(arg % 50000) - 5000, 0); break;
                case 2: checkSeek(file, static_cast<int>(arg % 20000) - 10000, 1); break;
                case 3: checkSeek(file, -static_cast<int>(arg % 20000), 2); break;
                case 4: {
                    // The window moves; the position stays.
                    const unsigned int offset = arg % (size + 100);
                    // The offset can lie up to 99 bytes beyond the data; the added 100 also keeps
                    // the modulus above zero when the data is empty.
                    check(file.setStartOffset(offset) == ZORV_OK);
                    trace("start", file, offset, 0, 0);
                    break;
                }
                case 5: {
                    const unsigned int elementSize = (arg & 1) ? 4 : 2;
                    // Set for this read alone, because the other cases compare bytes in device
                    // order.
                    file.swapBytes = 1;
                    checkRead(file, data, elementSize, (arg >> 1) % 3000, true);
                    file.swapBytes = 0;
                    break;
                }
                // Only selector 6 lands here: tiny reads of 0 to 4 bytes.
                default: checkRead(file, data, 1, arg % 5, false); break;
            }
        }
        file.close();
    }
    check(host().pool().bytesInUse == poolBefore);
    return 0;
}
