// The memory pool: callback mode (the system heap or the host's callbacks,
// with a 16-byte header in front of each block) and block mode (a fixed
// region of equal blocks, one bitmap bit each, first-fit).
#include "memory/memory.h"

#include <atomic>
#include <cstring>

#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const char kSource[] = "src/memory";

// Blocks that a search passes over in a step or two of bitmap words.
const int kShortRun = 64;
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kCounterAddedLine = 86;
const int kCounterRemovedLine = 98;
const int kBitmapTakenLine = 255;
const int kBitmapFreedLine = 305;
const int kHeaderTakenLine = 583;
const int kHeaderFreedLine = 695;

// Counter slots registered in any pool. While there are none, allocations skip
// the thread identifier and the slot walk entirely.
std::atomic<int> gRegisteredCounters{0};

// The pool's critical section around one operation. A pool that has none
// (constructed but never set up) runs unlocked.
class PoolLock {
public:
    explicit PoolLock(ZORV_OS_CRITICALSECTION* crit) : crit_(crit) {
        if (crit_) os::enterLock(crit_);
    }
    ~PoolLock() {
        if (crit_) os::leaveLock(crit_);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    ZORV_OS_CRITICALSECTION* crit_;
};

bool isPowerOfTwo(int value) { return value > 0 && (value & (value - 1)) == 0; }

int divideRoundingUp(unsigned int value, unsigned int divisor) {
    return static_cast<int>((value + divisor - 1) / divisor);
}

// Blocks for `bytes`: block sizes are powers of two, so a shift serves.
inline int blocksFor(unsigned int bytes, unsigned int blockSize) {
    if ((blockSize & (blockSize - 1)) != 0) return divideRoundingUp(bytes, blockSize);
    return static_cast<int>((bytes + blockSize - 1) >> __builtin_ctz(blockSize));
}

unsigned int currentThreadId() {
    unsigned int id = 0;
    ZORV_OS_Thread_GetCurrentID(&id);
    return id;
}

}  // namespace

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
    int steps;
    int fromLength[kMaxSteps];  // step i: lengths fromLength[i] to fromLength[i + 1] - 1; the last one has no end
    int lowest[kMaxSteps];      // the step's bound, never falling from one step to the next
    // What the record looked like: a host that frees blocks behind the
    // pool's back lowers the hint or the blocks in use (or both), a host that
    // empties it does both, and a record moved in from elsewhere differs in
    // them or in its bitmap.
    const unsigned char* seenBitmap;
    int seenHint, seenBlocksInUse;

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

namespace {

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
BoundsSlot gBoundsSlots[kBoundsSlots];

inline unsigned int firstSlotFor(uintptr_t pool) {
    return (static_cast<uint32_t>(pool) * 2654435761u) >> 25;  // 7 bits: 128 slots
}
static_assert(kBoundsSlots == 128, "the slot hash yields 7 bits");

inline uintptr_t slotKey(const BoundsSlot& slot) { return __atomic_load_n(&slot.pool, __ATOMIC_ACQUIRE); }

BoundsSlot* slotOf(const MemPool* pool) {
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

// The pool's bounds, started afresh when the record was changed without the
// pool's calls since it last left it; null for a pool without a slot.
inline RunBounds* boundsOf(const MemPool* pool) {
    BoundsSlot* slot = slotOf(pool);
    if (!slot) return nullptr;
    if (!slot->bounds.stillAsLeft(*pool)) {
        slot->bounds.reset();
        slot->bounds.remember(*pool);
    }
    return &slot->bounds;
}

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

}  // namespace

struct MemPool::Header {
    int size;        // requested bytes
    int blocks;      // 0 in callback mode
    int firstBlock;  // block mode only
    int unused;
};


// The default callbacks are the OS layer's heap functions (ZORV_OS_Memory_*),
// taken inline: they are on every allocation of a callback-mode pool.
void* Memory_DefaultMalloc(unsigned int size, unsigned int) { return os::heapAlloc(static_cast<int>(size)); }

void* Memory_DefaultRealloc(void* ptr, unsigned int size, unsigned int) {
    return os::heapRealloc(ptr, static_cast<int>(size));
}

void Memory_DefaultFree(void* ptr, unsigned int) { os::heapFree(ptr); }

MemPool::MemPool()
    : bitmap(nullptr), base(nullptr), headersOutside(false), poolSize(0), numBlocks(0), blocksInUse(0),
      peakBlocksInUse(0), bytesInUse(0), peakBytesInUse(0), peakBlocksBytes(0), peakWaste(0), firstFree(0),
      counterThread{}, counterTarget{}, counterPaused{}, allocCallback(&Memory_DefaultMalloc),
      reallocCallback(&Memory_DefaultRealloc), freeCallback(&Memory_DefaultFree), crit(nullptr), blockSize(0) {}

inline MemPool::Header* MemPool::headerOf(void* ptr) {
    if (headersOutside) return static_cast<Header*>(ptr);
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(ptr) - kHeaderSize);
}

