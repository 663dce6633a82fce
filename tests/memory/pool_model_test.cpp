// Long random sequences of alloc, calloc, realloc and free on block-mode pools
// checked step by step against a plain model of first-fit placement: every
// block's position, the bitmap, the statistics and every byte of every live
// block. Fragmented pools exercise the skipping of full bitmap words. The
// record is the host's: between the pool's own calls the host frees blocks by
// clearing their bits, empties the whole pool, and moves the record to
// another address and back, as hosts do; the pool still places every request
// first fit and refuses none that free blocks can hold.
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

// What a host does to the record without the pool's calls.
// Frees a block by clearing its bits, lowering the hint as marking a run
// free does, and taking it out of the statistics.
void hostFree(ZORV::MemPool& pool, const Live& live) {
    for (int b = live.first; b < live.first + live.blocks; b++)
        pool.bitmap[b >> 3] = static_cast<unsigned char>(pool.bitmap[b >> 3] & ~(1u << (b & 7)));
    if (live.first < pool.firstFree) pool.firstFree = live.first;
    pool.blocksInUse -= live.blocks;
    pool.bytesInUse -= live.size;
}
// Empties the pool: every bit, the hint and the statistics of live blocks.
void hostEmpty(ZORV::MemPool& pool) {
    memset(pool.bitmap, 0, static_cast<size_t>((pool.numBlocks + 7) / 8));
    pool.firstFree = 0;
    pool.blocksInUse = 0;
    pool.bytesInUse = 0;
}

// No free block lies below the record's first-free hint.
bool hintIsValid(const BlockPool& p, const ZORV::MemPool& record) {
    for (int block = 0; block < record.firstFree && block < record.numBlocks; block++) {
        if (!p.blockUsed(block)) return false;
    }
    return true;
}

// A long random sequence checked step by step against the model; with
// `hostEdits` the host also frees, empties and moves the record in between.
void runAgainstTheModel(int blockSize, bool hostEdits) {
    BlockPool p(1 << 20, blockSize);
    ASSERT_EQ(ZORV_OK, p.initResult);
    // The record in use: the pool's own, or a copy of it at another address
    // (the host moved it); the copy goes back before the end.
    ZORV::MemPool elsewhere;
    ZORV::MemPool* record = &p.pool;
    Model model(p.pool.numBlocks);
    std::vector<Live> lives;
    std::mt19937 random(1234u + static_cast<unsigned>(blockSize));
    int bytes = 0, blocks = 0, peakBlocks = 0, peakBytes = 0;
    unsigned char nextFill = 1;
    int refused = 0, moves = 0, hostFrees = 0;
    std::mt19937 hostRandom(77u + static_cast<unsigned>(blockSize));
    // Sizes mostly small with some large ones, so the pool fragments and fills.
    auto randomSize = [&] {
        int kind = static_cast<int>(random() % 10);
        if (kind < 6) return static_cast<int>(random() % 300);
        if (kind < 9) return static_cast<int>(random() % 4000);
        return static_cast<int>(random() % 60000);
    };
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        if (hostEdits && step % 1000 == 999) {
            // The host moves the record to another address, or back.
            ZORV::MemPool* to = record == &p.pool ? &elsewhere : &p.pool;
            memcpy(static_cast<void*>(to), record, sizeof(ZORV::MemPool));
            record = to;
        }
        if (hostEdits && step % 5000 == 4999) {
            hostEmpty(*record);
            model = Model(record->numBlocks);
            lives.clear();
            bytes = blocks = 0;
        }
        int op = static_cast<int>(random() % 10);
        if (op < 4 || lives.empty()) {
            int size = randomSize();
            bool zeroed = op == 1;
            int need = blocksFor(size, blockSize);
            int expectFirst = model.find(need);
            unsigned char* ptr = static_cast<unsigned char*>(zeroed ? record->calloc(size, "t", 1, 0)
                                                                    : record->alloc(size, "t", 1, 0));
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
            Live live = lives[index];
            checkContents(live);
            if (::testing::Test::HasFatalFailure()) return;
            if (hostEdits && hostRandom() % 3 == 0) {
                hostFree(*record, live);
                hostFrees++;
            } else {
                record->free(live.ptr, "t", 1, 0);
            }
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
            model.mark(live.first, live.blocks, false);
            int expectFirst = model.runFree(live.first, need) ? live.first : model.find(need);
            unsigned char* ptr = static_cast<unsigned char*>(record->realloc(live.ptr, size, "t", 1, 0));
            if (expectFirst < 0) {
                ASSERT_EQ(nullptr, ptr);
                model.mark(live.first, live.blocks, true);
                checkContents(live);
                if (::testing::Test::HasFatalFailure()) return;
                continue;
            }
            ASSERT_NE(nullptr, ptr);
            ASSERT_EQ(expectFirst, p.blockOf(ptr));
            if (expectFirst != live.first) moves++;
            model.mark(expectFirst, need, true);
            Live moved{ptr, size < live.size ? size : live.size, expectFirst, need, live.fill};
            checkContents(moved);
            if (::testing::Test::HasFatalFailure()) return;
            bytes += size - live.size;
            blocks += need - live.blocks;
            live = Live{ptr, size, expectFirst, need, static_cast<unsigned char>(nextFill++)};
            memset(ptr, live.fill, static_cast<size_t>(size));
        }
        if (blocks > peakBlocks) peakBlocks = blocks;
        if (bytes > peakBytes) peakBytes = bytes;
        ASSERT_EQ(bytes, record->bytesInUse);
        ASSERT_EQ(blocks, record->blocksInUse);
        ASSERT_EQ(peakBlocks, record->peakBlocksInUse);
        ASSERT_EQ(peakBytes, record->peakBytesInUse);
        ASSERT_EQ(peakBlocks * blockSize, record->peakBlocksBytes);
        ASSERT_TRUE(hintIsValid(p, *record));
        if (step % 97 == 0) {
            for (int b = 0; b < record->numBlocks; b++) ASSERT_EQ(model.used(b), p.blockUsed(b)) << "block " << b;
        }
    }
    // The sequence must have reached a full pool and moved blocks.
    EXPECT_GT(refused, 0);
    EXPECT_GT(moves, 0);
    if (hostEdits) {
        EXPECT_GT(hostFrees, 1000);
    }
    for (const Live& live : lives) {
        checkContents(live);
        record->free(live.ptr, "t", 1, 0);
    }
    EXPECT_EQ(0, record->blocksInUse);
    EXPECT_EQ(0, record->bytesInUse);
    for (unsigned char byte : p.bitmapCopy()) EXPECT_EQ(0, byte);
    if (record != &p.pool) memcpy(static_cast<void*>(&p.pool), record, sizeof(ZORV::MemPool));
}

TEST_P(PoolModelTest, RandomOperationsMatchFirstFit) { runAgainstTheModel(GetParam(), false); }

TEST_P(PoolModelTest, HostEditsBetweenCallsStillMatchFirstFit) { runAgainstTheModel(GetParam(), true); }

// At 16 bytes any non-empty request spans several blocks, while at 4096 the sizes below 300 fit in
// one.
INSTANTIATE_TEST_SUITE_P(BlockSizes, PoolModelTest, ::testing::Values(16, 32, 64, 256, 4096));

}  // namespace
