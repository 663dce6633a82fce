// initCustom: a region the pool never touches, with block headers kept as
// separate records in the global record's pool.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "failing_pool.h"
#include "host_global.h"
#include "memory/memory.h"
#include "pool_support.h"

namespace {

// The region's bytes are checked untouched after every operation.
const unsigned char kRegionByte = 0xEE;

// Holds a 1024-byte region of marker bytes and a pool that each test sets up itself. The pool's
// bitmap, lock and header records come from the host's global pool, so the destructor closes the
// pool while the host still exists.
class CustomPool : public ::testing::Test {
protected:
    CustomPool() : region(16 * 64, kRegionByte) {}
    ~CustomPool() override { pool.close(); }
    int globalBytes() { return host.pool().bytesInUse; }
    bool regionUntouched() const {
        for (unsigned char byte : region) {
            if (byte != kRegionByte) return false;
        }
        return true;
    }
    // The pointer handed out is the header record itself, not an address in the region. Its words
    // are size, block count and first block.
    const int* record(void* handed) { return static_cast<const int*>(handed); }

    // Declared before the pool, so it is destroyed after it.
    zorvhost::HostGlobal host;
    std::vector<unsigned char> region;
    ZORV::MemPool pool;
};

TEST_F(CustomPool, BlockCountIsRoundedDownToAMultipleOfFour) {
    struct Case {
        int length, blockSize, blocks;
    };
    // Ten blocks are cut to 8, and three are cut to none, which init still accepts. The 1 MiB case
    // claims far more than the vector holds; that works because the region is never read or
    // written.
    const Case cases[] = {{10 * 64, 64, 8}, {16 * 64, 64, 16}, {16 * 64 - 1, 64, 16}, {16 * 64 + 1, 64, 16},
                          {3 * 64, 64, 0},  {100, 1, 100},     {1 << 20, 4096, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.blockSize);
        ZORV::MemPool custom;
        ASSERT_EQ(ZORV_OK, custom.initCustom(region.data(), c.length, c.blockSize));
        EXPECT_EQ(c.blocks, custom.numBlocks);
        EXPECT_EQ(c.blocks * c.blockSize, custom.poolSize);
        EXPECT_EQ(region.data(), custom.base);
        EXPECT_TRUE(custom.headersOutside);
        // With no callbacks, requests have no path to the system heap and must be met from the
        // blocks.
        EXPECT_EQ(nullptr, custom.allocCallback);
        EXPECT_EQ(nullptr, custom.reallocCallback);
        EXPECT_EQ(nullptr, custom.freeCallback);
        EXPECT_EQ(0, custom.firstFree);
        custom.close();
    }
}

TEST_F(CustomPool, BitmapAndLockComeFromTheGlobalPoolAndGoBackOnClose) {
    int before = globalBytes();
    ASSERT_EQ(ZORV_OK, pool.initCustom(region.data(), 64 * 64, 64));
    // 64 blocks: an 8-byte bitmap, and a 24-byte lock of its own.
    EXPECT_EQ(before + 8 + 24, globalBytes());
    EXPECT_NE(nullptr, pool.crit);
    pool.close();
    // The total returns to its starting value only if both the bitmap and the lock were given
    // back.
    EXPECT_EQ(before, globalBytes());
    EXPECT_FALSE(pool.headersOutside);
    EXPECT_EQ(nullptr, pool.bitmap);
    EXPECT_EQ(&ZORV::Memory_DefaultMalloc, pool.allocCallback);
}

TEST_F(CustomPool, HandsOutSeparateHeaderRecordsAndNeverTouchesTheRegion) {
    ASSERT_EQ(ZORV_OK, pool.initCustom(region.data(), 16 * 64, 64));
    // Read after init, so the bitmap and lock are already included and the difference shows header
    // records alone.
    int before = globalBytes();
    void* a = pool.alloc(100, "t", 1, 0);   // 2 blocks: 100 bytes, no header inside
    void* b = pool.calloc(64, "t", 1, 0);   // 1 block, not zeroed
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(before + 32, globalBytes()) << "two 16-byte header records";
    EXPECT_EQ(100, record(a)[0]);
    EXPECT_EQ(2, record(a)[1]);
    EXPECT_EQ(0, record(a)[2]);
    EXPECT_EQ(64, record(b)[0]);
    // 64 bytes fill one block exactly. A header inside the run would have pushed this to two.
    EXPECT_EQ(1, record(b)[1]);
    EXPECT_EQ(2, record(b)[2]);
    EXPECT_EQ(100, pool.getSize(a, "t", 1));
    EXPECT_EQ(164, pool.bytesInUse);
    EXPECT_EQ(3, pool.blocksInUse);
    // Zeroing by calloc would have replaced marker bytes in block 2, so this also shows that it
    // leaves the region alone.
    EXPECT_TRUE(regionUntouched());
    pool.free(a, "t", 1, 0);
    pool.free(b, "t", 1, 0);
    EXPECT_EQ(before, globalBytes());
    EXPECT_EQ(0, pool.blocksInUse);
    EXPECT_TRUE(regionUntouched());
}

TEST_F(CustomPool, MovingReallocationKeepsTheRecordAndCopiesNothing) {
    ASSERT_EQ(ZORV_OK, pool.initCustom(region.data(), 16 * 64, 64));
    void* a = pool.alloc(64, "t", 1, 0);      // block 0
    void* wall = pool.alloc(1, "t", 1, 0);    // block 1
    // 200 bytes need four blocks, and the wall at block 1 prevents growth in place, so the run
    // moves to blocks 2-5. Data kept in the old block is not carried along.
    void* grown = pool.realloc(a, 200, "t", 1, 0);
    EXPECT_EQ(a, grown) << "the same record";
    EXPECT_EQ(200, record(grown)[0]);
    EXPECT_EQ(4, record(grown)[1]);
    EXPECT_EQ(2, record(grown)[2]) << "a new first block";
    void* shrunk = pool.realloc(grown, 10, "t", 1, 0);
    EXPECT_EQ(2, record(shrunk)[2]) << "shrinking stays in place";
    EXPECT_TRUE(regionUntouched());
    pool.free(shrunk, "t", 1, 0);
    pool.free(wall, "t", 1, 0);
}

TEST_F(CustomPool, ExhaustionAndAMissingHeaderRecordGiveNullAndKeepTheRunFree) {
    ASSERT_EQ(ZORV_OK, pool.initCustom(region.data(), 8 * 64, 64));
    // All eight blocks are available to the caller because the header lies elsewhere, so 512 bytes
    // fit exactly.
    void* all = pool.alloc(8 * 64, "t", 1, 0);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(nullptr, pool.alloc(1, "t", 1, 0));
    pool.free(all, "t", 1, 0);
    // Without a global pool there is no header record to be had.
    ZORV::Global* saved = ZORV::gGlobal;
    ZORV::gGlobal = nullptr;
    EXPECT_EQ(nullptr, pool.alloc(10, "t", 1, 0));
    // Restored before anything else, because closing the pool returns its bitmap and lock through
    // the global record. The check above is an EXPECT, so a failure can't leave the test early
    // with the record still null.
    ZORV::gGlobal = saved;
    EXPECT_EQ(0, pool.blocksInUse);
    EXPECT_EQ(0, pool.bitmap[0]) << "the run is given back";
    EXPECT_EQ(0, pool.firstFree);
}

TEST_F(CustomPool, BadArgumentsAreRefused) {
    EXPECT_EQ(ZORV_ERR_MEMORY, pool.initCustom(region.data(), 0, 64));
    // 48 is a multiple of 16 but not a power of two, which is enough to be refused.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, pool.initCustom(region.data(), 1024, 48));
    ZORV::Global* saved = ZORV::gGlobal;
    ZORV::gGlobal = nullptr;
    EXPECT_EQ(ZORV_ERR_MEMORY, pool.initCustom(region.data(), 1024, 64)) << "no pool for the bitmap";
    ZORV::gGlobal = saved;
}

TEST(CustomPoolFailures, EveryRefusedRequestGives40OrNullAndLeavesNothing) {
    std::vector<unsigned char> region(4096);
    auto result = zorvtest::sweepAllocationFailures([&](zorvtest::FailingPool&, int) {
        ZORV::MemPool custom;
        int rc = custom.initCustom(region.data(), 4096, 64);
        bool ok = true;
        if (rc == ZORV_OK) {
            void* a = custom.alloc(100, "t", 1, 0);
            if (a) {
                // The header record is reused when a run changes, so this step asks the global
                // pool for nothing and adds no failing run.
                void* b = custom.realloc(a, 1000, "t", 1, 0);
                // A refused realloc leaves the old allocation valid, so whichever pointer is live
                // gets released.
                custom.free(b ? b : a, "t", 1, 0);
            }
            ok = custom.blocksInUse == 0;
        } else {
            ok = rc == ZORV_ERR_MEMORY;
        }
        // Runs after a failed init as well, since the bitmap may already have been obtained when
        // the lock was refused.
        custom.close();
        return ok;
    });
    // bitmap, lock and one header record
    EXPECT_EQ(3, result.failingRuns);
}

}  // namespace
