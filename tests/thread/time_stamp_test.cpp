// ZORV::TimeStamp driven by given clock readings (microseconds, as the OS
// clock gives them), plus one bracket on the real clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host_global.h"
#include "os_misc/os_misc.h"
#include "thread/time_stamp.h"

namespace {

const unsigned int kMs = 1000;  // clock readings are in microseconds

float usageOf(ZORV::TimeStamp& stamp) {
    float usage = -1.0f;
    EXPECT_EQ(ZORV_OK, stamp.getCPUUsage(&usage));
    return usage;
}

// Runs `cycles` cycles of `cycleMs` after the stamp out at `*clock` (which it
// advances), each ending with `busyMs` of work; stamp outs are thus exactly
// one cycle apart. Returns the usage after the last.
float runCycles(ZORV::TimeStamp& stamp, unsigned int* clock, int cycles, unsigned int cycleMs, unsigned int busyMs,
                int smoothing) {
    for (int i = 0; i < cycles; i++) {
        *clock += cycleMs * kMs;
        stamp.stampInAt(*clock - busyMs * kMs);
        stamp.stampOutAt(smoothing, *clock);
    }
    return usageOf(stamp);
}

// Starts a stamp in a steady rhythm so that the first interval is a full cycle.
unsigned int primed(ZORV::TimeStamp& stamp, unsigned int start = 5000 * kMs) {
    stamp.stampInAt(start);
    stamp.stampOutAt(0, start);
    return start;
}

TEST(TimeStamp, ConstructedStampIsCleared) {
    ZORV::TimeStamp stamp;
    EXPECT_EQ(0.0f, usageOf(stamp));
    EXPECT_EQ(0.0f, stamp.smoothedLoad);
    EXPECT_EQ(0.0f, stamp.smoothedPeriod);
    EXPECT_FALSE(stamp.stampedIn);
    EXPECT_EQ(0, stamp.pauseDepth);
    EXPECT_EQ(0u, stamp.pausedTotal);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, stamp.getCPUUsage(nullptr));
}

TEST(TimeStamp, UnsmoothedUsageIsTheBusyShareOfTheLastInterval) {
    struct Case {
        unsigned int cycleMs, busyMs;
        float expected;
    };
    const Case cases[] = {
        {10, 4, 40.0f}, {10, 0, 0.0f}, {10, 10, 100.0f}, {20, 5, 25.0f}, {3, 1, 100.0f / 3.0f}, {1000, 1, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.busyMs << " of " << c.cycleMs << " ms");
        ZORV::TimeStamp stamp;
        unsigned int clock = primed(stamp);
        clock += c.cycleMs * kMs;
        // The stamp out closes a bracket that began busy ms before it; the
        // interval runs from the previous stamp out.
        stamp.stampInAt(clock - c.busyMs * kMs);
        stamp.stampOutAt(0, clock);
        EXPECT_NEAR(c.expected, usageOf(stamp), 1e-4);
    }
}

TEST(TimeStamp, StampOutClosesTheBracket) {
    ZORV::TimeStamp stamp;
    stamp.stampInAt(1000 * kMs);
    EXPECT_TRUE(stamp.stampedIn);
    EXPECT_EQ(1000 * kMs, stamp.inTime);
    stamp.setPausedAt(true, 1001 * kMs);
    stamp.setPausedAt(false, 1002 * kMs);
    stamp.setPausedAt(true, 1003 * kMs);
    stamp.stampOutAt(0, 1004 * kMs);
    EXPECT_FALSE(stamp.stampedIn);
    EXPECT_EQ(0u, stamp.pausedTotal);
    EXPECT_EQ(0, stamp.pauseDepth);
    EXPECT_EQ(1004 * kMs, stamp.outTime);
    EXPECT_EQ(1004 * kMs, stamp.lastOutTime);
    EXPECT_EQ(1004 * kMs, stamp.lastOutTimeCopy);
}

struct PauseStep {
    bool paused;
    unsigned int atMs;  // from the stamp in
};

