// Block-mode placement against the word-by-word first-fit search that the
// pool used before it kept run bounds, kept here as the reference: long
// random sequences of alloc, calloc, free, realloc and the exported set, on
// pools with inside and outside headers, on more pools than the bounds have
// slots for, and on several pools used from several threads at once. Every
// block chosen, every hint and, at intervals, the whole bitmap must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_global.h"
#include "memory/memory.h"
#include "pool_support.h"

namespace {

// The bitmap, the hint and the search as the pool kept them before: marking
// a run moves the hint as the pool's set does, and the search walks the words
// from the hint.
class ReferencePlacement {
public:
    explicit ReferencePlacement(int blocks)
        : bitmap_(static_cast<size_t>((blocks + 7) / 8), 0), numBlocks_(blocks), firstFree_(0) {}

    int set(int first, bool used, int count) {
        for (int bit = first; bit < first + count; bit++) {
            if (used) bitmap_[static_cast<size_t>(bit >> 3)] |= static_cast<unsigned char>(1u << (bit & 7));
            else bitmap_[static_cast<size_t>(bit >> 3)] &= static_cast<unsigned char>(~(1u << (bit & 7)));
        }
        if (used && first == firstFree_) firstFree_ = first + count;
        else if (!used && first < firstFree_) firstFree_ = first;
        return firstFree_;
    }

    bool findRun(int need, int* first) const {
        if (need <= 0) {
            *first = firstFree_;
            return true;
        }
        if (firstFree_ >= numBlocks_) return false;
        int lastWord = (numBlocks_ - 1) >> 5;
        int carried = 0;
        for (int index = firstFree_ >> 5; index <= lastWord; index++) {
            uint32_t free = ~word(index);
            if (index == firstFree_ >> 5) free &= bitsFrom(firstFree_);
            if (index == lastWord && (numBlocks_ & 31) != 0) free &= ~bitsFrom(numBlocks_);
            if (free == 0) {
                carried = 0;
                continue;
            }
            if (free == 0xFFFFFFFFu) {
                carried += 32;
                if (carried >= need) {
                    *first = index * 32 + 32 - carried;
                    return true;
                }
                continue;
            }
            int leading = __builtin_ctz(~free);
            if (carried + leading >= need) {
                *first = index * 32 - carried;
                return true;
            }
            if (need <= 32) {
                uint32_t starts = free;
                for (int shift = 1; shift < need; shift++) starts &= free >> shift;
                if (starts != 0) {
                    *first = index * 32 + __builtin_ctz(starts);
                    return true;
                }
            }
            carried = __builtin_clz(~free);
        }
        return false;
    }

    bool used(int block) const { return (bitmap_[static_cast<size_t>(block >> 3)] >> (block & 7)) & 1; }
    bool runIsFree(int first, int need) const {
        if (first < 0 || first + need > numBlocks_) return false;
        for (int block = first; block < first + need; block++) {
            if (used(block)) return false;
        }
        return true;
    }
    int firstFree() const { return firstFree_; }
    const std::vector<unsigned char>& bitmap() const { return bitmap_; }

private:
    static uint32_t bitsFrom(int block) { return 0xFFFFFFFFu << (block & 31); }
    // Bytes past the end of the bitmap read as used.
    uint32_t word(int index) const {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            size_t byte = static_cast<size_t>(index * 4 + i);
            value |= static_cast<uint32_t>(byte < bitmap_.size() ? bitmap_[byte] : 0xFFu) << (8 * i);
        }
        return value;
    }

    std::vector<unsigned char> bitmap_;
    int numBlocks_;
    int firstFree_;
};

struct Live {
    void* ptr;
    int size;
    int first;
    int blocks;
};

struct Reserved {
    int first;
    int count;
};

// Drives one pool and its reference through a random sequence; returns a
// description of the first disagreement, or nothing.
class SequenceCheck {
public:
    SequenceCheck(ZORV::MemPool& pool, unsigned int seed)
        : pool_(pool), reference_(pool.numBlocks), random_(seed), outside_(pool.headersOutside) {}

