// Shared pieces of the pool tests: a block-mode pool over a region the test
// owns, and callbacks that record what the pool asks of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "memory/memory.h"

namespace pooltest {

// A region whose start lies `misalignment` bytes past a 256-byte boundary.
class Region {
public:
    Region(int length, int misalignment = 0) : storage_(static_cast<size_t>(length) + 512) {
        uintptr_t address = reinterpret_cast<uintptr_t>(storage_.data());
        uintptr_t aligned = (address + 255) & ~static_cast<uintptr_t>(255);
        start_ = reinterpret_cast<unsigned char*>(aligned) + misalignment;
        length_ = length;
    }
    unsigned char* data() { return start_; }
    int length() const { return length_; }

private:
    std::vector<unsigned char> storage_;
    unsigned char* start_;
    int length_;
};

// A pool in block mode: init, then the callbacks cleared as its owner does.
class BlockPool {
public:
    BlockPool(int length, int blockSize, int misalignment = 0) : region_(length, misalignment) {
        initResult = pool.init(region_.data(), region_.length(), blockSize);
        pool.allocCallback = nullptr;
        pool.reallocCallback = nullptr;
        pool.freeCallback = nullptr;
    }
    ~BlockPool() { pool.close(); }
    bool blockUsed(int block) const { return (pool.bitmap[block >> 3] >> (block & 7)) & 1; }
    int blockOf(void* ptr) const {
        return static_cast<int>((static_cast<unsigned char*>(ptr) - 16 - pool.base) / pool.blockSize);
    }
    // No free block lies below the first-free hint.
    bool hintIsValid() const {
        for (int block = 0; block < pool.firstFree && block < pool.numBlocks; block++) {
            if (!blockUsed(block)) return false;
        }
        return true;
    }
    std::vector<unsigned char> bitmapCopy() const {
        return std::vector<unsigned char>(pool.bitmap, pool.bitmap + (pool.numBlocks + 7) / 8);
    }
    unsigned char* regionStart() { return region_.data(); }

    ZORV::MemPool pool;
    int initResult;

private:
    Region region_;
};

// The header words in front of a block handed out with inside headers.
inline const int* headerWords(void* ptr) { return reinterpret_cast<const int*>(static_cast<unsigned char*>(ptr) - 16); }

// Statistics at offsets 20 to 44, compared as one record.
struct Stats {
    int blocksInUse, peakBlocksInUse, bytesInUse, peakBytesInUse, peakBlocksBytes, peakWaste, firstFree;
    bool operator==(const Stats& o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};
inline Stats statsOf(const ZORV::MemPool& pool) {
    return Stats{pool.blocksInUse,     pool.peakBlocksInUse, pool.bytesInUse, pool.peakBytesInUse,
                 pool.peakBlocksBytes, pool.peakWaste,       pool.firstFree};
}

// Callbacks for callback mode that record their arguments; a request can be
// made to fail.
struct Recorder {
    unsigned int lastSize = 0;
    unsigned int lastType = 0;
    void* lastPointer = nullptr;
    void* lastResult = nullptr;
    int allocCalls = 0, reallocCalls = 0, freeCalls = 0;
    bool failAlloc = false, failRealloc = false;
};
Recorder& recorder();
void* recordingAlloc(unsigned int size, unsigned int type);
void* recordingRealloc(void* ptr, unsigned int size, unsigned int type);
void recordingFree(void* ptr, unsigned int type);
// Resets the recorder and installs the recording callbacks in `pool`.
void useRecordingCallbacks(ZORV::MemPool& pool);

}  // namespace pooltest
