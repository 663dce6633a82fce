// Long random sequences of alloc, calloc, realloc and free on block-mode pools
// checked step by step against a plain model of first-fit placement: every
// block's position, the bitmap, the statistics and every byte of every live
// block. Fragmented pools exercise the skipping of full bitmap words.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "memory/memory.h"
#include "pool_support.h"

namespace {

using pooltest::BlockPool;

// What the test expects of one live allocation. `first` and `blocks` come from the model, not from
// the pool, and `fill` is the byte written over all `size` bytes, so any stray write shows up as a
// mismatch.
struct Live {
    unsigned char* ptr;
    int size;
    int first;
    int blocks;
    unsigned char fill;
};

// First fit: the lowest run of `need` free blocks.
class Model {
public:
    explicit Model(int blocks) : used_(static_cast<size_t>(blocks), false) {}
    // Counts consecutive free blocks and stops at the first run long enough. With blocks 0 and 1
    // used and need 3, the run reaches 3 at b = 4, giving 4 - 3 + 1 = 2. Returns -1 when no run
    // fits.
    int find(int need) const {
        int run = 0;
        for (int b = 0; b < static_cast<int>(used_.size()); b++) {
            run = used_[b] ? 0 : run + 1;
            if (run == need) return b - need + 1;
        }
        return need == 0 ? lowestFree() : -1;
    }
    bool runFree(int first, int need) const {
        // A block near the end of the pool may be asked to grow past it. Without this test the
        // loop would index beyond the vector.
        if (first + need > static_cast<int>(used_.size())) return false;
        for (int b = first; b < first + need; b++) {
            if (used_[b]) return false;
        }
        return true;
    }
    void mark(int first, int count, bool used) {
        for (int b = first; b < first + count; b++) used_[b] = used;
    }
    bool used(int b) const { return used_[b]; }

private:
    int lowestFree() const {
        for (int b = 0; b < static_cast<int>(used_.size()); b++) {
            if (!used_[b]) return b;
        }
        return static_cast<int>(used_.size());
    }
    std::vector<bool> used_;
};

class PoolModelTest : public ::testing::TestWithParam<int> {};

// Rounds the payload plus its 16-byte header up to whole blocks, so even size 0 needs one. With
// 16-byte blocks, size 0 gives 31 / 16 = 1 and size 1 gives 32 / 16 = 2.
int blocksFor(int size, int blockSize) { return (size + 16 + blockSize - 1) / blockSize; }

// A fatal assertion here leaves only this helper, so callers in the step loop test
// HasFatalFailure() afterwards to stop the whole test.
void checkContents(const Live& live) {
    for (int i = 0; i < live.size; i++) {
        ASSERT_EQ(live.fill, live.ptr[i]) << "byte " << i << " of a " << live.size << "-byte block";
    }
}

TEST_P(PoolModelTest, RandomOperationsMatchFirstFit) {
    const int blockSize = GetParam();
    BlockPool p(1 << 20, blockSize);
    ASSERT_EQ(ZORV_OK, p.initResult);
    ZORV::MemPool& pool = p.pool;
    Model model(pool.numBlocks);
    std::vector<Live> lives;
    // The seed is fixed for each block size, so a failing step number can be reached again by
    // running the same case.
    std::mt19937 random(1234u + static_cast<unsigned>(blockSize));
    int bytes = 0, blocks = 0, peakBlocks = 0, peakBytes = 0;
    unsigned char nextFill = 1;
    int refused = 0, moves = 0;
    // Sizes mostly small with some large ones, so the pool fragments and fills.
    auto randomSize = [&] {
        int kind = static_cast<int>(random() % 10);
        if (kind < 6) return static_cast<int>(random() % 300);
        if (kind < 9) return static_cast<int>(random() % 4000);
        return static_cast<int>(random() % 60000);
    };
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        int op = static_cast<int>(random() % 10);
        if (op < 4 || lives.empty()) {
            int size = randomSize();
            bool zeroed = op == 1;
            int need = blocksFor(size, blockSize);
            int expectFirst = model.find(need);
            unsigned char* ptr = static_cast<unsigned char*>(zeroed ? pool.calloc(size, "t", 1, 0)
                                                                    : pool.alloc(size, "t", 1, 0));
            // A refusal must coincide with the model finding no run. Nothing is marked or counted,
            // so the next step that reaches the statistics checks also shows whether the refused
            // call disturbed them.
            if (expectFirst < 0) {
                ASSERT_EQ(nullptr, ptr);
                refused++;
                continue;
            }
            ASSERT_NE(nullptr, ptr);
            ASSERT_EQ(expectFirst, p.blockOf(ptr));
            if (zeroed) {
                for (int i = 0; i < size; i++) ASSERT_EQ(0, ptr[i]);
            }
            model.mark(expectFirst, need, true);
            Live live{ptr, size, expectFirst, need, nextFill++};
            memset(ptr, live.fill, static_cast<size_t>(size));
            lives.push_back(live);
            bytes += size;
            blocks += need;
        } else if (op < 7) {
            size_t index = random() % lives.size();
            // Copied, not referenced, because the slot is overwritten below when the last entry
            // takes its place. The order of `lives` has no meaning, since entries are picked at
            // random.
            Live live = lives[index];
            checkContents(live);
            if (HasFatalFailure()) return;
            pool.free(live.ptr, "t", 1, 0);
            model.mark(live.first, live.blocks, false);
            lives[index] = lives.back();
            lives.pop_back();
            bytes -= live.size;
            blocks -= live.blocks;
        } else {
            size_t index = random() % lives.size();
            Live& live = lives[index];
            int size = randomSize();
            int need = blocksFor(size, blockSize);
            // The old run is released in the model first, so its blocks can be part of the new
            // place. With 8 to 11 free after this, 12 used and need 3, a block that started at 10
            // cannot stay, and the lowest run may begin at 8 and overlap the old one.
            model.mark(live.first, live.blocks, false);
            int expectFirst = model.runFree(live.first, need) ? live.first : model.find(need);
            unsigned char* ptr = static_cast<unsigned char*>(pool.realloc(live.ptr, size, "t", 1, 0));
            if (expectFirst < 0) {
                ASSERT_EQ(nullptr, ptr);
                // A failed realloc must leave the old block allocated and its bytes untouched, so
                // its marks are put back before the contents are checked.
                model.mark(live.first, live.blocks, true);
                checkContents(live);
                if (HasFatalFailure()) return;
                continue;
            }
            ASSERT_NE(nullptr, ptr);
            ASSERT_EQ(expectFirst, p.blockOf(ptr));
            if (expectFirst != live.first) moves++;
            model.mark(expectFirst, need, true);
            // Only the shorter of the old and new lengths has to survive, still holding the old
            // fill. This check must precede the memset that writes the new one.
            Live moved{ptr, size < live.size ? size : live.size, expectFirst, need, live.fill};
            checkContents(moved);
            if (HasFatalFailure()) return;
            // Both differences need the old size and block count, so they are taken before `live`,
            // a reference into the vector, is overwritten.
            bytes += size - live.size;
            blocks += need - live.blocks;
            live = Live{ptr, size, expectFirst, need, static_cast<unsigned char>(nextFill++)};
            memset(ptr, live.fill, static_cast<size_t>(size));
        }
        // Peaks follow the totals after a completed operation, so a moving realloc is not expected
        // to count its old and new runs together.
        if (blocks > peakBlocks) peakBlocks = blocks;
        if (bytes > peakBytes) peakBytes = bytes;
        ASSERT_EQ(bytes, pool.bytesInUse);
        ASSERT_EQ(blocks, pool.blocksInUse);
        ASSERT_EQ(peakBlocks, pool.peakBlocksInUse);
        ASSERT_EQ(peakBytes, pool.peakBytesInUse);
        ASSERT_EQ(peakBlocks * blockSize, pool.peakBlocksBytes);
        ASSERT_TRUE(p.hintIsValid());
        // Walking up to 65536 blocks on each step would be slow, so the full bitmap is compared
        // only at intervals. Placement and statistics are still checked between them.
        if (step % 97 == 0) {
            for (int b = 0; b < pool.numBlocks; b++) ASSERT_EQ(model.used(b), p.blockUsed(b)) << "block " << b;
        }
    }
    // The sequence must have reached a full pool and moved blocks.
    EXPECT_GT(refused, 0);
    EXPECT_GT(moves, 0);
    for (const Live& live : lives) {
        checkContents(live);
        pool.free(live.ptr, "t", 1, 0);
    }
    EXPECT_EQ(0, pool.blocksInUse);
    EXPECT_EQ(0, pool.bytesInUse);
    // Whole bytes are compared, so unused bits after the last block must be zero as well.
    for (unsigned char byte : p.bitmapCopy()) EXPECT_EQ(0, byte);
}

// At 16 bytes any non-empty request spans several blocks, while at 4096 the sizes below 300 fit in
// one.
INSTANTIATE_TEST_SUITE_P(BlockSizes, PoolModelTest, ::testing::Values(16, 32, 64, 256, 4096));

}  // namespace
