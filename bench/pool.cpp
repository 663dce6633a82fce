// Pool allocation and release against the C library's malloc and free, on the
// same sizes and patterns, printed with their ratios in one run.
//
//   bench_pool [--quick]
//
// Patterns, each for sizes 16 to 4096:
//   pair        one allocation and its release, over and over
//   batch       64 allocations, then their release in a shuffled order
//   fragmented  pairs on an allocator that holds many small live blocks with
//               holes between them (every other one of 20000 released)
//   frag 64M    the same with a block-mode region of 64 MiB and of 1 GiB
//   frag 1G     filled with small blocks to nine tenths, every other one
//               released, so that the holes run through the whole region
// Goal: every row, callback and block mode within 1.3x of the locked floor.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "host_global.h"
#include "memory/memory.h"

namespace {

inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Allocator under test: the C library, or a pool in one of its modes.
class Allocator {
public:
    virtual ~Allocator() {}
    virtual void* alloc(int size) = 0;
    virtual void release(void* p) = 0;
};

class SystemHeap : public Allocator {
public:
    void* alloc(int size) override { return malloc(static_cast<size_t>(size)); }
    void release(void* p) override { free(p); }
};

// The C library's heap with each call inside a recursive POSIX mutex, as the
// pool takes its critical section around every operation: the least a pool
// operation can cost on this machine.
class LockedHeap : public Allocator {
public:
    LockedHeap() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~LockedHeap() override { pthread_mutex_destroy(&mutex_); }
    void* alloc(int size) override {
        pthread_mutex_lock(&mutex_);
        void* p = malloc(static_cast<size_t>(size));
        pthread_mutex_unlock(&mutex_);
        return p;
    }
    void release(void* p) override {
        pthread_mutex_lock(&mutex_);
        free(p);
        pthread_mutex_unlock(&mutex_);
    }

private:
    pthread_mutex_t mutex_;
};

class Pool : public Allocator {
public:
    Pool(zorvhost::PoolMode mode, int regionBytes) : host_(mode, regionBytes, 256) {}
    void* alloc(int size) override { return host_.pool().alloc(size, "bench", __LINE__, 0); }
    void release(void* p) override { host_.pool().free(p, "bench", __LINE__, 0); }

private:
    zorvhost::HostGlobal host_;
};

typedef std::chrono::steady_clock Clock;

// Best of several timed rounds, in nanoseconds per operation.
template <class Body>
double bestNs(Body body, int operationsPerCall, double roundMs) {
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        long calls = 0;
        auto start = Clock::now();
        auto deadline = start + std::chrono::microseconds(static_cast<long>(roundMs * 1000));
        Clock::time_point now;
        do {
            for (int i = 0; i < 64; i++) body();
            calls += 64;
            now = Clock::now();
        } while (now < deadline);
        double ns = std::chrono::duration<double, std::nano>(now - start).count() / (calls * operationsPerCall);
        best = std::min(best, ns);
    }
    return best;
}

double pairs(Allocator& a, int size, double roundMs) {
    return bestNs(
        [&] {
            void* p = a.alloc(size);
            escape(p);
            a.release(p);
        },
        1, roundMs);
}

double batches(Allocator& a, int size, double roundMs) {
    const int kBatch = 64;
    void* live[kBatch];
    int order[kBatch];
    for (int i = 0; i < kBatch; i++) order[i] = i;
    std::shuffle(order, order + kBatch, std::mt19937(7));
    return bestNs(
        [&] {
            for (int i = 0; i < kBatch; i++) {
                live[i] = a.alloc(size);
                escape(live[i]);
            }
            for (int i = 0; i < kBatch; i++) a.release(live[order[i]]);
        },
        kBatch, roundMs);
}

// Allocates `count` small blocks and releases every other one; returns the
// live ones for release.
std::vector<void*> fragment(Allocator& a, int count) {
    std::mt19937 random(99);
    std::vector<void*> blocks;
    blocks.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) blocks.push_back(a.alloc(16 + static_cast<int>(random() % 600)));
    std::vector<void*> kept;
    kept.reserve(blocks.size() / 2 + 1);
    for (size_t i = 0; i < blocks.size(); i++) {
        if (i % 2) a.release(blocks[i]);
        else kept.push_back(blocks[i]);
    }
    return kept;
}

