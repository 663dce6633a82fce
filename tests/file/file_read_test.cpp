// ZORV::File open, read, seek and tell over a recording device: the direct
// and buffered steps, the end of the window, the reachability of seeks on a
// device that cannot seek, and refused arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "file/file_state.h"
#include "host_global.h"
#include "test_device.h"

namespace {

using filetest::TestDevice;
using filetest::patternBytes;

// The length a file shows while its device has not told one; the stream tests watch it give way to
// the real length.
const unsigned int kAllOnes = 0xFFFFFFFFu;

// A new host is built for each test and outlives the files in the test body, so a file can still
// give its buffer back to the host's pool when it closes.
class FileRead : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;

    // Reads in elements of one byte, so the element count is a byte count, and returns just the
    // bytes reported. A refused read leaves the count untouched, which gives an empty vector here
    // and 0xDEAD in *elements, while a real count of nothing gives 0. Counts asked for must stay
    // below 0xDEAD (57005), or a full read could look refused.
    std::vector<unsigned char> readBytes(ZORV::File& file, unsigned int count, int* result,
                                         unsigned int* elements = nullptr) {
        // The extra byte keeps out.data() non-null even for a count of 0, since read refuses a
        // null destination.
        std::vector<unsigned char> out(count + 1, 0xEE);
        unsigned int got = 0xDEAD;
        *result = file.read(out.data(), 1, count, &got);
        if (elements) *elements = got;
        out.resize(got == 0xDEAD ? 0 : got);
        return out;
    }
    // from + count must not pass the end of data; the iterators are not checked.
    static std::vector<unsigned char> slice(const std::vector<unsigned char>& data, unsigned int from,
                                            unsigned int count) {
        return std::vector<unsigned char>(data.begin() + from, data.begin() + from + count);
    }
};

// Construction sets the block size but allocates nothing: the buffer stays null until open.
TEST_F(FileRead, ConstructionSetsDefaults) {
    TestDevice file(patternBytes(10));
    EXPECT_EQ(2048u, ZORV::File::gBufferSize);
    EXPECT_EQ(2048u, file.blockSize);
    EXPECT_EQ(1, file.keepName);
    EXPECT_EQ(1, file.seekable);
    EXPECT_EQ(0u, file.length);
    EXPECT_EQ(nullptr, file.buffer);
    EXPECT_EQ(nullptr, file.fileThread);
    EXPECT_EQ(nullptr, file.hostSystem);
    EXPECT_TRUE(file.isLone());
    EXPECT_EQ(-1, file.priority);
    EXPECT_EQ(nullptr, file.data);
    EXPECT_EQ(0, file.name[0]);
}

TEST_F(FileRead, OpenAllocatesOneBlockAndTakesTheDeviceLength) {
    TestDevice file(patternBytes(5000));
    ASSERT_EQ(ZORV_OK, file.open("disk.aiff", 0, true, nullptr));
    EXPECT_EQ(5000u, file.length);
    EXPECT_EQ(5000u, file.openLength);
    EXPECT_EQ(5000u, file.reportedLength);
    EXPECT_EQ(2048u, file.bufferSize);
    ASSERT_NE(nullptr, file.buffer);
    EXPECT_EQ(2048 + ZORV::kFileStateBytes, host.pool().getSize(file.buffer - ZORV::kFileStateBytes, "test", 0));
    for (unsigned int i = 0; i < 2048; i++) ASSERT_EQ(0, file.buffer[i]);
    EXPECT_STREQ("disk.aiff", file.name);
    EXPECT_EQ(1, file.openFlag);
    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_EQ(nullptr, file.buffer);
    EXPECT_EQ(1, file.closing.load());
    EXPECT_EQ(0, host.pool().bytesInUse);
}

