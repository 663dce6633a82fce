// Typed reads, the start offset, names, base defaults and the disk-busy flag.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host_global.h"
#include "os_misc/os_misc.h"
#include "test_device.h"

namespace {

using filetest::TestDevice;
using filetest::patternBytes;

// gtest builds a new fixture for each test, and a test body's locals are destroyed before it, so
// the host outlives each TestDevice made there.
class FileAccess : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;
};

struct TypedCase {
    const char* what;
    std::vector<unsigned char> bytes;
    bool swap;
    long long expected;
    unsigned int consumed;
};

// T selects the overload behind op, and with it sign or zero extension. Widening to long long
// keeps the difference, so 0x80 gives 128 through unsigned char and -128 through signed char, and
// one expected field serves both.
template <typename T>
long long readTyped(ZORV::File& file, int (ZORV::File::*op)(T*), int* result) {
    T value = 0;
    *result = (file.*op)(&value);
    return static_cast<long long>(value);
}

TEST_F(FileAccess, TypedReadsWidenByTheirType) {
    typedef long long (*Reader)(ZORV::File&, int*);
    struct Row {
        TypedCase c;
        Reader read;
    };
    // Each lambda captures nothing, so it converts to the plain Reader pointer and rows of
    // different T fit in one table. Unswapped rows are little-endian: 00 00 01 00 reads as 65536,
    // and as 256 once swapped.
    const Row rows[] = {
        {{"getByte(unsigned char)", {0x80}, false, 0x80, 1},
         [](ZORV::File& f, int* r) { return readTyped<unsigned char>(f, &ZORV::File::getByte, r); }},
        {{"getByte(unsigned short)", {0x80}, false, 0x80, 1},
         [](ZORV::File& f, int* r) { return readTyped<unsigned short>(f, &ZORV::File::getByte, r); }},
        {{"getByte(unsigned int)", {0xFF}, false, 0xFF, 1},
         [](ZORV::File& f, int* r) { return readTyped<unsigned int>(f, &ZORV::File::getByte, r); }},
        {{"getByte(signed char)", {0x80}, false, -128, 1},
         [](ZORV::File& f, int* r) { return readTyped<signed char>(f, &ZORV::File::getByte, r); }},
        {{"getByte(short)", {0xFE}, false, -2, 1},
         [](ZORV::File& f, int* r) { return readTyped<short>(f, &ZORV::File::getByte, r); }},
        {{"getByte(int)", {0x80}, false, -128, 1},
         [](ZORV::File& f, int* r) { return readTyped<int>(f, &ZORV::File::getByte, r); }},
        {{"getByte(int) positive", {0x7F}, false, 127, 1},
         [](ZORV::File& f, int* r) { return readTyped<int>(f, &ZORV::File::getByte, r); }},
        {{"getWord(unsigned short)", {0x34, 0x12}, false, 0x1234, 2},
         [](ZORV::File& f, int* r) { return readTyped<unsigned short>(f, &ZORV::File::getWord, r); }},
        {{"getWord(short)", {0xFF, 0xFF}, false, -1, 2},
         [](ZORV::File& f, int* r) { return readTyped<short>(f, &ZORV::File::getWord, r); }},
        {{"getWord(unsigned int)", {0xFF, 0xFF}, false, 65535, 2},
         [](ZORV::File& f, int* r) { return readTyped<unsigned int>(f, &ZORV::File::getWord, r); }},
        {{"getWord(int)", {0xFF, 0xFF}, false, -1, 2},
         [](ZORV::File& f, int* r) { return readTyped<int>(f, &ZORV::File::getWord, r); }},
        {{"getWord(int) swapped", {0x12, 0x34}, true, 0x1234, 2},
         [](ZORV::File& f, int* r) { return readTyped<int>(f, &ZORV::File::getWord, r); }},
        {{"getDword(unsigned int)", {0x00, 0x00, 0x01, 0x00}, false, 65536, 4},
         [](ZORV::File& f, int* r) { return readTyped<unsigned int>(f, &ZORV::File::getDword, r); }},
        {{"getDword(unsigned int) swapped", {0x00, 0x00, 0x01, 0x00}, true, 256, 4},
         [](ZORV::File& f, int* r) { return readTyped<unsigned int>(f, &ZORV::File::getDword, r); }},
        {{"getDword(int)", {0xFE, 0xFF, 0xFF, 0xFF}, false, -2, 4},
         [](ZORV::File& f, int* r) { return readTyped<int>(f, &ZORV::File::getDword, r); }},
    };
    for (const Row& row : rows) {
        std::vector<unsigned char> bytes = row.c.bytes;
        // One byte more than the read needs keeps it away from the end of the file, and a read
        // that takes too much shows in tell: getByte must stop at 1 of 2 bytes.
        bytes.push_back(0x55);
        TestDevice file(bytes);
        ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
        file.swapBytes = row.c.swap ? 1 : 0;
        // Starts as a failure, so ZORV_OK can only come from the read itself.
        int result = -1;
        EXPECT_EQ(row.c.expected, row.read(file, &result)) << row.c.what;
        EXPECT_EQ(ZORV_OK, result) << row.c.what;
        unsigned int at = 0;
        file.tell(&at);
        EXPECT_EQ(row.c.consumed, at) << row.c.what;
        file.close();
    }
}

TEST_F(FileAccess, TypedReadsPassResultsOnAndReadWithoutAPointer) {
    TestDevice file({0x01, 0x02, 0x03});
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    // A bare nullptr would fit every getByte overload, so the cast picks one. The byte is dropped
    // but the position still moves past it.
    EXPECT_EQ(ZORV_OK, file.getByte(static_cast<unsigned char*>(nullptr)));
    unsigned int at = 0;
    file.tell(&at);
    EXPECT_EQ(1u, at);
    unsigned int value = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.getDword(&value));  // only two bytes left
    file.close();
}

