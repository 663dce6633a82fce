// A progress bar on standard error, drawn only when standard error is a
// terminal so that logs and pipes stay clean.
#pragma once

#include <cstdint>

namespace zorvtool {

class Progress {
public:
    // `total` 0 means unknown: the bar then shows the amount done only.
    explicit Progress(uint64_t total);
    ~Progress();
    void update(uint64_t done);
    void finish();

private:
    void draw(uint64_t done);

    bool enabled_;
    uint64_t total_;
    int lastShown_ = -1;
    uint64_t lastDone_ = 0;
    bool finished_ = false;
};

}  // namespace zorvtool