// A length given to open limits the window, so length and openLength become 1200, while
// reportedLength still keeps the device's own 5000. The same object is then opened again after
// close, this time keeping its name, cut to 255 characters plus the terminator.
TEST_F(FileRead, OpenWithLengthKeepsItAndNameRules) {
    TestDevice file(patternBytes(5000));
    file.keepName = 0;
    ASSERT_EQ(ZORV_OK, file.open("ignored", 1200, false, nullptr));
    EXPECT_EQ(1200u, file.length);
    EXPECT_EQ(1200u, file.openLength);
    EXPECT_EQ(5000u, file.reportedLength);
    EXPECT_EQ(0, file.name[0]);
    file.close();

    std::string longName(300, 'n');
    file.keepName = 1;
    ASSERT_EQ(ZORV_OK, file.open(longName.c_str(), 0, false, nullptr));
    EXPECT_EQ(255u, strlen(file.name));
    file.close();
}

TEST_F(FileRead, FailedDeviceOpenLeavesNoBuffer) {
    TestDevice::Options options;
    options.openResult = ZORV_ERR_FILE_NOTFOUND;
    TestDevice file(patternBytes(10), options);
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, file.open("missing", 0, false, nullptr));
    EXPECT_EQ(nullptr, file.buffer);
    // A device that failed to open is not closed.
    EXPECT_EQ(0, file.closeCalls());
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(FileRead, OpeningTwiceDoesNotStrandTheFirstBuffer) {
    TestDevice file(patternBytes(100));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    EXPECT_EQ(2048 + ZORV::kFileStateBytes, host.pool().bytesInUse);
    file.close();
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(FileRead, RefusedArgumentsLeaveTheCountAlone) {
    TestDevice file(patternBytes(100));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    unsigned char out[16];
    struct Case {
        void* buffer;
        unsigned int size;
        unsigned int count;
    } cases[] = {
        {nullptr, 1, 10},        // no destination
        {out, 0, 10},            // no element size
        {out, 0x10000, 0x8000},  // total with the top bit set
        {out, 1, 0x80000000u},
        // Products that overflow 32 bits, whatever is left after the wrap.
        {out, 0x10000, 0x10000},       // 2^32: wraps to 0
        {out, 0x10001, 0x10000},       // wraps to 65536
        {out, 2, 0x80000004u},         // wraps to 8
        {out, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    // The product has to be checked before it is cut to 32 bits. The last row shows why:
    // 0xFFFFFFFF squared wraps to 1, which would look like a harmless one-byte read, just as the
    // row above wraps to 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.count));
        // A marker that no refused read may overwrite; a caller that ignores the result sees its
        // old count.
        unsigned int got = 77;
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.read(c.buffer, c.size, c.count, &got));
        EXPECT_EQ(77u, got);
        unsigned int at = 99;
        file.tell(&at);
        EXPECT_EQ(0u, at) << "the position stays";
    }
    // Refusal comes before any device call.
    EXPECT_TRUE(file.readSizes().empty());
    file.close();
}

TEST_F(FileRead, UnbufferedDeviceThatCannotSeekIsRefused) {
    TestDevice::Options options;
    options.seekable = false;
    TestDevice file(patternBytes(100), options);
    // A block size of 0 means no buffer. With seekable also cleared, the read is refused with the
    // code used for bad arguments and got keeps its 5, although open succeeded.
    file.init(0, 0);
    file.seekable = 0;
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    unsigned char out[10];
    unsigned int got = 5;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.read(out, 1, 10, &got));
    EXPECT_EQ(5u, got);
    file.close();
}

// The default block size is already set at this point, yet there is no buffer before open, and the
// read is refused.
TEST_F(FileRead, ReadBeforeOpenIsRefused) {
    TestDevice file(patternBytes(100));
    unsigned char out[10];
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.read(out, 1, 10, nullptr));
}

