// The memory pool's operations: allocation, release and resizing in either
// mode (callback mode in pool_callback.h, block mode in pool_blocks.h), the
// block headers, the statistics, and setting a pool up and closing it.
#include "memory/memory.h"

#include <cstring>

#include "memory/pool_blocks.h"
#include "memory/pool_callback.h"
#include "memory/pool_counters.h"
#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const char kSource[] = "src/memory";
// Source-line tags of the pool's own calls on the global pool; it reports
// them with the source path in its diagnostics.
const int kBitmapTakenLine = 255;
const int kBitmapFreedLine = 305;
const int kHeaderTakenLine = 583;
const int kHeaderFreedLine = 695;

// The pool's critical section around one operation. A pool that has none
// (constructed but never set up) runs unlocked.
class PoolLock {
public:
    // A null critical section makes both the constructor and the destructor do nothing, so callers
    // take the lock the same way whether or not the pool was set up.
    explicit PoolLock(ZORV_OS_CRITICALSECTION* crit) : crit_(crit) {
        if (crit_) os::enterLock(crit_);
    }
    ~PoolLock() {
        if (crit_) os::leaveLock(crit_);
    }
    // A copy would leave the same critical section a second time when it is destroyed.
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    ZORV_OS_CRITICALSECTION* crit_;
};

// A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64. Zero
// would pass the bit test too, hence the check for a positive value.
bool isPowerOfTwo(int value) { return value > 0 && (value & (value - 1)) == 0; }

// Blocks for `bytes`: block sizes are powers of two, so a shift serves.
inline int blocksFor(unsigned int bytes, unsigned int blockSize) {
    // init and initCustom refuse such sizes, so the division serves a block size that was set in
    // some other way.
    if ((blockSize & (blockSize - 1)) != 0) return divideRoundingUp(bytes, blockSize);
    // With 64-byte blocks, 116 bytes give (116 + 63) >> 6 = 2 blocks.
    return static_cast<int>((bytes + blockSize - 1) >> __builtin_ctz(blockSize));
}

}  // namespace

// One record per live block. It sits directly before the caller's bytes or, with headersOutside,
// is a separate allocation from the global pool whose address is what the caller receives.
struct MemPool::Header {
    int size;        // requested bytes
    int blocks;      // 0 in callback mode
    int firstBlock;  // block mode only
    // Brings the record to the 16 bytes that userPointer asserts.
    int unused;
};

// A new pool is in callback mode on the system heap and can allocate at once, without a lock,
// before init or initCustom is called.
MemPool::MemPool()
    : bitmap(nullptr), base(nullptr), headersOutside(false), poolSize(0), numBlocks(0), blocksInUse(0),
      peakBlocksInUse(0), bytesInUse(0), peakBytesInUse(0), peakBlocksBytes(0), peakWaste(0), firstFree(0),
      counterThread{}, counterTarget{}, counterPaused{}, allocCallback(&Memory_DefaultMalloc),
      reallocCallback(&Memory_DefaultRealloc), freeCallback(&Memory_DefaultFree), crit(nullptr), blockSize(0) {}

// The inverse of userPointer; both depend on headersOutside, which must not change while blocks
// are live.
inline MemPool::Header* MemPool::headerOf(void* ptr) {
    if (headersOutside) return static_cast<Header*>(ptr);
    return reinterpret_cast<Header*>(static_cast<unsigned char*>(ptr) - kHeaderSize);
}

inline void* MemPool::userPointer(Header* header) {
    static_assert(sizeof(Header) == kHeaderSize, "block header is 16 bytes");
    if (headersOutside) return header;
    return reinterpret_cast<unsigned char*>(header) + kHeaderSize;
}

// Adds (sign 1) or removes (sign -1) a block's size and blocks from the
// statistics and this thread's counters.
inline void MemPool::account(Header* header, int sign) {
    // The header's size and blocks must be filled in before this runs, and must be unchanged since
    // then when the block is removed again.
    bytesInUse += sign * header->size;
    blocksInUse += sign * header->blocks;
    countForThread(sign * header->size);
    // Removing a block cannot set a new peak.
    if (sign < 0) return;
    if (bytesInUse > peakBytesInUse) peakBytesInUse = bytesInUse;
    if (blocksInUse > peakBlocksInUse) {
        peakBlocksInUse = blocksInUse;
        peakBlocksBytes = peakBlocksInUse * blockSize;
        // Waste is what the blocks hold beyond the requested bytes, headers included. A first
        // request of 100 bytes in a 256-byte block records 256 - 100 = 156.
        peakWaste = peakBlocksBytes - peakBytesInUse;
    }
}

