#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace zorvtool {

namespace {
const int kBarWidth = 40;
const uint64_t kUnknownStep = 1u << 20;   // redraw every MiB when the total is unknown
}  // namespace

Progress::Progress(uint64_t total) : enabled_(isatty(STDERR_FILENO) == 1), total_(total) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_) return;
    if (total_ == 0) {
        if (done - lastDone_ < kUnknownStep) return;
        lastDone_ = done;
        draw(done);
        return;
    }
    const int percent = static_cast<int>((done > total_ ? total_ : done) * 100 / total_);
    if (percent == lastShown_) return;
    lastShown_ = percent;
    draw(done);
}

void Progress::draw(uint64_t done) {
    if (total_ == 0) {
        fprintf(stderr, "\r%llu bytes", static_cast<unsigned long long>(done));
    } else {
        const int filled = lastShown_ * kBarWidth / 100;
        char bar[kBarWidth + 1];
        for (int i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = '\0';
        fprintf(stderr, "\r[%s] %3d%%", bar, lastShown_);
    }
    fflush(stderr);
}

void Progress::finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    fputc('\n', stderr);
}

}  // namespace zorvtool
