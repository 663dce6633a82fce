// The engine's memory pool (callback and block mode), per-thread counters, the
// reference-counted single allocation and the plain allocation entry points.
#pragma once

#include "base/zorv_base.h"

struct ZORV_OS_CRITICALSECTION;

namespace ZORV {

struct RunBounds;

// A pool's allocation callbacks (callback mode). Called inside the pool's
// lock, on whatever thread called the pool; `size` includes the pool's 16-byte
// header, `type` is the caller's memory type, passed through untouched. The
// allocation and reallocation callbacks return null when they have no memory
// (a failed reallocation must leave the old block as it was).
typedef void* (*MemAllocCallback)(unsigned int size, unsigned int type);
typedef void* (*MemReallocCallback)(void* ptr, unsigned int size, unsigned int type);
typedef void (*MemFreeCallback)(void* ptr, unsigned int type);

// The default callbacks: the system heap, the type ignored.
ZORV_EXPORT void* Memory_DefaultMalloc(unsigned int size, unsigned int type);
ZORV_EXPORT void* Memory_DefaultRealloc(void* ptr, unsigned int size, unsigned int type);
ZORV_EXPORT void Memory_DefaultFree(void* ptr, unsigned int type);

// The engine's memory pool. In callback mode (after construction) every
// request goes to the three callbacks with a 16-byte header in front; in
// block mode (init or initCustom, then null callbacks) requests are carved
// first-fit out of a fixed region of equal blocks.
//
// Threads: alloc, calloc, realloc, free, getSize and getAvailable may run at
// the same time on any threads; each runs inside the pool's own lock (crit).
// init, initCustom and close run while no other thread uses the pool. The
// counter calls change a slot without the lock and are made by the thread
// that owns the counter. `file` and `line` name the caller, for diagnostics
// only; the pool does not keep them.
class ZORV_EXPORT MemPool {
public:
    enum { kCounterSlots = 32, kHeaderSize = 16 };

    // Callback mode with the default callbacks, no lock, no counters.
    MemPool();

    // Block mode over `length` bytes at `memory` (aligned up to 256; blockSize
    // a power of two), the bitmap at its start, all blocks free, statistics
    // zero; the lock is the process-wide memory lock. 0; 40 for null memory
    // or a length with no room; 36 for a block size that is not a power of
    // two; the lock's failure. Blocks are used only once the owner has set
    // the three callbacks to null.
    int init(void* memory, int length, int blockSize);
    // Block mode over a region the library never touches (device memory):
    // the bitmap and every block header are separate records from the global
    // record's pool, and callers receive the header records. 0; 40 for length
    // 0 or no bitmap; 36 as for init; the lock's failure.
    int initCustom(void* memory, int length, int blockSize);
    // Back to callback mode with the default callbacks; frees the bitmap of
    // initCustom and the pool's lock, clears the statistics. Blocks handed out
    // before are forgotten, not freed.
    void close();

    // `size` bytes, or null when the callback or the region has no room (the
    // statistics and counters are then unchanged).
    void* alloc(int size, const char* file, int line, unsigned int type);
    // As alloc, the bytes zeroed (not in initCustom's device memory).
    void* calloc(int size, const char* file, int line, unsigned int type);
    // Resizes a block of this pool (null: as alloc, with type 0), in place
    // when it can, else moving the contents. Null on failure, and the old
    // block is then still valid, unchanged and counted.
    void* realloc(void* ptr, int size, const char* file, int line, unsigned int type);
    // Gives back a block this pool handed out and that is not freed yet
    // (null is not allowed). 0, or the lock's failure.
    int free(void* ptr, const char* file, int line, unsigned int type);
    // The size asked for when the block was made. getAvailable: free bytes
    // in block mode (free blocks x block size), 0 in callback mode.
    int getSize(void* ptr, const char* file, int line);
    int getAvailable();
    // Marks `count` blocks from `firstBlock` used (used != 0) or free, keeping
    // the first-free hint and the pool's run bounds true; returns the hint.
    // The bitmap changes only through this and the allocation calls.
    int set(int firstBlock, int used, int count);

    // Per-thread counters: from addCounter on, every allocation the calling
    // thread makes on this pool adds its size to *counter and every release
    // subtracts it, except while paused, until removeCounter. Always 0: with
    // all 32 slots taken (or no thread identifier) the counter simply stays
    // unregistered, and removing or pausing one that is not registered does
    // nothing. Only the counter's own thread calls these for it; different
    // threads may register theirs at the same time.
    int addCounter(unsigned int* counter, const char* file, int line);
    int removeCounter(unsigned int* counter, const char* file, int line);
    int pauseCounter(unsigned int* counter, bool pause, const char* file, int line);

