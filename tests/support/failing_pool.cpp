/*
 * Refuses chosen allocations of the host's pool and repeats an operation with a later one refused
 * each time, until a run gets through untouched. The pool's malloc and realloc callbacks share one
 * request counter and one plan, both reset by a new FailingPool and by failAt().
 */
#include "failing_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace zorvtest {

namespace {

// The pool's callbacks carry no context, so the failure plan is process-wide;
// one FailingPool is active at a time.
std::atomic<int> gRequests{0};
std::atomic<int> gFailAt{0};
std::atomic<bool> gSticky{false};
std::atomic<bool> gFailed{false};

bool refuseThisRequest() {
    int n = ++gRequests;
    int at = gFailAt.load();
    // Requests count from 1, and 0 means no refusal. failAt(3) refuses the third only; with sticky
    // set, the fourth and later ones as well.
    bool refuse = at != 0 && (n == at || (gSticky.load() && n > at));
    if (refuse) gFailed = true;
    return refuse;
}

void* failingMalloc(unsigned int size, unsigned int) { return refuseThisRequest() ? nullptr : malloc(size); }

void* failingRealloc(void* ptr, unsigned int size, unsigned int) {
    // A refusal leaves the old block valid, just as a failed realloc() does.
    return refuseThisRequest() ? nullptr : realloc(ptr, size);
}

void plainFree(void* ptr, unsigned int) { free(ptr); }

}  // namespace

FailingPool::FailingPool() : host_(zorvhost::PoolMode::Callback) {
    gRequests = 0;
    gFailAt = 0;
    gSticky = false;
    gFailed = false;
    host_.pool().allocCallback = &failingMalloc;
    host_.pool().reallocCallback = &failingRealloc;
    host_.pool().freeCallback = &plainFree;
}

// Runs before host_ is destroyed, so requests made during its teardown are not refused.
FailingPool::~FailingPool() { gFailAt = 0; }

void FailingPool::failAt(int n, bool sticky) {
    gRequests = 0;
    gFailed = false;
    gSticky = sticky;
    gFailAt = n;
}

void FailingPool::stopFailing() { gFailAt = 0; }

int FailingPool::requests() const { return gRequests.load(); }

bool FailingPool::failed() const { return gFailed.load(); }

SweepResult sweepAllocationFailures(const std::function<bool(FailingPool& pool, int n)>& operation, int limit) {
    SweepResult result;
    for (int n = 1; n <= limit; n++) {
        FailingPool pool;
        // Measured before the plan is armed, so only what the operation leaves behind counts.
        int startBytes = pool.bytesInUse();
        pool.failAt(n);
        bool acceptable = operation(pool, n);
        EXPECT_TRUE(acceptable) << "unexpected result with allocation " << n << " failing";
        EXPECT_EQ(startBytes, pool.bytesInUse()) << "bytes left in the pool with allocation " << n << " failing";
        // An operation with 4 allocations fails in runs 1 to 4 and is clean in run 5, giving
        // cleanRunAt 5 and failingRuns 4.
        if (!pool.failed()) {
            result.cleanRunAt = n;
            return result;
        }
        result.failingRuns++;
        // Also true for a failure recorded earlier in the same test, which ends the sweep after
        // its first failing run.
        if (::testing::Test::HasFailure()) return result;
    }
    ADD_FAILURE() << "the operation still allocated after " << limit << " requests";
    return result;
}

}  // namespace zorvtest
