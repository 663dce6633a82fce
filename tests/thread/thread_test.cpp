// ZORV::Thread on real operating-system threads: wake-ups, periodic passes,
// the closing handshake and refused arguments.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "failing_pool.h"
#include "host_global.h"
#include "memory/memory.h"
#include "os_misc/os_misc.h"
#include "thread/thread.h"

namespace {

// A bound on waits that only a broken implementation ever reaches.
const auto kPatience = std::chrono::seconds(20);

// A POSIX semaphore with a bounded wait, so a missing pass fails the test
// instead of hanging it.
class Gate {
public:
    // The count starts at 0, so the first wait blocks until a post. Posts add up: a pass that
    // finishes before the test gets round to waiting is still seen.
    Gate() { sem_init(&sem_, 0, 0); }
    ~Gate() { sem_destroy(&sem_); }
    void post() { sem_post(&sem_); }
    // Takes one post and returns true, or returns false once about 20 seconds have gone by.
    // sem_timedwait wants an absolute CLOCK_REALTIME time, so the deadline is worked out once,
    // before the loop; a signal that interrupts the wait (EINTR) leads to another try against the
    // same deadline and does not lengthen it.
    bool wait() {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();
        while (sem_timedwait(&sem_, &deadline) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    // Takes a post if one is there and never blocks. Once the worker has stopped, false proves
    // that no pass beyond those already waited for was reported.
    bool tryWait() { return sem_trywait(&sem_) == 0; }

private:
    sem_t sem_;
};

// Shared by the worker, which writes it in countPass, and the test, which reads it. The worker
// holds a bare pointer to it, so a log must outlive the loop: it may go only after closeThread has
// returned.
struct PassLog {
    std::atomic<int> passes{0};
    std::atomic<unsigned int> threadId{0};
    Gate passDone;
};

// Runs on the worker. The post comes last on purpose: when passDone.wait() returns, the thread ID
// and the raised count of that pass are already stored, so a test can compare passes with an exact
// number.
void countPass(void* data) {
    PassLog* log = static_cast<PassLog*>(data);
    unsigned int id = 0;
    ZORV_OS_Thread_GetCurrentID(&id);
    log->threadId.store(id);
    log->passes.fetch_add(1);
    log->passDone.post();
}

// Gives each test its own HostGlobal, whose pool the threads draw on. Tests compare poolBytes()
// before initThread and after closeThread, which catches a block that was never given back.
class ThreadTest : public ::testing::Test {
protected:
    int poolBytes() { return host.pool().bytesInUse; }
    zorvhost::HostGlobal host;
};

TEST_F(ThreadTest, WokenThreadRunsOncePerWakeup) {
    PassLog log;
    ZORV::Thread thread;
    // Read before initThread, so that the balance at the end covers what starting takes from the
    // pool as well as what closing takes.
    int before = poolBytes();
    ASSERT_EQ(ZORV_OK, thread.initThread("woken", &countPass, &log, 0, nullptr, 0, true, 0));
    EXPECT_NE(nullptr, thread.wakeSemaphore);
    EXPECT_NE(nullptr, thread.handle);
    EXPECT_STREQ("woken", thread.name);
    EXPECT_EQ(0, log.passes.load()) << "no pass may run before the first wake-up";
    // One wake-up is outstanding at a time. The wait for its pass comes before the next wake-up,
    // so after the i-th wait the count must be exactly i; an extra pass or a lost one shows up in
    // the round where it happens.
    for (int i = 1; i <= 5; i++) {
        ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
        ASSERT_TRUE(log.passDone.wait());
        EXPECT_EQ(i, log.passes.load());
    }
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    // The wake-up closeThread sends ends the loop; it must not run a pass.
    EXPECT_EQ(5, log.passes.load());
    // The loop above took five posts for five passes, so a post left over here would come from a
    // sixth pass.
    EXPECT_FALSE(log.passDone.tryWait());
    EXPECT_EQ(0, thread.running.load());
    EXPECT_EQ(nullptr, thread.wakeSemaphore);
    EXPECT_EQ(nullptr, thread.exitSemaphore);
    EXPECT_EQ(before, poolBytes()) << "semaphores and start record go back to the pool";
}

// Wake-ups must be counted and not merged into one flag: ten sent in a row, with no wait between
// them, have to give ten passes. All ten are awaited before the close, so the result does not
// depend on what closing does with wake-ups still queued.
TEST_F(ThreadTest, WakeupsSentBeforeThePassesAreAllServed) {
    PassLog log;
    ZORV::Thread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread("burst", &countPass, &log, 0, nullptr, 0, true, 0));
    for (int i = 0; i < 10; i++) ASSERT_EQ(ZORV_OK, thread.wakeupThread(true));
    for (int i = 0; i < 10; i++) ASSERT_TRUE(log.passDone.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    EXPECT_EQ(10, log.passes.load());
}

// Records when each pass ran, on the worker's side, so that the test thread's
// own scheduling delays do not enter the measurement.
struct TimedPasses {
    static constexpr int kMax = 5;
    // Written by the worker alone and read by the test after done.wait() and the close. Passes
    // after the fifth leave the array untouched, so the readings are stable by then.
    std::chrono::steady_clock::time_point at[kMax];
    std::atomic<int> passes{0};
    Gate done;
};

void timePass(void* data) {
    TimedPasses* log = static_cast<TimedPasses*>(data);
    // A separate load and store are enough because a single worker counts. Example: the fifth pass
    // finds n = 4, fills at[4], stores 5 and posts done; the sixth finds n = 5, skips the array
    // and does not post again.
    int n = log->passes.load();
    if (n < TimedPasses::kMax) log->at[n] = std::chrono::steady_clock::now();
    log->passes.store(n + 1);
    if (n + 1 == TimedPasses::kMax) log->done.post();
}

TEST_F(ThreadTest, PeriodicThreadSleepsThePeriodBetweenPasses) {
    TimedPasses log;
    ZORV::Thread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread("periodic", &timePass, &log, 0, nullptr, 0, false, 10));
    EXPECT_EQ(nullptr, thread.wakeSemaphore);
    EXPECT_EQ(ZORV_OK, thread.wakeupThread(false)) << "nothing to wake without a semaphore";
    ASSERT_TRUE(log.done.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    // The thread keeps passing until it is closed, so a sixth pass or more may have run since done
    // was posted; the count has a lower bound only.
    EXPECT_GE(log.passes.load(), TimedPasses::kMax);
    // Each pass is followed by a full period of sleep (only a lower bound: a
    // loaded machine may be slower, never faster).
    for (int i = 1; i < TimedPasses::kMax; i++)
        EXPECT_GE(log.at[i] - log.at[i - 1], std::chrono::milliseconds(10)) << "between passes " << i - 1 << " and " << i;
}

TEST_F(ThreadTest, CallbackRunsOnItsOwnThread) {
    PassLog log;
    ZORV::Thread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread(nullptr, &countPass, &log, 0, nullptr, 0, true, 0));
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    ASSERT_TRUE(log.passDone.wait());
    unsigned int mine = 0;
    // Called from the test thread, so it yields the ID of the caller and not that of the worker
    // behind the object. The worker stored its own ID from inside the callback, and the two must
    // differ.
    ASSERT_EQ(ZORV_OK, thread.getCurrentThreadID(&mine));
    EXPECT_NE(0u, log.threadId.load());
    EXPECT_NE(mine, log.threadId.load());
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, thread.getCurrentThreadID(nullptr));
    ASSERT_EQ(ZORV_OK, thread.closeThread());
}

// A pass that blocks until the test lets it finish.
struct HeldPass {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    Gate entered;
    Gate release;
};

// Announces that it is inside, then blocks. finished is set only after the release, so it tells
// whether the pass had run to its end at a given moment. The wait on release is bounded, so a test
// that never posts it does not block the worker for good.
void holdPass(void* data) {
    HeldPass* pass = static_cast<HeldPass*>(data);
    pass->inside.store(true);
    pass->entered.post();
    pass->release.wait();
    pass->finished.store(true);
}

TEST_F(ThreadTest, CloseWaitsForTheCurrentPassAndSecondCloseReturnsAtOnce) {
    HeldPass pass;
    ZORV::Thread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread("held", &holdPass, &pass, 0, nullptr, 0, true, 0));
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    // The close must meet a pass already in progress. Without this wait closeThread could come
    // first and end the loop before any pass began, and there would be nothing to wait for.
    ASSERT_TRUE(pass.entered.wait());

