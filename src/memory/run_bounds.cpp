// Claiming and giving back the slots of the table of run bounds.
#include "memory/run_bounds.h"

namespace ZORV {

BoundsSlot gBoundsSlots[kBoundsSlots];

// A slot still held for this address (a record that was moved away without
// close) is taken over rather than shadowed by a second one.
void attachBounds(const MemPool* pool) {
    uintptr_t key = reinterpret_cast<uintptr_t>(pool);
    if (BoundsSlot* held = slotOf(pool)) {
        held->bounds.reset();
        held->bounds.remember(*pool);
        return;
    }
    unsigned int first = firstSlotFor(key);
    for (unsigned int probe = 0; probe < kBoundsSlots; probe++) {
        BoundsSlot& slot = gBoundsSlots[(first + probe) & (kBoundsSlots - 1)];
        uintptr_t held = slotKey(slot);
        if (held != kFreeSlot && held != kReturnedSlot) continue;
        if (__atomic_compare_exchange_n(&slot.pool, &held, key, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            slot.bounds.reset();
            slot.bounds.remember(*pool);
            return;
        }
    }
}

void detachBounds(const MemPool* pool) {
    BoundsSlot* slot = slotOf(pool);
    if (slot) __atomic_store_n(&slot->pool, kReturnedSlot, __ATOMIC_RELEASE);
}

}  // namespace ZORV