TEST_F(FileRead, EndOfWindow) {
    auto data = patternBytes(1000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    unsigned int elements;

    // 950 + 100 passes the end at 1000, so the read is cut to 50 bytes. The result is end of file
    // although bytes were delivered, so callers must use the count as well as the result.
    ASSERT_EQ(ZORV_OK, file.seek(950, 0));
    auto got = readBytes(file, 100, &result, &elements);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(50u, elements);
    EXPECT_EQ(slice(data, 950, 50), got);

    // The position is now exactly at the end, which still counts as end of file, with a count of 0
    // written.
    got = readBytes(file, 100, &result, &elements);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(0u, elements);

    // The window shrinks under the position: beyond the end.
    file.length = 500;
    // The position is 1000 and the window ends at 500. Beyond the end is an error and not an end
    // of file, and the count is left alone, unlike the read at the exact end above.
    unsigned char out[4];
    unsigned int count = 99;
    EXPECT_EQ(ZORV_ERR_FILE_BAD, file.read(out, 1, 4, &count));
    EXPECT_EQ(99u, count);

    // A read of nothing inside the window is plain success.
    ASSERT_EQ(ZORV_OK, file.seek(10, 0));
    // The count changes from 99 to 0: an empty read is carried out, not refused.
    EXPECT_EQ(ZORV_OK, file.read(out, 1, 0, &count));
    EXPECT_EQ(0u, count);
    file.close();
}

TEST_F(FileRead, LargeReadGoesDirectInWholeBlocks) {
    auto data = patternBytes(20000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    auto got = readBytes(file, 10000, &result);
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(slice(data, 0, 10000), got);
    // 10000 bytes hold four whole blocks, 4 x 2048 = 8192, which go straight to the caller in one
    // device read. The last 1808 bytes come from the buffer, filled with a whole block of 2048.
    // The device already stands at 0 and then at 8192, so no seek is needed.
    EXPECT_EQ((std::vector<unsigned int>{8192, 2048}), file.readSizes());
    EXPECT_TRUE(file.seeks().empty());
    unsigned int at = 0;
    file.tell(&at);
    EXPECT_EQ(10000u, at);
    file.close();
}

TEST_F(FileRead, DirectReadRealignsWhenTheDeviceStandsElsewhere) {
    auto data = patternBytes(20000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    // With a buffer, seek only moves the position; the device stays at 0 until the read. The read
    // then seeks once to 6144 = 3 x 2048, takes 4096 bytes directly and fills one block for the
    // remaining 904.
    ASSERT_EQ(ZORV_OK, file.seek(6144, 0));
    int result;
    auto got = readBytes(file, 5000, &result);
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(slice(data, 6144, 5000), got);
    EXPECT_EQ((std::vector<unsigned int>{6144}), file.seeks());
    EXPECT_EQ((std::vector<unsigned int>{4096, 2048}), file.readSizes());
    file.close();
}

// A read of a block or more that the buffer cannot serve goes straight to
// the caller from wherever it starts, also off the block grid, and the reads
// after it follow the data's own phase: sequential reads of whole blocks
// from byte 124 on never pass through the buffer, and every byte is the
// device's byte at its place, also after small reads and seeks between them.
TEST_F(FileRead, ReadsOfAWholeBlockGoDirectFromAnyPosition) {
    struct Case {
        const char* name;
        unsigned int start;
        std::vector<unsigned int> reads;      // sizes read in turn from start
        std::vector<unsigned int> device;     // the reads the device saw
    } cases[] = {
        {"one block at 124", 124, {2048}, {2048}},
        {"4 KiB pieces from 124", 124, {4096, 4096, 4096}, {4096, 4096, 4096}},
        {"a block and a little", 124, {2100}, {2048, 2048}},
        {"small, then a block", 124, {100, 2048}, {2048, 2048}},
        {"a block, then small", 3000, {2048, 10, 10}, {2048, 2048}},
        // A read that begins inside the held block takes the rest of it from
        // the buffer and then everything else straight, tail included: the
        // reads after it meet no refill.
        {"small, then two blocks and a little", 124, {100, 4200, 4096}, {2048, 2376, 4096}},
        {"a header, then 64 KiB pieces from 54", 0, {54, 65536, 65536, 65536}, {2048, 63542, 65536, 65536}},
    };
    auto data = patternBytes(300000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDevice file(data);
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(c.start), 0));
        unsigned int at = c.start;
        for (unsigned int size : c.reads) {
            int result;
            auto got = readBytes(file, size, &result);
            EXPECT_EQ(ZORV_OK, result);
            EXPECT_EQ(slice(data, at, size), got) << "read at " << at;
            at += size;
        }
        EXPECT_EQ(c.device, file.readSizes());
        // Back and forth afterwards: the buffer never hands out a byte of
        // another place.
        for (unsigned int target : {at - 1, c.start, at + 5000, at - 2048, 0u}) {
            ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(target), 0));
            int result;
            auto got = readBytes(file, 3000, &result);
            EXPECT_EQ(slice(data, target, 3000), got) << "after a seek to " << target;
        }
        file.close();
    }
}