    std::atomic<bool> closed{false};
    std::atomic<bool> passFinishedAtClose{false};
    int closeResult = -1;
    // closeThread blocks until the held pass ends, and only this test can release that pass, so
    // the close needs a thread of its own. finished is sampled directly after the close returns,
    // which fixes the order of the two events. closeResult can be a plain int because it is read
    // after join().
    std::thread closer([&] {
        closeResult = thread.closeThread();
        passFinishedAtClose.store(pass.finished.load());
        closed.store(true);
    });
    // Give a faulty close the chance to return early; a correct one cannot.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(closed.load());
    pass.release.post();
    closer.join();
    EXPECT_EQ(ZORV_OK, closeResult);
    EXPECT_TRUE(passFinishedAtClose.load()) << "close returned before the pass had finished";
    EXPECT_EQ(ZORV_OK, thread.closeThread());
}

// The worker calls the override and uses these two members. They are destroyed before the base
// class destructor runs, so closeThread must be called while the whole object still exists;
// leaving it to the base destructor would be too late.
class CountingThread : public ZORV::Thread {
public:
    int threadFunc() override {
        passes.fetch_add(1);
        done.post();
        return ZORV_OK;
    }
    std::atomic<int> passes{0};
    Gate done;
};

TEST_F(ThreadTest, WithoutCallbackTheVirtualThreadFuncRuns) {
    CountingThread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread("virtual", nullptr, nullptr, 0, nullptr, 0, true, 0));
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    ASSERT_TRUE(thread.done.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    EXPECT_EQ(1, thread.passes.load());
}

