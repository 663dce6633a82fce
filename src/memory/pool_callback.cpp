// The default callbacks of callback mode.
#include "memory/pool_callback.h"

namespace ZORV {

// The default callbacks are the OS layer's heap functions (ZORV_OS_Memory_*),
// taken inline: they are on every allocation of a callback-mode pool.
void* Memory_DefaultMalloc(unsigned int size, unsigned int) { return os::heapAlloc(static_cast<int>(size)); }

void* Memory_DefaultRealloc(void* ptr, unsigned int size, unsigned int) {
    return os::heapRealloc(ptr, static_cast<int>(size));
}

void Memory_DefaultFree(void* ptr, unsigned int) { os::heapFree(ptr); }

}  // namespace ZORV
