// Critical sections, semaphores, thread creation, thread identifiers, the
// clock and sleeping, on real POSIX threads.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "failing_pool.h"
#include "host_global.h"
#include "memory/memory.h"
#include "os_misc/os_misc.h"
#include "thread/thread.h"

namespace {

// Long enough for a faulty lock to let another thread through; a correct one
// never does, so the wait cannot make a correct build fail.
const auto kGrace = std::chrono::milliseconds(30);

// Polls once a millisecond for up to 20 seconds and returns false if the flag never rises, so a
// lost wakeup fails the test instead of hanging it. The steady clock keeps the limit unaffected by
// changes to the system time.
bool waitFor(const std::atomic<bool>& flag) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives each test a host whose pool counts the bytes in use. Tests compare that count before and
// after to see what an object takes and whether it is all given back.
class OsSync : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;
};

// Each call gets null for a pointer it cannot do without, and must answer with the parameter
// error.
TEST_F(OsSync, NullArgumentsGive36) {
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CriticalSection_Create(nullptr, false));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CriticalSection_Create(nullptr, true));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CriticalSection_Free(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CriticalSection_Enter(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CriticalSection_Leave(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Semaphore_Create(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Semaphore_Free(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Semaphore_Wait(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Semaphore_Signal(nullptr, false));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Thread_Create("t", [](void*) -> unsigned { return 0; }, nullptr,
                                                            ZORV_THREAD_PRIORITY_NORMAL, nullptr, 0, nullptr));
    // With a valid place for the handle but no thread function, the call must still clear the
    // handle.
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM,
              ZORV_OS_Thread_Create("t", nullptr, nullptr, ZORV_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_Thread_GetCurrentID(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Time_Get(nullptr));
}

// The main thread enters twice and leaves twice while a second thread tries to enter. The second
// thread may get in only after the second leave.
TEST_F(OsSync, CriticalSectionIsRecursiveAndHoldsOtherThreadsUntilTheLastLeave) {
    ZORV_OS_CRITICALSECTION* lock = nullptr;
    // Taken as a baseline because the pool need not be empty at this point.
    int before = host.pool().bytesInUse;
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&lock, false));
    EXPECT_EQ(before + 24, host.pool().bytesInUse) << "a 24-byte mutex from the pool";
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Enter(lock));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Enter(lock)) << "the owner enters again without blocking";
    std::atomic<bool> inside{false};
    // Raises the flag while it holds the lock, so the flag shows exactly whether the lock let it
    // in.
    std::thread other([&] {
        ZORV_OS_CriticalSection_Enter(lock);
        inside.store(true);
        ZORV_OS_CriticalSection_Leave(lock);
    });
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(inside.load());
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Leave(lock));
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(inside.load()) << "one leave of two must not release the lock";
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Leave(lock));
    EXPECT_TRUE(waitFor(inside));
    // The flag is raised before the other thread leaves the lock, so waiting for the flag is not
    // enough. Without the join, the lock could be freed while that thread is still leaving it.
    other.join();
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Free(lock));
    EXPECT_EQ(before, host.pool().bytesInUse);
}

// Covers both ways of not holding a lock: another thread owns it, or nobody does.
TEST_F(OsSync, LeavingALockNotHeldFails) {
    ZORV_OS_CRITICALSECTION* lock = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&lock, false));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Enter(lock));
    // The start value matches no expected result, and the join below makes the plain int readable
    // here without a race.
    int fromOther = -1;
    std::thread other([&] { fromOther = ZORV_OS_CriticalSection_Leave(lock); });
    other.join();
    EXPECT_EQ(ZORV_ERR_MEMORY, fromOther) << "a recursive mutex refuses an unlock by another thread";
    // The refused leave must not have changed the owner's count: this one succeeds, and the next
    // finds the lock no longer held.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Leave(lock));
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_CriticalSection_Leave(lock));
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Free(lock));
}

// One thread keeps the lock while the main thread creates and frees it again, then a contender
// checks that it is still held.
TEST_F(OsSync, MemoryLockIsOneStaticLockThatSurvivesFreeAndRecreation) {
    ZORV_OS_CRITICALSECTION* first = nullptr;
    ZORV_OS_CRITICALSECTION* second = nullptr;
    int before = host.pool().bytesInUse;
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&first, true));
    EXPECT_EQ(before, host.pool().bytesInUse) << "the static lock is never allocated";
    // Held by another thread while a second pool sets the lock up again: the
    // holder must keep it.
    std::atomic<bool> held{false}, release{false}, otherInside{false};
    // Keeps the lock until told to let go. The wait has a time limit, so a test that stops early
    // does not leave this thread stuck for good.
    std::thread holder([&] {
        ZORV_OS_CriticalSection_Enter(first);
        held.store(true);
        waitFor(release);
        ZORV_OS_CriticalSection_Leave(first);
    });
    // The second creation must not begin before the lock is really held, or it would prove nothing
    // about a lock in use.
    ASSERT_TRUE(waitFor(held));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&second, true));
    EXPECT_EQ(first, second);
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Free(second));
    // Started only after the second creation and the free, so if either of them had reset the
    // lock, this thread would get straight in.
    std::thread contender([&] {
        ZORV_OS_CriticalSection_Enter(first);
        otherInside.store(true);
        ZORV_OS_CriticalSection_Leave(first);
    });
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(otherInside.load()) << "setting up or freeing the static lock released it";
    release.store(true);
    holder.join();
    EXPECT_TRUE(waitFor(otherInside));
    contender.join();
}

