// Per-thread memory counters, the reference-counted single block and the
// plain allocation entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host_global.h"
#include "memory/memory.h"
#include "os_misc/os_misc.h"
#include "pool_support.h"

namespace {

// Checks that a counter registered with the pool follows the bytes its own thread allocates and
// releases, that MemSingleton shares one block among its users, and that the C entry points reach
// the global record's pool. The fixture builds a new host for each test, and its alloc and release
// go through those entry points. The pool keeps the address of a counter's integer, so the counter
// has to be removed before that integer goes out of scope; LocalMemoryCounter does so in its
// destructor. The Counters tests run once per pool mode.
class Counters : public ::testing::TestWithParam<zorvhost::PoolMode> {
protected:
    Counters() : host(GetParam(), 1 << 20, 64) {}
    ZORV::MemPool& pool() { return host.pool(); }
    void* alloc(int size) { return ZORV_Memory_allocC(size, "t", 1); }
    void release(void* ptr) { ZORV_Memory_freeC(ptr, "t", 1); }
    zorvhost::HostGlobal host;
};

// The count runs 60 + 40 = 100, 100 - 40 = 60, 60 - 60 + 500 = 500 and 500 + 7 = 507. The last two
// releases come after the removal and would otherwise bring it back to 0.
TEST_P(Counters, LocalCounterSeesAllocationsLessReleases) {
    ZORV::LocalMemoryCounter counter;
    EXPECT_EQ(0u, counter.count);
    void* kept = alloc(60);
    void* dropped = alloc(40);
    EXPECT_EQ(100u, counter.count);
    release(dropped);
    EXPECT_EQ(60u, counter.count);
    void* grown = ZORV_Memory_reallocC(kept, 500, "t", 1);
    EXPECT_EQ(500u, counter.count) << "old size out, new size in";
    void* zeroed = ZORV_Memory_callocC(7, "t", 1);
    EXPECT_EQ(507u, counter.count);
    counter.remove();
    release(grown);
    release(zeroed);
    EXPECT_EQ(507u, counter.count) << "a removed counter no longer counts";
}

TEST_P(Counters, PausedCounterStandsStillAndResumes) {
    unsigned int counted = 0;
    pool().addCounter(&counted, "t", 1);
    void* a = alloc(10);
    // While paused, neither the 1000 bytes allocated nor the 10 released are seen, so the count
    // stays at 10 and the later 5 make it 15.
    pool().pauseCounter(&counted, true, "t", 1);
    void* b = alloc(1000);
    release(a);
    EXPECT_EQ(10u, counted);
    pool().pauseCounter(&counted, false, "t", 1);
    void* c = alloc(5);
    EXPECT_EQ(15u, counted);
    // The release is subtracted although its allocation fell in the pause: 15 - 1000 wraps to
    // 4294966311.
    release(b);
    EXPECT_EQ(15u - 1000u, counted) << "counts wrap like the 32-bit counter they are";
    release(c);
    pool().removeCounter(&counted, "t", 1);
}

TEST_P(Counters, SeveralCountersOfOneThreadAllCount) {
    unsigned int outer = 0, inner = 0;
    pool().addCounter(&outer, "t", 1);
    void* a = alloc(100);
    pool().addCounter(&inner, "t", 1);
    void* b = alloc(20);
    // Taken out while both blocks are live, inner keeps its 20; outer sees both releases and goes
    // from 120 back to 0.
    pool().removeCounter(&inner, "t", 1);
    release(a);
    release(b);
    EXPECT_EQ(0u, outer);
    EXPECT_EQ(20u, inner);
    pool().removeCounter(&outer, "t", 1);
}

TEST_P(Counters, AThirtyThirdCounterIsNotCounted) {
    unsigned int counters[33] = {};
    // The pool has 32 slots, so the add for the last counter finds none free and is dropped. The
    // literals 32 and 33 in this test have to follow kCounterSlots.
    for (unsigned int& counter : counters) pool().addCounter(&counter, "t", 1);
    void* p = alloc(8);
    for (int i = 0; i < 32; i++) EXPECT_EQ(8u, counters[i]) << i;
    EXPECT_EQ(0u, counters[32]);
    // Removing the 33rd (never stored) changes nothing; a freed slot is reused.
    pool().removeCounter(&counters[32], "t", 1);
    pool().removeCounter(&counters[3], "t", 1);
    pool().addCounter(&counters[32], "t", 1);
    // The release reaches the counters registered now: counters[0] goes from 8 to 0, counters[32]
    // in the reused slot wraps from 0 to 4294967288, and counters[3], already removed, keeps its
    // 8.
    release(p);
    EXPECT_EQ(0u, counters[0]);
    EXPECT_EQ(8u, counters[3]);
    EXPECT_EQ(static_cast<unsigned int>(-8), counters[32]);
    for (unsigned int& counter : counters) pool().removeCounter(&counter, "t", 1);
    for (int i = 0; i < ZORV::MemPool::kCounterSlots; i++) EXPECT_EQ(0u, pool().counterThread[i]);
}

TEST_P(Counters, SlotsHoldTheRegisteringThreadsKernelId) {
    unsigned int counted = 0;
    pool().addCounter(&counted, "t", 1);
    unsigned int id = 0;
    ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_GetCurrentID(&id));
    // Slot 0 is the one to look at because nothing else has registered with this new pool.
    EXPECT_EQ(id, pool().counterThread[0]);
    EXPECT_EQ(&counted, pool().counterTarget[0]);
    EXPECT_EQ(0, pool().counterPaused[0]);
    pool().pauseCounter(&counted, true, "t", 1);
    EXPECT_EQ(1, pool().counterPaused[0]);
    pool().removeCounter(&counted, "t", 1);
    EXPECT_EQ(0u, pool().counterThread[0]);
}