    std::string run(int steps) {
        for (step_ = 0; step_ < steps && failure_.empty(); step_++) {
            int op = static_cast<int>(random_() % 20);
            if (op < 8 || lives_.empty()) allocate(op == 1);
            else if (op < 13) release();
            else if (op < 17) reallocate();
            else if (op < 19) reserve();
            else unreserve();
            if (failure_.empty() && pool_.firstFree != reference_.firstFree()) fail("hint", reference_.firstFree(), pool_.firstFree);
            if (failure_.empty() && step_ % 61 == 0) compareBitmaps();
        }
        while (failure_.empty() && !lives_.empty()) release();
        while (failure_.empty() && !reserved_.empty()) unreserve();
        if (failure_.empty()) compareBitmaps();
        if (failure_.empty() && pool_.blocksInUse != 0) fail("blocks in use at the end", 0, pool_.blocksInUse);
        return failure_;
    }

    int refused() const { return refused_; }
    int moved() const { return moved_; }

private:
    // Mostly small, some large and a few too large for what is left, so that
    // the pool fragments, fills and sees many different run lengths.
    int randomSize() {
        int kind = static_cast<int>(random_() % 20);
        if (kind < 11) return static_cast<int>(random_() % 300);
        if (kind < 17) return static_cast<int>(random_() % 4000);
        if (kind < 19) return static_cast<int>(random_() % 40000);
        return static_cast<int>(random_() % 400000);
    }
    int blocksFor(int size) const {
        int gross = outside_ ? size : size + ZORV::MemPool::kHeaderSize;
        return (gross + pool_.blockSize - 1) / pool_.blockSize;
    }
    int blockOf(void* ptr) const {
        if (outside_) return static_cast<const int*>(ptr)[2];
        return static_cast<int>((static_cast<unsigned char*>(ptr) - ZORV::MemPool::kHeaderSize - pool_.base) /
                                pool_.blockSize);
    }
    void fail(const char* what, long expected, long actual) {
        std::ostringstream text;
        text << "step " << step_ << ": " << what << ": expected " << expected << ", got " << actual;
        failure_ = text.str();
    }

    void allocate(bool zeroed) {
        int size = randomSize();
        int need = blocksFor(size);
        int expected = -1;
        bool room = reference_.findRun(need, &expected);
        void* ptr = zeroed ? pool_.calloc(size, "t", 1, 0) : pool_.alloc(size, "t", 1, 0);
        if (!room) {
            if (ptr) fail("allocation in a full pool", -1, blockOf(ptr));
            refused_++;
            return;
        }
        if (!ptr) return fail("allocation refused", expected, -1);
        if (blockOf(ptr) != expected) return fail("allocated block", expected, blockOf(ptr));
        reference_.set(expected, true, need);
        lives_.push_back(Live{ptr, size, expected, need});
    }

    void release() {
        size_t index = random_() % lives_.size();
        Live live = lives_[index];
        pool_.free(live.ptr, "t", 1, 0);
        reference_.set(live.first, false, live.blocks);
        lives_[index] = lives_.back();
        lives_.pop_back();
    }

    void reallocate() {
        Live& live = lives_[random_() % lives_.size()];
        int size = randomSize();
        int need = blocksFor(size);
        reference_.set(live.first, false, live.blocks);
        int expected = live.first;
        bool room = reference_.runIsFree(live.first, need) || reference_.findRun(need, &expected);
        void* ptr = pool_.realloc(live.ptr, size, "t", 1, 0);
        if (!room) {
            reference_.set(live.first, true, live.blocks);
            if (ptr) fail("reallocation in a full pool", -1, blockOf(ptr));
            refused_++;
            return;
        }
        if (!ptr) return fail("reallocation refused", expected, -1);
        if (blockOf(ptr) != expected) return fail("reallocated block", expected, blockOf(ptr));
        if (expected != live.first) moved_++;
        reference_.set(expected, true, need);
        live = Live{ptr, size, expected, need};
    }

    // The exported set, as a host marks blocks of its own: a free run taken.
    void reserve() {
        int count = 1 + static_cast<int>(random_() % 40);
        int first = static_cast<int>(random_() % static_cast<unsigned int>(pool_.numBlocks));
        if (!reference_.runIsFree(first, count)) return;
        int expected = reference_.set(first, true, count);
        int hint = pool_.set(first, 1, count);
        if (hint != expected) return fail("hint returned by set (used)", expected, hint);
        reserved_.push_back(Reserved{first, count});
    }

