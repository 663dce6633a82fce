// Loads the library with dlopen, as an engine loads a plug-in, and leaves a
// host-name lookup stuck in the system's resolver (a getaddrinfo that does
// not return) after the connection gave up on it. Then, by the first
// argument:
//   exit    returns from main at once: the process must end although the
//           lookup thread is still inside the resolver;
//   unload  closes the library, lets the lookup end, waits until the lookup
//           thread has run back through the library's code, and returns:
//           the library must still be mapped then (else that thread faults).
// Exit code 0 when all went as it must; 2 to 5 name the step that did not.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "os_misc/os_calls.h"

namespace {

// Never destroyed: a condition variable cannot be destroyed under the
// thread that still waits on it when the process exits.
std::mutex& gMutex = *new std::mutex;
std::condition_variable& gChanged = *new std::condition_variable;
bool gReleased = false;
bool gEntered = false;
// Numeric lookups (made on the caller's thread, before any lookup thread)
// are answered by the system; every other one sticks.
int stuckLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    if (hints && (hints->ai_flags & AI_NUMERICHOST)) return getaddrinfo(host, service, hints, result);
    *result = nullptr;
    std::unique_lock<std::mutex> lock(gMutex);
    gEntered = true;
    gChanged.notify_all();
    gChanged.wait(lock, [] { return gReleased; });
    return EAI_NONAME;
}

template <typename T>
T symbol(void* library, const char* name) {
    return reinterpret_cast<T>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s exit|unload LIBRARY\n", argv[0]);
        return 1;
    }
    bool unload = std::strcmp(argv[1], "unload") == 0;
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto table = symbol<ZORV::OsCalls* (*)()>(library, "ZORV_OS_Calls");
    auto setTimeout = symbol<int (*)(int)>(library, "ZORV_Net_SetTimeout");
    auto connect = symbol<int (*)(const char*, unsigned short, void**)>(library, "ZORV_OS_Net_Connect");
    if (!table || !setTimeout || !connect) return 2;
    table()->getaddrinfo = &stuckLookup;

    setTimeout(200);
    void* connection = nullptr;
    int rc = connect("stuck.invalid", 80, &connection);
    std::printf("connect %d\n", rc);
    std::fflush(stdout);
    if (rc == 0) return 3;
    {
        std::unique_lock<std::mutex> lock(gMutex);
        if (!gEntered) return 3;
    }
    if (!unload) return 0;

    if (dlclose(library) != 0) return 4;
    if (!dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD)) {
        std::fprintf(stderr, "the library was unmapped under a running lookup\n");
        return 5;
    }
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReleased = true;
        gChanged.notify_all();
    }
    // Time for the lookup thread to run back through the library and end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("unloaded\n");
    return 0;
}
