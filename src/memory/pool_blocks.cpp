// Block mode: marking runs through the exported set, the bounds lowered
// after a free, and the test for growing a block in place.
#include "memory/pool_blocks.h"

namespace ZORV {

int MemPool::set(int firstBlock, int used, int count) {
    RunBounds* bounds = boundsOf(this);
    int hint = markRun(bounds, firstBlock, used != 0, count);
    if (bounds) bounds->remember(*this);
    return hint;
}

// Blocks firstBlock to firstBlock + count - 1 were just freed. The run they
// now belong to, looked at a short way to either side, says which lengths
// may start where: beyond that reach the run's start is taken at the hint
// and its length as unlimited, both of which only lower the bounds further.
void MemPool::lowerBoundsAround(RunBounds* bounds, int firstBlock, int count) const {
    const int kReach = 32;
    int end = firstBlock + count < numBlocks ? firstBlock + count : numBlocks;
    if (firstBlock < 0 || firstBlock >= end) return;
    const BlockBitmap bits(bitmap, numBlocks);
    int start = firstBlock;
    if (firstBlock > 0 && !bits.used(firstBlock - 1)) {
        int leftLimit = firstBlock > kReach ? firstBlock - kReach : 0;
        int lastUsed = bits.lastUsedBefore(firstBlock - 1, leftLimit);
        start = lastUsed >= leftLimit ? lastUsed + 1 : leftLimit == 0 ? 0 : firstFree;
    }
    if (bounds->highest() <= start) return;
    int longest = end - start;
    if (end < numBlocks && !bits.used(end)) {
        int rightLimit = numBlocks - end > kReach ? end + kReach : numBlocks;
        int runEnd = bits.nextUsed(end + 1, rightLimit);
        bool endSeen = runEnd < rightLimit || rightLimit == numBlocks;
        longest = endSeen ? runEnd - start : RunBounds::kAnyLength;
    }
    bounds->lowerUpTo(longest, start);
}

bool MemPool::runIsFree(int first, int need) {
    if (first < 0 || first + need > numBlocks) return false;
    return BlockBitmap(bitmap, numBlocks).nextUsed(first, first + need) == first + need;
}

}  // namespace ZORV
