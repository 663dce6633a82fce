// The one seam under the OS layer: every call the library makes to the kernel
// or the C library for CD devices, sockets, name lookup, threads, semaphores,
// locks, time and sleeping goes through this table of functions. It holds the
// real calls from the start; only tests replace entries, to run the library
// on a simulated device or to make a call fail the way the system can
// (tests/support/os_calls_swap.h swaps one entry for a scope). Not part of
// the host interface, and not installed.
//
// Entries are read on every call, without a lock: swap them only while no
// thread of the library runs, and put the real call back before such threads
// start again.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "base/zorv_base.h"

namespace ZORV {

struct OsCalls {
    // Locks.
    int (*mutexattrInit)(pthread_mutexattr_t* attributes);
    int (*mutexattrSettype)(pthread_mutexattr_t* attributes, int type);
    int (*mutexattrDestroy)(pthread_mutexattr_t* attributes);
    int (*mutexInit)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
    int (*mutexDestroy)(pthread_mutex_t* mutex);
    int (*mutexLock)(pthread_mutex_t* mutex);
    int (*mutexUnlock)(pthread_mutex_t* mutex);
    int (*once)(pthread_once_t* control, void (*initialise)());

    // Semaphores.
    int (*semInit)(sem_t* semaphore, int shared, unsigned int value);
    int (*semDestroy)(sem_t* semaphore);
    int (*semWait)(sem_t* semaphore);
    int (*semPost)(sem_t* semaphore);

    // Threads.
    int (*threadCreate)(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument);
    int (*threadDetach)(pthread_t thread);
    int (*threadSetSchedParam)(pthread_t thread, int policy, const sched_param* param);
    long (*threadKernelId)();

    // Time and sleeping. The wall clock (CLOCK_REALTIME) serves ZORV_OS_Time;
    // the monotonic one bounds the socket layer's waits.
    int (*clockGetTime)(clockid_t clock, timespec* now);
    int (*sleepMicroseconds)(useconds_t microseconds);

    // Descriptors of every kind (a drive, a socket, a lookup's signal).
    int (*close)(int descriptor);
    ssize_t (*write)(int descriptor, const void* bytes, size_t count);
    int (*poll)(pollfd* entries, nfds_t count, int timeoutMs);
    int (*fcntl)(int descriptor, int command, int argument);

    // CD devices: the listing of /dev and the drive's descriptor.
    int (*open)(const char* path, int flags);
    int (*ioctl)(int descriptor, unsigned long request, void* argument);
    DIR* (*opendir)(const char* path);
    dirent64* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    // The target of a symbolic link (not terminated), -1 for a path that is
    // not one: a drive's other names (/dev/cdrom linking to /dev/sr0).
    ssize_t (*readlink)(const char* path, char* target, size_t size);

    // Sockets.
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int descriptor, const sockaddr* address, socklen_t length);
    int (*getsockopt)(int descriptor, int level, int name, void* value, socklen_t* length);
    int (*setsockopt)(int descriptor, int level, int name, const void* value, socklen_t length);
    ssize_t (*send)(int descriptor, const void* bytes, size_t count, int flags);
    ssize_t (*recv)(int descriptor, void* bytes, size_t count, int flags);
    int (*shutdown)(int descriptor, int how);

    // Name lookup, and the descriptor a lookup thread signals its answer on.
    int (*getaddrinfo)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
    void (*freeaddrinfo)(addrinfo* list);
    int (*eventfd)(unsigned int initial, int flags);

    // Files the host names (the trust anchor of https streams).
    int (*stat)(const char* path, struct stat* info);
    int (*fstat)(int descriptor, struct stat* info);
    ssize_t (*read)(int descriptor, void* bytes, size_t count);
};

namespace os {
// The table the library calls through.
extern OsCalls gCalls;
inline const OsCalls& calls() { return gCalls; }
}  // namespace os

}  // namespace ZORV

extern "C" {
// The table, for tests to swap entries in; every entry holds the real call
// until a test changes it.
ZORV_EXPORT ZORV::OsCalls* ZORV_OS_Calls();
// The real calls, for a test to put back or to pass on to.
ZORV_EXPORT const ZORV::OsCalls* ZORV_OS_RealCalls();
}
