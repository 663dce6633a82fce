// Closing a thread needs an exit semaphore from the pool. Owners such as the
// file threads free the object right after the close, so a close that gave
// up for want of memory would leave a running thread on freed memory: the
// close must end the thread in any case.
#include <gtest/gtest.h>

#include <atomic>

#include "failing_pool.h"
#include "file/file.h"
#include "file/file_thread.h"
#include "memory_file.h"
#include "os_misc/os_misc.h"
#include "thread/thread.h"

namespace {

using zorvtest::FailingPool;

struct Passes {
    std::atomic<int> count{0};
};

void countPass(void* data) { static_cast<Passes*>(data)->count++; }

TEST(ThreadCloseWithoutMemory, EndsTheThreadAndFreesItsSemaphore) {
    for (bool wake : {true, false}) {
        SCOPED_TRACE(wake);
        FailingPool pool;
        Passes passes;
        ZORV::Thread thread;
        ASSERT_EQ(ZORV_OK, thread.initThread("close", &countPass, &passes, 0, nullptr, 0, wake, wake ? 0 : 1));
        if (wake) {
            ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
        }
        for (int waited = 0; passes.count.load() == 0 && waited < 20000; waited++) ZORV_Time_Sleep(1);
        EXPECT_NE(0, passes.count.load()) << "the thread never ran";

        pool.failAt(1, true);   // the exit semaphore, and anything after it
        EXPECT_EQ(ZORV_OK, thread.closeThread());
        EXPECT_TRUE(pool.failed());
        EXPECT_EQ(0, thread.running.load());
        EXPECT_EQ(nullptr, thread.wakeSemaphore);
        const int passesAtClose = passes.count.load();
        ZORV_Time_Sleep(30);
        EXPECT_EQ(passesAtClose, passes.count.load()) << "the thread ran on after its close";
        EXPECT_EQ(0, pool.bytesInUse());
    }
}

// The same through a double-buffered file whose exclusive file thread is
// released when the file closes.
TEST(ThreadCloseWithoutMemory, ClosingADoubleBufferedStreamReleasesItsThread) {
    FailingPool pool;
    static const char kData[10000] = {1};
    zorvhost::MemoryFile file(kData, sizeof(kData));
    // A network file by its kind: it gets a file thread of its own.
    file.fileKind = ZORV::kDeviceNetwork;
    ASSERT_EQ(ZORV_OK, file.open("http://127.0.0.1/thread", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(4096));
    ASSERT_NE(nullptr, file.fileThread);
    ASSERT_TRUE(file.fileThread->exclusive);
    char buffer[3000];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.read(buffer, 1, sizeof(buffer), &got));

    pool.failAt(1, true);
    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_TRUE(pool.failed());
    EXPECT_EQ(nullptr, file.fileThread);
    EXPECT_EQ(0, pool.bytesInUse());
    ZORV::File::shutDown();
}

}  // namespace
