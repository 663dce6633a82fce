// The real calls behind the OS layer's seam (os_calls.h).
#include "os_misc/os_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZORV {

namespace {

// The C library's calls whose own signatures differ from the table's
// (variadic, or renamed for 64-bit file offsets) are wrapped.
int openDevice(const char* path, int flags) { return ::open(path, flags); }
int controlDevice(int descriptor, unsigned long request, void* argument) {
    return ::ioctl(descriptor, request, argument);
}
long kernelThreadId() { return syscall(SYS_gettid); }
int controlDescriptor(int descriptor, int command, int argument) { return ::fcntl(descriptor, command, argument); }
int makeEventDescriptor(unsigned int initial, int flags) { return ::eventfd(initial, flags); }
int statPath(const char* path, struct stat* info) { return ::stat(path, info); }
int statDescriptor(int descriptor, struct stat* info) { return ::fstat(descriptor, info); }

// constexpr, so that the table holds the real calls before any code runs,
// static constructors of the host included.
constexpr OsCalls kRealCalls = {
    &pthread_mutexattr_init,
    &pthread_mutexattr_settype,
    &pthread_mutexattr_destroy,
    &pthread_mutex_init,
    &pthread_mutex_destroy,
    &pthread_mutex_lock,
    &pthread_mutex_unlock,
    &pthread_once,
    &sem_init,
    &sem_destroy,
    &sem_wait,
    &sem_post,
    &pthread_create,
    &pthread_detach,
    &pthread_setschedparam,
    &kernelThreadId,
    &clock_gettime,
    &usleep,
    &::close,
    &::write,
    &::poll,
    &controlDescriptor,
    &openDevice,
    &controlDevice,
    &opendir,
    &readdir64,
    &closedir,
    &::readlink,
    &::socket,
    &::connect,
    &::getsockopt,
    &::setsockopt,
    &::send,
    &::recv,
    &::shutdown,
    &::getaddrinfo,
    &::freeaddrinfo,
    &makeEventDescriptor,
    &statPath,
    &statDescriptor,
    &::read,
};

}  // namespace

namespace os {
OsCalls gCalls = kRealCalls;
}  // namespace os

}  // namespace ZORV

extern "C" {
ZORV::OsCalls* ZORV_OS_Calls() { return &ZORV::os::gCalls; }
const ZORV::OsCalls* ZORV_OS_RealCalls() { return &ZORV::kRealCalls; }
}
