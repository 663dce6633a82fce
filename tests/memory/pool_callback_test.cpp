// The pool in callback mode: every request goes to the callbacks with a
// 16-byte header in front, the memory type passes through untouched, and a
// refused request leaves everything as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "host_global.h"
#include "memory/memory.h"
#include "pool_support.h"

namespace {

using pooltest::headerWords;
using pooltest::recorder;
using pooltest::statsOf;

// Exercises the pool that belongs to the host's global record, with recording callbacks put in
// place before each test. A request passes through the pool to a callback, the recorder keeps the
// size, type and pointers it was given, and the test compares them with what the pool returned and
// counted. The recorder is reached through a function and shared by the tests, and its fail flags
// make the callbacks refuse. Call counts are checked as exact numbers, so setup has to finish
// before a test makes its first request.
class CallbackPool : public ::testing::Test {
protected:
    void SetUp() override { pooltest::useRecordingCallbacks(pool()); }
    ZORV::MemPool& pool() { return host.pool(); }
    zorvhost::HostGlobal host;
};

TEST_F(CallbackPool, ConstructedPoolHasDefaultCallbacksAndClearedSlots) {
    // A separate pool is used because setup has already replaced the callbacks of the host's pool.
    ZORV::MemPool fresh;
    EXPECT_EQ(&ZORV::Memory_DefaultMalloc, fresh.allocCallback);
    EXPECT_EQ(&ZORV::Memory_DefaultRealloc, fresh.reallocCallback);
    EXPECT_EQ(&ZORV::Memory_DefaultFree, fresh.freeCallback);
    EXPECT_EQ(nullptr, fresh.crit);
    // The three arrays are read by the same index, one entry of each per slot, so a cleared slot
    // means all three are zero.
    for (int i = 0; i < ZORV::MemPool::kCounterSlots; i++) {
        EXPECT_EQ(0u, fresh.counterThread[i]);
        EXPECT_EQ(nullptr, fresh.counterTarget[i]);
        EXPECT_EQ(0, fresh.counterPaused[i]);
    }
    // Without a lock and with the default callbacks the pool already works.
    void* p = fresh.alloc(10, "t", 1, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(10, fresh.getSize(p, "t", 2));
    fresh.free(p, "t", 3, 0);
    EXPECT_EQ(0, fresh.bytesInUse);
}

TEST_F(CallbackPool, RequestAddsTheHeaderAndReturnsThePointerBehindIt) {
    const int sizes[] = {0, 1, 100, 4096, 1 << 20};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        void* p = pool().alloc(size, "t", 1, 0x1234);
        ASSERT_NE(nullptr, p);
        // The callback is asked for the header as well, so a size of 0 still requests 16 bytes and
        // the returned pointer is not null.
        EXPECT_EQ(static_cast<unsigned int>(size) + 16, recorder().lastSize);
        EXPECT_EQ(0x1234u, recorder().lastType);
        EXPECT_EQ(static_cast<unsigned char*>(recorder().lastResult) + 16, p);
        EXPECT_EQ(size, pool().getSize(p, "t", 2));
        // The first header word holds the requested size without the 16 added bytes; getSize and
        // the byte counter report that same figure.
        EXPECT_EQ(size, headerWords(p)[0]);
        EXPECT_EQ(0, headerWords(p)[1]) << "no blocks in callback mode";
        EXPECT_EQ(size, pool().bytesInUse);
        EXPECT_EQ(0, pool().blocksInUse);
        memset(p, 0x5A, static_cast<size_t>(size));
        EXPECT_EQ(ZORV_OK, pool().free(p, "t", 3, 0x77));
        // The recorder still holds the result of the earlier allocation, so equality means the
        // pool stepped back 16 bytes before releasing.
        EXPECT_EQ(recorder().lastResult, recorder().lastPointer) << "release is given the header";
        EXPECT_EQ(0x77u, recorder().lastType);
        EXPECT_EQ(0, pool().bytesInUse);
    }
}

TEST_F(CallbackPool, PeaksFollowTheBytesInUse) {
    void* a = pool().alloc(100, "t", 1, 0);
    void* b = pool().alloc(300, "t", 1, 0);
    EXPECT_EQ(400, pool().bytesInUse);
    EXPECT_EQ(400, pool().peakBytesInUse);
    pool().free(b, "t", 1, 0);
    void* c = pool().alloc(50, "t", 1, 0);
    // 100 remain after b is released and 50 are added. The peak stays at 400 because it moves only
    // when the current total exceeds it.
    EXPECT_EQ(150, pool().bytesInUse);
    EXPECT_EQ(400, pool().peakBytesInUse);
    EXPECT_EQ(0, pool().peakBlocksInUse);
    pool().free(a, "t", 1, 0);
    pool().free(c, "t", 1, 0);
    EXPECT_EQ(0, pool().bytesInUse);
}

TEST_F(CallbackPool, CallocZeroesTheRequestedBytes) {
    void* p = pool().calloc(333, "t", 1, 5);
    ASSERT_NE(nullptr, p);
    // 333 + 16 = 349. The size is not a multiple of 4, so zeroing by whole words alone would leave
    // the last byte unset.
    EXPECT_EQ(349u, recorder().lastSize);
    EXPECT_EQ(5u, recorder().lastType);
    const unsigned char* bytes = static_cast<unsigned char*>(p);
    for (int i = 0; i < 333; i++) ASSERT_EQ(0, bytes[i]) << i;
    pool().free(p, "t", 1, 0);
}

TEST_F(CallbackPool, ReallocPassesTheHeaderAndKeepsTheContents) {
    char* p = static_cast<char*>(pool().alloc(10, "t", 1, 0));
    memcpy(p, "0123456789", 10);
    // Worked out before the call, since p may no longer be valid once the block has been
    // reallocated.
    void* header = static_cast<char*>(p) - 16;
    char* q = static_cast<char*>(pool().realloc(p, 5000, "t", 2, 0xABCD));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(header, recorder().lastPointer);
    EXPECT_EQ(5016u, recorder().lastSize);
    EXPECT_EQ(0xABCDu, recorder().lastType);
    EXPECT_EQ(0, memcmp(q, "0123456789", 10));
    EXPECT_EQ(5000, pool().getSize(q, "t", 3));
    // The new size replaces the old one in the total: 5000, not 5010. The shrink to 4 below
    // follows the same rule.
    EXPECT_EQ(5000, pool().bytesInUse);
    char* r = static_cast<char*>(pool().realloc(q, 4, "t", 2, 0));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, memcmp(r, "0123", 4));
    EXPECT_EQ(4, pool().bytesInUse);
    pool().free(r, "t", 4, 0);
    EXPECT_EQ(0, pool().bytesInUse);
}

