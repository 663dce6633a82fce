// Per-thread counters: each slot of a pool names a thread and a counter that
// every allocation and release that thread makes on the pool changes.
#pragma once

#include <atomic>

#include "memory/memory.h"

namespace ZORV {

// Counter slots registered in any pool. While there are none, allocations skip
// the thread identifier and the slot walk entirely.
extern std::atomic<int> gRegisteredCounters;

// A slot's identifier is written by its own thread without the pool's lock
// and read by every allocating thread; the other fields of a slot are only
// used by the thread whose identifier it holds.
inline unsigned int MemPool::slotThread(int slot) const {
    return __atomic_load_n(&counterThread[slot], __ATOMIC_ACQUIRE);
}

inline void MemPool::countForThread(int delta) {
    if (gRegisteredCounters.load(std::memory_order_relaxed) == 0) return;
    countForThreadSlots(delta);
}

}  // namespace ZORV