// After a direct read the block before bufferEnd went to the caller; a seek
// back into it must bring the bytes from the device, not from the buffer.
TEST_F(FileRead, SeekBackAfterDirectReadGivesTheDeviceBytes) {
    auto data = patternBytes(20000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    // Exactly two blocks, so everything goes direct and the buffer holds none of it.
    readBytes(file, 4096, &result);
    ASSERT_EQ(ZORV_OK, result);
    // The targets are inside, at the last byte of and at the start of the block just before
    // bufferEnd, then in the block before that. The first three would give stale bytes if the
    // buffer were taken to hold that block.
    for (unsigned int target : {3000u, 4095u, 2048u, 100u}) {
        ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(target), 0));
        auto got = readBytes(file, 10, &result);
        EXPECT_EQ(ZORV_OK, result);
        EXPECT_EQ(slice(data, target, 10), got) << "at " << target;
    }
    file.close();
}

// A seekable device that delivers less than asked leaves a direct read off
// the block grid; whatever comes next must still land on the right bytes.
TEST_F(FileRead, ShortDirectReadsStayInPlace) {
    auto data = patternBytes(30000);
    TestDevice::Options options;
    // The device hands over at most 300 bytes per call, far less than a block, so a direct read
    // needs several calls and can stop between block edges.
    options.maxChunk = 300;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    readBytes(file, 2100, &result);
    ASSERT_EQ(ZORV_OK, file.seek(1000, 0));
    EXPECT_EQ(slice(data, 1000, 10), readBytes(file, 10, &result));
    ASSERT_EQ(ZORV_OK, file.seek(0, 0));
    std::vector<unsigned char> all;
    // Sizes above a block mix direct and buffered steps, and 100 and 7 stay within the buffer's
    // path. They add up to 21255 of 30000 bytes, so no read meets the end. Comparing them as one
    // run makes a lost or repeated byte show in everything after it.
    for (unsigned int size : {2100u, 5000u, 100u, 3000u, 2048u, 7u, 9000u}) {
        auto got = readBytes(file, size, &result);
        ASSERT_EQ(ZORV_OK, result);
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(slice(data, 0, static_cast<unsigned int>(all.size())), all);
    // Jumps back and forth, and 19000 to 19100 is a short step after a read that passed both. Each
    // read of 2500 is longer than a block, and the furthest ends at 23500, inside the data.
    for (unsigned int target : {1000u, 21000u, 19000u, 19100u, 5050u, 12u}) {
        ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(target), 0));
        auto got = readBytes(file, 2500, &result);
        ASSERT_EQ(ZORV_OK, result);
        EXPECT_EQ(slice(data, target, 2500), got) << "at " << target;
    }
    file.close();
}

