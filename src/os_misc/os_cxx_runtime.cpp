// The two calls of the C++ run-time that the library's own code makes, so
// that the library loads without the C++ standard library (src/CMakeLists.txt
// takes the type information records from its static archive). Built into
// the plain library only; the sanitizer and fuzz builds keep their run-time.
#if defined(ZORV_OWN_CXX_RUNTIME)

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "os_misc/os_misc.h"

namespace {

typedef void (*SizedDelete)(void*, std::size_t);
typedef void (*PlainDelete)(void*);

static_assert(sizeof(std::size_t) == 4, "the sized delete's linker name below is the 32-bit one");
const char kSizedDeleteName[] = "_ZdlPvj";
const char kPlainDeleteName[] = "_ZdlPv";

// What the process's own operator delete is (the host's, when it replaces
// the global one, else the C++ library's), found once.
struct ProcessDelete {
    SizedDelete sized;
    PlainDelete plain;
};

std::atomic<int> gLookedUp{0};
ProcessDelete gProcessDelete{nullptr, nullptr};

ProcessDelete processDelete() {
    if (gLookedUp.load(std::memory_order_acquire) == 0) {
        ProcessDelete found;
        found.sized = reinterpret_cast<SizedDelete>(dlsym(RTLD_DEFAULT, kSizedDeleteName));
        found.plain = reinterpret_cast<PlainDelete>(dlsym(RTLD_DEFAULT, kPlainDeleteName));
        gProcessDelete = found;  // every thread that looks finds the same
        gLookedUp.store(1, std::memory_order_release);
    }
    return gProcessDelete;
}

}  // namespace

// A host that deletes one of the library's objects (it made it with its own
// `new`) reaches the object's deleting destructor here: the memory goes back
// to the operator delete the rest of the process uses, the host's own when
// it replaced the global one. A process without any (a C host, which never
// deletes one) gets the C library's free.
void operator delete(void* memory, std::size_t size) noexcept {
    const ProcessDelete target = processDelete();
    if (target.sized) target.sized(memory, size);
    else if (target.plain) target.plain(memory);
    else std::free(memory);
}

void operator delete(void* memory) noexcept {
    const ProcessDelete target = processDelete();
    if (target.plain) target.plain(memory);
    else std::free(memory);
}

// Called only through a virtual call that reached a pure virtual function:
// a broken object; nothing sensible can follow.
extern "C" void __cxa_pure_virtual() {
    ZORV_OS_Debug_OutputStr("pure virtual function called\n");
    std::abort();
}

#endif  // ZORV_OWN_CXX_RUNTIME
