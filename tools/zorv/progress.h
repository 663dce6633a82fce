// A progress line on standard error, drawn only when standard error is a
// terminal so that logs and pipes stay clean: a bar sized to the terminal's
// width, the amount done, the time elapsed and an estimate of the time left.
#pragma once

#include <cstdint>

namespace zorvtool {

class Progress {
public:
    // `total` 0 means unknown: the line then shows the amount done, the time
    // and the rate only. `quiet` draws nothing at all.
    Progress(uint64_t total, bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t done);
    // Ends the line with a newline (once), when one was drawn.
    void finish();

    // Async-signal-safe: ends the line of the progress that is drawing, if
    // any, with a newline.
    static void endLineNow();

private:
    void draw(uint64_t done, uint64_t nowMs);

    bool enabled_;
    uint64_t total_;
    uint64_t startMs_;
    uint64_t lastDrawMs_ = 0;
    int lastPercent_ = -1;
    bool drawn_ = false;
    bool finished_ = false;
};

// The text for a number of bytes: "812 B", "3.4 KiB", "12.0 MiB", "1.02 GiB".
const char* byteAmount(uint64_t bytes, char* text, int size);
// "m:ss", or "h:mm:ss" from an hour on.
const char* clockTime(uint64_t seconds, char* text, int size);

}  // namespace zorvtool