inline void* MemPool::userPointer(Header* header) {
    static_assert(sizeof(Header) == kHeaderSize, "block header is 16 bytes");
    if (headersOutside) return header;
    return reinterpret_cast<unsigned char*>(header) + kHeaderSize;
}

// The bits only: a masked first and last byte, whole bytes between.
inline void MemPool::writeBits(int firstBlock, bool used, int count) {
    if (count <= 0) return;
    int end = firstBlock + count;
    int firstByte = firstBlock >> 3;
    int lastByte = (end - 1) >> 3;
    unsigned int head = (0xFFu << (firstBlock & 7)) & 0xFFu;
    unsigned int tail = 0xFFu >> (7 - ((end - 1) & 7));
    if (firstByte == lastByte) head &= tail;
    if (used) bitmap[firstByte] |= static_cast<unsigned char>(head);
    else bitmap[firstByte] &= static_cast<unsigned char>(~head);
    if (firstByte == lastByte) return;
    unsigned char fill = used ? 0xFF : 0x00;
    if (lastByte - firstByte <= 8) {
        for (int byte = firstByte + 1; byte < lastByte; byte++) bitmap[byte] = fill;
    } else {
        memset(bitmap + firstByte + 1, fill, static_cast<size_t>(lastByte - firstByte - 1));
    }
    if (used) bitmap[lastByte] |= static_cast<unsigned char>(tail);
    else bitmap[lastByte] &= static_cast<unsigned char>(~tail);
}

// Every change of the bitmap comes through here, so that the hint and the
// run bounds stay true. Raising a bound is never needed for that, only for
// speed: it is left out where the hint carries it, and for runs short enough
// that a search passes over them in a step or two (a block that is freed
// again soon then costs no work on the bounds either way).
__attribute__((always_inline)) inline int MemPool::markRun(RunBounds* bounds, int firstBlock, bool used, int count) {
    writeBits(firstBlock, used, count);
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

int MemPool::set(int firstBlock, int used, int count) {
    RunBounds* bounds = boundsOf(this);
    int hint = markRun(bounds, firstBlock, used != 0, count);
    if (bounds) bounds->remember(*this);
    return hint;
}

namespace {

// Bitmap word `index` (blocks 32 x index to 32 x index + 31, least
// significant bit first). Bytes past the end of the bitmap read as used.
inline uint32_t bitmapWord(const unsigned char* bitmap, int bitmapBytes, int index) {
    int byte = index * 4;
    uint32_t word;
    if (byte + 4 <= bitmapBytes) {
        memcpy(&word, bitmap + byte, sizeof(word));
        return word;
    }
    word = 0xFFFFFFFFu;
    for (int i = 0; i < 4 && byte + i < bitmapBytes; i++) {
        word &= ~(0xFFu << (8 * i));
        word |= static_cast<uint32_t>(bitmap[byte + i]) << (8 * i);
    }
    return word;
}

inline uint32_t bitsFrom(int block) { return 0xFFFFFFFFu << (block & 31); }

}  // namespace

// The first used block at or after `from` and before `end`, or `end`.
inline int MemPool::nextUsed(int from, int end) const {
    if (from >= end) return end;
    int bitmapBytes = divideRoundingUp(static_cast<unsigned int>(numBlocks), 8);
    int index = from >> 5;
    uint32_t used = bitmapWord(bitmap, bitmapBytes, index) & bitsFrom(from);
    while (used == 0) {
        index++;
        if (index * 32 >= end) return end;
        used = bitmapWord(bitmap, bitmapBytes, index);
    }
    int block = index * 32 + __builtin_ctz(used);
    return block < end ? block : end;
}

namespace {

// Bit i of the result is set when the free bits i to i + need - 1 of `free`
// are all set (need 1 to 32): the starts of the runs that lie inside the word.
inline uint32_t runStarts(uint32_t free, int need) {
    uint32_t starts = free;
    for (int covered = 1; covered < need;) {
        int shift = covered < need - covered ? covered : need - covered;
        starts &= starts >> shift;
        covered += shift;
    }
    return starts;
}

}  // namespace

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
    bool found = findRunFrom(from, numBlocks, need, first);
    if (!found && from > firstFree) {
        // Runs that start below the bound end before from + need - 1.
        int end = from - 1 + need < numBlocks ? from - 1 + need : numBlocks;
        if (findRunFrom(firstFree, end, need, first)) {
            bounds->reset();  // a bound was wrong: the bitmap changed behind it
            return true;
        }
    }
    // A run found within two words of the start is as quickly found again.
    if (bounds && !(found && *first - from < kShortRun)) bounds->raiseFrom(need, found ? *first : numBlocks);
    return found;
}

