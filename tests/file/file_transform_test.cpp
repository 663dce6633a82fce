// Byte swapping, unscrambling with a key, and the host's file callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_global.h"
#include "test_device.h"

namespace {

using filetest::TestDevice;
using filetest::patternBytes;

// Feeds small known byte patterns through a test device and checks what comes out of a read after
// swapping and unscrambling, then checks which host callbacks run and with what arguments.
// Expected data for keyed reads is built by the inverse transform, so a round trip must restore
// the plain bytes at any position. The callback tests place function pointers in a zero-filled
// byte record, attach it to the device before open, and compare a shared log with the expected
// calls. Swapping has to be switched on after open, because open resets it.
unsigned char reverseBitsSlowly(unsigned char v) {
    unsigned char r = 0;
    for (int i = 0; i < 8; i++)
        if (v & (1 << i)) r |= static_cast<unsigned char>(0x80 >> i);
    return r;
}

// The inverse of unscrambling: what a scrambled file holds for `plain`
// starting at absolute position `start`.
std::vector<unsigned char> scramble(const std::vector<unsigned char>& plain, const std::string& key,
                                    unsigned int start = 0) {
    // The key repeats over at most its first 32 bytes, matching the reader. An empty key is not
    // allowed here, since this length is the divisor below.
    size_t used = key.size() > 32 ? 32 : key.size();
    std::vector<unsigned char> out(plain.size());
    for (size_t i = 0; i < plain.size(); i++) {
        // Reading XORs with the key and then reverses the bits, so the inverse reverses first. For
        // plain 0xF0 and key byte 0x5A, the reversal gives 0x0F and the XOR gives 0x55.
        out[i] = static_cast<unsigned char>(reverseBitsSlowly(plain[i]) ^
                                            static_cast<unsigned char>(key[(start + i) % used]));
    }
    return out;
}

class FileTransform : public ::testing::Test {
protected:
    // Declared in the fixture, so it exists before a test body creates its devices and outlives
    // them.
    zorvhost::HostGlobal host;
};

// Only element sizes 2 and 4 reverse their bytes; sizes 1, 3 and 8 must come through in file order
// even with swapping on.
TEST_F(FileTransform, SwapsWholeElementsOfTwoAndFourBytes) {
    struct Case {
        unsigned int size;
        unsigned int count;
        std::vector<unsigned char> expected;
    } cases[] = {
        {2, 2, {0x02, 0x01, 0x04, 0x03}},
        {4, 1, {0x04, 0x03, 0x02, 0x01}},
        {1, 4, {0x01, 0x02, 0x03, 0x04}},
        {3, 1, {0x01, 0x02, 0x03}},
        {8, 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const Case& c : cases) {
        TestDevice file({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
        file.swapBytes = 1;
        std::vector<unsigned char> out(c.size * c.count);
        unsigned int elements = 0;
        EXPECT_EQ(ZORV_OK, file.read(out.data(), c.size, c.count, &elements));
        // The count is in elements, not bytes: the first case reads four bytes and reports 2.
        EXPECT_EQ(c.count, elements);
        EXPECT_EQ(c.expected, out) << "element size " << c.size;
        file.close();
    }
}

TEST_F(FileTransform, OpenClearsSwapping) {
    TestDevice file({1, 2});
    file.swapBytes = 1;
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    EXPECT_EQ(0, file.swapBytes);
    file.close();
}

// Three two-byte elements are asked of a five-byte file. The two whole ones are swapped and
// counted, while the fifth byte is still delivered, in place, along with the end-of-file result.
TEST_F(FileTransform, PartialElementAtTheEndIsNotSwapped) {
    TestDevice file({1, 2, 3, 4, 5});
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    file.swapBytes = 1;
    unsigned char out[6] = {0};
    unsigned int elements = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.read(out, 2, 3, &elements));
    EXPECT_EQ(2u, elements);
    EXPECT_EQ((std::vector<unsigned char>{2, 1, 4, 3, 5}), std::vector<unsigned char>(out, out + 5));
    file.close();
}

TEST_F(FileTransform, UnscrambleSingleBytes) {
    struct Case {
        unsigned char data;
        char key;
        unsigned char plain;
    } cases[] = {
        {0x5A, 0x5A, 0x00},         // equal to its key byte
        {0x5B, 0x5A, 0x80},         // differs in the lowest bit only
        {0x5A ^ 0xFF, 0x5A, 0xFF},
        {0x5A ^ 0x0F, 0x5A, 0xF0},  // bit order reversed after the XOR
        {0x33 ^ 0x02, 0x33, 0x40},
    };
    for (const Case& c : cases) {
        TestDevice file({c.data});
        // The key is passed as a terminated string, so the single key byte needs a zero after it.
        const char key[2] = {c.key, 0};
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, key));
        unsigned char out = 0;
        EXPECT_EQ(ZORV_OK, file.read(&out, 1, 1, nullptr));
        // The casts to int make the failure message print numbers; character types would print as
        // characters.
        EXPECT_EQ(c.plain, out) << std::hex << int(c.data) << " key " << int(c.key);
        file.close();
    }
}

TEST_F(FileTransform, KeyCyclesWithThePositionAndSeeks) {
    auto plain = patternBytes(9000);
    const std::string key = "k3Y";
    TestDevice file(scramble(plain, key));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, key.c_str()));
    EXPECT_EQ(3, file.keyLength);
    std::vector<unsigned char> out(5000);
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 5000, nullptr));  // direct and buffered steps
    EXPECT_EQ(std::vector<unsigned char>(plain.begin(), plain.begin() + 5000), out);
    // 5000 leaves remainder 2 with a three-byte key. The direct 4096 bytes end at key index 1, so
    // the buffered remainder must carry on from there instead of restarting the key.
    EXPECT_EQ(5000 % 3, file.keyIndex);

    ASSERT_EQ(ZORV_OK, file.seek(4, 0));
    // The key index follows the new position at once, before any read: 4 % 3 is 1.
    EXPECT_EQ(1, file.keyIndex);
    unsigned char one = 0;
    ASSERT_EQ(ZORV_OK, file.read(&one, 1, 1, nullptr));
    EXPECT_EQ(plain[4], one);

    ASSERT_EQ(ZORV_OK, file.seek(8000, 0));
    out.resize(1000);
    // These are exactly the last 1000 of 9000 bytes. A read that ends right at the end of the file
    // is still complete and returns ZORV_OK.
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 1000, nullptr));
    EXPECT_EQ(std::vector<unsigned char>(plain.begin() + 8000, plain.end()), out);
    file.close();
}