TEST_P(Counters, ACounterDoesNotSeeAnotherThreadsAllocations) {
    ZORV::LocalMemoryCounter mine;
    unsigned int otherCount = 0;
    std::thread other([&] {
        ZORV::LocalMemoryCounter theirs;
        void* p = alloc(777);
        // The owner of mine is waiting in join() meanwhile, so the two threads do not touch it at
        // once.
        EXPECT_EQ(0u, mine.count) << "another thread's allocation reached this thread's counter";
        // Copied out now, since theirs ends with the thread and the next two calls would take it
        // to 1000 and then to 0.
        otherCount = theirs.count;
        p = ZORV_Memory_reallocC(p, 1000, "t", 1);
        release(p);
    });
    other.join();
    EXPECT_EQ(0u, mine.count);
    EXPECT_EQ(777u, otherCount);
    void* own = alloc(3);
    EXPECT_EQ(3u, mine.count);
    release(own);
    EXPECT_EQ(0u, mine.count);
}

// Each thread allocates a size of its own, 1 to 16 bytes, so bytes credited to the wrong thread
// show up as a mismatch. Sixteen threads fit in the 32 slots; with more than 32, some could find
// no slot and the test would fail.
TEST_P(Counters, ThreadsRegisteringAtOnceEachGetTheirOwnSlot) {
    const int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // Spins until the last thread has started, so that the first registrations fall close
            // together.
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < 200; round++) {
                ZORV::LocalMemoryCounter counter;
                void* p = alloc(t + 1);
                if (counter.count != static_cast<unsigned int>(t + 1)) wrong.fetch_add(1);
                release(p);
                if (counter.count != 0) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    for (int i = 0; i < ZORV::MemPool::kCounterSlots; i++) EXPECT_EQ(0u, pool().counterThread[i]) << i;
    EXPECT_EQ(0, pool().bytesInUse);
}

TEST_P(Counters, SingletonKeepsItsBlockUntilTheLastRelease) {
    int before = pool().bytesInUse;
    ZORV::MemSingleton single;
    void* first = single.alloc(128, "t", 1);
    ASSERT_NE(nullptr, first);
    // The size 999 has no effect: bytesInUse stays 128 above the start, and only the reference
    // count moves, to 2.
    EXPECT_EQ(first, single.alloc(999, "t", 2)) << "the second alloc shares the block";
    EXPECT_EQ(2, single.refCount);
    EXPECT_EQ(before + 128, pool().bytesInUse);
    single.free("t", 3);
    EXPECT_EQ(first, single.block);
    EXPECT_EQ(before + 128, pool().bytesInUse);
    single.free("t", 4);
    EXPECT_EQ(nullptr, single.block);
    EXPECT_EQ(0, single.refCount);
    EXPECT_EQ(before, pool().bytesInUse);
    single.free("t", 5);  // already released: nothing happens
    EXPECT_EQ(0, single.refCount);
    EXPECT_EQ(before, pool().bytesInUse);
}

