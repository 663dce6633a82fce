// The benchmarks' clock: seconds as a double, and a sleep to a point in time
// (for readers that play at a stream's real-time rate).
#pragma once

#include <time.h>

namespace zorvbench {

// Seconds on `clock` (monotonic by default; CLOCK_THREAD_CPUTIME_ID or
// CLOCK_PROCESS_CPUTIME_ID for processor time).
inline double now(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Sleeps until the monotonic clock reaches `when`; returns at once when it
// has already.
inline void sleepUntil(double when) {
    double wait = when - now();
    if (wait <= 0) return;
    timespec t;
    t.tv_sec = static_cast<time_t>(wait);
    t.tv_nsec = static_cast<long>((wait - static_cast<double>(t.tv_sec)) * 1e9);
    nanosleep(&t, nullptr);
}

}  // namespace zorvbench