TEST_F(FileRead, SmallReadsAcrossBlocksAndSeeksNeverTouchTheDevice) {
    auto data = patternBytes(9000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    std::vector<unsigned char> all;
    int result = ZORV_OK;
    while (result == ZORV_OK) {
        // 333 is less than a block, so each byte passes through the buffer. The last read brings
        // end of file together with 9 bytes (27 x 333 = 8991), so they are appended before the
        // loop tests the result.
        auto got = readBytes(file, 333, &result);
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    // The fifth block starts at 8192 and has only 808 bytes. The fill asks for the missing 2048 -
    // 808 = 1240 and learns there that the device has ended.
    EXPECT_EQ(data, all);
    // The last fill asks for the rest of its block once more and meets the end.
    EXPECT_EQ((std::vector<unsigned int>{2048, 2048, 2048, 2048, 2048, 1240}), file.readSizes());

    file.clearRecords();
    ASSERT_EQ(ZORV_OK, file.seek(8500, 0));
    // 8500 - 100 = 8400 lies in the last block, which starts at 8192 and is still in the buffer,
    // so neither the seeks nor the read need the device.
    ASSERT_EQ(ZORV_OK, file.seek(-100, 1));
    EXPECT_TRUE(file.seeks().empty());
    auto got = readBytes(file, 10, &result);
    EXPECT_EQ(slice(data, 8400, 10), got);
    EXPECT_TRUE(file.readSizes().empty());  // still in the last block

    ASSERT_EQ(ZORV_OK, file.seek(10, 0));
    got = readBytes(file, 10, &result);
    EXPECT_EQ(slice(data, 10, 10), got);
    // The device seeks to the start of the block holding position 10, not to 10 itself.
    EXPECT_EQ((std::vector<unsigned int>{0}), file.seeks());
    file.close();
}

TEST_F(FileRead, SeekModesAndClamping) {
    TestDevice file(patternBytes(1000));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    struct Case {
        int offset;
        int mode;
        int result;
        unsigned int position;
    } cases[] = {
        {0, 2, ZORV_OK, 1000},    {-10, 0, ZORV_OK, 0},      {5000, 0, ZORV_OK, 1000},
        {100, 0, ZORV_OK, 100},   {50, 1, ZORV_OK, 150},     {-200, 1, ZORV_OK, 0},
        {-1, 2, ZORV_OK, 999},    {1, 2, ZORV_OK, 1000},     {0, 3, ZORV_ERR_INVALID_PARAM, 1000},
        {0, -1, ZORV_ERR_INVALID_PARAM, 1000},
    };
    // The rows run in order on one file, and mode 1 starts from where the row before left off: 100
    // + 50 = 150, then 150 - 200 is held at 0. Targets past either end are clamped and still
    // succeed, while an unknown mode fails and leaves the position at 1000.
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, file.seek(c.offset, c.mode)) << c.offset << " mode " << c.mode;
        unsigned int at = 0;
        EXPECT_EQ(ZORV_OK, file.tell(&at));
        EXPECT_EQ(c.position, at) << c.offset << " mode " << c.mode;
    }
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.tell(nullptr));
    file.close();
}

TEST_F(FileRead, UnbufferedSeekMovesTheDevice) {
    auto data = patternBytes(5000);
    TestDevice file(data);
    // A block size of 0, so open allocates no buffer. Seek then has to move the device at once,
    // and a read asks it for exactly the bytes wanted instead of a whole block.
    file.init(0, 0);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    EXPECT_EQ(nullptr, file.buffer);
    ASSERT_EQ(ZORV_OK, file.seek(1234, 0));
    EXPECT_EQ((std::vector<unsigned int>{1234}), file.seeks());
    int result;
    auto got = readBytes(file, 10, &result);
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(slice(data, 1234, 10), got);
    EXPECT_EQ((std::vector<unsigned int>{10}), file.readSizes());
    file.close();
}

