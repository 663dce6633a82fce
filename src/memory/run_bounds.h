// Where runs of free blocks can start in a block-mode pool, kept beside the
// pool's record (the record has no room for them) so that a search for a long
// run need not walk the words that cannot hold one.
#pragma once

#include <cstdint>

#include "memory/memory.h"

namespace ZORV {

// Where runs of free blocks can start, by their length: no run of n free
// blocks starts below the bound for n. A run of n + 1 free blocks holds one of
// n, so the bound never falls as the length grows, and it is kept as a few
// steps over the lengths. A search starts at the bound and raises it to what
// it found, marking blocks used lifts bounds that lay on them, and freeing
// lowers the bounds of the lengths the freed run can now hold. A bound lower
// than it could be is still true, so where the steps run out of room the
// lower of two neighbours serves for both.
//
// The pool's record is the host's, who may change it without the pool's
// calls: free blocks by clearing their bits, empty the pool, move the record
// to another address and back. So the bounds keep what the record looked like
// when the pool last left it; a record that no longer looks so has been
// changed behind them, and they start afresh from the hint.
struct RunBounds {
    enum { kMaxSteps = 16 };
    // What the record looked like: a host that frees blocks behind the
    // pool's back lowers the hint or the blocks in use (or both), a host that
    // empties it does both, and a record moved in from elsewhere differs in
    // them or in its bitmap. First, beside the slot's key: every call reads
    // them.
    const unsigned char* seenBitmap;
    int seenHint, seenBlocksInUse;
    int steps;
    int fromLength[kMaxSteps];  // step i: lengths fromLength[i] to fromLength[i + 1] - 1; the last one has no end
    int lowest[kMaxSteps];      // the step's bound, never falling from one step to the next

    void reset() {
        steps = 1;
        fromLength[0] = 1;
        lowest[0] = 0;
    }

    // The record as the pool's last call left it.
    void remember(const MemPool& pool) {
        seenBitmap = pool.bitmap;
        seenHint = pool.firstFree;
        seenBlocksInUse = pool.blocksInUse;
    }
    bool stillAsLeft(const MemPool& pool) const {
        return seenHint == pool.firstFree && seenBlocksInUse == pool.blocksInUse && seenBitmap == pool.bitmap;
    }

    int boundFor(int length) const { return lowest[stepOf(length)]; }
    int highest() const { return lowest[steps - 1]; }

    // No run of `length` or more free blocks starts below `start`.
    void raiseFrom(int length, int start) {
        int step = stepOf(length);
        if (lowest[step] >= start) return;
        if (fromLength[step] < length) {
            if (steps < kMaxSteps) insertStep(step + 1, length, lowest[step]);
            step++;  // without room the shorter lengths of the step keep their lower bound
        }
        for (; step < steps && lowest[step] < start; step++) lowest[step] = start;
        mergeEqualSteps();
    }

    // Blocks first to end - 1 are now used: no run starts on them.
    void raiseWithin(int first, int end) {
        bool changed = false;
        for (int step = 0; step < steps; step++) {
            if (lowest[step] >= first && lowest[step] < end) {
                lowest[step] = end;
                changed = true;
            }
        }
        if (changed) mergeEqualSteps();
    }

    // Runs of up to `length` free blocks (INT_MAX: of any length) may now
    // start at `start`.
    void lowerUpTo(int length, int start) {
        int step = stepOf(length);
        if (lowest[step] <= start) return;
        bool stepGoesOn = step + 1 < steps ? fromLength[step + 1] - 1 > length : length != kAnyLength;
        if (stepGoesOn && steps < kMaxSteps) insertStep(step + 1, length + 1, lowest[step]);
        for (; step >= 0 && lowest[step] > start; step--) lowest[step] = start;
        mergeEqualSteps();
    }

    static const int kAnyLength = 0x7FFFFFFF;

private:
    int stepOf(int length) const {
        int step = steps - 1;
        while (step > 0 && fromLength[step] > length) step--;
        return step;
    }
    void insertStep(int at, int length, int start) {
        for (int step = steps; step > at; step--) {
            fromLength[step] = fromLength[step - 1];
            lowest[step] = lowest[step - 1];
        }
        fromLength[at] = length;
        lowest[at] = start;
        steps++;
    }
    void mergeEqualSteps() {
        int kept = 1;
        for (int step = 1; step < steps; step++) {
            if (lowest[step] == lowest[kept - 1]) continue;
            fromLength[kept] = fromLength[step];
            lowest[kept] = lowest[step];
            kept++;
        }
        steps = kept;
    }
};

// The run bounds of the pools that are set up, keyed by the pool's address
// (the pool's record has no room for them). A slot is claimed by init and
// initCustom and given back by close, each of which runs while no other
// thread uses that pool; the bounds themselves are only used under the
// pool's lock. Other pools look their slot up at the same time, so the key is
// read and written atomically and a slot given back keeps the probe chain
// going. A pool that finds no free slot runs without bounds: its searches
// start at the hint and choose the same blocks.
struct BoundsSlot {
    uintptr_t pool;
    RunBounds bounds;
};
const uintptr_t kFreeSlot = 0;
const uintptr_t kReturnedSlot = 1;
const unsigned int kBoundsSlots = 128;
extern BoundsSlot gBoundsSlots[kBoundsSlots];

inline unsigned int firstSlotFor(uintptr_t pool) {
    return (static_cast<uint32_t>(pool) * 2654435761u) >> 25;  // 7 bits: 128 slots
}
static_assert(kBoundsSlots == 128, "the slot hash yields 7 bits");

inline uintptr_t slotKey(const BoundsSlot& slot) { return __atomic_load_n(&slot.pool, __ATOMIC_ACQUIRE); }

inline BoundsSlot* slotOf(const MemPool* pool) {
    uintptr_t key = reinterpret_cast<uintptr_t>(pool);
    unsigned int first = firstSlotFor(key);
    for (unsigned int probe = 0; probe < kBoundsSlots; probe++) {
        BoundsSlot& slot = gBoundsSlots[(first + probe) & (kBoundsSlots - 1)];
        uintptr_t held = slotKey(slot);
        if (held == key) return &slot;
        if (held == kFreeSlot) return nullptr;
    }
    return nullptr;
}

// The bounds of `pool`, started afresh when the record was changed without the
// pool's calls since it last left it; null for a pool without a slot (its
// searches start at the hint and choose the same blocks). On every call of a
// block-mode pool, so inline.
inline RunBounds* boundsOf(const MemPool* pool) {
    BoundsSlot* slot = slotOf(pool);
    if (!slot) return nullptr;
    if (!slot->bounds.stillAsLeft(*pool)) {
        slot->bounds.reset();
        slot->bounds.remember(*pool);
    }
    return &slot->bounds;
}
// Claims a slot for a pool that init or initCustom just set up (or takes over
// one still held for its address); detach gives it back at close.
void attachBounds(const MemPool* pool);
void detachBounds(const MemPool* pool);

}  // namespace ZORV
