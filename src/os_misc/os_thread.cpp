// Critical sections, semaphores, threads, the clock and sleeping.
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include "memory/memory.h"
#include "os_misc/os_misc.h"

#include "os_misc/background_thread.h"
#include "os_misc/os_calls.h"
#include "os_misc/os_lock.h"

namespace {

using ZORV::os::calls;

const char kSource[] = "src/os_misc";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kLockTakenLine = 409;
const int kLockAttributesFailedLine = 427;
const int kLockMutexFailedLine = 440;
const int kLockFreedLine = 513;
const int kSemaphoreTakenLine = 614;
const int kSemaphoreFailedLine = 623;
const int kSemaphoreFreedLine = 648;
const int kThreadStartFreedLine = 690;
const int kThreadStartTakenLine = 700;
const int kThreadStartOfFailureLine = 706;

// The memory pool's own lock: never allocated, never given back.
ZORV_OS_CRITICALSECTION gMemoryCrit;

enum MutexSetUp { kMutexReady, kAttributesFailed, kMutexFailed };

MutexSetUp initRecursiveMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (calls().mutexattrInit(&attr) != 0) return kAttributesFailed;
    if (calls().mutexattrSettype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        calls().mutexattrDestroy(&attr);
        return kAttributesFailed;
    }
    MutexSetUp result = calls().mutexInit(mutex, &attr) == 0 ? kMutexReady : kMutexFailed;
    calls().mutexattrDestroy(&attr);
    return result;
}

bool gMemoryCritReady = false;
void initMemoryCrit() { gMemoryCritReady = initRecursiveMutex(&gMemoryCrit.mutex) == kMutexReady; }

// What a new thread needs to call its function. It is released to the pool it
// came from, which need not be the one the global record names by the time
// the thread runs; with no pool (a thread started before the host set up its
// global record) it comes from the system heap and goes back there.
struct ThreadStart {
    ZORV_OS_THREAD_FUNC func;
    void* param;
    ZORV::MemPool* pool;
};

ThreadStart* takeThreadStart(ZORV::MemPool* pool) {
    if (!pool) return static_cast<ThreadStart*>(ZORV::os::heapAlloc(sizeof(ThreadStart)));
    return static_cast<ThreadStart*>(pool->alloc(sizeof(ThreadStart), kSource, kThreadStartTakenLine, 0));
}

void releaseThreadStart(ThreadStart* start, ZORV::MemPool* pool, int line) {
    if (pool) pool->free(start, kSource, line, 0);
    else ZORV::os::heapFree(start);
}

void* runThread(void* argument) {
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    releaseThreadStart(static_cast<ThreadStart*>(argument), start.pool, kThreadStartFreedLine);
    start.func(start.param);
    return nullptr;
}

// The stack of a library thread. The deepest use measured on one (a fill on
// every kind of device, a whole opening of a secure stream; a name lookup
// or a trust anchor's reading uses far less) is about 51 KB;
// a quarter of the stack is the most a thread may use. The system's default
// of 8 MiB would cost a 32-bit host its address space at a few hundred
// streams. Instrumented builds have frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
const size_t kLibraryThreadStackBytes = 1024 * 1024;
#else
const size_t kLibraryThreadStackBytes = 256 * 1024;
#endif

// The stack for a thread whose creator asked for `askedBytes`: the library's
// size, or more when more was asked for.
size_t threadStackBytes(int askedBytes) {
    size_t asked = askedBytes > 0 ? static_cast<size_t>(askedBytes) : 0;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    asked = (asked + page - 1) / page * page;
    return asked > kLibraryThreadStackBytes ? asked : kLibraryThreadStackBytes;
}