// The lowest run of `need` free blocks that starts at `from` or later and
// ends before `end` (at most the number of blocks). The
// bitmap is taken a 32-bit word at a time: a fully used word is passed in one
// step, and the free run carried over from the words before, a run inside the
// word and the run reaching into the next word are each found with a few bit
// operations instead of a visit to every bit.
bool MemPool::findRunFrom(int from, int end, int need, int* first) const {
    if (from >= end) return false;
    int bitmapBytes = divideRoundingUp(static_cast<unsigned int>(numBlocks), 8);
    int lastWord = (end - 1) >> 5;
    int carried = 0;  // free blocks ending at the previous word's last bit
    for (int index = from >> 5; index <= lastWord; index++) {
        uint32_t free = ~bitmapWord(bitmap, bitmapBytes, index);
        if (index == from >> 5) free &= bitsFrom(from);
        if (index == lastWord && (end & 31) != 0) free &= ~bitsFrom(end);
        if (free == 0) {
            carried = 0;
            continue;
        }
        if (free == 0xFFFFFFFFu) {
            carried += 32;
            if (carried >= need) {
                *first = index * 32 + 32 - carried;
                return true;
            }
            continue;
        }
        int leading = __builtin_ctz(~free);
        if (carried + leading >= need) {
            *first = index * 32 - carried;
            return true;
        }
        if (need <= 32) {
            uint32_t starts = runStarts(free, need);
            if (starts != 0) {
                *first = index * 32 + __builtin_ctz(starts);
                return true;
            }
        }
        carried = __builtin_clz(~free);
    }
    return false;
}

inline bool MemPool::blockIsUsed(int block) const { return (bitmap[block >> 3] >> (block & 7)) & 1; }

// The last used block before `end` and at or after `from`, or from - 1.
inline int MemPool::lastUsedBefore(int end, int from) const {
    if (end <= from) return from - 1;
    int bitmapBytes = divideRoundingUp(static_cast<unsigned int>(numBlocks), 8);
    int index = (end - 1) >> 5;
    uint32_t used = bitmapWord(bitmap, bitmapBytes, index) & (0xFFFFFFFFu >> (31 - ((end - 1) & 31)));
    while (used == 0) {
        if (index * 32 <= from) return from - 1;
        index--;
        used = bitmapWord(bitmap, bitmapBytes, index);
    }
    int block = index * 32 + 31 - __builtin_clz(used);
    return block >= from ? block : from - 1;
}

// Blocks firstBlock to firstBlock + count - 1 were just freed. The run they
// now belong to, looked at a short way to either side, says which lengths
// may start where: beyond that reach the run's start is taken at the hint
// and its length as unlimited, both of which only lower the bounds further.
void MemPool::lowerBoundsAround(RunBounds* bounds, int firstBlock, int count) const {
    const int kReach = 32;
    int end = firstBlock + count < numBlocks ? firstBlock + count : numBlocks;
    if (firstBlock < 0 || firstBlock >= end) return;
    int start = firstBlock;
    if (firstBlock > 0 && !blockIsUsed(firstBlock - 1)) {
        int leftLimit = firstBlock > kReach ? firstBlock - kReach : 0;
        int lastUsed = lastUsedBefore(firstBlock - 1, leftLimit);
        start = lastUsed >= leftLimit ? lastUsed + 1 : leftLimit == 0 ? 0 : firstFree;
    }
    if (bounds->highest() <= start) return;
    int longest = end - start;
    if (end < numBlocks && !blockIsUsed(end)) {
        int rightLimit = numBlocks - end > kReach ? end + kReach : numBlocks;
        int runEnd = nextUsed(end + 1, rightLimit);
        bool endSeen = runEnd < rightLimit || rightLimit == numBlocks;
        longest = endSeen ? runEnd - start : RunBounds::kAnyLength;
    }
    bounds->lowerUpTo(longest, start);
}

