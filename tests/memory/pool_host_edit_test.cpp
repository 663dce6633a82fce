// The pool's record is the host's, who may change it between the pool's calls:
// free blocks by clearing their bits (and the hint and statistics with them),
// empty the pool, or move the record to another address and back. Whatever
// the pool kept about where runs of free blocks start must never make it
// refuse a request that free blocks can hold, nor place one above first fit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/memory.h"
#include "pool_support.h"

namespace {

using pooltest::BlockPool;

// 1024 blocks of 64 bytes (1023 once the bitmap has its own).
const int kBlockSize = 64;
const int kRegion = 1024 * kBlockSize + 256;

int sizeFor(int blocks) { return blocks * kBlockSize - 16; }

// Fills the pool with one-block allocations and then asks for long runs, so
// that the pool learns that none start anywhere.
std::vector<void*> fillAndLearn(ZORV::MemPool& pool) {
    std::vector<void*> live;
    while (void* p = pool.alloc(sizeFor(1), "t", 1, 0)) live.push_back(p);
    for (int blocks : {101, 11, 2}) EXPECT_EQ(nullptr, pool.alloc(sizeFor(blocks), "t", 1, 0));
    return live;
}

// The host empties the pool by clearing every bit and the hint (and the
// statistics of the blocks it dropped).
void hostEmpties(ZORV::MemPool& pool) {
    memset(pool.bitmap, 0, static_cast<size_t>((pool.numBlocks + 7) / 8));
    pool.firstFree = 0;
    pool.blocksInUse = 0;
    pool.bytesInUse = 0;
}

// The host frees blocks first to first + count - 1 by clearing their bits,
// lowering the hint as marking a run free does.
void hostFrees(ZORV::MemPool& pool, int first, int count, int bytes) {
    for (int b = first; b < first + count; b++)
        pool.bitmap[b >> 3] = static_cast<unsigned char>(pool.bitmap[b >> 3] & ~(1u << (b & 7)));
    if (first < pool.firstFree) pool.firstFree = first;
    pool.blocksInUse -= count;
    pool.bytesInUse -= bytes;
}

TEST(PoolHostEdits, AnEmptiedPoolGivesEveryRequestFromBlockZero) {
    BlockPool p(kRegion, kBlockSize);
    ASSERT_EQ(ZORV_OK, p.initResult);
    fillAndLearn(p.pool);
    hostEmpties(p.pool);
    for (int blocks : {101, 11, 1}) {
        SCOPED_TRACE(blocks);
        void* got = p.pool.alloc(sizeFor(blocks), "t", 1, 0);
        ASSERT_NE(nullptr, got) << "refused with " << p.pool.blocksInUse << " of " << p.pool.numBlocks << " in use";
        EXPECT_EQ(0, p.blockOf(got));
        p.pool.free(got, "t", 1, 0);
    }
}

TEST(PoolHostEdits, BlocksTheHostFreedAreFoundFirstFit) {
    const struct {
        int first;  // where the host frees a run of `count` blocks
        int count;
        int asked;  // blocks then asked for; first fit is at `first`
    } cases[] = {
        {0, 200, 101}, {500, 11, 11}, {500, 12, 11}, {1000, 20, 11}, {31, 33, 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " blocks freed at " << c.first << ", " << c.asked << " asked");
        BlockPool p(kRegion, kBlockSize);
        ASSERT_EQ(ZORV_OK, p.initResult);
        fillAndLearn(p.pool);
        hostFrees(p.pool, c.first, c.count, c.count * sizeFor(1));
        void* got = p.pool.alloc(sizeFor(c.asked), "t", 1, 0);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(c.first, p.blockOf(got));
        EXPECT_EQ(ZORV_OK, p.pool.free(got, "t", 1, 0));
    }
}

// The host moves the record away, frees there through the pool, and moves it
// back: what the pool kept for the old address no longer holds.
TEST(PoolHostEdits, ARecordMovedAwayAndBackIsPlacedFirstFit) {
    BlockPool p(kRegion, kBlockSize);
    ASSERT_EQ(ZORV_OK, p.initResult);
    std::vector<void*> live = fillAndLearn(p.pool);
    ZORV::MemPool elsewhere;
    memcpy(static_cast<void*>(&elsewhere), &p.pool, sizeof(ZORV::MemPool));
    for (size_t i = 300; i < 420; i++) EXPECT_EQ(ZORV_OK, elsewhere.free(live[i], "t", 1, 0));
    memcpy(static_cast<void*>(&p.pool), &elsewhere, sizeof(ZORV::MemPool));
    void* got = p.pool.alloc(sizeFor(101), "t", 1, 0);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(p.blockOf(live[300]), p.blockOf(got));
}

}  // namespace