// Starts `start(argument)` on a new thread with a stack of `stackBytes`.
int startThread(pthread_t* thread, size_t stackBytes, void* (*start)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -1;
    int result = pthread_attr_setstacksize(&attributes, stackBytes);
    if (result == 0) result = calls().threadCreate(thread, &attributes, start, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

void applyPriority(pthread_t thread, ZORV_THREAD_PRIORITY priority) {
    sched_param param{};
    int policy = SCHED_OTHER;
    if (priority == 1) { policy = SCHED_FIFO; param.sched_priority = 90; }
    else if (priority == 2) { policy = SCHED_FIFO; param.sched_priority = 94; }
    else if (priority >= 3) { policy = SCHED_FIFO; param.sched_priority = 99; }
    // Without the privilege for real-time scheduling this fails; the thread
    // then simply runs with normal time-sharing.
    calls().threadSetSchedParam(thread, policy, &param);
}

// The kernel thread identifier, read once per thread: a system call per
// allocation would make every pool call pay for the counters.
thread_local unsigned int tCachedThreadId = 0;

// Milliseconds since the time base, the first reading in the process (its
// whole seconds, so that the first reading lies below 1000). The monotonic
// clock: setting the time of day does not move it. A reading that lies
// before the last one handed out (a clock that went backwards) gives that
// last one again, so that time stands still until the clock has caught up
// and no interval measured between two readings comes out negative, which
// in unsigned arithmetic would read as some 49 days.
long long elapsedMilliseconds() {
    static std::atomic<long long> baseMs{-1};
    static std::atomic<long long> lastMs{0};
    timespec now{};
    calls().clockGetTime(CLOCK_MONOTONIC, &now);
    long long reading = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    long long base = baseMs.load(std::memory_order_relaxed);
    if (base < 0) {
        // Concurrent first readings agree on one of them.
        long long unset = -1;
        baseMs.compare_exchange_strong(unset, static_cast<long long>(now.tv_sec) * 1000, std::memory_order_relaxed);
        base = baseMs.load(std::memory_order_relaxed);
    }
    long long elapsed = reading - base;
    long long last = lastMs.load(std::memory_order_relaxed);
    while (elapsed > last && !lastMs.compare_exchange_weak(last, elapsed, std::memory_order_relaxed)) {
    }
    return elapsed > last ? elapsed : last;
}

}  // namespace

namespace ZORV {
namespace os {

size_t libraryThreadStackBytes() { return kLibraryThreadStackBytes; }

}  // namespace os
}  // namespace ZORV

extern "C" {

int ZORV_OS_CriticalSection_Create(ZORV_OS_CRITICALSECTION** out, bool memoryCrit) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (memoryCrit) {
        // Every pool set up with init shares the static lock; it is set up once
        // and never torn down, so one pool's close cannot pull it from another.
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        ZORV::os::calls().once(&once, initMemoryCrit);
        if (!gMemoryCritReady) return ZORV_ERR_MEMORY;
        *out = &gMemoryCrit;
        return ZORV_OK;
    }
    ZORV_OS_CRITICALSECTION* lock =
        static_cast<ZORV_OS_CRITICALSECTION*>(ZORV::poolAlloc(sizeof(ZORV_OS_CRITICALSECTION), kSource,
                                                              kLockTakenLine));
    if (!lock) return ZORV_ERR_MEMORY;
    MutexSetUp setUp = initRecursiveMutex(&lock->mutex);
    if (setUp != kMutexReady) {
        ZORV::poolFree(lock, kSource, setUp == kAttributesFailed ? kLockAttributesFailedLine : kLockMutexFailedLine);
        return ZORV_ERR_MEMORY;
    }
    *out = lock;
    return ZORV_OK;
}

int ZORV_OS_CriticalSection_Free(ZORV_OS_CRITICALSECTION* lock) {
    if (!lock) return ZORV_ERR_INVALID_PARAM;
    // The static lock may still serve another pool set up with init; tearing
    // it down here would pull it from under that pool.
    if (lock == &gMemoryCrit) return ZORV_OK;
    calls().mutexDestroy(&lock->mutex);
    ZORV::poolFree(lock, kSource, kLockFreedLine);
    return ZORV_OK;
}

int ZORV_OS_CriticalSection_Enter(ZORV_OS_CRITICALSECTION* lock) {
    if (!lock) return ZORV_ERR_INVALID_PARAM;
    return calls().mutexLock(&lock->mutex) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_CriticalSection_Leave(ZORV_OS_CRITICALSECTION* lock) {
    if (!lock) return ZORV_ERR_INVALID_PARAM;
    return calls().mutexUnlock(&lock->mutex) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Semaphore_Create(ZORV_OS_SEMAPHORE** out) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    *out = nullptr;
    ZORV_OS_SEMAPHORE* sem =
        static_cast<ZORV_OS_SEMAPHORE*>(ZORV::poolAlloc(sizeof(ZORV_OS_SEMAPHORE), kSource, kSemaphoreTakenLine));
    if (!sem) return ZORV_ERR_MEMORY;
    if (calls().semInit(&sem->sem, 0, 0) != 0) {
        ZORV::poolFree(sem, kSource, kSemaphoreFailedLine);
        return ZORV_ERR_MEMORY;
    }
    *out = sem;
    return ZORV_OK;
}

int ZORV_OS_Semaphore_Free(ZORV_OS_SEMAPHORE* sem) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    calls().semDestroy(&sem->sem);
    ZORV::poolFree(sem, kSource, kSemaphoreFreedLine);
    return ZORV_OK;
}

int ZORV_OS_Semaphore_Wait(ZORV_OS_SEMAPHORE* sem) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    int rc;
    do {
        rc = calls().semWait(&sem->sem);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Semaphore_Signal(ZORV_OS_SEMAPHORE* sem, bool) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    return calls().semPost(&sem->sem) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Thread_Create(const char*, ZORV_OS_THREAD_FUNC func, void* param, ZORV_THREAD_PRIORITY priority,
                          void*, int stackSize, void** handle) {
    if (!handle) return ZORV_ERR_INVALID_PARAM;
    *handle = nullptr;
    if (!func) return ZORV_ERR_INVALID_PARAM;
    ZORV::MemPool* pool = ZORV::globalPool();
    ThreadStart* start = takeThreadStart(pool);
    if (!start) return ZORV_ERR_MEMORY;
    start->func = func;
    start->param = param;
    start->pool = pool;
    pthread_t thread;
    if (startThread(&thread, threadStackBytes(stackSize), &runThread, start) != 0) {
        releaseThreadStart(start, pool, kThreadStartOfFailureLine);
        return ZORV_ERR_MEMORY;
    }
    // Threads end by returning from their function and are never joined.
    calls().threadDetach(thread);
    applyPriority(thread, priority);
    *handle = reinterpret_cast<void*>(thread);
    return ZORV_OK;
}

int ZORV_OS_Thread_Destroy(void*) { return ZORV_OK; }

int ZORV_OS_Thread_GetCurrentID(unsigned int* id) {
    if (!id) return ZORV_ERR_INVALID_PARAM;
    if (tCachedThreadId == 0) tCachedThreadId = static_cast<unsigned int>(calls().threadKernelId());
    *id = tCachedThreadId;
    return ZORV_OK;
}

unsigned int ZORV_OS_Time_GetNs(unsigned int* t) {
    unsigned int value = static_cast<unsigned int>(elapsedMilliseconds()) * 1000u;
    if (t) *t = value;
    return value;
}

int ZORV_OS_Time_Sleep(unsigned int ms) {
    calls().sleepMicroseconds(static_cast<useconds_t>(ms) * 1000u);
    return ZORV_OK;
}

int ZORV_Time_Get(unsigned int* ms) {
    if (!ms) return ZORV_ERR_INVALID_PARAM;
    ZORV_OS_Time_GetNs(ms);
    *ms /= 1000u;
    return ZORV_OK;
}

int ZORV_Time_Sleep(unsigned int ms) { return ZORV_OS_Time_Sleep(ms); }

}  // extern "C"
