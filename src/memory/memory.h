// The engine's memory pool (callback and block mode), per-thread counters, the
// reference-counted single allocation and the plain allocation entry points.
#pragma once

#include "base/zorv_base.h"

struct ZORV_OS_CRITICALSECTION;

namespace ZORV {

struct RunBounds;

typedef void* (*MemAllocCallback)(unsigned int size, unsigned int type);
typedef void* (*MemReallocCallback)(void* ptr, unsigned int size, unsigned int type);
typedef void (*MemFreeCallback)(void* ptr, unsigned int type);

ZORV_EXPORT void* Memory_DefaultMalloc(unsigned int size, unsigned int type);
ZORV_EXPORT void* Memory_DefaultRealloc(void* ptr, unsigned int size, unsigned int type);
ZORV_EXPORT void Memory_DefaultFree(void* ptr, unsigned int type);

class ZORV_EXPORT MemPool {
public:
    enum { kCounterSlots = 32, kHeaderSize = 16 };

    MemPool();

    int init(void* memory, int length, int blockSize);
    int initCustom(void* memory, int length, int blockSize);
    void close();

    void* alloc(int size, const char* file, int line, unsigned int type);
    void* calloc(int size, const char* file, int line, unsigned int type);
    void* realloc(void* ptr, int size, const char* file, int line, unsigned int type);
    int free(void* ptr, const char* file, int line, unsigned int type);
    int getSize(void* ptr, const char* file, int line);
    int getAvailable();
    // Marks `count` blocks from `firstBlock` used (used != 0) or free, keeping
    // the first-free hint and the pool's run bounds true; returns the hint.
    // The bitmap changes only through this and the allocation calls.
    int set(int firstBlock, int used, int count);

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
    ZORV_LOCAL bool findRunFrom(int from, int need, int* first) const;
    ZORV_LOCAL int markRun(RunBounds* bounds, int firstBlock, bool used, int count);
    ZORV_LOCAL void writeBits(int firstBlock, bool used, int count);
    ZORV_LOCAL void lowerBoundsAround(RunBounds* bounds, int firstBlock, int count) const;
    ZORV_LOCAL bool runIsFree(int first, int need);
    ZORV_LOCAL int nextUsed(int from, int end) const;
    ZORV_LOCAL int lastUsedBefore(int end, int from) const;
    ZORV_LOCAL bool blockIsUsed(int block) const;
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

// One pool block shared by reference count.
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
// a source tag for diagnostics. A missing pool reads as an exhausted one.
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

extern "C" {
ZORV_EXPORT void* ZORV_Memory_allocC(int size, const char* file, int line);
ZORV_EXPORT void* ZORV_Memory_callocC(int size, const char* file, int line);
ZORV_EXPORT void* ZORV_Memory_reallocC(void* ptr, int size, const char* file, int line);
ZORV_EXPORT int ZORV_Memory_freeC(void* ptr, const char* file, int line);
}