bool MemPool::runIsFree(int first, int need) {
    if (first < 0 || first + need > numBlocks) return false;
    return nextUsed(first, first + need) == first + need;
}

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

void MemPool::countForThreadSlots(int delta) {
    unsigned int id = currentThreadId();
    if (id == 0) return;
    for (int slot = 0; slot < kCounterSlots; slot++) {
        if (slotThread(slot) == id && !counterPaused[slot] && counterTarget[slot])
            *counterTarget[slot] += static_cast<unsigned int>(delta);
    }
}

// Adds (sign 1) or removes (sign -1) a block's size and blocks from the
// statistics and this thread's counters.
inline void MemPool::account(Header* header, int sign) {
    bytesInUse += sign * header->size;
    blocksInUse += sign * header->blocks;
    countForThread(sign * header->size);
    if (sign < 0) return;
    if (bytesInUse > peakBytesInUse) peakBytesInUse = bytesInUse;
    if (blocksInUse > peakBlocksInUse) {
        peakBlocksInUse = blocksInUse;
        peakBlocksBytes = peakBlocksInUse * blockSize;
        peakWaste = peakBlocksBytes - peakBytesInUse;
    }
}

void* MemPool::alloc(int size, const char*, int, unsigned int type) {
    if (size < 0 || size > 0x7FFFFFFF - kHeaderSize) return nullptr;
    PoolLock lock(crit);
    int gross = headersOutside ? size : size + kHeaderSize;
    Header* header = nullptr;
    RunBounds* bounds = nullptr;
    int blocks = 0;
    if (allocCallback) {
        // The default callback is the heap itself, called here without the
        // indirect call: it sits on every allocation of a callback-mode pool.
        header = static_cast<Header*>(allocCallback == &Memory_DefaultMalloc
                                          ? os::heapAlloc(gross)
                                          : allocCallback(static_cast<unsigned int>(gross), type));
    } else {
        if (blockSize <= 0 || !bitmap) return nullptr;
        int need = blocksFor(static_cast<unsigned int>(gross), static_cast<unsigned int>(blockSize));
        bounds = boundsOf(this);
        int first = 0;
        if (!findRun(bounds, need, &first)) return nullptr;
        markRun(bounds, first, true, need);
        if (headersOutside) {
            MemPool* headerPool = globalPool();
            header = headerPool && headerPool != this
                         ? static_cast<Header*>(headerPool->alloc(kHeaderSize, kSource, kHeaderTakenLine, 0))
                         : nullptr;
            if (!header) {
                markRun(bounds, first, false, need);  // the run goes back rather than leaking
                return nullptr;
            }
        } else {
            header = reinterpret_cast<Header*>(base + first * blockSize);
        }
        header->firstBlock = first;
        blocks = need;
    }
    if (!header) return nullptr;
    header->size = size;
    header->blocks = blocks;
    account(header, 1);
    if (bounds) bounds->remember(*this);
    return userPointer(header);
}

void* MemPool::calloc(int size, const char* file, int line, unsigned int type) {
    void* ptr = alloc(size, file, line, type);
    if (ptr && !headersOutside) memset(ptr, 0, static_cast<size_t>(size));
    return ptr;
}

int MemPool::free(void* ptr, const char*, int, unsigned int type) {
    if (!ptr) return ZORV_OK;
    Header* header;
    {
        PoolLock lock(crit);
        header = headerOf(ptr);
        // Block mode: the bounds are checked against the record before this
        // call changes it.
        RunBounds* bounds = freeCallback ? nullptr : boundsOf(this);
        account(header, -1);
        if (freeCallback == &Memory_DefaultFree) os::heapFree(header);
        else if (freeCallback) freeCallback(header, type);
        else {
            markRun(bounds, header->firstBlock, false, header->blocks);
            if (bounds) bounds->remember(*this);
        }
    }
    if (headersOutside) {
        MemPool* headerPool = globalPool();
        if (headerPool && headerPool != this) headerPool->free(header, kSource, kHeaderFreedLine, 0);
    }
    return ZORV_OK;
}