// A direct call shows the base version returning 0; the polling start with a period of 1 then
// shows that a thread with neither callback nor override can loop and still be closed.
TEST_F(ThreadTest, BaseThreadFuncDoesNothing) {
    ZORV::Thread thread;
    EXPECT_EQ(0, thread.threadFunc());
    ASSERT_EQ(ZORV_OK, thread.initThread("idle", nullptr, nullptr, 0, nullptr, 0, false, 1));
    ASSERT_EQ(ZORV_OK, thread.closeThread());
}

// The same cleared state, with a null handle, running at 0 and no wake semaphore, is what later
// tests expect after a refused or failed start.
TEST_F(ThreadTest, ConstructedThreadIsCleared) {
    ZORV::Thread thread;
    EXPECT_EQ(nullptr, thread.handle);
    EXPECT_EQ(0, thread.running.load());
    EXPECT_EQ(nullptr, thread.userData);
    EXPECT_EQ(nullptr, thread.scratch);
    EXPECT_EQ(nullptr, thread.wakeSemaphore);
    EXPECT_EQ(nullptr, thread.exitSemaphore);
    EXPECT_EQ(0, thread.period);
    EXPECT_EQ(nullptr, thread.userCallback);
    EXPECT_EQ(ZORV_OK, thread.closeThread()) << "closing a thread never started is a no-op";
    EXPECT_EQ(ZORV_OK, thread.wakeupThread(false));
}

TEST_F(ThreadTest, NamesAreCopiedTruncatedOrDefaulted) {
    struct Case {
        const char* given;
        std::string expected;
    };
    // Longer than a thread keeps: of these 300 characters the first 255 must remain. A null name
    // and an empty one are separate cases, since only null gets the default text.
    std::string longName(300, 'n');
    const Case cases[] = {
        {nullptr, "?????"},
        {"", ""},
        {"file thread", "file thread"},
        {longName.c_str(), std::string(255, 'n')},
    };
    for (const Case& c : cases) {
        ZORV::Thread thread;
        ASSERT_EQ(ZORV_OK, thread.initThread(c.given, nullptr, nullptr, 0, nullptr, 0, true, 0));
        EXPECT_EQ(c.expected, std::string(thread.name));
        ASSERT_EQ(ZORV_OK, thread.closeThread());
    }
}

TEST_F(ThreadTest, PrioritiesFromMinusTwoUpStartAThread) {
    // 1 and above ask for real-time scheduling, which a test run normally has
    // no privilege for; the thread must start regardless. Values above 3
    // count as 3.
    const int priorities[] = {-2, -1, 0, 1, 2, 3, 4, 1000};
    for (int priority : priorities) {
        SCOPED_TRACE(priority);
        PassLog log;
        ZORV::Thread thread;
        ASSERT_EQ(ZORV_OK, thread.initThread("prio", &countPass, &log, priority, nullptr, 0, true, 0));
        // A successful start alone would not show that the worker runs at this priority, so each
        // one must also complete a pass.
        ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
        ASSERT_TRUE(log.passDone.wait());
        ASSERT_EQ(ZORV_OK, thread.closeThread());
    }
}