// Reachability of seek targets on a device that cannot seek, as the buffer
// grows: what the buffer holds, or the next block, is reachable.
TEST_F(FileRead, SeekReachabilityWithoutSeeking) {
    auto data = patternBytes(20000);
    TestDevice::Options options;
    options.seekable = false;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));

    struct Case {
        unsigned int target;
        int result;
    };
    // Tries each target from the same position: a seek that succeeds is undone, so the next case
    // does not start from its target. The way back works because the old position is itself within
    // reach at each stage.
    auto check = [&](const std::vector<Case>& cases, const char* stage) {
        for (const Case& c : cases) {
            unsigned int before = file.position;
            int rc = file.seek(static_cast<int>(c.target), 0);
            EXPECT_EQ(c.result, rc) << stage << " target " << c.target;
            if (rc == ZORV_OK) file.seek(static_cast<int>(before), 0);
        }
    };
    // Nothing is buffered yet, so only the first block, 0 to 2047, can be reached by reading on.
    check({{0, ZORV_OK}, {2047, ZORV_OK}, {2048, ZORV_ERR_FILE_COULDNOTSEEK}}, "nothing read");

    int result;
    readBytes(file, 1, &result);
    // bufferEnd is the device offset just after the buffered block. The buffer holds 0 to 2047 and
    // the next fill brings up to 4095, so the reach ends at 4096.
    ASSERT_EQ(2048u, file.bufferEnd);
    check({{0, ZORV_OK}, {4095, ZORV_OK}, {4096, ZORV_ERR_FILE_COULDNOTSEEK}}, "one block");

    // A forward seek into the next block is served by reading on.
    ASSERT_EQ(ZORV_OK, file.seek(3000, 0));
    auto got = readBytes(file, 10, &result);
    EXPECT_EQ(slice(data, 3000, 10), got);
    ASSERT_EQ(4096u, file.bufferEnd);
    // The buffer now holds 2048 to 4095. The first block is overwritten and cannot be read again,
    // so 2047 is lost, while the far limit has moved on by a block to 6144.
    check({{2047, ZORV_ERR_FILE_COULDNOTSEEK}, {2048, ZORV_OK}, {6143, ZORV_OK}, {6144, ZORV_ERR_FILE_COULDNOTSEEK}},
          "two blocks");
    // Going back to the first byte still buffered works without the device.
    ASSERT_EQ(ZORV_OK, file.seek(2048, 0));
    got = readBytes(file, 10, &result);
    EXPECT_EQ(slice(data, 2048, 10), got);
    EXPECT_TRUE(file.seeks().empty());
    file.close();
}

TEST_F(FileRead, ShortDeviceReadsFillWholeBlocks) {
    auto data = patternBytes(7000);
    TestDevice::Options options;
    options.maxChunk = 300;
    options.seekable = false;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    // A seekable device would serve the whole blocks of this read directly. This one cannot seek,
    // so the read goes through the buffer, a block per fill: the first call asks for 2048 and gets
    // 300, the next asks for the missing 1748. Asking for exactly the 7000 bytes there are gives
    // ZORV_OK, not end of file.
    auto got = readBytes(file, 7000, &result);
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(data, got);
    auto sizes = file.readSizes();
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(2048u, sizes[0]);
    EXPECT_EQ(2048u - 300u, sizes[1]);
    file.close();
}

TEST_F(FileRead, StreamLearnsItsLengthAtTheEnd) {
    // Either setting of the option must look the same to the caller.
    for (bool endWithLastBytes : {false, true}) {
        auto data = patternBytes(5000);
        TestDevice::Options options;
        options.seekable = false;
        options.knownLength = false;
        options.endWithLastBytes = endWithLastBytes;
        TestDevice file(data, options);
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
        EXPECT_EQ(kAllOnes, file.length);
        int result;
        auto got = readBytes(file, 4096, &result);
        EXPECT_EQ(ZORV_OK, result);
        // Exactly two blocks were read without meeting the end, so the length is still unknown.
        EXPECT_EQ(kAllOnes, file.length);
        // This read runs into the end: exactly the bytes there are, and 21.
        got = readBytes(file, 4096, &result);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << endWithLastBytes;
        // 5000 - 4096 = 904 bytes are left. Meeting the end replaces the unknown value in all
        // three lengths, after which a read at 5000 gives end of file with no bytes.
        EXPECT_EQ(slice(data, 4096, 904), got) << endWithLastBytes;
        EXPECT_EQ(5000u, file.length);
        EXPECT_EQ(5000u, file.openLength);
        EXPECT_EQ(5000u, file.reportedLength);
        got = readBytes(file, 10, &result);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        EXPECT_TRUE(got.empty());
        file.close();
    }
}