double pairsAmongHoles(Allocator& a, int size, double roundMs, int liveBlocks) {
    std::vector<void*> kept = fragment(a, liveBlocks);
    double ns = pairs(a, size, roundMs);
    for (void* p : kept) a.release(p);
    return ns;
}

double fragmentedPairs(Allocator& a, int size, double roundMs) { return pairsAmongHoles(a, size, roundMs, 20000); }

// The small blocks average about 1.8 blocks of 256 bytes: one per 512 bytes of
// region fills nine tenths of it.
double filledPairs64M(Allocator& a, int size, double roundMs) {
    return pairsAmongHoles(a, size, roundMs, (64 << 20) / 512);
}
double filledPairs1G(Allocator& a, int size, double roundMs) {
    return pairsAmongHoles(a, size, roundMs, (1 << 30) / 512);
}

struct Row {
    double heap, lockedHeap, callback, block;
};

template <class Measure>
Row measureRow(Measure measure, int size, double roundMs, int regionBytes = 64 << 20) {
    Row row;
    {
        SystemHeap heap;
        row.heap = measure(heap, size, roundMs);
    }
    {
        LockedHeap heap;
        row.lockedHeap = measure(heap, size, roundMs);
    }
    {
        Pool pool(zorvhost::PoolMode::Callback, regionBytes);
        row.callback = measure(pool, size, roundMs);
    }
    {
        Pool pool(zorvhost::PoolMode::Block, regionBytes);
        row.block = measure(pool, size, roundMs);
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    double roundMs = quick ? 2.0 : 20.0;
    const int sizes[] = {16, 64, 256, 1024, 4096};
    struct Pattern {
        const char* name;
        Row (*run)(int, double);
    };
    const Pattern patterns[] = {
        {"pair", [](int s, double ms) { return measureRow(pairs, s, ms); }},
        {"batch", [](int s, double ms) { return measureRow(batches, s, ms); }},
        {"fragmented", [](int s, double ms) { return measureRow(fragmentedPairs, s, ms); }},
        {"frag 64M", [](int s, double ms) { return measureRow(filledPairs64M, s, ms); }},
        {"frag 1G", [](int s, double ms) { return measureRow(filledPairs1G, s, ms, 1 << 30); }},
    };
    std::printf("ns per allocation+release (best of 5 rounds); ratio = against malloc+free\n");
    std::printf("locked = malloc+free each inside a recursive mutex, the floor for any pool operation;\n");
    std::printf("/locked = against that floor\n");
    std::printf("%-11s %6s %9s %9s %7s %9s %7s %7s %9s %7s %7s\n", "pattern", "size", "malloc", "locked", "ratio",
                "callback", "ratio", "/locked", "block", "ratio", "/locked");
    double worstCallback = 0, worstBlock = 0, worstLocked = 0;
    for (const Pattern& pattern : patterns) {
        for (int size : sizes) {
            Row row = pattern.run(size, roundMs);
            double rl = row.lockedHeap / row.heap, rc = row.callback / row.heap, rb = row.block / row.heap;
            double cl = row.callback / row.lockedHeap, bl = row.block / row.lockedHeap;
            worstCallback = std::max(worstCallback, cl);
            worstBlock = std::max(worstBlock, bl);
            worstLocked = std::max(worstLocked, rl);
            std::printf("%-11s %6d %9.1f %9.1f %6.2fx %9.1f %6.2fx %6.2fx %9.1f %6.2fx %6.2fx\n", pattern.name, size,
                        row.heap, row.lockedHeap, rl, row.callback, rc, cl, row.block, rb, bl);
        }
    }
    std::printf("worst against the locked floor: callback %.2fx, block %.2fx (goal 1.3x); locked floor %.2fx of malloc\n",
                worstCallback, worstBlock, worstLocked);
    return 0;
}
