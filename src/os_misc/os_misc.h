// The thin Linux layer: heap, stdio files, debug output, dynamic libraries,
// critical sections, semaphores, threads, the clock and sleeping. This layer
// and its siblings (os_net.h, os_cdda) are the only code that calls the kernel.
#pragma once

#include "base/zorv_base.h"

// A recursive POSIX mutex (24 bytes on 32-bit x86).
struct ZORV_OS_CRITICALSECTION;
// An unnamed POSIX semaphore (16 bytes on 32-bit x86).
struct ZORV_OS_SEMAPHORE;
struct ZORV_OS_LIBRARY;

enum ZORV_THREAD_PRIORITY : int {
    ZORV_THREAD_PRIORITY_VERYLOW = -2,
    ZORV_THREAD_PRIORITY_LOW = -1,
    ZORV_THREAD_PRIORITY_NORMAL = 0,
    ZORV_THREAD_PRIORITY_HIGH = 1,
    ZORV_THREAD_PRIORITY_VERYHIGH = 2,
    ZORV_THREAD_PRIORITY_CRITICAL = 3,
};

typedef unsigned int (*ZORV_OS_THREAD_FUNC)(void* param);

// Threads: every function here may run on any threads at the same time; the
// only process-wide state is the memory lock (set up once, never torn down)
// and the clock's time base (the first reading, agreed on by concurrent first
// readings). A lock, a semaphore or a library handle is used by many threads
// but freed by one, after the others are done with it. Results: 0 success,
// 36 for a null pointer where one is needed, 40 when the system refuses a
// resource (a mutex, a semaphore, a thread, memory); out-pointers hold null
// after a failure.

extern "C" {

// Heap.
ZORV_EXPORT void* ZORV_OS_Memory_Alloc(int size);
ZORV_EXPORT void* ZORV_OS_Memory_Realloc(void* block, int size);
ZORV_EXPORT void ZORV_OS_Memory_Free(void* block);

// Buffered files by path.
ZORV_EXPORT int ZORV_OS_File_Open(const char* path, char* mode, int unused, unsigned int* size, void** handle);
ZORV_EXPORT int ZORV_OS_File_Close(void* handle);
ZORV_EXPORT int ZORV_OS_File_Read(void* handle, void* buffer, unsigned int size, unsigned int* bytesRead);
ZORV_EXPORT int ZORV_OS_File_Seek(void* handle, unsigned int position);

// Debug text for the host.
ZORV_EXPORT int ZORV_OS_Debug_OutputStr(const char* text);

// Shared libraries.
ZORV_EXPORT int ZORV_OS_Library_Load(const char* path, ZORV_OS_LIBRARY** library);
ZORV_EXPORT int ZORV_OS_Library_GetProcAddress(ZORV_OS_LIBRARY* library, const char* name, void** address);
ZORV_EXPORT int ZORV_OS_Library_Free(ZORV_OS_LIBRARY* library);

// Critical sections (recursive: the holder may enter again, and leaves as
// often). With memoryCrit the process-wide memory lock is handed out, shared
// by every pool set up with init and never freed (Free of it does nothing);
// without, a new lock from the global record's pool (40 without one).
ZORV_EXPORT int ZORV_OS_CriticalSection_Create(ZORV_OS_CRITICALSECTION** out, bool memoryCrit);
ZORV_EXPORT int ZORV_OS_CriticalSection_Free(ZORV_OS_CRITICALSECTION* lock);
ZORV_EXPORT int ZORV_OS_CriticalSection_Enter(ZORV_OS_CRITICALSECTION* lock);
ZORV_EXPORT int ZORV_OS_CriticalSection_Leave(ZORV_OS_CRITICALSECTION* lock);

// Counting semaphores, starting at 0. Wait blocks until a Signal (signals
// do not cut it short); Signal may come first and is then kept.
ZORV_EXPORT int ZORV_OS_Semaphore_Create(ZORV_OS_SEMAPHORE** out);
ZORV_EXPORT int ZORV_OS_Semaphore_Free(ZORV_OS_SEMAPHORE* sem);
ZORV_EXPORT int ZORV_OS_Semaphore_Wait(ZORV_OS_SEMAPHORE* sem);
ZORV_EXPORT int ZORV_OS_Semaphore_Signal(ZORV_OS_SEMAPHORE* sem, bool unused);

// Threads. Create starts `func(param)` on a new detached thread and stores
// its handle. The thread's stack is 256 KiB, four times the deepest use
// measured on a library thread, or `stackSize` bytes when that is more (name
// and stack memory are not used); a thread ends by
// returning and is never joined, and Destroy does nothing. A priority above
// normal asks for real-time scheduling and silently stays normal without the
// privilege. 36 for a null function or handle, 40 when the thread or its
// start record cannot be had (*handle null).
ZORV_EXPORT int ZORV_OS_Thread_Create(const char* name, ZORV_OS_THREAD_FUNC func, void* param,
                                      ZORV_THREAD_PRIORITY priority, void* stack, int stackSize,
                                      void** handle);
ZORV_EXPORT int ZORV_OS_Thread_Destroy(void* handle);
// The calling thread's own kernel identifier, so that per-thread memory
// counters see only their own thread's allocations.
ZORV_EXPORT int ZORV_OS_Thread_GetCurrentID(unsigned int* id);

// Time: microseconds with millisecond resolution since the first reading in
// the process (also stored in *t when t is not null); it wraps after about
// 71 minutes. ZORV_Time_Get: the same in milliseconds (36 for null). The
// sleeps last at least `ms` milliseconds and always give 0.
ZORV_EXPORT unsigned int ZORV_OS_Time_GetNs(unsigned int* t);
ZORV_EXPORT int ZORV_OS_Time_Sleep(unsigned int ms);
ZORV_EXPORT int ZORV_Time_Get(unsigned int* ms);
ZORV_EXPORT int ZORV_Time_Sleep(unsigned int ms);

}  // extern "C"
