// ZORV::TimeStamp: the smoothed share of wall-clock time that a recurring
// piece of work takes, bracketed by stampIn and stampOut.
#pragma once

#include "base/zorv_base.h"

namespace ZORV {

class ZORV_EXPORT TimeStamp {
public:
    TimeStamp();

    int stampIn();
    // `smoothing` is a percentage, 0 to 99: the weight the history keeps.
    int stampOut(int smoothing);
    int setPaused(bool paused);
    int getCPUUsage(float* usage);

    // The same operations at a given clock reading (microseconds with
    // millisecond resolution, as ZORV_OS_Time_GetNs gives them). The plain
    // operations read the clock and call these.
    int stampInAt(unsigned int now);
    int stampOutAt(int smoothing, unsigned int now);
    int setPausedAt(bool paused, unsigned int now);

    unsigned int inTime;
    unsigned int outTime;
    unsigned int pauseStart;
    unsigned int pauseEnd;
    unsigned int lastOutTime;
    unsigned int lastOutTimeCopy;
    float smoothedLoad;
    float smoothedPeriod;
    unsigned int unused32;
    float usage;
    bool lastPaused;
    unsigned int pausedTotal;
    int pauseDepth;
    bool stampedIn;
};
ZORV_ASSERT_SIZE(TimeStamp, 56);
ZORV_ASSERT_OFFSET(TimeStamp, inTime, 0);
ZORV_ASSERT_OFFSET(TimeStamp, outTime, 4);
ZORV_ASSERT_OFFSET(TimeStamp, pauseStart, 8);
ZORV_ASSERT_OFFSET(TimeStamp, pauseEnd, 12);
ZORV_ASSERT_OFFSET(TimeStamp, lastOutTime, 16);
ZORV_ASSERT_OFFSET(TimeStamp, lastOutTimeCopy, 20);
ZORV_ASSERT_OFFSET(TimeStamp, smoothedLoad, 24);
ZORV_ASSERT_OFFSET(TimeStamp, smoothedPeriod, 28);
ZORV_ASSERT_OFFSET(TimeStamp, unused32, 32);
ZORV_ASSERT_OFFSET(TimeStamp, usage, 36);
ZORV_ASSERT_OFFSET(TimeStamp, lastPaused, 40);
ZORV_ASSERT_OFFSET(TimeStamp, pausedTotal, 44);
ZORV_ASSERT_OFFSET(TimeStamp, pauseDepth, 48);
ZORV_ASSERT_OFFSET(TimeStamp, stampedIn, 52);

}  // namespace ZORV