TEST_F(ThreadTest, PriorityBelowMinusTwoIsRefusedAndStartsNothing) {
    const int priorities[] = {-3, -100};
    for (int priority : priorities) {
        // Both modes are tried because a wrongly accepted start shows itself differently: with a
        // wake semaphore there would be pool memory in use, without one the thread could run
        // passes unprompted.
        for (bool wake : {false, true}) {
            SCOPED_TRACE(priority);
            PassLog log;
            ZORV::Thread thread;
            int before = poolBytes();
            EXPECT_EQ(ZORV_ERR_INVALID_PARAM,
                      thread.initThread("refused", &countPass, &log, priority, nullptr, 0, wake, 1));
            EXPECT_EQ(nullptr, thread.handle);
            EXPECT_EQ(0, thread.running.load());
            EXPECT_EQ(nullptr, thread.wakeSemaphore);
            EXPECT_EQ(before, poolBytes()) << "a refused start leaves nothing allocated";
            EXPECT_EQ(ZORV_OK, thread.closeThread());
            EXPECT_EQ(0, log.passes.load());
        }
    }
}

TEST_F(ThreadTest, StartingARunningThreadAgainIsRefused) {
    PassLog log;
    ZORV::Thread thread;
    ASSERT_EQ(ZORV_OK, thread.initThread("once", &countPass, &log, 0, nullptr, 0, true, 0));
    // Kept to show that the refused second start leaves the running thread's semaphore and handle
    // alone. Were they replaced, wake-ups and the close would no longer reach the first worker.
    ZORV_OS_SEMAPHORE* wake = thread.wakeSemaphore;
    void* handle = thread.handle;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, thread.initThread("twice", &countPass, &log, 0, nullptr, 0, true, 0));
    EXPECT_EQ(wake, thread.wakeSemaphore);
    EXPECT_EQ(handle, thread.handle);
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    ASSERT_TRUE(log.passDone.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    // Once closed it may be started again.
    ASSERT_EQ(ZORV_OK, thread.initThread("again", &countPass, &log, 0, nullptr, 0, true, 0));
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    ASSERT_TRUE(log.passDone.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    // One log serves both runs, so the total is one pass from each; the refused start in between
    // adds none.
    EXPECT_EQ(2, log.passes.load());
}

TEST_F(ThreadTest, CloseReleasesTheScratchBlock) {
    ZORV::Thread thread;
    int before = poolBytes();
    ASSERT_EQ(ZORV_OK, thread.initThread("scratch", nullptr, nullptr, 0, nullptr, 0, true, 0));
    // The test allocates the block, but from here on it belongs to the thread: closeThread must
    // free it to the pool and clear the pointer. The block has to come from poolAlloc for that
    // reason.
    thread.scratch = ZORV::poolAlloc(1000, "tests/thread", __LINE__);
    ASSERT_NE(nullptr, thread.scratch);
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    EXPECT_EQ(nullptr, thread.scratch);
    EXPECT_EQ(before, poolBytes());
}

TEST_F(ThreadTest, CloseRightAfterStartStopsTheThreadBeforeTheObjectGoesAway) {
    // The object lives on the stack of each iteration: a loop still running
    // after closeThread returned would touch a dead object (and the sanitizer
    // build reports it).
    for (int i = 0; i < 200; i++) {
        PassLog log;
        ZORV::Thread thread;
        // Even rounds wait on the semaphore with period 0, odd rounds poll with period 1, 100 of
        // each. A polling thread may get in some passes before the close, so its count is not
        // fixed and is only checked for standing still afterwards.
        bool wake = (i % 2) == 0;
        ASSERT_EQ(ZORV_OK, thread.initThread("brief", &countPass, &log, 0, nullptr, 0, wake, wake ? 0 : 1));
        ASSERT_EQ(ZORV_OK, thread.closeThread());
        int passes = log.passes.load();
        if (wake) {
            EXPECT_EQ(0, passes) << "a woken thread closed before any wake-up runs no pass";
        }
        EXPECT_EQ(0, thread.running.load());
        // Nothing may run after the close.
        EXPECT_EQ(passes, log.passes.load());
    }
}

TEST_F(ThreadTest, ManyThreadsShareThePool) {
    const int kThreads = 8;
    PassLog logs[kThreads];
    ZORV::Thread threads[kThreads];
    int before = poolBytes();
    for (int i = 0; i < kThreads; i++)
        ASSERT_EQ(ZORV_OK, threads[i].initThread("many", &countPass, &logs[i], 0, nullptr, 0, true, 0));
    for (int round = 0; round < 20; round++) {
        // All eight are woken before any is awaited, so their passes can overlap. Waiting for the
        // whole group before the next round keeps the sum exact: 20 rounds with one wake-up each
        // make 20 passes per thread.
        for (int i = 0; i < kThreads; i++) ASSERT_EQ(ZORV_OK, threads[i].wakeupThread(false));
        for (int i = 0; i < kThreads; i++) ASSERT_TRUE(logs[i].passDone.wait());
    }
    for (int i = 0; i < kThreads; i++) ASSERT_EQ(ZORV_OK, threads[i].closeThread());
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(20, logs[i].passes.load());
    EXPECT_EQ(before, poolBytes());
}

// Uses plain TEST because it needs a HostGlobal in block mode instead of the fixture's default
// one. The balance is therefore taken in blocksInUse and not in bytes.
TEST(ThreadBlockPool, WorksOnABlockModePool) {
    zorvhost::HostGlobal host(zorvhost::PoolMode::Block, 1 << 20, 64);
    ASSERT_EQ(ZORV_OK, host.initResult());
    PassLog log;
    ZORV::Thread thread;
    int blocks = host.pool().blocksInUse;
    ASSERT_EQ(ZORV_OK, thread.initThread("block", &countPass, &log, 0, nullptr, 0, true, 0));
    ASSERT_EQ(ZORV_OK, thread.wakeupThread(false));
    ASSERT_TRUE(log.passDone.wait());
    ASSERT_EQ(ZORV_OK, thread.closeThread());
    EXPECT_EQ(blocks, host.pool().blocksInUse);
}

// Without a pool a wake semaphore cannot be had: such a start fails cleanly.
// A polling thread needs no pool memory and starts (its start record comes
// from the system heap).
TEST(ThreadNoPool, WakeSemaphoreStartFailsCleanlyAndPollingStartWorks) {
    // The global pointer is shared by the whole process, so it is kept here and put back at the
    // end for the tests that follow.
    ZORV::Global* saved = ZORV::gGlobal;
    ZORV::gGlobal = nullptr;
    ZORV::Thread thread;
    EXPECT_EQ(ZORV_ERR_MEMORY, thread.initThread("nopool", nullptr, nullptr, 0, nullptr, 0, true, 0));
    EXPECT_EQ(nullptr, thread.handle);
    EXPECT_EQ(0, thread.running.load());
    EXPECT_EQ(ZORV_OK, thread.closeThread());
    PassLog log;
    ZORV::Thread polling;
    ASSERT_EQ(ZORV_OK, polling.initThread("nopool", &countPass, &log, 0, nullptr, 0, false, 1));
    EXPECT_TRUE(log.passDone.wait());
    EXPECT_EQ(ZORV_OK, polling.closeThread());
    ZORV::gGlobal = saved;
}

}  // namespace