// Takes a run or a callback block, fills in its header, then counts it. Returns null for a
// negative size or when no room is found; a size of zero is accepted.
void* MemPool::alloc(int size, const char*, int, unsigned int type) {
    // The upper limit keeps size + kHeaderSize within an int.
    if (size < 0 || size > 0x7FFFFFFF - kHeaderSize) return nullptr;
    PoolLock lock(crit);
    int gross = headersOutside ? size : size + kHeaderSize;
    Header* header = nullptr;
    RunBounds* bounds = nullptr;
    int blocks = 0;
    if (allocCallback) {
        header = static_cast<Header*>(allocThroughCallback(*this, gross, type));
    } else {
        if (blockSize <= 0 || !bitmap) return nullptr;
        int need = blocksFor(static_cast<unsigned int>(gross), static_cast<unsigned int>(blockSize));
        bounds = boundsOf(this);
        int first = 0;
        if (!findRun(bounds, need, &first)) return nullptr;
        markRun(bounds, first, true, need);
        if (headersOutside) {
            MemPool* headerPool = globalPool();
            // The global pool cannot supply its own outside headers, since each header would need
            // another one. Its lock is taken here while this pool's lock is held.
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
        // free and realloc find the run through this index, because an outside header's address
        // says nothing about where the run lies.
        header->firstBlock = first;
        blocks = need;
    }
    if (!header) return nullptr;
    header->size = size;
    header->blocks = blocks;
    account(header, 1);
    // Must follow account, which changes blocksInUse. A record taken earlier would look altered at
    // the next call, and the bounds would be reset.
    if (bounds) bounds->remember(*this);
    return userPointer(header);
}

void* MemPool::calloc(int size, const char* file, int line, unsigned int type) {
    void* ptr = alloc(size, file, line, type);
    // With outside headers the pointer is the header itself, so clearing it would wipe the size
    // and run just recorded.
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
        // Done before the release, after which a callback-mode header may no longer be read.
        account(header, -1);
        if (freeCallback) releaseThroughCallback(*this, header, type);
        else {
            markRun(bounds, header->firstBlock, false, header->blocks);
            if (bounds) bounds->remember(*this);
        }
    }
    // The outside header is returned after this pool's lock is left, as its fields were needed up
    // to then.
    if (headersOutside) {
        MemPool* headerPool = globalPool();
        if (headerPool && headerPool != this) headerPool->free(header, kSource, kHeaderFreedLine, 0);
    }
    return ZORV_OK;
}

