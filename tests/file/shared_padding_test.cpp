// The bytes between the documented fields of the shared records belong to no
// field: whatever a file or a thread goes through, the library never writes
// them. Each record is built in zeroed memory and driven through the paths
// that keep state of their own (fills, direct reads, failures, double
// buffering, seeks back, a thread's close); the gaps must still be zero.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "file/file.h"
#include "host_global.h"
#include "test_device.h"
#include "os_misc/os_misc.h"
#include "thread/thread.h"

namespace {

using filetest::patternBytes;
using filetest::TestDevice;

// Watches chosen bytes of File and Thread objects that sit at the start of a zeroed buffer,
// reading them through the buffer's own address. A table of offsets and counts names the bytes;
// the tests construct an object in place, run it and check the table after named stages, so a
// failure tells which stage wrote there. Placement new owns no memory, so each object is ended by
// an explicit destructor call before its buffer leaves scope.
struct Gap {
    unsigned int from;
    unsigned int count;
};

// The gaps of File's documented layout (file/file.h).
const Gap kFileGaps[] = {{33, 3}, {45, 3}, {409, 3}};

template <typename T>
struct ZeroedStorage {
    // Placement new needs memory aligned for T; the object starts at byte 0, so gap offsets index
    // this array directly.
    alignas(T) unsigned char bytes[sizeof(T) + 64];
    ZeroedStorage() { memset(bytes, 0, sizeof(bytes)); }
};

void expectGapsZero(const unsigned char* object, const Gap* gaps, size_t count, const char* after) {
    for (size_t g = 0; g < count; g++) {
        for (unsigned int i = 0; i < gaps[g].count; i++) {
            EXPECT_EQ(0, object[gaps[g].from + i]) << "byte " << gaps[g].from + i << " after " << after;
        }
    }
}

class SharedPadding : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;
    // Runs before the fixture's members are destroyed, so host still exists during the shutdown.
    void TearDown() override { ZORV::File::shutDown(); }
};

TEST_F(SharedPadding, FileGapsStayZeroThroughEveryReadingPath) {
    struct Case {
        const char* name;
        bool seekable;
        unsigned int doubleBlock;  // 0: single block
        long failAfter;
        unsigned int readSize;
    } cases[] = {
        {"buffered reads", true, 0, -1, 100},
        {"direct reads", true, 0, -1, 5000},
        {"a failing device", true, 0, 3000, 700},
        {"double buffered", true, 8192, -1, 1000},
        {"double buffered, failing", true, 8192, 20000, 1000},
        {"a device that cannot seek", false, 0, -1, 300},
        {"a device that cannot seek, double buffered", false, 4096, -1, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZeroedStorage<TestDevice> storage;
        TestDevice::Options options;
        options.seekable = c.seekable;
        options.failAfter = c.failAfter;
        TestDevice* file = new (storage.bytes) TestDevice(patternBytes(60000), options);
        file->seekable = c.seekable ? 1 : 0;
        const unsigned char* raw = storage.bytes;
        expectGapsZero(raw, kFileGaps, 3, "construction");
        ASSERT_EQ(ZORV_OK, file->open("/data/padding.aiff", 0, false, nullptr));
        expectGapsZero(raw, kFileGaps, 3, "open");
        std::vector<unsigned char> out(c.readSize);
        unsigned int got = 0;
        // Comes before double buffering is switched on, so the switch meets a file already being
        // read. It must succeed in the failing rows too: 700 is below 3000 and 1000 below 20000.
        ASSERT_EQ(ZORV_OK, file->read(out.data(), 1, c.readSize, &got));
        if (c.doubleBlock != 0) {
            ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(c.doubleBlock));
        }
        // Enough reads to pass both failure points: the fifth read of 700 crosses 3000, and 41
        // reads of 1000 would reach 41000. The 5000-byte row uses up its 60000 bytes and leaves
        // early.
        for (int i = 0; i < 40; i++) {
            if (file->read(out.data(), 1, c.readSize, &got) != ZORV_OK) break;
        }
        // Results are ignored from here: a device that cannot seek or has failed may refuse, and
        // only the gaps matter.
        file->seek(0, 0);
        file->read(out.data(), 1, c.readSize, &got);
        expectGapsZero(raw, kFileGaps, 3, "reading");
        file->close();
        expectGapsZero(raw, kFileGaps, 3, "close");
        file->~TestDevice();
    }
}

void countPass(void* data) { static_cast<std::atomic<int>*>(data)->fetch_add(1); }

TEST_F(SharedPadding, ThreadGapStaysZeroThroughAClose) {
    const Gap threadGaps[] = {{265, 3}};
    for (bool wake : {true, false}) {
        SCOPED_TRACE(wake);
        ZeroedStorage<ZORV::Thread> storage;
        ZORV::Thread* thread = new (storage.bytes) ZORV::Thread();
        std::atomic<int> passes{0};
        ASSERT_EQ(ZORV_OK, thread->initThread("gap", &countPass, &passes, 0, nullptr, 0, wake, wake ? 0 : 1));
        if (wake) {
            ASSERT_EQ(ZORV_OK, thread->wakeupThread(false));
        }
        // Gives up after 20000 sleeps, so a thread that never runs fails the next check instead of
        // hanging the test.
        for (int waited = 0; passes.load() == 0 && waited < 20000; waited++) ZORV_Time_Sleep(1);
        EXPECT_NE(0, passes.load()) << "the thread never ran";
        // Must come before passes leaves scope, since the thread was given its address.
        ASSERT_EQ(ZORV_OK, thread->closeThread());
        expectGapsZero(storage.bytes, threadGaps, 1, "close");
        thread->~Thread();
    }
}

}  // namespace
