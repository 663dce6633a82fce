// Critical sections, semaphores, threads, the clock and sleeping.
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "memory/memory.h"
#include "os_misc/os_misc.h"

#include "os_misc/os_lock.h"

struct ZORV_OS_SEMAPHORE { sem_t sem; };
static_assert(sizeof(ZORV_OS_SEMAPHORE) == 16, "a semaphore is 16 bytes");

namespace {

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
    if (pthread_mutexattr_init(&attr) != 0) return kAttributesFailed;
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return kAttributesFailed;
    }
    MutexSetUp result = pthread_mutex_init(mutex, &attr) == 0 ? kMutexReady : kMutexFailed;
    pthread_mutexattr_destroy(&attr);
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

void applyPriority(pthread_t thread, ZORV_THREAD_PRIORITY priority) {
    sched_param param{};
    int policy = SCHED_OTHER;
    if (priority == 1) { policy = SCHED_FIFO; param.sched_priority = 90; }
    else if (priority == 2) { policy = SCHED_FIFO; param.sched_priority = 94; }
    else if (priority >= 3) { policy = SCHED_FIFO; param.sched_priority = 99; }
    // Without the privilege for real-time scheduling this fails; the thread
    // then simply runs with normal time-sharing.
    pthread_setschedparam(thread, policy, &param);
}

// The kernel thread identifier, read once per thread: a system call per
// allocation would make every pool call pay for the counters.
thread_local unsigned int tCachedThreadId = 0;

}  // namespace

extern "C" {

int ZORV_OS_CriticalSection_Create(ZORV_OS_CRITICALSECTION** out, bool memoryCrit) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    *out = nullptr;
    if (memoryCrit) {
        // Every pool set up with init shares the static lock; it is set up once
        // and never torn down, so one pool's close cannot pull it from another.
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, initMemoryCrit);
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
    pthread_mutex_destroy(&lock->mutex);
    ZORV::poolFree(lock, kSource, kLockFreedLine);
    return ZORV_OK;
}

int ZORV_OS_CriticalSection_Enter(ZORV_OS_CRITICALSECTION* lock) {
    if (!lock) return ZORV_ERR_INVALID_PARAM;
    return pthread_mutex_lock(&lock->mutex) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_CriticalSection_Leave(ZORV_OS_CRITICALSECTION* lock) {
    if (!lock) return ZORV_ERR_INVALID_PARAM;
    return pthread_mutex_unlock(&lock->mutex) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Semaphore_Create(ZORV_OS_SEMAPHORE** out) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    *out = nullptr;
    ZORV_OS_SEMAPHORE* sem =
        static_cast<ZORV_OS_SEMAPHORE*>(ZORV::poolAlloc(sizeof(ZORV_OS_SEMAPHORE), kSource, kSemaphoreTakenLine));
    if (!sem) return ZORV_ERR_MEMORY;
    if (sem_init(&sem->sem, 0, 0) != 0) {
        ZORV::poolFree(sem, kSource, kSemaphoreFailedLine);
        return ZORV_ERR_MEMORY;
    }
    *out = sem;
    return ZORV_OK;
}

int ZORV_OS_Semaphore_Free(ZORV_OS_SEMAPHORE* sem) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    sem_destroy(&sem->sem);
    ZORV::poolFree(sem, kSource, kSemaphoreFreedLine);
    return ZORV_OK;
}

int ZORV_OS_Semaphore_Wait(ZORV_OS_SEMAPHORE* sem) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    int rc;
    do {
        rc = sem_wait(&sem->sem);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Semaphore_Signal(ZORV_OS_SEMAPHORE* sem, bool) {
    if (!sem) return ZORV_ERR_INVALID_PARAM;
    return sem_post(&sem->sem) == 0 ? ZORV_OK : ZORV_ERR_MEMORY;
}

int ZORV_OS_Thread_Create(const char*, ZORV_OS_THREAD_FUNC func, void* param, ZORV_THREAD_PRIORITY priority,
                          void*, int, void** handle) {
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
    if (pthread_create(&thread, nullptr, &runThread, start) != 0) {
        releaseThreadStart(start, pool, kThreadStartOfFailureLine);
        return ZORV_ERR_MEMORY;
    }
    // Threads end by returning from their function and are never joined.
    pthread_detach(thread);
    applyPriority(thread, priority);
    *handle = reinterpret_cast<void*>(thread);
    return ZORV_OK;
}

int ZORV_OS_Thread_Destroy(void*) { return ZORV_OK; }

int ZORV_OS_Thread_GetCurrentID(unsigned int* id) {
    if (!id) return ZORV_ERR_INVALID_PARAM;
    if (tCachedThreadId == 0) tCachedThreadId = static_cast<unsigned int>(syscall(SYS_gettid));
    *id = tCachedThreadId;
    return ZORV_OK;
}

unsigned int ZORV_OS_Time_GetNs(unsigned int* t) {
    // The time base is the first reading in the process; concurrent first
    // readings agree on one of them.
    static std::atomic<long> baseSeconds{0};
    timeval now;
    gettimeofday(&now, nullptr);
    long base = baseSeconds.load(std::memory_order_relaxed);
    if (base == 0) {
        long expected = 0;
        baseSeconds.compare_exchange_strong(expected, now.tv_sec, std::memory_order_relaxed);
        base = baseSeconds.load(std::memory_order_relaxed);
    }
    unsigned int ms = static_cast<unsigned int>(now.tv_sec - base) * 1000u +
                      static_cast<unsigned int>(now.tv_usec / 1000);
    unsigned int value = ms * 1000u;
    if (t) *t = value;
    return value;
}

int ZORV_OS_Time_Sleep(unsigned int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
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
