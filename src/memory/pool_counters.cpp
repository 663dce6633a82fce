// Registering, pausing and removing per-thread counters, and adding to them.
#include "memory/pool_counters.h"

#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const char kSource[] = "src/memory";
// Source-line tags of the counter's own pool calls; the pool reports them
// with the source path in its diagnostics.
const int kCounterAddedLine = 86;
const int kCounterRemovedLine = 98;

// The identifier stays 0 if the call does not set it; callers take 0 as no thread, since it also
// marks a free slot.
unsigned int currentThreadId() {
    unsigned int id = 0;
    ZORV_OS_Thread_GetCurrentID(&id);
    return id;
}

}  // namespace

// Counts slots across all pools, so one registration anywhere makes allocations in each pool walk
// their slots.
std::atomic<int> gRegisteredCounters{0};

// Does not stop at the first match: a thread may hold several counters, and each unpaused one gets
// the change.
void MemPool::countForThreadSlots(int delta) {
    unsigned int id = currentThreadId();
    if (id == 0) return;
    for (int slot = 0; slot < kCounterSlots; slot++) {
        if (slotThread(slot) == id && !counterPaused[slot] && counterTarget[slot])
            *counterTarget[slot] += static_cast<unsigned int>(delta);
    }
}

// With no free slot the call still returns ZORV_OK and the counter is left unchanged.
int MemPool::addCounter(unsigned int* counter, const char*, int) {
    unsigned int id = currentThreadId();
    if (id == 0) return ZORV_OK;
    for (int slot = 0; slot < kCounterSlots; slot++) {
        // Claiming the slot in one step keeps two threads registering at the
        // same moment from taking the same free slot.
        unsigned int expected = 0;
        if (slotThread(slot) == 0 &&
            __atomic_compare_exchange_n(&counterThread[slot], &expected, id, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            counterTarget[slot] = counter;
            counterPaused[slot] = 0;
            gRegisteredCounters.fetch_add(1, std::memory_order_relaxed);
            return ZORV_OK;
        }
    }
    return ZORV_OK;
}

// Must run on the thread that registered the counter, as slots are matched by the current thread
// too.
int MemPool::removeCounter(unsigned int* counter, const char*, int) {
    unsigned int id = currentThreadId();
    for (int slot = 0; slot < kCounterSlots; slot++) {
        if (slotThread(slot) == id && counterTarget[slot] == counter) {
            // Cleared before the identifier, because once that reads 0 another thread may claim
            // the slot and write these fields.
            counterTarget[slot] = nullptr;
            counterPaused[slot] = 0;
            __atomic_store_n(&counterThread[slot], 0u, __ATOMIC_RELEASE);
            gRegisteredCounters.fetch_sub(1, std::memory_order_relaxed);
            return ZORV_OK;
        }
    }
    return ZORV_OK;
}

// Keeps the slot; changes made during a pause are not added later.
int MemPool::pauseCounter(unsigned int* counter, bool pause, const char*, int) {
    unsigned int id = currentThreadId();
    for (int slot = 0; slot < kCounterSlots; slot++) {
        if (slotThread(slot) == id && counterTarget[slot] == counter) {
            counterPaused[slot] = pause ? 1 : 0;
            return ZORV_OK;
        }
    }
    return ZORV_OK;
}

// The slot holds the address of count, so the object must stay in place while registered.
LocalMemoryCounter::LocalMemoryCounter() : count(0) {
    MemPool* pool = globalPool();
    if (pool) pool->addCounter(&count, kSource, kCounterAddedLine);
}

// Without this the pool would go on writing to a destroyed object.
LocalMemoryCounter::~LocalMemoryCounter() { remove(); }

// A repeated call finds no matching slot and does nothing, so calling this before destruction is
// harmless.
void LocalMemoryCounter::remove() {
    MemPool* pool = globalPool();
    if (pool) pool->removeCounter(&count, kSource, kCounterRemovedLine);
}

}  // namespace ZORV
