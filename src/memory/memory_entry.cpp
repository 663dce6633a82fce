// The library's allocation helpers beyond the pool itself: the
// reference-counted single block and the C entry points on the global pool.
#include "memory/memory.h"

namespace ZORV {

void* MemSingleton::alloc(int size, const char* file, int line) {
    if (refCount == 0) block = poolAlloc(size, file, line);
    refCount++;
    return block;
}

void MemSingleton::free(const char* file, int line) {
    if (refCount > 0) {
        refCount--;
        if (refCount != 0) return;
    }
    poolFree(block, file, line);
    block = nullptr;
}

}  // namespace ZORV

extern "C" {

void* ZORV_Memory_allocC(int size, const char* file, int line) { return ZORV::poolAlloc(size, file, line); }

void* ZORV_Memory_callocC(int size, const char* file, int line) { return ZORV::poolCalloc(size, file, line); }

void* ZORV_Memory_reallocC(void* ptr, int size, const char* file, int line) {
    return ZORV::poolRealloc(ptr, size, file, line);
}

int ZORV_Memory_freeC(void* ptr, const char* file, int line) {
    ZORV::MemPool* pool = ZORV::globalPool();
    return pool && ptr ? pool->free(ptr, file, line, 0) : ZORV_OK;
}

}  // extern "C"