void* MemPool::realloc(void* ptr, int size, const char* file, int line, unsigned int type) {
    if (!ptr) return alloc(size, file, line, 0);
    if (size < 0 || size > 0x7FFFFFFF - kHeaderSize) return nullptr;
    PoolLock lock(crit);
    if (!reallocCallback && (blockSize <= 0 || !bitmap)) return nullptr;
    Header* header = headerOf(ptr);
    int oldSize = header->size;
    int oldBlocks = header->blocks;
    RunBounds* bounds = reallocCallback ? nullptr : boundsOf(this);
    account(header, -1);
    int gross = headersOutside ? size : size + kHeaderSize;
    int blocks = 0;
    if (reallocCallback) {
        Header* moved = static_cast<Header*>(reallocCallback(header, static_cast<unsigned int>(gross), type));
        if (!moved) {
            account(header, 1);  // the old block stays valid and counted
            return nullptr;
        }
        header = moved;
    } else {
        int need = blocksFor(static_cast<unsigned int>(gross), static_cast<unsigned int>(blockSize));
        int first = header->firstBlock;
        markRun(bounds, first, false, oldBlocks);
        if (runIsFree(first, need)) {
            markRun(bounds, first, true, need);
        } else {
            int newFirst = 0;
            if (!findRun(bounds, need, &newFirst)) {
                markRun(bounds, first, true, oldBlocks);
                account(header, 1);
                if (bounds) bounds->remember(*this);
                return nullptr;
            }
            markRun(bounds, newFirst, true, need);
            if (!headersOutside) {
                Header* moved = reinterpret_cast<Header*>(base + newFirst * blockSize);
                memmove(reinterpret_cast<unsigned char*>(moved) + kHeaderSize,
                        reinterpret_cast<unsigned char*>(header) + kHeaderSize,
                        static_cast<size_t>(oldSize < size ? oldSize : size));
                header = moved;
            }
            header->firstBlock = newFirst;
        }
        blocks = need;
    }
    header->size = size;
    header->blocks = blocks;
    account(header, 1);
    if (bounds) bounds->remember(*this);
    return userPointer(header);
}

int MemPool::getSize(void* ptr, const char*, int) {
    if (!ptr) return 0;
    return headerOf(ptr)->size;
}

int MemPool::getAvailable() { return (numBlocks - blocksInUse) * blockSize; }

int MemPool::init(void* memory, int length, int blockSizeBytes) {
    if (!memory || length <= 0) return ZORV_ERR_MEMORY;
    if (!isPowerOfTwo(blockSizeBytes)) return ZORV_ERR_INVALID_PARAM;
    close();
    uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    uintptr_t start = (address + 255) & ~static_cast<uintptr_t>(255);
    unsigned int skipped = static_cast<unsigned int>(start - address);
    if (static_cast<unsigned int>(length) <= skipped) return ZORV_ERR_MEMORY;
    unsigned int bs = static_cast<unsigned int>(blockSizeBytes);
    unsigned int usable = (static_cast<unsigned int>(length) - skipped) / bs * bs;
    unsigned int bitmapBytes = static_cast<unsigned int>(divideRoundingUp(
        static_cast<unsigned int>(divideRoundingUp(usable, 8)), bs));
    unsigned int bitmapArea = static_cast<unsigned int>(divideRoundingUp(bitmapBytes, bs)) * bs;
    if (usable <= bitmapArea) return ZORV_ERR_MEMORY;
    blockSize = blockSizeBytes;
    numBlocks = divideRoundingUp(usable - bitmapArea, bs);
    poolSize = numBlocks * blockSizeBytes;
    bitmap = reinterpret_cast<unsigned char*>(start);
    base = bitmap + bitmapArea;
    memset(bitmap, 0, bitmapArea);
    memset(base, 0, static_cast<size_t>(poolSize));
    blocksInUse = peakBlocksInUse = bytesInUse = peakBytesInUse = peakBlocksBytes = peakWaste = firstFree = 0;
    attachBounds(this);
    return ZORV_OS_CriticalSection_Create(&crit, true);
}