TEST_F(CallbackPool, ReallocOfNullIsAnAllocOfTypeZero) {
    void* p = pool().realloc(nullptr, 64, "t", 1, 99);
    ASSERT_NE(nullptr, p);
    // The call counts show which callback was used: a null pointer has no header to step back to,
    // so the request goes through the allocation path and asks for 64 + 16 bytes.
    EXPECT_EQ(1, recorder().allocCalls);
    EXPECT_EQ(0, recorder().reallocCalls);
    EXPECT_EQ(80u, recorder().lastSize);
    EXPECT_EQ(0u, recorder().lastType) << "the type given to realloc is not passed on";
    EXPECT_EQ(64, pool().bytesInUse);
    pool().free(p, "t", 1, 0);
}

TEST_F(CallbackPool, RefusedAllocationReturnsNullAndCountsNothing) {
    unsigned int counted = 0;
    // The counter would reveal bytes added before the callback was asked and not taken back after
    // it refused.
    pool().addCounter(&counted, "t", 1);
    recorder().failAlloc = true;
    auto before = statsOf(pool());
    EXPECT_EQ(nullptr, pool().alloc(100, "t", 1, 0));
    EXPECT_EQ(nullptr, pool().calloc(100, "t", 1, 0));
    // A null pointer turns realloc into an allocation, so failAlloc is the flag that refuses this
    // call too.
    EXPECT_EQ(nullptr, pool().realloc(nullptr, 100, "t", 1, 0));
    EXPECT_TRUE(before == statsOf(pool()));
    EXPECT_EQ(0u, counted);
    // The target is a local variable while the pool lives on in the fixture, so it has to be
    // detached before the test returns.
    pool().removeCounter(&counted, "t", 1);
}

TEST_F(CallbackPool, RefusedReallocationLeavesTheOldBlockIntact) {
    unsigned int counted = 0;
    pool().addCounter(&counted, "t", 1);
    char* p = static_cast<char*>(pool().alloc(32, "t", 1, 0));
    ASSERT_NE(nullptr, p);
    // The text is exactly 32 characters, so no terminating zero is copied and the later check
    // compares by length.
    memcpy(p, "the old block keeps its contents", 32);
    auto before = statsOf(pool());
    recorder().failRealloc = true;
    EXPECT_EQ(nullptr, pool().realloc(p, 1 << 20, "t", 2, 0));
    // Taken with the block still allocated, so the statistics must keep its 32 bytes and show no
    // trace of the refused 1 MiB.
    EXPECT_TRUE(before == statsOf(pool()));
    EXPECT_EQ(32u, counted) << "the old size is counted again";
    EXPECT_EQ(32, pool().getSize(p, "t", 3));
    EXPECT_EQ(0, memcmp(p, "the old block keeps its contents", 32));
    recorder().failRealloc = false;
    pool().free(p, "t", 4, 0);
    // Releasing takes off the 32 bytes once. A wrong correction after the refusal would leave this
    // counter above zero or wrapped around.
    EXPECT_EQ(0u, counted);
    EXPECT_EQ(0, pool().bytesInUse);
    pool().removeCounter(&counted, "t", 1);
}

TEST_F(CallbackPool, NegativeSizesAreRefusedWithoutCallingOut) {
    EXPECT_EQ(nullptr, pool().alloc(-1, "t", 1, 0));
    // Positive, but adding the 16-byte header no longer fits an int, so it has to be refused
    // before the sum is used.
    EXPECT_EQ(nullptr, pool().alloc(0x7FFFFFFF, "t", 1, 0));
    void* p = pool().alloc(8, "t", 1, 0);
    EXPECT_EQ(nullptr, pool().realloc(p, -5, "t", 1, 0));
    EXPECT_EQ(8, pool().getSize(p, "t", 1));
    // The one call is the valid 8-byte request; the refused sizes never reached a callback.
    EXPECT_EQ(1, recorder().allocCalls);
    EXPECT_EQ(0, recorder().reallocCalls);
    pool().free(p, "t", 1, 0);
}

TEST_F(CallbackPool, DefaultCallbacksUseTheSystemHeap) {
    void* p = ZORV::Memory_DefaultMalloc(40, 7);
    ASSERT_NE(nullptr, p);
    memset(p, 1, 40);
    p = ZORV::Memory_DefaultRealloc(p, 4000, 7);
    ASSERT_NE(nullptr, p);
    // Byte 39 is the last one of the old 40, so it shows that the contents were carried over to
    // their end.
    EXPECT_EQ(1, static_cast<unsigned char*>(p)[39]);
    ZORV::Memory_DefaultFree(p, 7);
}

}  // namespace