TEST(TimeStamp, PausesInsideTheBracketAreNotBusyTime) {
    struct Case {
        const char* what;
        std::vector<PauseStep> steps;
        float expected;  // usage with 4 ms of work in a 10 ms cycle
    };
    const Case cases[] = {
        {"no pause", {}, 40.0f},
        {"one 2 ms pause", {{true, 1}, {false, 3}}, 20.0f},
        {"two 1 ms pauses", {{true, 0}, {false, 1}, {true, 2}, {false, 3}}, 20.0f},
        {"nested pauses count from outermost pause to outermost resume",
         {{true, 1}, {true, 2}, {false, 2}, {false, 3}},
         20.0f},
        {"deeply nested", {{true, 0}, {true, 1}, {true, 2}, {false, 2}, {false, 3}, {false, 4}}, 0.0f},
        {"a pause still open at the stamp out is not subtracted", {{true, 1}}, 40.0f},
        {"a pause and resume in the same tick", {{true, 2}, {false, 2}}, 40.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZORV::TimeStamp stamp;
        unsigned int clock = primed(stamp) + 6 * kMs;
        stamp.stampInAt(clock);
        for (const PauseStep& step : c.steps) EXPECT_EQ(ZORV_OK, stamp.setPausedAt(step.paused, clock + step.atMs * kMs));
        if (!c.steps.empty()) {
            EXPECT_EQ(c.steps.back().paused, stamp.lastPaused);
        }
        stamp.stampOutAt(0, clock + 4 * kMs);
        EXPECT_NEAR(c.expected, usageOf(stamp), 1e-4);
    }
}

TEST(TimeStamp, SetPausedOutsideABracketChangesNothing) {
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    runCycles(stamp, &clock, 3, 10, 4, 0);
    unsigned char before[sizeof(ZORV::TimeStamp)];
    memcpy(before, &stamp, sizeof(before));
    EXPECT_EQ(ZORV_OK, stamp.setPausedAt(true, clock));
    EXPECT_EQ(ZORV_OK, stamp.setPaused(true));
    EXPECT_EQ(ZORV_OK, stamp.setPausedAt(false, clock + kMs));
    EXPECT_EQ(ZORV_OK, stamp.setPaused(false));
    EXPECT_EQ(0, memcmp(before, &stamp, sizeof(before)));
}

TEST(TimeStamp, SmoothingFiftyMovesHalfwayEachCycle) {
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    // Settle the smoothed period and load at 20 percent.
    EXPECT_NEAR(20.0f, runCycles(stamp, &clock, 60, 10, 2, 50), 1e-3);
    const float expected[] = {40.0f, 50.0f, 55.0f, 57.5f, 58.75f};
    for (float step : expected) EXPECT_NEAR(step, runCycles(stamp, &clock, 1, 10, 6, 50), 1e-3);
    EXPECT_NEAR(60.0f, runCycles(stamp, &clock, 60, 10, 6, 50), 1e-3);
}

TEST(TimeStamp, SteadyLoadReadsTheSameAtEverySmoothing) {
    const int smoothings[] = {0, 10, 50, 90, 99};
    for (int smoothing : smoothings) {
        SCOPED_TRACE(smoothing);
        ZORV::TimeStamp stamp;
        unsigned int clock = primed(stamp);
        // The history weight decays as smoothing^n; 99 needs many cycles.
        int cycles = smoothing >= 90 ? 3000 : 200;
        EXPECT_NEAR(30.0f, runCycles(stamp, &clock, cycles, 20, 6, smoothing), 0.05);
    }
}

TEST(TimeStamp, ClockBelowTheLastStampOutGivesAZeroInterval) {
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    runCycles(stamp, &clock, 2, 10, 4, 0);
    unsigned int last = stamp.lastOutTime;
    // The clock went back (it wraps after about 71 minutes): the interval
    // counts as 0 and the bracket itself is below its own stamp in.
    stamp.stampInAt(last - 5 * kMs);
    stamp.stampOutAt(0, last - 3 * kMs);
    EXPECT_EQ(0.0f, stamp.smoothedPeriod);
    EXPECT_TRUE(std::isfinite(usageOf(stamp)));
    EXPECT_EQ(last - 3 * kMs, stamp.lastOutTime);
}

TEST(TimeStamp, StampOutNotAfterTheStampInOnlyDecaysTheLoad) {
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    runCycles(stamp, &clock, 60, 10, 4, 50);
    float load = stamp.smoothedLoad;
    clock += 10 * kMs;
    stamp.stampInAt(clock);
    stamp.stampOutAt(50, clock);
    EXPECT_NEAR(load * 0.5f, stamp.smoothedLoad, 1e-4);
    EXPECT_NEAR(load * 0.25f, usageOf(stamp), 1e-4);
}

TEST(TimeStamp, TwoStampOutsInOneTickKeepTheUsageFinite) {
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    runCycles(stamp, &clock, 3, 10, 4, 0);
    // A second stamp out in the same millisecond leaves no interval at all.
    unsigned int last = stamp.lastOutTime;
    stamp.stampOutAt(0, last);
    EXPECT_TRUE(std::isfinite(usageOf(stamp)));
    EXPECT_TRUE(std::isfinite(stamp.smoothedLoad));
    // Later cycles read normally again.
    clock = last;
    EXPECT_NEAR(40.0f, runCycles(stamp, &clock, 2, 10, 4, 0), 1e-4);
}

TEST(TimeStamp, RealClockBracketGivesAShareBetweenZeroAndAHundred) {
    zorvhost::HostGlobal host;
    ZORV::TimeStamp stamp;
    stamp.stampIn();
    stamp.stampOut(0);
    stamp.stampIn();
    ZORV_Time_Sleep(20);
    stamp.setPaused(true);
    ZORV_Time_Sleep(2);
    stamp.setPaused(false);
    EXPECT_GT(stamp.pausedTotal, 0u);
    stamp.stampOut(0);
    float usage = usageOf(stamp);
    // The bracket lies inside the interval, so the share cannot exceed 100;
    // 20 ms of sleep are far above the clock's 1 ms resolution.
    EXPECT_GT(usage, 0.0f);
    EXPECT_LE(usage, 100.0f);
}

}  // namespace

namespace {

TEST(TimeStamp, PausesLongerThanTheBracketGiveNoLoadRatherThanAWrappedOne) {
    // A second stamp in starts the bracket anew but keeps the pauses taken
    // since the first; the paused total then exceeds the bracket.
    ZORV::TimeStamp stamp;
    unsigned int clock = primed(stamp);
    stamp.stampInAt(clock + 1 * kMs);
    stamp.setPausedAt(true, clock + 1 * kMs);
    stamp.setPausedAt(false, clock + 6 * kMs);
    stamp.stampInAt(clock + 8 * kMs);
    stamp.stampOutAt(0, clock + 10 * kMs);
    EXPECT_EQ(0.0f, usageOf(stamp));
}

}  // namespace
