// Options shared by the commands that read a sound through the file layer:
// --read-ahead SIZE switches the file to double buffering with blocks of
// about SIZE bytes, and --cpu reports the share of the reading loop's time
// spent inside the library's reads, as ZORV::TimeStamp measures it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "file/file.h"
#include "thread/time_stamp.h"

namespace zorvtool {

// A byte count: digits, optionally followed by k or m (binary units).
bool parseByteSize(const std::string& text, unsigned int* bytes);

struct ReadOptions {
    unsigned int readAhead = 0;   // 0: single buffered
    bool cpu = false;
};

// The two options, for splitCommandLine.
extern const OptionRule kReadOptionRules[2];
// Appends them to a command's own.
std::vector<OptionRule> withReadOptions(std::vector<OptionRule> rules);

// Takes `given` when it is --read-ahead or --cpu. False when it is neither;
// `*problem` tells, for a usage error, what is wrong when it is one of them
// but its value cannot be used, and stays empty otherwise.
bool takeReadOption(const GivenOption& given, ReadOptions* options, std::string* problem);

// The two options' lines in a command's help.
#define ZORV_READ_OPTIONS_HELP                                                   \
    "  --read-ahead SIZE  read double-buffered on a background thread, in blocks\n" \
    "                     of about SIZE bytes (1 to 1073741823; k or m may\n"       \
    "                     follow the number); a size below the tool's own read\n"  \
    "                     is raised to it, with a note on standard error\n"          \
    "  --cpu              at the end, print the share of the reading loop's time\n" \
    "                     spent inside the library's reads (ZORV::TimeStamp)\n"

// Switches `file` to double buffering when asked, with blocks of at least
// `readBytes` (the size the command reads in one call: smaller blocks would
// make every read wait for several fills); a raised size is noted on
// standard error unless `quiet`. Prints (naming `what`, as it is to be
// shown) and returns false on failure.
bool applyReadAhead(ZORV::File& file, const ReadOptions& options, unsigned int readBytes, bool quiet,
                    const std::string& what);

// One bracket around the whole reading loop; everything the loop does besides
// the library's reads (writing the output, showing progress and tags) is
// paused out of it.
class LoopMeter {
public:
    // A meter that is not `enabled` (no --cpu) costs nothing in the loop.
    explicit LoopMeter(bool enabled) : enabled_(enabled) {}
    void start();
    void outsideBegin() {
        if (enabled_) stamp_.setPaused(true);
    }
    void outsideEnd() {
        if (enabled_) stamp_.setPaused(false);
    }
    void finish();
    void print(FILE* out) const;

private:
    bool enabled_;
    ZORV::TimeStamp stamp_;
    unsigned int startMs_ = 0;
    unsigned int elapsedMs_ = 0;
    float usage_ = 0;
};

// Pauses the meter for the rest of a scope: the loop's own work.
class LoopOutside {
public:
    explicit LoopOutside(LoopMeter& meter) : meter_(meter) { meter_.outsideBegin(); }
    ~LoopOutside() { meter_.outsideEnd(); }
    LoopOutside(const LoopOutside&) = delete;
    LoopOutside& operator=(const LoopOutside&) = delete;

private:
    LoopMeter& meter_;
};

}  // namespace zorvtool