TEST_P(Counters, EntryPointsUseTheGlobalPool) {
    int before = pool().bytesInUse;
    char* p = static_cast<char*>(ZORV_Memory_allocC(50, "t", 1));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(before + 50, pool().bytesInUse);
    memcpy(p, "entry", 6);
    p = static_cast<char*>(ZORV_Memory_reallocC(p, 5000, "t", 2));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("entry", p);
    EXPECT_EQ(before + 5000, pool().bytesInUse);
    unsigned char* z = static_cast<unsigned char*>(ZORV_Memory_callocC(300, "t", 3));
    ASSERT_NE(nullptr, z);
    for (int i = 0; i < 300; i++) ASSERT_EQ(0, z[i]);
    EXPECT_EQ(ZORV_OK, ZORV_Memory_freeC(p, "t", 4));
    EXPECT_EQ(ZORV_OK, ZORV_Memory_freeC(z, "t", 5));
    EXPECT_EQ(before, pool().bytesInUse);
    void* fresh = ZORV_Memory_reallocC(nullptr, 20, "t", 6);
    EXPECT_EQ(before + 20, pool().bytesInUse);
    EXPECT_EQ(ZORV_OK, ZORV_Memory_freeC(fresh, "t", 7));
}

INSTANTIATE_TEST_SUITE_P(Modes, Counters, ::testing::Values(zorvhost::PoolMode::Callback, zorvhost::PoolMode::Block),
                         [](const testing::TestParamInfo<zorvhost::PoolMode>& p) {
                             // A third mode would also be named Block and clash with the second,
                             // so a new mode needs its own name here.
                             return p.param == zorvhost::PoolMode::Callback ? "Callback" : "Block";
                         });

TEST(EntryPoints, PassMemoryTypeZero) {
    zorvhost::HostGlobal host;
    pooltest::useRecordingCallbacks(host.pool());
    void* p = ZORV_Memory_allocC(10, "t", 1);
    EXPECT_EQ(0u, pooltest::recorder().lastType);
    p = ZORV_Memory_reallocC(p, 20, "t", 1);
    EXPECT_EQ(0u, pooltest::recorder().lastType);
    ZORV_Memory_freeC(p, "t", 1);
    EXPECT_EQ(0u, pooltest::recorder().lastType);
    EXPECT_EQ(1, pooltest::recorder().allocCalls);
    // Growing the block went to the realloc callback once and was not made up of an allocation and
    // a release.
    EXPECT_EQ(1, pooltest::recorder().reallocCalls);
    EXPECT_EQ(1, pooltest::recorder().freeCalls);
}

TEST(EntryPoints, WithoutAGlobalRecordNothingIsAllocated) {
    ZORV::Global* saved = ZORV::gGlobal;
    // No ASSERT may stand between here and the restoring line: on failure it would return early
    // and leave later code without the saved record.
    ZORV::gGlobal = nullptr;
    EXPECT_EQ(nullptr, ZORV_Memory_allocC(10, "t", 1));
    EXPECT_EQ(nullptr, ZORV_Memory_callocC(10, "t", 1));
    EXPECT_EQ(nullptr, ZORV_Memory_reallocC(nullptr, 10, "t", 1));
    EXPECT_EQ(ZORV_OK, ZORV_Memory_freeC(nullptr, "t", 1));
    ZORV::LocalMemoryCounter counter;  // registers nowhere, and must not crash
    EXPECT_EQ(0u, counter.count);
    // The counter's destructor runs after this line, so it meets the restored record although the
    // counter never registered with it.
    ZORV::gGlobal = saved;
}

}  // namespace
