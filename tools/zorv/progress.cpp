/*
 * Draws and redraws one status line on standard error, and formats the byte counts and times shown
 * in it. update decides whether a redraw is due and records the percentage, which draw then uses
 * for both the text and the bar. finish ends the line and stops later updates. A file-wide flag
 * says whether a line is still open, so that endLineNow can close it from a signal handler without
 * a Progress object.
 */
#include "progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "stop.h"

namespace zorvtool {

namespace {

const int kDefaultWidth = 80;
const int kSmallestBar = 10;
// The shortest time between redraws while the percentage stands still; a new percentage is drawn
// at once.
const uint64_t kRedrawMs = 250;
// Set by draw and cleared by whichever of finish and endLineNow ends the line first. Its type is
// one a signal handler may read and write.
volatile sig_atomic_t gLineOpen = 0;

// Asks the terminal on each call, so a resized window counts from the next redraw. COLUMNS is the
// fallback; atoi gives 0 for text that is no number, which leads to the default.
int terminalWidth() {
    winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = getenv("COLUMNS");
    const int fromEnvironment = columns ? atoi(columns) : 0;
    return fromEnvironment > 0 ? fromEnvironment : kDefaultWidth;
}

}  // namespace

const char* byteAmount(uint64_t bytes, char* text, int size) {
    const double value = static_cast<double>(bytes);
    if (bytes < 1024) snprintf(text, size, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < (1ull << 20)) snprintf(text, size, "%.1f KiB", value / 1024);
    else if (bytes < (1ull << 30)) snprintf(text, size, "%.1f MiB", value / (1 << 20));
    else snprintf(text, size, "%.2f GiB", value / (1 << 30));
    return text;
}

// 3725 seconds gives "1:02:05", and 65 gives "1:05".
const char* clockTime(uint64_t seconds, char* text, int size) {
    const unsigned long long s = seconds;
    if (s >= 3600) snprintf(text, size, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else snprintf(text, size, "%llu:%02llu", s / 60, s % 60);
    return text;
}

Progress::Progress(uint64_t total, bool quiet)
    : enabled_(!quiet && isatty(STDERR_FILENO) == 1), total_(total), startMs_(monotonicMs()) {}

// Ends the line even when the owner returns early; after an explicit finish it does nothing.
Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_ || finished_) return;
    const uint64_t now = monotonicMs();
    // An amount beyond the total counts as the total, so the bar never passes 100. An unknown
    // total gives -1.
    const int percent = total_ ? static_cast<int>((done > total_ ? total_ : done) * 100 / total_) : -1;
    if (percent == lastPercent_ && now - lastDrawMs_ < kRedrawMs) return;
    if (percent < 0 && now - lastDrawMs_ < kRedrawMs) return;
    lastPercent_ = percent;
    lastDrawMs_ = now;
    draw(done, now);
}

void Progress::draw(uint64_t done, uint64_t nowMs) {
    const uint64_t elapsedMs = nowMs - startMs_;
    char amount[24], whole[24], elapsed[16], left[16];
    std::string facts;
    if (total_) {
        const uint64_t shown = done > total_ ? total_ : done;
        char percent[8];
        snprintf(percent, sizeof(percent), "%3d%%", lastPercent_);
        facts = std::string(percent) + "  " + byteAmount(shown, amount, sizeof(amount)) + " of " +
                byteAmount(total_, whole, sizeof(whole)) + "  " + clockTime(elapsedMs / 1000, elapsed, sizeof(elapsed));
        // An estimate needs some progress and a full second behind it. It assumes the average
        // speed so far: 25 of 100 bytes in 2000 ms leaves 2000 * 75 / 25 = 6000 ms, shown as 0:06.
        if (shown > 0 && shown < total_ && elapsedMs >= 1000) {
            const uint64_t leftSeconds =
                static_cast<uint64_t>(static_cast<double>(elapsedMs) * (total_ - shown) / shown / 1000.0 + 0.5);
            facts += std::string(" elapsed, ") + clockTime(leftSeconds, left, sizeof(left)) + " left";
        } else {
            facts += " elapsed";
        }
    } else {
        facts = std::string(byteAmount(done, amount, sizeof(amount))) + "  " +
                clockTime(elapsedMs / 1000, elapsed, sizeof(elapsed)) + " elapsed";
        if (elapsedMs >= 1000) {
            char rate[24];
            facts += std::string("  ") + byteAmount(done * 1000 / elapsedMs, rate, sizeof(rate)) + "/s";
        }
    }
    // One column stays free: a line that fills the terminal's last column
    // wraps on some terminals.
    const int room = terminalWidth() - 1;
    std::string line;
    // The 3 is for "[", "]" and the space. With room for 79 columns and 30 of facts, the bar gets
    // 46, of which 23 are filled at 50 percent. Below kSmallestBar the facts stand alone.
    const int barWidth = room - static_cast<int>(facts.size()) - 3;
    if (total_ && barWidth >= kSmallestBar) {
        const int filled = lastPercent_ * barWidth / 100;
        line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] ";
    }
    line += facts;
    if (static_cast<int>(line.size()) > room && room > 0) line.resize(room);
    // \r, the line, then clearing what a longer earlier line left.
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
    drawn_ = true;
    gLineOpen = 1;
}

void Progress::finish() {
    if (finished_) return;
    finished_ = true;
    if (!drawn_) return;
    // Cleared before the newline is written, so a signal in between does not add a second one.
    gLineOpen = 0;
    fputc('\n', stderr);
    fflush(stderr);
}

void Progress::endLineNow() {
    if (!gLineOpen) return;
    gLineOpen = 0;
    const char newline = '\n';
    // Uses write because stdio is not safe in a signal handler; a failure has nowhere to be
    // reported.
    if (::write(STDERR_FILENO, &newline, 1) < 0) return;
}

}  // namespace zorvtool
