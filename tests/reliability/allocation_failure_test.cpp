// Every allocation the library makes can fail: for each operation, the Nth
// request is refused for N = 1, 2, ... until the operation runs clean. Each
// failing run must give the specified code and give back everything it took.
#include <gtest/gtest.h>

#include "failing_pool.h"
#include "os_misc/os_misc.h"
#include "string/zorv_string.h"

namespace {

using zorvtest::FailingPool;
using zorvtest::sweepAllocationFailures;

TEST(AllocationFailure, CriticalSectionCreation) {
    auto result = sweepAllocationFailures([](FailingPool&, int) {
        ZORV_OS_CRITICALSECTION* lock = reinterpret_cast<ZORV_OS_CRITICALSECTION*>(1);
        int rc = ZORV_OS_CriticalSection_Create(&lock, false);
        if (rc == ZORV_ERR_MEMORY) return true;
        if (rc != ZORV_OK) return false;
        EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Enter(lock));
        EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Leave(lock));
        return ZORV_OS_CriticalSection_Free(lock) == ZORV_OK;
    });
    EXPECT_EQ(1, result.failingRuns);
}

TEST(AllocationFailure, SemaphoreCreation) {
    auto result = sweepAllocationFailures([](FailingPool&, int) {
        ZORV_OS_SEMAPHORE* sem = nullptr;
        int rc = ZORV_OS_Semaphore_Create(&sem);
        if (rc == ZORV_ERR_MEMORY) return true;
        if (rc != ZORV_OK) return false;
        EXPECT_EQ(ZORV_OK, ZORV_OS_Semaphore_Signal(sem, false));
        EXPECT_EQ(ZORV_OK, ZORV_OS_Semaphore_Wait(sem));
        return ZORV_OS_Semaphore_Free(sem) == ZORV_OK;
    });
    EXPECT_EQ(1, result.failingRuns);
}

TEST(AllocationFailure, StringDuplicate) {
    auto result = sweepAllocationFailures([](FailingPool& pool, int) {
        char* copy = ZORV_strdup("duplicate me");
        if (!copy) return true;
        bool same = ZORV_strcmp(copy, "duplicate me") == 0;
        pool.host().pool().free(copy, "test", 0, 0);
        return same;
    });
    EXPECT_EQ(1, result.failingRuns);
}

}  // namespace
