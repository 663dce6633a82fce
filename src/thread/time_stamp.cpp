// ZORV::TimeStamp: busy time inside the bracket, less the paused stretches,
// over the smoothed period between stampOut calls.
#include "thread/time_stamp.h"

#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

unsigned int clockNow() { return ZORV_OS_Time_GetNs(nullptr); }

// The x87 unit keeps intermediates in extended precision; going through
// memory rounds to single precision exactly once.
float toSingle(long double value) {
    volatile float rounded = static_cast<float>(value);
    return rounded;
}

}  // namespace

TimeStamp::TimeStamp()
    : inTime(0), outTime(0), pauseStart(0), pauseEnd(0), lastOutTime(0), lastOutTimeCopy(0), smoothedLoad(0.0f),
      smoothedPeriod(0.0f), unused32(0), usage(0.0f), lastPaused(false), pausedTotal(0), pauseDepth(0),
      stampedIn(false) {}

int TimeStamp::stampIn() { return stampInAt(clockNow()); }

int TimeStamp::stampOut(int smoothing) { return stampOutAt(smoothing, clockNow()); }

int TimeStamp::setPaused(bool paused) {
    // The clock is read only inside a bracket, where the reading is used.
    if (!stampedIn) return ZORV_OK;
    return setPausedAt(paused, clockNow());
}

int TimeStamp::getCPUUsage(float* result) {
    if (!result) return ZORV_ERR_INVALID_PARAM;
    *result = usage;
    return ZORV_OK;
}

int TimeStamp::stampInAt(unsigned int now) {
    inTime = now;
    stampedIn = true;
    return ZORV_OK;
}

int TimeStamp::stampOutAt(int smoothing, unsigned int now) {
    const long double e = toSingle(static_cast<long double>(smoothing) / 100.0L);
    outTime = now;
    lastOutTimeCopy = now;

    unsigned int interval = now >= lastOutTime ? now - lastOutTime : 0u;
    long double period = static_cast<long double>(interval) + e * smoothedPeriod;
    smoothedPeriod = toSingle(period);

    long double load = e * smoothedLoad;
    long double share = static_cast<long double>(smoothedPeriod) * (1.0L - e);
    // Two stampOut calls within one clock tick leave no period to divide by;
    // the busy time then adds nothing rather than an infinite load that would
    // stay in the smoothed value for good.
    if (now > inTime && share > 0.0L) {
        long double busy = static_cast<long double>(now - inTime) - static_cast<long double>(pausedTotal);
        if (busy < 0.0L) busy = 0.0L;
        load += busy * 100.0L / share;
    }
    smoothedLoad = toSingle(load);
    usage = toSingle((1.0L - e) * smoothedLoad);

    lastOutTime = now;
    pausedTotal = 0;
    pauseDepth = 0;
    stampedIn = false;
    return ZORV_OK;
}

int TimeStamp::setPausedAt(bool paused, unsigned int now) {
    if (!stampedIn) return ZORV_OK;
    if (paused) {
        if (pauseDepth == 0) pauseStart = now;
        pauseDepth++;
    } else {
        pauseDepth--;
        if (pauseDepth == 0) {
            pauseEnd = now;
            if (pauseEnd > pauseStart) pausedTotal += pauseEnd - pauseStart;
        }
    }
    lastPaused = paused;
    return ZORV_OK;
}

}  // namespace ZORV
