/*
 * Provides malloc-backed callbacks that log their arguments and results in one shared recorder, so
 * a test can drive a pool and then read what it requested. A failure flag makes requests return
 * null while they are still counted.
 */
#include "pool_support.h"

#include <cstdlib>

namespace pooltest {

Recorder& recorder() {
    static Recorder instance;
    return instance;
}

void* recordingAlloc(unsigned int size, unsigned int type) {
    Recorder& r = recorder();
    r.allocCalls++;
    r.lastSize = size;
    r.lastType = type;
    r.lastResult = r.failAlloc ? nullptr : malloc(size);
    return r.lastResult;
}

void* recordingRealloc(void* ptr, unsigned int size, unsigned int type) {
    Recorder& r = recorder();
    r.reallocCalls++;
    r.lastPointer = ptr;
    r.lastSize = size;
    r.lastType = type;
    r.lastResult = r.failRealloc ? nullptr : realloc(ptr, size);
    return r.lastResult;
}

void recordingFree(void* ptr, unsigned int type) {
    Recorder& r = recorder();
    r.freeCalls++;
    r.lastPointer = ptr;
    r.lastType = type;
    free(ptr);
}

void useRecordingCallbacks(ZORV::MemPool& pool) {
    // Also clears the failure flags, so a test must set them after this call.
    recorder() = Recorder();
    pool.allocCallback = &recordingAlloc;
    pool.reallocCallback = &recordingRealloc;
    pool.freeCallback = &recordingFree;
}

}  // namespace pooltest