// Resizes in place where the run allows, otherwise moves it. On failure it returns null and the
// old block stays valid, with its run and its counts restored.
void* MemPool::realloc(void* ptr, int size, const char* file, int line, unsigned int type) {
    // Handed over before the lock is taken, since alloc takes it itself.
    if (!ptr) return alloc(size, file, line, 0);
    if (size < 0 || size > 0x7FFFFFFF - kHeaderSize) return nullptr;
    PoolLock lock(crit);
    if (!reallocCallback && (blockSize <= 0 || !bitmap)) return nullptr;
    Header* header = headerOf(ptr);
    int oldSize = header->size;
    int oldBlocks = header->blocks;
    // Fetched before account changes blocksInUse, or the comparison with the remembered record
    // would fail and reset the bounds.
    RunBounds* bounds = reallocCallback ? nullptr : boundsOf(this);
    account(header, -1);
    int gross = headersOutside ? size : size + kHeaderSize;
    int blocks = 0;
    if (reallocCallback) {
        Header* moved = static_cast<Header*>(reallocThroughCallback(*this, header, gross, type));
        if (!moved) {
            account(header, 1);  // the old block stays valid and counted
            return nullptr;
        }
        header = moved;
    } else {
        int need = blocksFor(static_cast<unsigned int>(gross), static_cast<unsigned int>(blockSize));
        int first = header->firstBlock;
        // The old run is freed first so that it can be part of the new one. Only the bitmap
        // changes, so the contents survive until they are moved.
        markRun(bounds, first, false, oldBlocks);
        // Shrinking passes this test, as the shorter run lies within the one just freed; growing
        // passes when the blocks after it are free too.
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
                // The runs may overlap: blocks 10 to 12 growing to five blocks can land on 8 to
                // 12. The header is not copied, as its fields are rewritten below.
                memmove(reinterpret_cast<unsigned char*>(moved) + kHeaderSize,
                        reinterpret_cast<unsigned char*>(header) + kHeaderSize,
                        static_cast<size_t>(oldSize < size ? oldSize : size));
                header = moved;
            }
            // An outside header keeps its address, so the caller's pointer stays the same and this
            // index alone records the move. No block contents are copied in that case.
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

// Gives the size last requested, without the header or the rounding to blocks, and reads it
// without the lock.
int MemPool::getSize(void* ptr, const char*, int) {
    if (!ptr) return 0;
    return headerOf(ptr)->size;
}

// The total of free blocks, which may be scattered: a single request for this many bytes can still
// fail.
int MemPool::getAvailable() { return (numBlocks - blocksInUse) * blockSize; }

// Places the bitmap at the start of the caller's memory and the blocks behind it. The callbacks
// stay as close leaves them, so alloc uses blocks only once allocCallback is null.
int MemPool::init(void* memory, int length, int blockSizeBytes) {
    if (!memory || length <= 0) return ZORV_ERR_MEMORY;
    if (!isPowerOfTwo(blockSizeBytes)) return ZORV_ERR_INVALID_PARAM;
    // Bad arguments are refused before this, leaving the pool untouched; a later failure leaves it
    // closed.
    close();
    uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    // Rounds up to a 256-byte boundary: an address ending in 0x10 skips 240 bytes.
    uintptr_t start = (address + 255) & ~static_cast<uintptr_t>(255);
    unsigned int skipped = static_cast<unsigned int>(start - address);
    if (static_cast<unsigned int>(length) <= skipped) return ZORV_ERR_MEMORY;
    unsigned int bs = static_cast<unsigned int>(blockSizeBytes);
    unsigned int usable = (static_cast<unsigned int>(length) - skipped) / bs * bs;
    // One bit per block: 65536 usable bytes in 256-byte blocks need 8192 / 256 = 32 bytes. That
    // takes one whole block, leaving 255 for requests.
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
    // Comes after the fields are set, because the slot remembers the bitmap, hint and blocks in
    // use.
    attachBounds(this);
    return ZORV_OS_CriticalSection_Create(&crit, true);
}

// Manages memory that the pool itself never reads or writes: the bitmap and headers come from the
// global pool, and `memory` serves only as the base address.
int MemPool::initCustom(void* memory, int length, int blockSizeBytes) {
    if (length <= 0) return ZORV_ERR_MEMORY;
    if (!isPowerOfTwo(blockSizeBytes)) return ZORV_ERR_INVALID_PARAM;
    close();
    // The count is rounded down to a multiple of four: 1100 bytes in 256-byte blocks make 5, kept
    // as 4.
    int blocks = divideRoundingUp(static_cast<unsigned int>(length), static_cast<unsigned int>(blockSizeBytes)) & ~3;
    MemPool* bitmapPool = globalPool();
    int bitmapBytes = divideRoundingUp(static_cast<unsigned int>(blocks), 8);
    // Fewer than four blocks round down to none, so at least one byte is requested.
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
    // Null callbacks are what select block mode in alloc, free and realloc.
    allocCallback = nullptr;
    reallocCallback = nullptr;
    freeCallback = nullptr;
    attachBounds(this);
    return ZORV_OS_CriticalSection_Create(&crit, false);
}

// Returns the pool to callback mode on the system heap. No other thread may be using it, as the
// lock itself is freed here.
void MemPool::close() {
    detachBounds(this);
    // Only initCustom's bitmap is an allocation; init's lies in the caller's memory. This must be
    // tested before both fields are reset below.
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

}  // namespace ZORV
