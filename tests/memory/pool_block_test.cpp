// The pool in block mode over a region the test owns: geometry of init,
// first-fit placement, growing and shrinking, exhaustion and the bitmap.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "host_global.h"
#include "memory/memory.h"
#include "pool_support.h"

namespace {

using pooltest::BlockPool;
using pooltest::headerWords;
using pooltest::statsOf;

// Checks the pool's block bookkeeping by comparing its counters, bitmap and header words with
// values worked out by hand. A pool lays its bitmap at the front of the region and the blocks
// behind it; an allocation takes a run of blocks, marks their bits, stores a 16-byte header at the
// start of the run and returns the address behind that header. Releasing clears the bits and may
// lower firstFree, the hint for the next search. Expected block numbers depend on what earlier
// calls left behind, so the order of calls within a test matters. Tests of refused requests
// compare the state before and after.
TEST(BlockPoolInit, GeometryFollowsAlignmentAndBitmapArea) {
    struct Case {
        int length, blockSize, misalignment;
        int skipped;  // bytes before the 256-byte boundary
        int bitmapArea, blocks;
    };
    const Case cases[] = {
        // usable 65536: bitmap 32 bytes, one 256-byte block for it, 255 blocks.
        {65536, 256, 0, 0, 256, 255},
        // one byte past a boundary: 255 bytes skipped, usable 65280, 254 blocks.
        {65536, 256, 1, 255, 256, 254},
        // 16-byte blocks: 256 blocks' worth, 32 bitmap bytes in two blocks.
        {4096, 16, 0, 0, 32, 254},
        // a length that is not a multiple of the block size is cut down.
        {4096 + 100, 64, 0, 0, 64, 64},
        // a large pool: usable 1 MiB of 32-byte blocks needs 4096 bitmap bytes.
        {1 << 20, 32, 128, 128, 4096, ((1 << 20) - 128) / 32 * 32 / 32 - 4096 / 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.blockSize << "+" << c.misalignment);
        BlockPool p(c.length, c.blockSize, c.misalignment);
        ASSERT_EQ(ZORV_OK, p.initResult);
        // The bitmap starts at the first 256-byte boundary inside the region, so a start one byte
        // past a boundary gives up 255 bytes.
        EXPECT_EQ(p.regionStart() + c.skipped, p.pool.bitmap);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p.pool.bitmap) & 255u);
        EXPECT_EQ(p.pool.bitmap + c.bitmapArea, p.pool.base);
        // The bitmap is paid for in whole blocks. With 4196 bytes in blocks of 64, 65 blocks fit;
        // their 65 bits need more than 8 bytes, which rounds up to one 64-byte block and leaves
        // 64.
        EXPECT_EQ(c.blocks, p.pool.numBlocks);
        EXPECT_EQ(c.blocks * c.blockSize, p.pool.poolSize);
        EXPECT_EQ(c.blockSize, p.pool.blockSize);
        EXPECT_EQ(c.blocks * c.blockSize, p.pool.getAvailable());
        EXPECT_FALSE(p.pool.headersOutside);
        EXPECT_NE(nullptr, p.pool.crit);
    }
}

TEST(BlockPoolInit, InitLeavesTheDefaultCallbacksAndZeroesTheRegion) {
    pooltest::Region region(8192);
    // The fill makes the zero check below meaningful: a zero byte can then come from init alone,
    // not from fresh memory.
    memset(region.data(), 0xCC, 8192);
    ZORV::MemPool pool;
    // Cleared by hand so that the check after init shows init assigning the callback, rather than
    // the constructor's value surviving.
    pool.allocCallback = nullptr;
    ASSERT_EQ(ZORV_OK, pool.init(region.data(), 8192, 256));
    EXPECT_EQ(&ZORV::Memory_DefaultMalloc, pool.allocCallback);
    EXPECT_EQ(&ZORV::Memory_DefaultFree, pool.freeCallback);
    for (int i = 0; i < 8192; i++) ASSERT_EQ(0, region.data()[i]) << i;
    pool.close();
}

