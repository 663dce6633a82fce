// Callback mode: every request goes to the pool's three callbacks, with the
// pool's 16-byte header in front of the caller's bytes. The default callbacks
// are the system heap, called here directly: they sit on every allocation of
// a callback-mode pool.
#pragma once

#include "memory/memory.h"
#include "os_misc/os_lock.h"

namespace ZORV {

// `gross` bytes (header included) from the allocation callback, or null.
inline void* allocThroughCallback(const MemPool& pool, int gross, unsigned int type) {
    return pool.allocCallback == &Memory_DefaultMalloc ? os::heapAlloc(gross)
                                                       : pool.allocCallback(static_cast<unsigned int>(gross), type);
}

// The block at `header` resized to `gross` bytes, or null with the old block
// left as it was.
inline void* reallocThroughCallback(const MemPool& pool, void* header, int gross, unsigned int type) {
    return pool.reallocCallback(header, static_cast<unsigned int>(gross), type);
}

inline void releaseThroughCallback(const MemPool& pool, void* header, unsigned int type) {
    if (pool.freeCallback == &Memory_DefaultFree) os::heapFree(header);
    else pool.freeCallback(header, type);
}

}  // namespace ZORV