TEST_F(FileTransform, LongKeyUsesItsFirst32Bytes) {
    auto plain = patternBytes(200);
    const std::string key = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters
    TestDevice file(scramble(plain, key));
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, key.c_str()));
    EXPECT_EQ(32, file.keyLength);
    EXPECT_EQ(0, std::memcmp(file.key, key.data(), 32));
    // 200 bytes pass the wrap at 32 several times. If all 40 characters were used, byte 32 would
    // meet 'w' instead of '0' and the comparison would fail.
    std::vector<unsigned char> out(200);
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 200, nullptr));
    EXPECT_EQ(plain, out);
    file.close();

    // Opening again without a key reads the bytes as they are.
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    // The same object is reused, so this shows that the key of the earlier open does not linger.
    EXPECT_EQ(0, file.keyLength);
    file.close();
}

TEST_F(FileTransform, SwappingComesBeforeUnscrambling) {
    const std::string key = "\x11\x22";
    std::vector<unsigned char> plain = {0xA1, 0xB2, 0xC3, 0xD4};
    // The file layer swaps the raw bytes first and unscrambles the result.
    std::vector<unsigned char> swappedPlain = scramble(plain, key);
    // Scrambling gives 94 6F D2 09 in hex, stored here pairwise swapped as 6F 94 09 D2. The two
    // key bytes differ on purpose: unscrambling first would pair 6F with 0x11 instead of 0x22 and
    // yield wrong bytes.
    std::vector<unsigned char> raw = {swappedPlain[1], swappedPlain[0], swappedPlain[3], swappedPlain[2]};
    TestDevice file(raw);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, key.c_str()));
    file.swapBytes = 1;
    std::vector<unsigned char> out(4);
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 2, 2, nullptr));
    EXPECT_EQ(plain, out);
    file.close();
}

// ---------------------------------------------------------------------------
// Host callbacks: a host record with the four slots at their offsets.

struct CallLog {
    std::vector<std::string> calls;
    std::string openName;
    // Starts at a value that is neither 0 nor 1, so an open callback that never ran cannot pass
    // for one that did.
    int openFlag = -1;
    // An input to onOpen, not a record: nonzero replaces the file's length, zero leaves it alone.
    unsigned int replaceLength = 0;
    std::vector<unsigned int> readBytes;
    std::vector<const void*> readTargets;
    std::vector<unsigned int> seekPositions;
    void* handleSeen = nullptr;
    void* userDataSeen = nullptr;
};
// The callbacks are plain functions without captures, so they reach the current test's log through
// this pointer. It is valid only between SetUp and TearDown.
CallLog* gLog = nullptr;
// Only the addresses of these two matter; they show that the pointers set by onOpen come back
// unchanged in later callbacks.
int gHandleToken;
int gUserToken;

int onOpen(const char* name, int flag, unsigned int* length, void** handle, void** userData) {
    gLog->calls.push_back("open");
    gLog->openName = name ? name : "";
    gLog->openFlag = flag;
    if (gLog->replaceLength) *length = gLog->replaceLength;
    *handle = &gHandleToken;
    *userData = &gUserToken;
    return 0;
}
int onClose(void* handle, void* userData) {
    gLog->calls.push_back("close");
    gLog->handleSeen = handle;
    gLog->userDataSeen = userData;
    return 0;
}
// Records the request and leaves the buffer untouched, so the bytes a test receives come from the
// device itself.
int onRead(void* handle, void* buffer, unsigned int bytes, unsigned int* unused, void* userData) {
    gLog->calls.push_back("read");
    EXPECT_EQ(&gHandleToken, handle);
    EXPECT_EQ(&gUserToken, userData);
    EXPECT_EQ(nullptr, unused);
    gLog->readBytes.push_back(bytes);
    gLog->readTargets.push_back(buffer);
    return 0;
}
int onSeek(void* handle, unsigned int position, void* userData) {
    gLog->calls.push_back("seek");
    EXPECT_EQ(&gHandleToken, handle);
    EXPECT_EQ(&gUserToken, userData);
    gLog->seekPositions.push_back(position);
    return 0;
}

