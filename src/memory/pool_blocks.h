// Block mode: where the pool places a request (first fit, helped by the run
// bounds) and how it marks runs, so that the hint and the bounds stay true.
// Included by the pool's operations, which these sit on the path of.
#pragma once

#include "memory/block_bitmap.h"
#include "memory/memory.h"
#include "memory/run_bounds.h"

namespace ZORV {

// Blocks that a search passes over in a step or two of bitmap words.
const int kShortRun = 64;

// First fit: the lowest run of `need` free blocks. The search starts at the
// hint or, higher up, at the bound for runs of that length, and records where
// it found one when that was far from where it started. When a search from a
// bound finds nothing, the stretch between the hint and the bound is looked at
// too before the request is refused: the bitmap decides, never the bounds.
__attribute__((always_inline)) inline bool MemPool::findRun(RunBounds* bounds, int need, int* first) {
    if (need <= 0) {
        *first = firstFree;
        return true;
    }
    int from = firstFree;
    if (bounds) {
        int bound = bounds->boundFor(need);
        if (bound > from) from = bound;
    }
    const BlockBitmap bits(bitmap, numBlocks);
    bool found = bits.findRun(from, numBlocks, need, first);
    if (!found && from > firstFree) {
        // Runs that start below the bound end before from + need - 1.
        int end = from - 1 + need < numBlocks ? from - 1 + need : numBlocks;
        if (bits.findRun(firstFree, end, need, first)) {
            bounds->reset();  // a bound was wrong: the bitmap changed behind it
            return true;
        }
    }
    // A run found within two words of the start is as quickly found again.
    if (bounds && !(found && *first - from < kShortRun)) bounds->raiseFrom(need, found ? *first : numBlocks);
    return found;
}

// Every change of the bitmap comes through here, so that the hint and the
// run bounds stay true. Raising a bound is never needed for that, only for
// speed: it is left out where the hint carries it, and for runs short enough
// that a search passes over them in a step or two (a block that is freed
// again soon then costs no work on the bounds either way).
__attribute__((always_inline)) inline int MemPool::markRun(RunBounds* bounds, int firstBlock, bool used, int count) {
    BlockBitmap(bitmap, numBlocks).write(firstBlock, used, count);
    bool atHint = firstBlock == firstFree;
    if (used && atHint) firstFree = firstBlock + count;
    else if (!used && firstBlock < firstFree) firstFree = firstBlock;
    if (bounds && count > 0) {
        if (used) {
            if (!atHint && count >= kShortRun) bounds->raiseWithin(firstBlock, firstBlock + count);
        } else if (bounds->highest() > firstFree) {
            lowerBoundsAround(bounds, firstBlock, count);
        }
    }
    return firstFree;
}

}  // namespace ZORV