TEST_F(FileRead, StreamWithStartOffsetReadsOn) {
    auto data = patternBytes(5000);
    TestDevice::Options options;
    options.seekable = false;
    options.knownLength = false;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    readBytes(file, 100, &result);
    // The offset equals the 100 bytes already consumed, so the stream can go on without seeking
    // back. An unknown length stays unknown and is not reduced by the offset; once the end is met
    // it becomes 5000 - 100 = 4900, and tell counts from the offset too.
    ASSERT_EQ(ZORV_OK, file.setStartOffset(100));
    EXPECT_EQ(kAllOnes, file.length);
    auto got = readBytes(file, 6000, &result);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(slice(data, 100, 4900), got);
    EXPECT_EQ(4900u, file.length);
    unsigned int at = 0;
    file.tell(&at);
    EXPECT_EQ(4900u, at);
    file.close();
}

// A seekable device of unknown length has nothing below position 0: a seek
// back from 0, or back from its end, lands high in the range, where the
// device holds nothing. A read there hands out no byte (the block before 0
// was never filled), and reading from the start afterwards still gives the
// device's bytes.
TEST_F(FileRead, SeekableStreamHasNoBytesWhereASeekWrapsTo) {
    struct WrapCase {
        const char* name;
        int offset;
        int mode;
    };
    // With a known length a seek below 0 is clamped, but here it wraps in 32 bits: 0 - 211 becomes
    // 4294967085. The longer read that follows must not trust the empty buffer for that range.
    const WrapCase cases[] = {
        {"back_from_the_start", -211, 1},
        {"back_from_the_end", -100, 2},
    };
    for (const WrapCase& c : cases) {
        auto data = patternBytes(103);
        TestDevice::Options options;
        options.knownLength = false;
        TestDevice file(data, options);
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr)) << c.name;
        ASSERT_EQ(ZORV_OK, file.seek(c.offset, c.mode)) << c.name;
        int result;
        // The marker tells a count of 0 that was written from a count left untouched.
        unsigned int elements = 0xDEAD;
        auto got = readBytes(file, 10528, &result, &elements);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << c.name;
        EXPECT_EQ(0u, elements) << c.name;
        ASSERT_EQ(ZORV_OK, file.seek(0, 0)) << c.name;
        // Asks for more than the 103 bytes, so the read runs to the true end. The end met at the
        // wrapped position must not have cut or shifted what the start still gives.
        got = readBytes(file, 200, &result);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << c.name;
        EXPECT_EQ(data, got) << c.name;
        file.close();
    }
}

// A device that ends before the length it reported: the read stops at the
// last byte it delivered instead of handing out buffer contents.
TEST_F(FileRead, DeviceShorterThanItsLength) {
    auto data = patternBytes(3000);
    TestDevice::Options options;
    // The file opens with a length of 8000 but the device ends at 3000. On meeting that end the
    // read reports end of file and corrects the length to 3000.
    options.reportLength = 8000;
    options.seekable = false;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    auto got = readBytes(file, 8000, &result);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(data, got);
    EXPECT_EQ(3000u, file.length);
    file.close();
}

TEST_F(FileRead, BufferedFailureKeepsWhatWasReadAndSticks) {
    auto data = patternBytes(10000);
    TestDevice::Options options;
    options.seekable = false;
    // The first fill brings 2048 bytes and the second gets 952 before the device fails, 3000 in
    // all. The read returns them with ZORV_OK and a short count, and the failure waits in
    // fillResult, so a caller sees it one read later.
    options.failAfter = 3000;
    options.failCode = ZORV_ERR_NET_SOCKET_ERROR;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    int result;
    unsigned int elements = 0;
    // Every byte the device gave before it failed, the second fill's too,
    // comes with 0; the failure with the next read.
    auto got = readBytes(file, 5000, &result, &elements);
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(3000u, elements);
    EXPECT_EQ(slice(data, 0, 3000), got);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.fillResult);
    readBytes(file, 1, &result);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    // Every later buffered read fails with it, without asking the device.
    file.clearRecords();
    // The records were just cleared, so the empty list below proves that the failure comes from
    // fillResult and not from a new device call.
    readBytes(file, 1, &result);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    EXPECT_TRUE(file.readSizes().empty());
    file.close();
}

