// Ending work early with its output still usable: on SIGINT, SIGTERM or
// SIGHUP, and when a time limit runs out.
//
// A signal only sets a flag while the command is between library calls; its
// loop sees it after the current step, closes the output properly and exits
// with 128 + the signal. A library call that may wait on a device (a stream
// that stalls, a pipe with a silent writer) runs inside a WaitingCall: a stop
// that arrives there cannot wait for the call to return, so the handler
// itself finishes the output through the registered UrgentFinish, which may
// use only async-signal-safe calls, and ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvtool {

// Installs the handlers; once per process, before the work starts.
void catchStopSignals();

// The signal that asked the work to stop, 0 while none did.
int stopSignal();
// True once the time limit set by startTimeLimit has run out.
bool timeLimitReached();
inline bool stopRequested() { return stopSignal() != 0 || timeLimitReached(); }
inline int exitCodeForSignal(int signalNumber) { return 128 + signalNumber; }

// Arms the time limit `seconds` from now (0 or less: none).
void startTimeLimit(double seconds);

// What the handler does when a stop arrives inside a WaitingCall. finishNow
// may call only async-signal-safe functions; it returns the exit code.
class UrgentFinish {
public:
    virtual int finishNow(int signalNumber, bool timeLimit) = 0;

protected:
    ~UrgentFinish() = default;
};

// The finish for the command that runs (null: the handler only ends the
// current progress line and exits with 128 + the signal).
void setUrgentFinish(UrgentFinish* finish);

// Brackets a library call that may wait. stopped() tells before the call
// whether a stop is already due (the call is then not to be made).
class WaitingCall {
public:
    WaitingCall();
    ~WaitingCall();
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
    bool stopped() const;
};

// Async-signal-safe text building for urgent finishes: a fixed buffer.
class UrgentText {
public:
    UrgentText& add(const char* text);
    UrgentText& add(uint64_t number);
    // `milliseconds` as seconds with one decimal.
    UrgentText& addSeconds(uint64_t milliseconds);
    void writeTo(int descriptor) const;

private:
    char text_[512];
    size_t length_ = 0;
};

// The monotonic clock in milliseconds (async-signal-safe).
uint64_t monotonicMs();

// A signal's short name ("SIGINT"), for messages.
const char* signalName(int signalNumber);

}  // namespace zorvtool