TEST(BlockPoolInit, BadArgumentsAreRefused) {
    pooltest::Region region(4096);
    struct Case {
        void* memory;
        int length, blockSize, expected;
    };
    // The last two cases fail on space. One 256-byte block is used up by the bitmap, and a start
    // one byte past a 256-byte boundary loses all 255 bytes to alignment.
    const Case cases[] = {
        {nullptr, 4096, 256, ZORV_ERR_MEMORY},
        {region.data(), 0, 256, ZORV_ERR_MEMORY},
        {region.data(), -4, 256, ZORV_ERR_MEMORY},
        {region.data(), 4096, 0, ZORV_ERR_INVALID_PARAM},
        {region.data(), 4096, 100, ZORV_ERR_INVALID_PARAM},
        {region.data(), 4096, -256, ZORV_ERR_INVALID_PARAM},
        // too small to hold the bitmap and one block
        {region.data(), 256, 256, ZORV_ERR_MEMORY},
        {region.data() + 1, 255, 16, ZORV_ERR_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << "/" << c.blockSize);
        ZORV::MemPool pool;
        EXPECT_EQ(c.expected, pool.init(c.memory, c.length, c.blockSize));
        EXPECT_EQ(0, pool.numBlocks);
        // A pool without blocks could still serve requests through its callback, as a freshly
        // constructed one does. Clearing it leaves no source of memory, so alloc has to return
        // null.
        pool.allocCallback = nullptr;
        EXPECT_EQ(nullptr, pool.alloc(1, "t", 1, 0)) << "an unusable pool hands out nothing";
        pool.close();
    }
}

// Gives each test its own empty pool of 255 usable blocks of 256 bytes: 65536 / 256 is 256, less
// one block for the bitmap. The two helpers fix the arguments that don't matter here. Since the
// pool starts empty, the first request lands at block 0 and later block numbers can be counted by
// hand.
class BlockMode : public ::testing::Test {
protected:
    BlockMode() : p(64 * 1024, 256) {}
    ZORV::MemPool& pool() { return p.pool; }
    void* alloc(int size) { return pool().alloc(size, "t", 1, 0); }
    void release(void* ptr) { pool().free(ptr, "t", 1, 0); }
    BlockPool p;
};