namespace {

using zorvtest::FailingPool;

// Every request the thread makes of the pool (wake semaphore, start record,
// exit semaphore) may be refused: the start or close reports 40, nothing is
// left allocated, and a close that could not start its handshake can be
// repeated.
TEST(ThreadAllocationFailure, EveryRefusedRequestIsReportedAndCleanedUp) {
    for (bool wake : {true, false}) {
        SCOPED_TRACE(wake);
        // Returns true when the run ended in an allowed way, whichever request was refused: either
        // the start failed and left a cleared object, or the thread started, ran its pass if it is
        // a woken one, and could be closed.
        auto result = zorvtest::sweepAllocationFailures([wake](FailingPool&, int) {
            PassLog log;
            ZORV::Thread thread;
            int rc = thread.initThread("sweep", &countPass, &log, 0, nullptr, 0, wake, wake ? 0 : 1);
            // A refusal during the start ends the run here. There is no thread to close, so the
            // cleared fields alone decide the result.
            if (rc == ZORV_ERR_MEMORY) {
                return thread.handle == nullptr && thread.running.load() == 0 && thread.wakeSemaphore == nullptr;
            }
            if (rc != ZORV_OK) return false;
            if (wake) {
                if (thread.wakeupThread(false) != ZORV_OK || !log.passDone.wait()) return false;
            }
            rc = thread.closeThread();
            // Here the refused request was the exit semaphore. The first close must leave the
            // thread running, and the second attempt has to succeed for the run to count as good.
            if (rc == ZORV_ERR_MEMORY) {
                EXPECT_EQ(1, thread.running.load()) << "a close that failed leaves the thread running";
                rc = thread.closeThread();
            }
            return rc == ZORV_OK && thread.running.load() == 0;
        });
        // One failing run per pool request: wake semaphore, start record and exit semaphore make
        // 3; a polling thread has no wake semaphore, which leaves 2. A new allocation in the start
        // or the close changes these numbers.
        EXPECT_EQ(wake ? 3 : 2, result.failingRuns);
    }
}

}  // namespace
