// The critical section's record, its enter/leave and the heap calls for the
// library's own hot path (the memory pool), which would otherwise pay a call
// into the exported functions on every allocation. Not part of the host
// interface; the exported functions of os_misc.h use the same code.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdlib>

#include "os_misc/os_calls.h"

struct ZORV_OS_CRITICALSECTION {
    pthread_mutex_t mutex;
};
static_assert(sizeof(ZORV_OS_CRITICALSECTION) == 24, "a critical section is a 24-byte mutex");

struct ZORV_OS_SEMAPHORE {
    sem_t sem;
};
static_assert(sizeof(ZORV_OS_SEMAPHORE) == 16, "a semaphore is 16 bytes");

namespace ZORV {
namespace os {

// A recursive critical section set up at load, for state of the library that
// must be guarded before any pool exists and after every shutdown: it is
// never allocated and never torn down.
#define ZORV_OS_STATIC_CRITICALSECTION {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP}

inline void enterLock(ZORV_OS_CRITICALSECTION* lock) { calls().mutexLock(&lock->mutex); }
inline void leaveLock(ZORV_OS_CRITICALSECTION* lock) { calls().mutexUnlock(&lock->mutex); }

// A semaphore (count 0) in memory its owner already has (a record's header,
// a stack frame), set up and torn down without the pool; waited on and
// signalled with ZORV_OS_Semaphore_Wait and _Signal. False when it could
// not be set up.
inline bool initSemaphoreIn(ZORV_OS_SEMAPHORE* semaphore) { return calls().semInit(&semaphore->sem, 0, 0) == 0; }
inline void destroySemaphoreIn(ZORV_OS_SEMAPHORE* semaphore) { calls().semDestroy(&semaphore->sem); }

inline void* heapAlloc(int size) { return malloc(static_cast<size_t>(size)); }
inline void* heapRealloc(void* block, int size) { return realloc(block, static_cast<size_t>(size)); }
inline void heapFree(void* block) { free(block); }

}  // namespace os
}  // namespace ZORV