class HostCallbacks : public FileTransform {
protected:
    // Zero-filled, so a slot that was not installed holds a null pointer. Every offset given to
    // install, plus the size of a pointer, must fit inside.
    std::vector<unsigned char> record = std::vector<unsigned char>(22184, 0);
    CallLog log;
    void SetUp() override { gLog = &log; }
    void TearDown() override { gLog = nullptr; }
    template <typename Fn>
    void install(int offset, Fn fn) {
        // Copying the pointer's bytes works at any offset, without treating the byte array as an
        // array of function pointers.
        std::memcpy(record.data() + offset, &fn, sizeof(fn));
    }
    void installAll() {
        install(ZORV::kHostOpenCallbackOffset, &onOpen);
        install(ZORV::kHostCloseCallbackOffset, &onClose);
        install(ZORV::kHostReadCallbackOffset, &onRead);
        install(ZORV::kHostSeekCallbackOffset, &onSeek);
    }
};

TEST_F(HostCallbacks, EachDeviceCallIsReported) {
    installAll();
    auto data = patternBytes(10000);
    TestDevice file(data);
    // Must be set before open, since open already calls the first callback.
    file.hostSystem = record.data();
    log.replaceLength = 9000;
    ASSERT_EQ(ZORV_OK, file.open("song.aiff", 0, true, nullptr));
    EXPECT_EQ("song.aiff", log.openName);
    EXPECT_EQ(1, log.openFlag);
    EXPECT_EQ(9000u, file.length);  // the callback's length is taken
    EXPECT_EQ(&gHandleToken, file.userHandle);
    EXPECT_EQ(&gUserToken, file.userData);

    std::vector<unsigned char> out(5000);
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 5000, nullptr));
    ASSERT_EQ(2u, log.readBytes.size());
    EXPECT_EQ(4096u, log.readBytes[0]);
    EXPECT_EQ(out.data(), log.readTargets[0]);  // the direct step reads into the caller's memory
    // After the direct 4096 bytes, 904 remain, yet a whole 2048-byte block is fetched into the
    // file's own buffer.
    EXPECT_EQ(2048u, log.readBytes[1]);
    EXPECT_EQ(file.buffer, log.readTargets[1]);

    ASSERT_EQ(ZORV_OK, file.seek(100, 0));
    ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 10, nullptr));
    // Position 100 lies in the first block, so the device goes to 0 and the next read takes its
    // bytes from 100 within the buffer.
    EXPECT_EQ((std::vector<unsigned int>{0}), log.seekPositions);  // realigned to the block

    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_EQ(&gHandleToken, log.handleSeen);
    EXPECT_EQ(&gUserToken, log.userDataSeen);
    EXPECT_EQ((std::vector<std::string>{"open", "read", "read", "seek", "read", "close"}), log.calls);
}

TEST_F(HostCallbacks, EmptySlotsAreSkippedAndFailedOpenReportsNothing) {
    install(ZORV::kHostReadCallbackOffset, &onRead);
    TestDevice::Options options;
    options.openResult = ZORV_ERR_FILE_NOTFOUND;
    TestDevice failing(patternBytes(10), options);
    failing.hostSystem = record.data();
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, failing.open("x", 0, false, nullptr));
    EXPECT_TRUE(log.calls.empty());

    installAll();
    // Overwrites the entry installAll just made. The read below must succeed without it and leave
    // no trace in the log.
    install(ZORV::kHostReadCallbackOffset, static_cast<ZORV::FileReadCallback>(nullptr));
    TestDevice file(patternBytes(100));
    file.hostSystem = record.data();
    ASSERT_EQ(ZORV_OK, file.open("x", 0, false, nullptr));
    unsigned char out[10];
    ASSERT_EQ(ZORV_OK, file.read(out, 1, 10, nullptr));
    file.close();
    EXPECT_EQ((std::vector<std::string>{"open", "close"}), log.calls);
}

TEST_F(HostCallbacks, UnbufferedSeekReportsTheAbsoluteTarget) {
    installAll();
    TestDevice file(patternBytes(1000));
    // The zero block size turns buffering off, so there is no block to which a seek would be
    // aligned.
    file.init(0, 0);
    file.hostSystem = record.data();
    ASSERT_EQ(ZORV_OK, file.open("x", 0, false, nullptr));
    file.setStartOffset(100);
    ASSERT_EQ(ZORV_OK, file.seek(50, 0));
    // The start offset is added before reporting: 100 + 50 gives 150, and the device receives the
    // same number.
    EXPECT_EQ((std::vector<unsigned int>{150}), log.seekPositions);
    EXPECT_EQ((std::vector<unsigned int>{150}), file.seeks());
    file.close();
}

}  // namespace