    unsigned char* bitmap;        // one bit per block, set = in use
    unsigned char* base;          // first block
    bool headersOutside;          // set by initCustom: headers are separate records
    int poolSize;                 // blocks x block size
    int numBlocks;
    int blocksInUse;
    int peakBlocksInUse;
    int bytesInUse;               // sum of requested sizes
    int peakBytesInUse;
    int peakBlocksBytes;          // peak blocks x block size
    int peakWaste;                // peakBlocksBytes - peak bytes, when the block peak rose
    int firstFree;                // no free block lies below it
    unsigned int counterThread[kCounterSlots];
    unsigned int* counterTarget[kCounterSlots];
    unsigned char counterPaused[kCounterSlots];
    MemAllocCallback allocCallback;
    MemReallocCallback reallocCallback;
    MemFreeCallback freeCallback;
    ZORV_OS_CRITICALSECTION* crit;
    int blockSize;

private:
    struct Header;
    ZORV_LOCAL Header* headerOf(void* ptr);
    ZORV_LOCAL void* userPointer(Header* header);
    ZORV_LOCAL bool findRun(RunBounds* bounds, int need, int* first);
    ZORV_LOCAL int markRun(RunBounds* bounds, int firstBlock, bool used, int count);
    ZORV_LOCAL void lowerBoundsAround(RunBounds* bounds, int firstBlock, int count) const;
    ZORV_LOCAL bool runIsFree(int first, int need);
    ZORV_LOCAL void account(Header* header, int sign);
    ZORV_LOCAL void countForThread(int delta);
    ZORV_LOCAL void countForThreadSlots(int delta);
    ZORV_LOCAL unsigned int slotThread(int slot) const;
};
ZORV_ASSERT_SIZE(MemPool, 356);
ZORV_ASSERT_OFFSET(MemPool, bitmap, 0);
ZORV_ASSERT_OFFSET(MemPool, base, 4);
ZORV_ASSERT_OFFSET(MemPool, headersOutside, 8);
ZORV_ASSERT_OFFSET(MemPool, poolSize, 12);
ZORV_ASSERT_OFFSET(MemPool, numBlocks, 16);
ZORV_ASSERT_OFFSET(MemPool, blocksInUse, 20);
ZORV_ASSERT_OFFSET(MemPool, peakBlocksInUse, 24);
ZORV_ASSERT_OFFSET(MemPool, bytesInUse, 28);
ZORV_ASSERT_OFFSET(MemPool, peakBytesInUse, 32);
ZORV_ASSERT_OFFSET(MemPool, peakBlocksBytes, 36);
ZORV_ASSERT_OFFSET(MemPool, peakWaste, 40);
ZORV_ASSERT_OFFSET(MemPool, firstFree, 44);
ZORV_ASSERT_OFFSET(MemPool, counterThread, 48);
ZORV_ASSERT_OFFSET(MemPool, counterTarget, 176);
ZORV_ASSERT_OFFSET(MemPool, counterPaused, 304);
ZORV_ASSERT_OFFSET(MemPool, allocCallback, 336);
ZORV_ASSERT_OFFSET(MemPool, reallocCallback, 340);
ZORV_ASSERT_OFFSET(MemPool, freeCallback, 344);
ZORV_ASSERT_OFFSET(MemPool, crit, 348);
ZORV_ASSERT_OFFSET(MemPool, blockSize, 352);

// Counts the bytes its own thread allocates on the global pool while it lives.
class ZORV_EXPORT LocalMemoryCounter {
public:
    LocalMemoryCounter();
    ~LocalMemoryCounter();
    void remove();
    unsigned int count;
};

// One pool block shared by reference count: alloc takes it from the global
// pool on the first call (null when there is none; the count still rises) and
// hands the same block to later calls; free gives it back at the last. Not
// locked: its users share one thread or a lock of their own.
class ZORV_EXPORT MemSingleton {
public:
    MemSingleton() : block(nullptr), refCount(0) {}
    void* alloc(int size, const char* file, int line);
    void free(const char* file, int line);
    void* block;
    int refCount;
};

// The pool the global record names, or null while the host has set none.
inline MemPool* globalPool() { return gGlobal ? gGlobal->memPool : nullptr; }

// Allocation helpers for library code: the pool the global record names, with
// a source tag for diagnostics. A missing pool reads as an exhausted one
// (null), and poolFree of null does nothing.
inline void* poolAlloc(int size, const char* file, int line) {
    MemPool* pool = globalPool();
    return pool ? pool->alloc(size, file, line, 0) : nullptr;
}
inline void* poolCalloc(int size, const char* file, int line) {
    MemPool* pool = globalPool();
    return pool ? pool->calloc(size, file, line, 0) : nullptr;
}
inline void* poolRealloc(void* ptr, int size, const char* file, int line) {
    MemPool* pool = globalPool();
    return pool ? pool->realloc(ptr, size, file, line, 0) : nullptr;
}
inline void poolFree(void* ptr, const char* file, int line) {
    MemPool* pool = globalPool();
    if (pool && ptr) pool->free(ptr, file, line, 0);
}

}  // namespace ZORV

// The helpers above for C callers: the global record's pool, null without
// one; freeing null or without a pool is 0 and does nothing.
extern "C" {
ZORV_EXPORT void* ZORV_Memory_allocC(int size, const char* file, int line);
ZORV_EXPORT void* ZORV_Memory_callocC(int size, const char* file, int line);
ZORV_EXPORT void* ZORV_Memory_reallocC(void* ptr, int size, const char* file, int line);
ZORV_EXPORT int ZORV_Memory_freeC(void* ptr, const char* file, int line);
}
