// ZORV::Thread: one operating-system thread running a callback in a loop, woken
// by a semaphore, every few milliseconds, or both; closed by a handshake.
#pragma once

#include <atomic>

#include "base/zorv_base.h"

struct ZORV_OS_SEMAPHORE;

namespace ZORV {

class ZORV_EXPORT Thread {
public:
    typedef int PRIORITY;   // -2 .. 3; above 3 counts as 3, below -2 is refused
    typedef void (*Callback)(void* userData);

    Thread();
    virtual int threadFunc();
    virtual ~Thread();

    int initThread(const char* name, Callback function, void* userData, PRIORITY priority,
                   void* stack, int stackSize, bool useWakeSemaphore, int periodMs);
    // Ends the loop and returns once the thread has finished its pass and
    // will touch the object no more, so that the owner may release it at
    // once; also when the pool has no exit semaphore to give. 0 at once for
    // a thread that is not running.
    int closeThread();
    int wakeupThread(bool unused);
    int getCurrentThreadID(unsigned int* id);
    static unsigned int callback(void* thread);

    char name[256];
    void* handle;
    std::atomic<unsigned char> running;
    void* userData;
    void* scratch;
    ZORV_OS_SEMAPHORE* wakeSemaphore;
    ZORV_OS_SEMAPHORE* exitSemaphore;
    int period;
    Callback userCallback;
};
ZORV_ASSERT_SIZE(Thread, 292);
ZORV_ASSERT_OFFSET(Thread, name, 4);
ZORV_ASSERT_OFFSET(Thread, handle, 260);
ZORV_ASSERT_OFFSET(Thread, running, 264);
ZORV_ASSERT_OFFSET(Thread, userData, 268);
ZORV_ASSERT_OFFSET(Thread, scratch, 272);
ZORV_ASSERT_OFFSET(Thread, wakeSemaphore, 276);
ZORV_ASSERT_OFFSET(Thread, exitSemaphore, 280);
ZORV_ASSERT_OFFSET(Thread, period, 284);
ZORV_ASSERT_OFFSET(Thread, userCallback, 288);

}  // namespace ZORV