// Three signals given in advance let three waits through, and a fourth wait has to block until one
// more signal comes.
TEST_F(OsSync, SemaphoreCountsSignalsAndBlocksAtZero) {
    ZORV_OS_SEMAPHORE* sem = nullptr;
    int before = host.pool().bytesInUse;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Semaphore_Create(&sem));
    EXPECT_EQ(before + 16, host.pool().bytesInUse);
    // The second argument alternates between true and false, and with either value a signal must
    // count as exactly one.
    for (int i = 0; i < 3; i++) ASSERT_EQ(ZORV_OK, ZORV_OS_Semaphore_Signal(sem, i % 2 == 0));
    // These waits run on the only thread that signals, so each must find a count already there; a
    // lost signal would block the test here.
    for (int i = 0; i < 3; i++) ASSERT_EQ(ZORV_OK, ZORV_OS_Semaphore_Wait(sem));
    std::atomic<bool> passed{false};
    // Needs a thread of its own, since the count is back at 0 and the wait blocks.
    std::thread waiter([&] {
        ZORV_OS_Semaphore_Wait(sem);
        passed.store(true);
    });
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(passed.load()) << "the count starts at 0 and was used up";
    ASSERT_EQ(ZORV_OK, ZORV_OS_Semaphore_Signal(sem, false));
    EXPECT_TRUE(waitFor(passed));
    waiter.join();
    EXPECT_EQ(ZORV_OK, ZORV_OS_Semaphore_Free(sem));
    EXPECT_EQ(before, host.pool().bytesInUse);
}

// Uses no fixture, because the failing pool takes the place of the host's. Each handle is preset
// to 1 to show that the failed creation cleared it.
TEST(OsSyncFailures, CreationWithoutMemoryGives40AndANullHandle) {
    zorvtest::FailingPool failing;
    failing.failAt(1, true);
    ZORV_OS_CRITICALSECTION* lock = reinterpret_cast<ZORV_OS_CRITICALSECTION*>(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_CriticalSection_Create(&lock, false));
    EXPECT_EQ(nullptr, lock);
    ZORV_OS_SEMAPHORE* sem = reinterpret_cast<ZORV_OS_SEMAPHORE*>(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_Semaphore_Create(&sem));
    EXPECT_EQ(nullptr, sem);
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_Thread_Create("t", [](void*) -> unsigned { return 0; }, nullptr,
                                                     ZORV_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle));
    EXPECT_EQ(nullptr, handle);
    // The static memory lock needs no memory.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&lock, true));
}

// Shared by the test and the thread it starts. The plain pointer is guarded by the ran flag: it is
// written before the flag is raised and read only after the flag is seen.
struct Started {
    std::atomic<bool> ran{false};
    std::atomic<unsigned int> id{0};
    void* param = nullptr;
};

// Thread function that notes which thread it ran on and what argument it was given. It relies on
// param being a live Started.
unsigned int recordStart(void* param) {
    Started* started = static_cast<Started*>(param);
    unsigned int id = 0;
    ZORV_OS_Thread_GetCurrentID(&id);
    started->id.store(id);
    started->param = param;
    // Has to be the last use of the record. Once the flag is up, the test may read the other
    // fields and let the record go out of scope.
    started->ran.store(true);
    return 7;
}

TEST_F(OsSync, ThreadsStartAtEveryPriorityEvenWithoutRealTimePrivilege) {
    // The numbers are cast to the priority type as they are. A priority that the system will not
    // grant must not keep the thread from starting.
    const int priorities[] = {-5, -3, -2, -1, 0, 1, 2, 3, 4, 99};
    int before = host.pool().bytesInUse;
    for (int priority : priorities) {
        SCOPED_TRACE(priority);
        // A new record for every priority, so a flag raised by an earlier thread cannot pass for
        // this one.
        Started started;
        void* handle = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_Create("prio", &recordStart, &started,
                                                 static_cast<ZORV_THREAD_PRIORITY>(priority), nullptr, 0, &handle));
        EXPECT_NE(nullptr, handle);
        ASSERT_TRUE(waitFor(started.ran));
        EXPECT_EQ(&started, started.param);
        EXPECT_EQ(ZORV_OK, ZORV_OS_Thread_Destroy(handle));
    }
    // The start record each thread frees may still be on its way back.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops when the count is back or after 20 seconds; the comparison after the loop decides
    // whether the test passes.
    while (host.pool().bytesInUse != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(before, host.pool().bytesInUse);
}

