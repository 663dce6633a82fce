// A host whose memory pool (callback mode) fails the Nth allocation, so that
// every out-of-memory path of the library is reached without touching its code.
#pragma once

#include <functional>

#include "host_global.h"

namespace zorvtest {

class FailingPool {
public:
    FailingPool();
    ~FailingPool();

    // Allocations and reallocations are counted from 1; the Nth one and, when
    // `sticky`, every later one fail. 0 means no failure.
    void failAt(int n, bool sticky = false);
    // Grants every further request, keeping the record of a refusal: for a
    // second attempt inside a sweep's run.
    void stopFailing();
    int requests() const;         // allocation and reallocation calls seen so far
    bool failed() const;          // whether a request was refused
    int bytesInUse() { return host_.pool().bytesInUse; }
    zorvhost::HostGlobal& host() { return host_; }

private:
    zorvhost::HostGlobal host_;
};

struct SweepResult {
    int failingRuns = 0;   // runs in which an allocation was refused
    int cleanRunAt = 0;    // N at which the operation first ran without a refused request
};

// Runs `operation` with the Nth request failing, for N = 1, 2, 3, ... until a
// run completes without any refused request. Each run gets a fresh pool;
// `operation` returns true when the result it saw is acceptable for that run
// (the documented failure code, or success), and the sweep checks that the pool
// holds no bytes afterwards. `limit` bounds the sweep.
SweepResult sweepAllocationFailures(const std::function<bool(FailingPool& pool, int n)>& operation,
                                    int limit = 2000);

}  // namespace zorvtest
