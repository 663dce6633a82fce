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

// Critical sections (recursive).
ZORV_EXPORT int ZORV_OS_CriticalSection_Create(ZORV_OS_CRITICALSECTION** out, bool memoryCrit);
ZORV_EXPORT int ZORV_OS_CriticalSection_Free(ZORV_OS_CRITICALSECTION* lock);
ZORV_EXPORT int ZORV_OS_CriticalSection_Enter(ZORV_OS_CRITICALSECTION* lock);
ZORV_EXPORT int ZORV_OS_CriticalSection_Leave(ZORV_OS_CRITICALSECTION* lock);

// Counting semaphores.
ZORV_EXPORT int ZORV_OS_Semaphore_Create(ZORV_OS_SEMAPHORE** out);
ZORV_EXPORT int ZORV_OS_Semaphore_Free(ZORV_OS_SEMAPHORE* sem);
ZORV_EXPORT int ZORV_OS_Semaphore_Wait(ZORV_OS_SEMAPHORE* sem);
ZORV_EXPORT int ZORV_OS_Semaphore_Signal(ZORV_OS_SEMAPHORE* sem, bool unused);

// Threads.
ZORV_EXPORT int ZORV_OS_Thread_Create(const char* name, ZORV_OS_THREAD_FUNC func, void* param,
                                      ZORV_THREAD_PRIORITY priority, void* stack, int stackSize,
                                      void** handle);
ZORV_EXPORT int ZORV_OS_Thread_Destroy(void* handle);
// The calling thread's own kernel identifier, so that per-thread memory
// counters see only their own thread's allocations.
ZORV_EXPORT int ZORV_OS_Thread_GetCurrentID(unsigned int* id);

// Time: microseconds with millisecond resolution since the first reading.
ZORV_EXPORT unsigned int ZORV_OS_Time_GetNs(unsigned int* t);
ZORV_EXPORT int ZORV_OS_Time_Sleep(unsigned int ms);
ZORV_EXPORT int ZORV_Time_Get(unsigned int* ms);
ZORV_EXPORT int ZORV_Time_Sleep(unsigned int ms);

}  // extern "C"