TEST_F(BlockMode, RequestsTakeWholeBlocksIncludingTheHeader) {
    struct Case {
        int size, blocks;
    };
    // The block count is (size + 16) / 256 rounded up. 240 + 16 fills one block exactly and 241
    // spills into a second; 10000 + 16 is 10016, a little over 39 blocks, so 40.
    const Case cases[] = {{0, 1}, {1, 1}, {100, 1}, {240, 1}, {241, 2}, {496, 2}, {497, 3}, {10000, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        void* ptr = alloc(c.size);
        ASSERT_NE(nullptr, ptr);
        EXPECT_EQ(c.blocks, pool().blocksInUse);
        EXPECT_EQ(c.size, pool().bytesInUse);
        EXPECT_EQ(c.size, headerWords(ptr)[0]);
        EXPECT_EQ(c.blocks, headerWords(ptr)[1]);
        // Each pass releases its block before the next, so the run starts at block 0 again and the
        // address checked below stays the same for all sizes.
        EXPECT_EQ(0, headerWords(ptr)[2]) << "first block index";
        EXPECT_EQ(pool().base + 16, ptr);
        EXPECT_EQ(c.size, pool().getSize(ptr, "t", 1));
        EXPECT_EQ((pool().numBlocks - c.blocks) * 256, pool().getAvailable());
        release(ptr);
        EXPECT_EQ(0, pool().blocksInUse);
    }
}

TEST_F(BlockMode, BitmapMarksBlocksLeastSignificantBitFirst) {
    void* a = alloc(100);    // block 0
    void* b = alloc(600);    // blocks 1-3
    void* c = alloc(2000);   // blocks 4-11
    // Blocks 0-11 are in use: eight bits fill the first byte and blocks 8-11 are the low four bits
    // of the second.
    EXPECT_EQ(0xFF, pool().bitmap[0]);
    EXPECT_EQ(0x0F, pool().bitmap[1]);
    EXPECT_EQ(0x00, pool().bitmap[2]);
    release(b);
    // Blocks 1-3 are bits of value 2, 4 and 8. Taking 0x0E from 0xFF leaves 0xF1, and the hint
    // drops to block 1, the start of the released run.
    EXPECT_EQ(0xF1, pool().bitmap[0]);
    EXPECT_EQ(1, pool().firstFree);
    release(a);
    release(c);
    EXPECT_EQ(0, pool().bitmap[0]);
    EXPECT_EQ(0, pool().bitmap[1]);
    EXPECT_EQ(0, pool().firstFree);
}

TEST_F(BlockMode, FreedBlockIsHandedOutAgain) {
    void* a = alloc(100);
    void* b = alloc(100);
    void* c = alloc(100);
    release(b);
    // The variable b names a live block again after this line, which is why it is released once
    // more at the end.
    EXPECT_EQ(b, alloc(100)) << "same size right after the release";
    release(a);
    EXPECT_EQ(0, pool().firstFree) << "a release below the hint lowers it";
    void* d = alloc(50);
    // From here d stands for the block that a named, so the cleanup releases d and not a;
    // releasing both would free one block twice.
    EXPECT_EQ(a, d);
    release(b);
    release(c);
    release(d);
}

TEST_F(BlockMode, FirstFitSkipsHolesThatAreTooSmall) {
    void* a = alloc(100);
    void* b = alloc(100);
    void* c = alloc(100);
    release(b);  // a one-block hole at block 1
    void* big = alloc(300);  // needs two blocks: goes after c
    // 300 + 16 bytes need two blocks. Block 1 is free but block 2 is not, so the search has to go
    // on to block 3.
    EXPECT_EQ(3, p.blockOf(big));
    void* small = alloc(10);  // fits the hole
    // The larger request must not push the hint past the hole it skipped, or this one-block
    // request would miss block 1.
    EXPECT_EQ(1, p.blockOf(small));
    release(a);
    release(c);
    release(big);
    release(small);
    EXPECT_EQ(0, pool().blocksInUse);
}

TEST_F(BlockMode, PeakStatisticsTrackBlocksAndWaste) {
    void* a = alloc(100);   // 1 block
    void* b = alloc(300);   // 2 blocks
    EXPECT_EQ(3, pool().peakBlocksInUse);
    EXPECT_EQ(400, pool().peakBytesInUse);
    EXPECT_EQ(3 * 256, pool().peakBlocksBytes);
    // Waste is the size of the blocks in use minus the bytes asked for: 768 - 400 = 368, headers
    // included.
    EXPECT_EQ(3 * 256 - 400, pool().peakWaste);
    release(b);
    void* c = alloc(20);
    EXPECT_EQ(3, pool().peakBlocksInUse) << "two blocks in use do not raise the peak";
    // Waste right now is higher than the recorded value: two blocks hold 100 + 20 bytes, so 512 -
    // 120 = 392. The recorded 368 stays because it belongs to the moment of the block peak and is
    // not a maximum of its own.
    EXPECT_EQ(3 * 256 - 400, pool().peakWaste);
    void* d = alloc(1000);  // 4 blocks: 6 in use
    EXPECT_EQ(6, pool().peakBlocksInUse);
    EXPECT_EQ(1120, pool().peakBytesInUse);
    // Three live requests add up to 100 + 1000 + 20 = 1120 bytes in six blocks, so a new block
    // peak brings a new waste figure of 416.
    EXPECT_EQ(6 * 256 - 1120, pool().peakWaste);
    release(a);
    release(c);
    release(d);
    EXPECT_EQ(0, pool().bytesInUse);
    EXPECT_EQ(1120, pool().peakBytesInUse);
}

TEST_F(BlockMode, CallocZeroesBlocksThatWereUsedBefore) {
    unsigned char* dirty = static_cast<unsigned char*>(alloc(1000));
    memset(dirty, 0xAB, 1000);
    release(dirty);
    unsigned char* clean = static_cast<unsigned char*>(pool().calloc(1000, "t", 1, 0));
    // The same address must come back; otherwise the loop would inspect memory that was never
    // dirtied and prove nothing about calloc.
    ASSERT_EQ(dirty, clean);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(0, clean[i]) << i;
    release(clean);
}

TEST_F(BlockMode, GrowingIntoFreeNeighboursKeepsTheAddress) {
    char* a = static_cast<char*>(alloc(100));
    // The 14 bytes include the terminating zero that the string comparison relies on.
    memcpy(a, "grow in place", 14);
    char* grown = static_cast<char*>(pool().realloc(a, 1000, "t", 1, 0));
    EXPECT_EQ(a, grown);
    EXPECT_STREQ("grow in place", grown);
    // 1000 + 16 bytes need four blocks, so the run grows from block 0 to blocks 0-3. Both the
    // counters and the header's block count must describe the whole run, since the release depends
    // on them.
    EXPECT_EQ(4, pool().blocksInUse);
    EXPECT_EQ(1000, pool().bytesInUse);
    EXPECT_EQ(4, headerWords(grown)[1]);
    release(grown);
    EXPECT_EQ(0, pool().blocksInUse);
}

TEST_F(BlockMode, GrowingPastAUsedNeighbourMovesAndKeepsTheContents) {
    unsigned char* a = static_cast<unsigned char*>(alloc(200));
    void* neighbour = alloc(10);
    // Multiplying by 7 gives 200 different byte values, so a copy shifted by any amount would be
    // noticed.
    for (int i = 0; i < 200; i++) a[i] = static_cast<unsigned char>(i * 7);
    unsigned char* moved = static_cast<unsigned char*>(pool().realloc(a, 2000, "t", 1, 0));
    ASSERT_NE(nullptr, moved);
    EXPECT_NE(a, moved);
    // Block 0 can't grow because the neighbour holds block 1. The eight blocks for 2000 + 16 bytes
    // start behind it, at block 2.
    EXPECT_EQ(2, p.blockOf(moved));
    // The header moves with the contents, so its first block index has to be rewritten; a stale 0
    // would make the later release clear the wrong bits.
    EXPECT_EQ(2, headerWords(moved)[2]);
    EXPECT_EQ(2000, headerWords(moved)[0]);
    for (int i = 0; i < 200; i++) ASSERT_EQ(static_cast<unsigned char>(i * 7), moved[i]) << i;
    EXPECT_FALSE(p.blockUsed(0)) << "the old run is released";
    EXPECT_EQ(1 + 8, pool().blocksInUse);
    release(neighbour);
    release(moved);
}

TEST_F(BlockMode, MovingDownIntoAnOverlappingRunKeepsTheContents) {
    // Blocks 0-1 free, the block to grow at 2-3, block 4 used: growing to four
    // blocks finds the run 0-3, which overlaps the old one.
    void* low = alloc(300);                                       // blocks 0-1
    unsigned char* grow = static_cast<unsigned char*>(alloc(400));  // blocks 2-3
    void* wall = alloc(10);                                       // block 4
    release(low);
    for (int i = 0; i < 400; i++) grow[i] = static_cast<unsigned char>(255 - i);
    // 900 + 16 bytes need four blocks. The run 0-3 exists only if the block's own blocks 2-3 count
    // as free during the search, and the contents must reach block 0 undamaged.
    unsigned char* moved = static_cast<unsigned char*>(pool().realloc(grow, 900, "t", 1, 0));
    ASSERT_NE(nullptr, moved);
    EXPECT_EQ(0, p.blockOf(moved));
    for (int i = 0; i < 400; i++) ASSERT_EQ(static_cast<unsigned char>(255 - i), moved[i]) << i;
    // Four blocks for the moved run plus the wall. The old blocks 2-3 lie inside the new run and
    // must be counted once.
    EXPECT_EQ(5, pool().blocksInUse);
    release(wall);
    release(moved);
}

TEST_F(BlockMode, ShrinkingNeverMoves) {
    void* a = alloc(2000);
    void* wall = alloc(10);
    struct Step {
        int size, blocks;
    };
    // The first allocation holds blocks 0-7 and the wall block 8. The steps cover a shrink, a
    // repeat with no change, one block, size 0 which still needs a block for the header, and a
    // regrowth to exactly two blocks (496 + 16 = 512) into space given up before.
    const Step steps[] = {{1500, 6}, {1500, 6}, {240, 1}, {0, 1}, {496, 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.size);
        void* b = pool().realloc(a, s.size, "t", 1, 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(s.blocks + 1, pool().blocksInUse);
        // The 10 bytes belong to the wall. The total follows the new size even when the block
        // count stays the same, as from 240 to 0.
        EXPECT_EQ(s.size + 10, pool().bytesInUse);
    }
    // The blocks given up are free again and taken by the next request.
    void* next = alloc(100);
    // After the last step the run covers blocks 0-1, so block 2 is the lowest one given up.
    EXPECT_EQ(2, p.blockOf(next));
    release(next);
    release(a);
    release(wall);
    EXPECT_EQ(0, pool().blocksInUse);
}

TEST_F(BlockMode, ExhaustionReturnsNullAndCorruptsNothing) {
    std::vector<void*> blocks;
    for (;;) {
        void* ptr = alloc(200);
        if (!ptr) break;
        memset(ptr, 0x11, 200);
        blocks.push_back(ptr);
    }
    // 200 + 16 bytes fit one block, so the loop must end after exactly as many requests as there
    // are blocks.
    ASSERT_EQ(static_cast<size_t>(pool().numBlocks), blocks.size());
    EXPECT_EQ(0, pool().getAvailable());
    auto stats = statsOf(pool());
    auto bitmap = p.bitmapCopy();
    EXPECT_EQ(nullptr, alloc(1));
    EXPECT_EQ(nullptr, pool().calloc(1, "t", 1, 0));
    EXPECT_EQ(nullptr, pool().realloc(blocks[5], 300, "t", 1, 0)) << "no room to grow";
    // The failed reallocation may lower the hint, but never below a used block.
    EXPECT_TRUE(p.hintIsValid());
    // The hint is allowed to differ, so the snapshot takes over the current value; the comparison
    // then covers the remaining statistics.
    stats.firstFree = pool().firstFree;
    EXPECT_TRUE(stats == statsOf(pool()));
    EXPECT_EQ(bitmap, p.bitmapCopy());
    EXPECT_EQ(200, pool().getSize(blocks[5], "t", 1));
    for (void* ptr : blocks) {
        const unsigned char* bytes = static_cast<unsigned char*>(ptr);
        for (int i = 0; i < 200; i++) ASSERT_EQ(0x11, bytes[i]);
    }
    // Freeing one in the middle makes exactly that block available again.
    release(blocks[100]);
    void* again = alloc(200);
    EXPECT_EQ(blocks[100], again);
    // The block handed out as again has the same address as entry 100, so this loop still releases
    // each live block once.
    for (void* ptr : blocks) release(ptr);
    EXPECT_EQ(0, pool().blocksInUse);
    EXPECT_EQ(0, pool().bytesInUse);
    EXPECT_EQ(0, pool().firstFree);
    for (unsigned char byte : p.bitmapCopy()) EXPECT_EQ(0, byte);
}

TEST_F(BlockMode, FailedMoveLeavesTheOldBlockIntact) {
    // Fill the pool, then free two separate single blocks: growing a block to
    // two blocks has no run anywhere.
    std::vector<void*> blocks;
    for (void* ptr; (ptr = alloc(100)) != nullptr;) blocks.push_back(ptr);
    release(blocks[10]);
    release(blocks[20]);
    char* victim = static_cast<char*>(blocks[30]);
    memcpy(victim, "stays", 6);
    auto stats = statsOf(pool());
    auto bitmap = p.bitmapCopy();
    // 400 + 16 bytes need two blocks. Blocks 10 and 20 are isolated holes, and block 30 sits
    // between used neighbours, so counting it as free gives no run of two either.
    EXPECT_EQ(nullptr, pool().realloc(victim, 400, "t", 1, 0));
    EXPECT_TRUE(p.hintIsValid());
    stats.firstFree = pool().firstFree;
    EXPECT_TRUE(stats == statsOf(pool()));
    EXPECT_EQ(bitmap, p.bitmapCopy());
    EXPECT_STREQ("stays", victim);
    EXPECT_EQ(100, pool().getSize(victim, "t", 1));
    // The block count and index in the header must still say one block at 30, because the release
    // at the end works from them.
    EXPECT_EQ(1, headerWords(victim)[1]);
    EXPECT_EQ(30, headerWords(victim)[2]);
    // It can still be released normally.
    blocks[10] = blocks[20] = nullptr;
    for (void* ptr : blocks) {
        if (ptr) release(ptr);
    }
    EXPECT_EQ(0, pool().blocksInUse);
}

// Replays set calls against a plain model of the map. The expected hints follow three rules:
// marking a run that starts at the hint moves it to the run's end, marking above it changes
// nothing, and freeing below it lowers it to the run's start. The hint is a lower bound and may
// name a used block: {8, 1, 12} gives 20 although blocks 20-69 are taken.
TEST_F(BlockMode, SetMarksRunsAndMovesTheHint) {
    struct Step {
        int first, used, count;
        int hint;  // expected result
    };
    // Runs that start and end inside bytes, cross byte and word boundaries
    // and cover whole words.
    const Step steps[] = {
        {0, 1, 3, 3},     {3, 1, 5, 8},     {20, 1, 50, 8},  {8, 1, 12, 20}, {5, 0, 1, 5},
        {30, 0, 33, 5},   {5, 1, 1, 6},     {6, 0, 200, 6},  {0, 0, 6, 0},   {0, 1, 250, 250},
        {0, 0, 255, 0},
    };
    std::vector<bool> model(static_cast<size_t>(pool().numBlocks), false);
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.first << "," << s.used << "," << s.count);
        EXPECT_EQ(s.hint, pool().set(s.first, s.used, s.count));
        EXPECT_EQ(s.hint, pool().firstFree);
        for (int i = s.first; i < s.first + s.count && i < pool().numBlocks; i++) model[i] = s.used != 0;
        // Compares the whole map after each step, so a mask that spills over either end of a run
        // shows up at the neighbouring block.
        for (int i = 0; i < pool().numBlocks; i++) ASSERT_EQ(model[i], p.blockUsed(i)) << "block " << i;
    }
}

