// The stand-in engine's global record and its memory pool. The library reads
// the pool pointer at offset 4; everything else in the record is the host's.
#pragma once

#include <vector>

#include "base/zorv_base.h"
#include "memory/memory.h"

namespace zorvhost {

enum class PoolMode { Callback, Block };

class HostGlobal {
public:
    // Callback mode draws from the system heap through the pool's default
    // callbacks; block mode carves a region of `blockRegionBytes`.
    explicit HostGlobal(PoolMode mode = PoolMode::Callback, int blockRegionBytes = 16 << 20, int blockSize = 256);
    ~HostGlobal();
    HostGlobal(const HostGlobal&) = delete;
    HostGlobal& operator=(const HostGlobal&) = delete;

    // Points the library's ZORV::gGlobal at this record (open does the same
    // from the codec object; code that uses the file layer alone needs it).
    void bind();

    ZORV::Global* record() { return &record_; }
    ZORV::MemPool& pool() { return pool_; }
    int initResult() const { return initResult_; }

private:
    ZORV::Global record_;
    ZORV::MemPool pool_;
    std::vector<unsigned char> region_;
    int initResult_;
};

}  // namespace zorvhost
