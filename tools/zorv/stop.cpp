/*
 * Turns stop signals and the interval timer into flags that the working loop polls, or into an
 * immediate finish when one arrives while gInWaitingCall is set. catchStopSignals must run on the
 * thread that does the work, because it records the caller as the main thread and the handler
 * passes signals from other threads on to it.
 */
#include "stop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "progress.h"

namespace zorvtool {

namespace {

volatile sig_atomic_t gStopSignal = 0;
pthread_t gMainThread;
pid_t gMainThreadId = 0;
volatile sig_atomic_t gTimeLimitReached = 0;
volatile sig_atomic_t gInWaitingCall = 0;
UrgentFinish* volatile gUrgentFinish = nullptr;

void finishUrgently(int signalNumber, bool timeLimit) {
    int code = exitCodeForSignal(signalNumber);
    if (gUrgentFinish) {
        code = gUrgentFinish->finishNow(signalNumber, timeLimit);
    } else {
        Progress::endLineNow();
    }
    // _exit skips exit handlers and stdio flushing, which are not async-signal-safe.
    _exit(code);
}

void onStopSignal(int signalNumber) {
    // A signal for the process may land on a thread the library started (a
    // read-ahead thread); the work and its output belong to the main one.
    if (static_cast<pid_t>(syscall(SYS_gettid)) != gMainThreadId) {
        pthread_kill(gMainThread, signalNumber);
        return;
    }
    const bool timeLimit = signalNumber == SIGALRM;
    if (timeLimit) {
        gTimeLimitReached = 1;
    } else if (gStopSignal == 0) {
        // The first signal is kept, so SIGINT followed by SIGTERM still exits with 130.
        gStopSignal = signalNumber;
    }
    if (gInWaitingCall) finishUrgently(timeLimit ? 0 : static_cast<int>(gStopSignal), timeLimit);
}

}  // namespace

void catchStopSignals() {
    gMainThread = pthread_self();
    gMainThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigfillset(&action.sa_mask);   // one handler at a time
    // sa_flags stays 0, without SA_RESTART, so a blocking system call interrupted by these signals
    // can fail with EINTR.
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaction(signalNumber, &action, nullptr);
}

int stopSignal() { return gStopSignal; }
bool timeLimitReached() { return gTimeLimitReached != 0; }

void startTimeLimit(double seconds) {
    itimerval timer;
    memset(&timer, 0, sizeof(timer));
    // Written as a negation so that NaN also disarms the timer.
    if (!(seconds > 0)) {
        setitimer(ITIMER_REAL, &timer, nullptr);   // disarmed
        return;
    }
    const double whole = std::floor(seconds);
    timer.it_value.tv_sec = static_cast<time_t>(whole);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    // An all-zero it_value would disarm the timer, so a limit below one microsecond is raised to
    // one. A limit of 1.5 gives 1 second and 500000 microseconds.
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void setUrgentFinish(UrgentFinish* finish) { gUrgentFinish = finish; }

// The flag is not a counter: with nested objects, the inner destructor would clear it for the
// outer one.
WaitingCall::WaitingCall() { gInWaitingCall = 1; }
WaitingCall::~WaitingCall() { gInWaitingCall = 0; }
// Checked after the flag is up: a stop that came just before it is seen
// here, one that comes after it finishes in the handler.
bool WaitingCall::stopped() const { return stopRequested(); }

// Text beyond the 512-byte buffer is silently cut off.
UrgentText& UrgentText::add(const char* text) {
    while (*text && length_ < sizeof(text_)) text_[length_++] = *text++;
    return *this;
}

UrgentText& UrgentText::add(uint64_t number) {
    char digits[24];
    size_t count = 0;
    // Digits come out lowest first and are copied back in reverse. The loop runs at least once so
    // that 0 prints as "0"; the largest 64-bit value needs 20 of the 24 places.
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    while (count && length_ < sizeof(text_)) text_[length_++] = digits[--count];
    return *this;
}

UrgentText& UrgentText::addSeconds(uint64_t milliseconds) {
    // Rounds to the nearest tenth before splitting, so the carry reaches the seconds: 960 ms
    // becomes 10 tenths and prints "1.0".
    const uint64_t tenths = (milliseconds + 50) / 100;
    add(tenths / 10);
    char fraction[3] = {'.', static_cast<char>('0' + tenths % 10), '\0'};
    return add(fraction);
}

void UrgentText::writeTo(int descriptor) const {
    size_t done = 0;
    while (done < length_) {
        const ssize_t n = ::write(descriptor, text_ + done, length_ - done);
        // Gives up on any error, since a handler about to end the process has nowhere to report
        // it.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

uint64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
}

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace zorvtool