TEST_F(FileRead, DirectFailureReturnsAtOnce) {
    auto data = patternBytes(20000);
    TestDevice::Options options;
    // The device fails before its first byte. At 5000 bytes on a seekable device the read starts
    // with the direct step, which passes the failure straight back and leaves the count at 42,
    // where a buffered failure would first hand out what had arrived.
    options.failAfter = 0;
    TestDevice file(data, options);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    std::vector<unsigned char> out(5000);
    unsigned int elements = 42;
    EXPECT_EQ(ZORV_ERR_FILE_BAD, file.read(out.data(), 1, 5000, &elements));
    EXPECT_EQ(42u, elements);
    file.close();
}

}  // namespace

namespace {

// An empty seekable device of unknown length, one-byte blocks, a start
// offset: whatever seek and read come first, the fill that found the end
// holds no data, and a read from the start afterwards hands out nothing.
TEST(EmptySeekableStream, NoByteAfterTheFillThatFoundTheEnd) {
    zorvhost::HostGlobal host;
    struct Seek {
        int offset, mode;
    } firsts[] = {{0, 0}, {5, 0}, {-88, 0}, {-1, 1}, {100, 1}, {-100, 2}, {-1, 2}, {0, 2}};
    for (const Seek& first : firsts) {
        for (unsigned int readSize : {1u, 3u, 100u}) {
            SCOPED_TRACE("seek " + std::to_string(first.offset) + " mode " + std::to_string(first.mode) + ", read " +
                         std::to_string(readSize));
            TestDevice::Options options;
            options.knownLength = false;
            TestDevice file(std::vector<unsigned char>(), options);
            file.init(0, 1);
            ASSERT_EQ(ZORV_OK, file.open("empty", 0, false, nullptr));
            ASSERT_EQ(ZORV_OK, file.setStartOffset(88));
            file.seek(first.offset, first.mode);
            unsigned char bytes[100];
            unsigned int got = 0;
            file.read(bytes, 1, readSize, &got);
            EXPECT_EQ(0u, got);
            ASSERT_EQ(ZORV_OK, file.seek(0, 0));
            got = 7;
            int result = file.read(bytes, 1, 1, &got);
            EXPECT_EQ(0u, got);
            EXPECT_TRUE(result == ZORV_ERR_FILE_EOF || result == ZORV_ERR_FILE_BAD) << result;
            file.close();
        }
    }
}

}  // namespace

namespace {

// A device whose reads fail while `failing` is set.
class FlakyDevice : public filetest::TestDevice {
public:
    explicit FlakyDevice(std::vector<unsigned char> contents) : TestDevice(std::move(contents)) {}
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override {
        if (failing) {
            *bytesRead = 0;
            return ZORV_ERR_FILE_BAD;
        }
        return TestDevice::reallyRead(destination, bytes, bytesRead);
    }
    bool failing = false;
};

// After discardBuffer the buffer holds nothing and a failure a read already
// reported is forgotten: the next read comes from the device, at the
// position, whatever the buffer held and however its last fill ended.
TEST(DiscardBuffer, ForgetsTheBlockAndAReportedFailure) {
    zorvhost::HostGlobal host;
    auto data = filetest::patternBytes(20000);
    FlakyDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    std::vector<unsigned char> out(100);
    unsigned int n = 0;
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 100, &n));
    file.failing = true;
    ASSERT_EQ(ZORV_OK, file.seek(5000, 0));
    EXPECT_EQ(ZORV_ERR_FILE_BAD, file.read(out.data(), 1, 100, &n));
    file.failing = false;
    EXPECT_EQ(ZORV_ERR_FILE_BAD, file.read(out.data(), 1, 100, &n)) << "a reported failure sticks";

    EXPECT_EQ(ZORV_OK, file.discardBuffer());
    EXPECT_EQ(ZORV_OK, file.fillResult);
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 100, &n));
    EXPECT_EQ(100u, n);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 5000));
    ASSERT_EQ(ZORV_OK, file.seek(50, 0));
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 100, &n));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 50)) << "the old block is not handed out";
    file.close();
}

}  // namespace