int MemPool::initCustom(void* memory, int length, int blockSizeBytes) {
    if (length <= 0) return ZORV_ERR_MEMORY;
    if (!isPowerOfTwo(blockSizeBytes)) return ZORV_ERR_INVALID_PARAM;
    close();
    int blocks = divideRoundingUp(static_cast<unsigned int>(length), static_cast<unsigned int>(blockSizeBytes)) & ~3;
    MemPool* bitmapPool = globalPool();
    int bitmapBytes = divideRoundingUp(static_cast<unsigned int>(blocks), 8);
    unsigned char* map = bitmapPool && bitmapPool != this
                             ? static_cast<unsigned char*>(bitmapPool->alloc(bitmapBytes > 0 ? bitmapBytes : 1, kSource, kBitmapTakenLine, 0))
                             : nullptr;
    if (!map) return ZORV_ERR_MEMORY;
    memset(map, 0, static_cast<size_t>(bitmapBytes));
    bitmap = map;
    base = static_cast<unsigned char*>(memory);
    blockSize = blockSizeBytes;
    numBlocks = blocks;
    poolSize = blocks * blockSizeBytes;
    blocksInUse = peakBlocksInUse = bytesInUse = peakBytesInUse = peakBlocksBytes = peakWaste = firstFree = 0;
    headersOutside = true;
    allocCallback = nullptr;
    reallocCallback = nullptr;
    freeCallback = nullptr;
    attachBounds(this);
    return ZORV_OS_CriticalSection_Create(&crit, false);
}

void MemPool::close() {
    detachBounds(this);
    if (headersOutside && bitmap) {
        MemPool* bitmapPool = globalPool();
        if (bitmapPool && bitmapPool != this) bitmapPool->free(bitmap, kSource, kBitmapFreedLine, 0);
    }
    allocCallback = &Memory_DefaultMalloc;
    reallocCallback = &Memory_DefaultRealloc;
    freeCallback = &Memory_DefaultFree;
    bitmap = nullptr;
    base = nullptr;
    poolSize = numBlocks = 0;
    blocksInUse = peakBlocksInUse = bytesInUse = 0;
    peakBytesInUse = 0;
    headersOutside = false;
    if (crit) {
        ZORV_OS_CriticalSection_Free(crit);
        crit = nullptr;
    }
}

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

int MemPool::removeCounter(unsigned int* counter, const char*, int) {
    unsigned int id = currentThreadId();
    for (int slot = 0; slot < kCounterSlots; slot++) {
        if (slotThread(slot) == id && counterTarget[slot] == counter) {
            counterTarget[slot] = nullptr;
            counterPaused[slot] = 0;
            __atomic_store_n(&counterThread[slot], 0u, __ATOMIC_RELEASE);
            gRegisteredCounters.fetch_sub(1, std::memory_order_relaxed);
            return ZORV_OK;
        }
    }
    return ZORV_OK;
}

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

LocalMemoryCounter::LocalMemoryCounter() : count(0) {
    MemPool* pool = globalPool();
    if (pool) pool->addCounter(&count, kSource, kCounterAddedLine);
}

LocalMemoryCounter::~LocalMemoryCounter() { remove(); }

void LocalMemoryCounter::remove() {
    MemPool* pool = globalPool();
    if (pool) pool->removeCounter(&count, kSource, kCounterRemovedLine);
}

void* MemSingleton::alloc(int size, const char* file, int line) {
    if (refCount == 0) block = poolAlloc(size, file, line);
    refCount++;
    return block;
}

void MemSingleton::free(const char* file, int line) {
    if (refCount > 0) {
        refCount--;
        if (refCount != 0) return;
    }
    poolFree(block, file, line);
    block = nullptr;
}

}  // namespace ZORV

extern "C" {

void* ZORV_Memory_allocC(int size, const char* file, int line) { return ZORV::poolAlloc(size, file, line); }

void* ZORV_Memory_callocC(int size, const char* file, int line) { return ZORV::poolCalloc(size, file, line); }

void* ZORV_Memory_reallocC(void* ptr, int size, const char* file, int line) {
    return ZORV::poolRealloc(ptr, size, file, line);
}

int ZORV_Memory_freeC(void* ptr, const char* file, int line) {
    ZORV::MemPool* pool = ZORV::globalPool();
    return pool && ptr ? pool->free(ptr, file, line, 0) : ZORV_OK;
}

}  // extern "C"
