#include "host_global.h"

namespace zorvhost {

namespace {
// Callback mode still wants the pool's lock, which init creates; a small
// region serves that call and is never drawn from while the callbacks are set.
const int kCallbackModeRegion = 4096;
}  // namespace

HostGlobal::HostGlobal(PoolMode mode, int blockRegionBytes, int blockSize) : record_{0, &pool_}, initResult_(0) {
    region_.resize(static_cast<size_t>(mode == PoolMode::Block ? blockRegionBytes : kCallbackModeRegion));
    initResult_ = pool_.init(region_.data(), static_cast<int>(region_.size()), blockSize);
    if (mode == PoolMode::Block) {
        pool_.allocCallback = nullptr;
        pool_.reallocCallback = nullptr;
        pool_.freeCallback = nullptr;
    }
    bind();
}

HostGlobal::~HostGlobal() {
    if (ZORV::gGlobal == &record_) ZORV::gGlobal = nullptr;
    pool_.close();
}

void HostGlobal::bind() { ZORV::gGlobal = &record_; }

}  // namespace zorvhost