TEST(BlockPoolFirstFit, FindsTheLowestRunAcrossWordBoundaries) {
    struct Range {
        int first, count;
    };
    struct Case {
        const char* what;
        std::vector<Range> used;
        int need;
        int expected;  // first block, -1 for none
    };
    // 16-byte blocks: a request of need x 16 - 16 bytes takes exactly need blocks.
    const Case cases[] = {
        {"empty pool", {}, 1, 0},
        {"run crossing into the next word", {{0, 30}, {34, 100}}, 4, 30},
        {"too short before the boundary, fits after", {{0, 30}, {33, 2}}, 4, 35},
        {"run spanning three words", {{0, 40}, {120, 10}}, 80, 40},
        {"run spanning three words, one block short", {{0, 40}, {119, 10}}, 80, 129},
        {"inside a word after a shorter hole", {{0, 3}, {5, 2}, {10, 20}}, 3, 7},
        {"exactly one full word", {{0, 32}, {64, 10}}, 32, 32},
        {"full word preceded by free bits", {{0, 31}, {64, 10}}, 33, 31},
        {"a long need passes holes of 31", {{0, 1}, {32, 1}, {64, 1}, {96, 1}}, 32, 97},
        {"last blocks of the pool", {{0, 1000}}, 8, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockPool p(64 * 1024, 16);
        ASSERT_EQ(ZORV_OK, p.initResult);
        // Marking through set builds the layout directly, without allocations whose own placement
        // would affect the case. In the case one block short, blocks 40-118 are 79 free blocks for
        // a need of 80, so the run has to start at 129.
        for (const Range& r : c.used) p.pool.set(r.first, 1, r.count);
        void* ptr = p.pool.alloc(c.need * 16 - 16, "t", 1, 0);
        if (c.expected < 0) {
            EXPECT_EQ(nullptr, ptr);
        } else {
            ASSERT_NE(nullptr, ptr);
            EXPECT_EQ(c.expected, p.blockOf(ptr));
        }
    }
}

TEST(BlockPoolFirstFit, RunsEndAtTheLastBlock) {
    // 4070 blocks: the last bitmap word is only partly inside the pool.
    BlockPool p(64 * 1024 + 7 * 16, 16);
    int blocks = p.pool.numBlocks;
    // 65648 bytes hold 4103 blocks of 16. Their bits need 513 bytes, and rounding that area up to
    // whole words and blocks gives 528 bytes, or 33 blocks, leaving 4070.
    ASSERT_EQ(4070, blocks);
    // Leave only the last 5 blocks free: 5 fit, 6 do not.
    p.pool.set(0, 1, blocks - 5);
    // Word 127 of the bitmap starts at block 4064, so just six of its bits stand for blocks. If
    // the bits beyond 4069 counted as free blocks, this request would wrongly succeed at 4065.
    EXPECT_EQ(nullptr, p.pool.alloc(6 * 16 - 16, "t", 1, 0));
    void* last = p.pool.alloc(5 * 16 - 16, "t", 1, 0);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(blocks - 5, p.blockOf(last));
    EXPECT_EQ(nullptr, p.pool.alloc(0, "t", 1, 0)) << "a header alone needs a block";
}

TEST_F(BlockMode, CloseClearsTheBookkeeping) {
    void* a = alloc(1000);
    (void)a;
    // Closing while an allocation is outstanding is the point here: counters and peaks must return
    // to zero although nothing was released.
    pool().close();
    EXPECT_EQ(nullptr, pool().bitmap);
    EXPECT_EQ(nullptr, pool().base);
    EXPECT_EQ(0, pool().numBlocks);
    EXPECT_EQ(0, pool().poolSize);
    EXPECT_EQ(0, pool().blocksInUse);
    EXPECT_EQ(0, pool().bytesInUse);
    EXPECT_EQ(0, pool().peakBlocksInUse);
    EXPECT_EQ(0, pool().peakBytesInUse);
    EXPECT_EQ(nullptr, pool().crit);
    EXPECT_EQ(&ZORV::Memory_DefaultMalloc, pool().allocCallback);
    EXPECT_EQ(&ZORV::Memory_DefaultRealloc, pool().reallocCallback);
    EXPECT_EQ(&ZORV::Memory_DefaultFree, pool().freeCallback);
}

TEST(BlockPools, TwoPoolsShareTheStaticLockAndClosingOneLeavesTheOther) {
    BlockPool first(16384, 64);
    BlockPool second(16384, 64);
    // Has to be compared before the close, which sets the closed pool's lock pointer to null.
    EXPECT_EQ(first.pool.crit, second.pool.crit);
    first.pool.close();
    // The second pool's lock must still work, from several threads at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                // Sizes from 50 to 149 plus the header take two or three 64-byte blocks, and each
                // thread holds one allocation at a time. Four threads need at most 12 of the 255
                // blocks, so a null can't be explained by a full pool.
                void* ptr = second.pool.alloc(50 + (i % 100), "t", 1, 0);
                ASSERT_NE(nullptr, ptr);
                second.pool.free(ptr, "t", 1, 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Counter updates lost between threads would leave a remainder here, even if each single
    // request had succeeded.
    EXPECT_EQ(0, second.pool.blocksInUse);
    EXPECT_EQ(0, second.pool.bytesInUse);
}

}  // namespace