// A host may start threads before its first sound opens, while the library
// knows no global record and so no pool: the start record then comes from
// the system heap. A thread object that polls (no wake semaphore) works too.
TEST(OsThreadWithoutGlobalRecord, ThreadsStartAndThreadObjectsRunAndClose) {
    // A precondition for everything below: if a global record were still set, the start record
    // would not have to come from the system heap.
    ASSERT_EQ(nullptr, ZORV::gGlobal);
    Started started;
    void* handle = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_Create("early", &recordStart, &started, ZORV_THREAD_PRIORITY_NORMAL, nullptr,
                                             0, &handle));
    EXPECT_NE(nullptr, handle);
    EXPECT_TRUE(waitFor(started.ran));

    // Static because the thread object's callback is a lambda without captures, which can reach
    // only variables of static duration. The store below resets it in case the test is repeated in
    // one process.
    static std::atomic<int> passes{0};
    passes.store(0);
    ZORV::Thread polling;
    // The false argument asks for no wake semaphore, so the callback has to be called again and
    // again without anyone waking it.
    ASSERT_EQ(ZORV_OK, polling.initThread("early object", [](void*) { passes.fetch_add(1); }, nullptr, 0, nullptr, 0,
                                          false, 1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for three passes, because a single one would not show that the thread keeps going
    // round.
    while (passes.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(passes.load(), 3);
    EXPECT_EQ(ZORV_OK, polling.closeThread());
    // Starting and closing threads must not set up a global record as a side effect.
    EXPECT_EQ(nullptr, ZORV::gGlobal);
}

// Compares the identifier with the kernel's own answer on two threads, and checks that it stays
// the same within one thread.
TEST_F(OsSync, ThreadIdIsTheCallingThreadsKernelId) {
    unsigned int mine = 0, again = 0;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_GetCurrentID(&mine));
    ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_GetCurrentID(&again));
    EXPECT_EQ(mine, again);
    EXPECT_EQ(static_cast<unsigned int>(syscall(SYS_gettid)), mine);
    unsigned int other = 0, otherKernel = 0;
    std::thread thread([&] {
        ZORV_OS_Thread_GetCurrentID(&other);
        otherKernel = static_cast<unsigned int>(syscall(SYS_gettid));
    });
    // After the join both plain variables can be read without a race.
    thread.join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(otherKernel, other);
}

// Despite its name, the function counts in microseconds, and only in steps of 1000: a clock at
// 1234 ms reads 1234000. The value is both stored and returned, and a null pointer just skips the
// storing.
TEST(OsClock, ReadingsAreWholeMillisecondsInMicroseconds) {
    unsigned int stored = 1;
    unsigned int returned = ZORV_OS_Time_GetNs(&stored);
    EXPECT_EQ(returned, stored);
    EXPECT_EQ(0u, stored % 1000u);
    EXPECT_EQ(0u, ZORV_OS_Time_GetNs(nullptr) % 1000u);
    unsigned int ms = 0;
    ASSERT_EQ(ZORV_OK, ZORV_Time_Get(&ms));
    // The millisecond clock is read later, so it cannot be behind. The comparison assumes a young
    // process, since 32-bit microseconds wrap after about 71 minutes.
    EXPECT_GE(ms, returned / 1000u);
}

// Only the lower limit is checked, because a busy system may stretch any sleep. A length of 0 must
// succeed as well.
TEST(OsClock, SleepLastsAtLeastItsLength) {
    const unsigned int lengths[] = {0, 1, 20};
    for (unsigned int ms : lengths) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZORV_OK, ZORV_OS_Time_Sleep(ms));
        EXPECT_EQ(ZORV_OK, ZORV_Time_Sleep(ms));
        // Both sleep functions ran since the start was taken, so the least time is twice the
        // length: 40 ms for a length of 20.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * ms));
    }
}

// A fresh process's first reading sets the time base: that is the clock
// "right after loading".
TEST(OsClock, MillisecondClockStartsNearZeroAndFollowsSleeps) {
    // Taken before the process starts and again after it has ended, so both of its readings fall
    // inside the measured span.
    auto before = std::chrono::steady_clock::now();
    // A separate process is needed because other tests in this one may already have read the clock
    // and so fixed its base.
    FILE* pipe = popen(ZORV_TEST_FIRST_CLOCK, "r");
    ASSERT_NE(nullptr, pipe);
    unsigned int first = 0, second = 0;
    int fields = fscanf(pipe, "%u %u", &first, &second);
    // Waits for the process to end and collects its exit status. It comes before the assertions,
    // so a failed one does not leave the pipe open.
    int status = pclose(pipe);
    auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(2, fields);
    ASSERT_EQ(0, status);
    EXPECT_LT(first, 1000u) << "the base is the second of the first reading";
    long grown = static_cast<long>(second - first);
    long bracket = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count());
    // Readings are cut to whole milliseconds; the sleep lasts at least 50.
    EXPECT_GE(grown, 49);
    // Cutting to whole milliseconds can make the growth look longer than the span: 50.2 ms from
    // 0.9 to 51.1 reads as 51, while a span of 50.9 ms reads as 50. The 2 allows for that.
    EXPECT_LE(grown, bracket + 2) << "the clock cannot run faster than the process lived";
}

}  // namespace
