// ZORV::Thread: a looping worker on one operating-system thread.
#include "thread/thread.h"

#include "memory/memory.h"
#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"
#include "base/thread_checker.h"

namespace ZORV {

namespace {

const char kSource[] = "src/thread";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kScratchFreedLine = 297;
const char kUnnamed[] = "?????";
const int kLowestPriority = -2;
const int kHighestPriority = 3;

void copyName(char* field, int fieldSize, const char* name) {
    const char* source = name ? name : kUnnamed;
    int i = 0;
    for (; i < fieldSize - 1 && source[i]; i++) field[i] = source[i];
    field[i] = 0;
}

}  // namespace

Thread::Thread()
    : handle(nullptr), running(0), userData(nullptr), scratch(nullptr), wakeSemaphore(nullptr),
      exitSemaphore(nullptr), period(0), userCallback(nullptr) {
    name[0] = 0;
}

Thread::~Thread() {}

int Thread::threadFunc() { return ZORV_OK; }

int Thread::initThread(const char* threadName, Callback function, void* data, PRIORITY priority, void* stack,
                       int stackSize, bool useWakeSemaphore, int periodMs) {
    // A refused priority is caught before anything is created, so that
    // nothing is left behind that the caller would have to release.
    if (priority < kLowestPriority) return ZORV_ERR_INVALID_PARAM;
    // A second start on a running object would orphan its thread and its
    // wake semaphore.
    if (running.load()) return ZORV_ERR_INVALID_PARAM;
    if (priority > kHighestPriority) priority = kHighestPriority;

    userCallback = function;
    userData = data;
    period = periodMs;
    if (useWakeSemaphore) {
        int result = ZORV_OS_Semaphore_Create(&wakeSemaphore);
        if (result != ZORV_OK) {
            wakeSemaphore = nullptr;
            return result;
        }
    }
    copyName(name, sizeof(name), threadName);

    // The loop counts as running from here on, not only once the new thread
    // has been scheduled: a closeThread that came before the first pass
    // would otherwise return at once and leave the thread running on an
    // object its owner is about to release.
    running.store(1);
    int result = ZORV_OS_Thread_Create(name, &Thread::callback, this, static_cast<ZORV_THREAD_PRIORITY>(priority),
                                       stack, stackSize, &handle);
    if (result != ZORV_OK) {
        running.store(0);
        handle = nullptr;
        if (wakeSemaphore) {
            ZORV_OS_Semaphore_Free(wakeSemaphore);
            wakeSemaphore = nullptr;
        }
    }
    return result;
}

unsigned int Thread::callback(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    // `running` was raised by initThread before this thread existed; raising
    // it again here would undo a closeThread that came before the first pass.
    do {
        if (self->wakeSemaphore) ZORV_OS_Semaphore_Wait(self->wakeSemaphore);
        if (!self->running.load()) break;
        if (self->userCallback) self->userCallback(self->userData);
        else self->threadFunc();
        if (self->period != 0) ZORV_OS_Time_Sleep(static_cast<unsigned int>(self->period));
    } while (self->running.load());
    ZORV_HAPPENS_AFTER(&self->running);
    // The owner may release the object as soon as the signal arrives, so the
    // semaphore is taken out of the object first.
    ZORV_OS_SEMAPHORE* exitSemaphore = self->exitSemaphore;
    if (exitSemaphore) ZORV_OS_Semaphore_Signal(exitSemaphore, false);
    return 0;
}

int Thread::closeThread() {
    if (!running.load()) return ZORV_OK;
    // Without an exit semaphore from the pool (the pool is exhausted) the
    // close still completes, on one in this frame: owners release the object
    // right after a close, whatever it returned, and a thread still running
    // on it then would use freed memory.
    ZORV_OS_SEMAPHORE inFrame;
    bool framed = false;
    if (ZORV_OS_Semaphore_Create(&exitSemaphore) != ZORV_OK) {
        exitSemaphore = nullptr;
        if (!os::initSemaphoreIn(&inFrame)) return ZORV_ERR_MEMORY;
        framed = true;
        exitSemaphore = &inFrame;
    }
    ZORV_HAPPENS_BEFORE(&running);
    running.store(0);
    if (wakeSemaphore) ZORV_OS_Semaphore_Signal(wakeSemaphore, false);
    int result = ZORV_OS_Semaphore_Wait(exitSemaphore);
    if (framed) {
        os::destroySemaphoreIn(&inFrame);
        exitSemaphore = nullptr;
    }
    if (result != ZORV_OK) return result;

    if (wakeSemaphore) {
        result = ZORV_OS_Semaphore_Free(wakeSemaphore);
        wakeSemaphore = nullptr;
        if (result != ZORV_OK) return result;
    }
    if (exitSemaphore) {
        result = ZORV_OS_Semaphore_Free(exitSemaphore);
        exitSemaphore = nullptr;
        if (result != ZORV_OK) return result;
    }
    if (scratch) {
        poolFree(scratch, kSource, kScratchFreedLine);
        scratch = nullptr;
    }
    result = ZORV_OS_Thread_Destroy(handle);
    handle = nullptr;
    return result;
}

int Thread::wakeupThread(bool flag) {
    if (!wakeSemaphore) return ZORV_OK;
    return ZORV_OS_Semaphore_Signal(wakeSemaphore, flag);
}

int Thread::getCurrentThreadID(unsigned int* id) {
    if (!id) return ZORV_ERR_INVALID_PARAM;
    return ZORV_OS_Thread_GetCurrentID(id);
}

}  // namespace ZORV