TEST_F(FileAccess, StartOffsetMovesTheWindow) {
    auto data = patternBytes(1000);
    TestDevice file(data);
    ASSERT_EQ(ZORV_OK, file.open("a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.setStartOffset(100));
    EXPECT_EQ(900u, file.length);
    unsigned int offset = 0;
    EXPECT_EQ(ZORV_OK, file.getStartOffset(&offset));
    EXPECT_EQ(100u, offset);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getStartOffset(nullptr));
    // Positions count from the start offset, not from the device's first byte: position 0 is
    // device byte 100, and the end, mode 2, is 900 rather than 1000.
    ASSERT_EQ(ZORV_OK, file.seek(0, 0));
    unsigned int at = 99;
    file.tell(&at);
    EXPECT_EQ(0u, at);
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));
    EXPECT_EQ(data[100], byte);
    ASSERT_EQ(ZORV_OK, file.seek(0, 2));
    file.tell(&at);
    EXPECT_EQ(900u, at);
    unsigned int size = 0;
    EXPECT_EQ(ZORV_OK, file.getSize(&size));
    EXPECT_EQ(900u, size);
    file.close();
}

TEST_F(FileAccess, StartOffsetWithAnOpeningLength) {
    struct Case {
        unsigned int openWith;
        unsigned int offset;
        unsigned int length;
    } cases[] = {
        {0, 100, 900},     // the device's length less the offset
        {500, 100, 500},   // a window that still fits keeps its length
        {950, 100, 900},   // one that does not is cut at the device's end
        {0, 0, 1000},
    };
    // What decides is whether offset plus length passes 1000: 100 + 500 = 600 fits and stays 500,
    // while 100 + 950 = 1050 does not and becomes 1000 - 100 = 900.
    for (const Case& c : cases) {
        TestDevice file(patternBytes(1000));
        ASSERT_EQ(ZORV_OK, file.open("a", c.openWith, false, nullptr));
        file.setStartOffset(c.offset);
        EXPECT_EQ(c.length, file.length) << c.openWith << "+" << c.offset;
        file.close();
    }
}

TEST_F(FileAccess, NamesAndBaseDefaults) {
    TestDevice file(patternBytes(10));
    char* name = nullptr;
    EXPECT_EQ(ZORV_OK, file.getName(&name));
    // Compares addresses: getName hands out the file's own array, so a later setName changes what
    // the caller sees through the pointer.
    EXPECT_EQ(file.name, name);
    EXPECT_EQ(ZORV_OK, file.getName(nullptr));
    std::string longName(300, 'x');
    // A different first letter shows that the name is cut at its end: the first 255 of the 300
    // characters stay.
    longName[0] = 'a';
    EXPECT_EQ(ZORV_OK, file.setName(&longName[0]));
    EXPECT_EQ(std::string(longName, 0, 255), std::string(file.name));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.setName(nullptr));
    char shortName[] = "b";
    EXPECT_EQ(ZORV_OK, file.setName(shortName));
    EXPECT_STREQ("b", file.name);
    ZORV::Metadata* metadata = reinterpret_cast<ZORV::Metadata*>(1);
    EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, file.getMetadata(&metadata));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getSize(nullptr));
}

TEST_F(FileAccess, DiskBusyFlagHoldsTheDiskLock) {
    // The lock exists here because the test creates it; the next test sets the flag without one.
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&ZORV::File::gFileCrit, false));
    int busy = -1;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_File_GetDiskBusy(nullptr));
    EXPECT_EQ(ZORV_OK, ZORV_File_GetDiskBusy(&busy));
    EXPECT_EQ(0, busy);

    EXPECT_EQ(ZORV_OK, ZORV_File_SetDiskBusy(1));
    ZORV_File_GetDiskBusy(&busy);
    EXPECT_EQ(1, busy);
    // Stage 1 means the other thread is about to ask for the lock, stage 2 that it got it and came
    // back.
    std::atomic<int> stage(0);
    std::thread other([&] {
        stage = 1;
        ZORV_File_SetDiskBusy(7);  // waits for the lock
        stage = 2;
        ZORV_File_SetDiskBusy(0);
    });
    while (stage.load() == 0) std::this_thread::yield();
    // Gives the other thread time to reach the lock. If it is slow, stage is still 1, so the sleep
    // cannot make the check below fail falsely.
    ZORV_Time_Sleep(20);
    EXPECT_EQ(1, stage.load());  // still held by this thread
    // Must come before join: the other thread can finish only once this thread, which took the
    // lock by setting 1, lets it go by setting 0.
    EXPECT_EQ(ZORV_OK, ZORV_File_SetDiskBusy(0));
    other.join();
    EXPECT_EQ(2, stage.load());
    ZORV_File_GetDiskBusy(&busy);
    EXPECT_EQ(0, busy);

    // Leaves gFileCrit null again, which the next test requires at its start.
    ZORV::File::shutDown();
    EXPECT_EQ(nullptr, ZORV::File::gFileCrit);
}

TEST_F(FileAccess, DiskBusyFlagWithoutALock) {
    ASSERT_EQ(nullptr, ZORV::File::gFileCrit);
    EXPECT_EQ(ZORV_OK, ZORV_File_SetDiskBusy(1));
    int busy = 0;
    ZORV_File_GetDiskBusy(&busy);
    EXPECT_EQ(1, busy);
    EXPECT_EQ(ZORV_OK, ZORV_File_SetDiskBusy(0));
    ZORV_File_GetDiskBusy(&busy);
    EXPECT_EQ(0, busy);
}

}  // namespace