    void unreserve() {
        if (reserved_.empty()) return;
        size_t index = random_() % reserved_.size();
        Reserved run = reserved_[index];
        reserved_[index] = reserved_.back();
        reserved_.pop_back();
        int expected = reference_.set(run.first, false, run.count);
        int hint = pool_.set(run.first, 0, run.count);
        if (hint != expected) fail("hint returned by set (free)", expected, hint);
    }

    void compareBitmaps() {
        const std::vector<unsigned char>& expected = reference_.bitmap();
        for (size_t byte = 0; byte < expected.size(); byte++) {
            if (pool_.bitmap[byte] != expected[byte]) return fail("bitmap byte", expected[byte], pool_.bitmap[byte]);
        }
    }

    ZORV::MemPool& pool_;
    ReferencePlacement reference_;
    std::mt19937 random_;
    bool outside_;
    std::vector<Live> lives_;
    std::vector<Reserved> reserved_;
    std::string failure_;
    int step_ = 0;
    int refused_ = 0;
    int moved_ = 0;
};

// A pool in block mode over a region of its own: set up with init (headers
// inside the blocks) or with initCustom (headers kept apart).
class TestPool {
public:
    TestPool(bool outside, int length, int blockSize) : region_(static_cast<size_t>(length) + 256) {
        initResult = outside ? pool.initCustom(region_.data(), length, blockSize)
                             : pool.init(region_.data(), length, blockSize);
        pool.allocCallback = nullptr;
        pool.reallocCallback = nullptr;
        pool.freeCallback = nullptr;
    }
    ~TestPool() { pool.close(); }

    ZORV::MemPool pool;
    int initResult;

private:
    std::vector<unsigned char> region_;
};

struct PoolShape {
    bool outside;
    int length;
    int blockSize;
    int steps;
};

class PoolSearch : public ::testing::TestWithParam<PoolShape> {
protected:
    zorvhost::HostGlobal host;
};

TEST_P(PoolSearch, ChoosesTheBlocksOfTheWordByWordSearch) {
    const PoolShape shape = GetParam();
    TestPool p(shape.outside, shape.length, shape.blockSize);
    ASSERT_EQ(ZORV_OK, p.initResult);
    SequenceCheck check(p.pool, 77u + static_cast<unsigned int>(shape.blockSize));
    EXPECT_EQ("", check.run(shape.steps));
    // The sequence must have filled the pool and moved blocks.
    EXPECT_GT(check.refused(), 0);
    EXPECT_GT(check.moved(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PoolSearch,
                         ::testing::Values(PoolShape{false, 1 << 20, 16, 30000}, PoolShape{false, 1 << 20, 64, 30000},
                                           PoolShape{false, 256 << 10, 256, 30000},
                                           PoolShape{false, 100000, 32, 30000},
                                           PoolShape{true, 1 << 20, 32, 30000}, PoolShape{true, 4000, 8, 20000}));

// More pools set up at once than there are slots for their bounds: those
// without a slot search from the hint and still choose the same blocks.
TEST(PoolSearchMany, PoolsBeyondTheBoundsSlotsChooseTheSameBlocks) {
    zorvhost::HostGlobal host;
    std::vector<std::unique_ptr<TestPool>> pools;
    for (int i = 0; i < 160; i++) {
        pools.emplace_back(new TestPool(i % 4 == 3, 64 << 10, 16));
        ASSERT_EQ(ZORV_OK, pools.back()->initResult);
    }
    for (size_t i = 0; i < pools.size(); i++) {
        SCOPED_TRACE(i);
        SequenceCheck check(pools[i]->pool, static_cast<unsigned int>(i));
        ASSERT_EQ("", check.run(400));
    }
}

// Pools used from several threads at once while others are set up and
// closed, so that slots are claimed and given back around every lookup.
TEST(PoolSearchThreads, SeveralPoolsOnSeveralThreadsEachChooseTheirBlocks) {
    zorvhost::HostGlobal host;
    const int kThreads = 4;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 6 && failures[t].empty(); round++) {
                TestPool p((t + round) % 2 == 1, 128 << 10, 32);
                if (p.initResult != ZORV_OK) {
                    failures[t] = "init failed";
                    break;
                }
                SequenceCheck check(p.pool, static_cast<unsigned int>(1000 * t + round));
                failures[t] = check.run(1500);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ("", failures[t]) << "thread " << t;
}

}  // namespace
