// The tests' clock: the time since a moment, in milliseconds.
#pragma once

#include <chrono>

namespace zorvtest {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from `start` to now on the monotonic clock.
inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace zorvtest
