/*
 * Reads the --read-ahead and --cpu options, switches a file to double buffering and times the
 * reading loop. takeReadOption fills a ReadOptions, which applyReadAhead uses on the file.
 * LoopMeter expects start before the loop, finish after it and then print; in between, the loop
 * pauses it around work that is not the library's.
 */
#include "read_options.h"

#include <cstdlib>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "os_misc/os_misc.h"
#include "stop.h"

namespace zorvtool {

namespace {
// Two blocks of this size must fit the pool's signed 32-bit sizes.
const unsigned long long kMaxReadAhead = 0x3FFFFFFFull;
}  // namespace

// "64k" becomes the digits "64" and a shift of 10, so 65536. With m the bound is 0x3FFFFFFF >> 20
// = 1023, so "1023m" is accepted and "1024m" is not. `*bytes` is left alone when the result is
// false.
bool parseByteSize(const std::string& text, unsigned int* bytes) {
    std::string digits = text;
    int shift = 0;
    const char unit = text.empty() ? '\0' : text.back();
    if (unit == 'k' || unit == 'K') shift = 10;
    if (unit == 'm' || unit == 'M') shift = 20;
    if (shift) digits.pop_back();
    unsigned long long value = 0;
    // The bound before the unit is applied, so that no shift can overflow.
    if (!parseWholeNumber(digits, kMaxReadAhead >> shift, &value) || value == 0) return false;
    *bytes = static_cast<unsigned int>(value << shift);
    return true;
}

const OptionRule kReadOptionRules[2] = {
    {"read-ahead", 0, "a size in bytes (k or m may follow)"},
    {"cpu", 0, nullptr},
};

std::vector<OptionRule> withReadOptions(std::vector<OptionRule> rules) {
    // The count must match the size of kReadOptionRules.
    rules.insert(rules.end(), kReadOptionRules, kReadOptionRules + 2);
    return rules;
}

bool takeReadOption(const GivenOption& given, ReadOptions* options, std::string* problem) {
    problem->clear();
    if (given.name == "cpu") {
        options->cpu = true;
        return true;
    }
    if (given.name != "read-ahead") return false;
    if (!parseByteSize(given.value, &options->readAhead))
        *problem = "bad --read-ahead size " + quoted(given.value) + ": give 1 to 1073741823 bytes (k or m may follow)";
    return true;
}

bool applyReadAhead(ZORV::File& file, const ReadOptions& options, unsigned int readBytes, bool quiet,
                    const std::string& what) {
    if (options.readAhead == 0) return true;
    unsigned int block = options.readAhead;
    if (block < readBytes) {
        block = readBytes;
        if (!quiet) printNote("--read-ahead " + std::to_string(options.readAhead) + " raised to " +
                              std::to_string(block) + " bytes, the size of the tool's reads");
    }
    int result = ZORV_OK;
    {
        WaitingCall waiting;   // the first fills may wait on a slow device
        // A stop returns false without a message; only a failure of the library is printed.
        if (waiting.stopped()) return false;
        result = file.enableDoubleBuffer(block);
    }
    if (result == ZORV_OK) return true;
    printError("cannot start reading ahead on " + what, result);
    return false;
}

void LoopMeter::start() {
    if (!enabled_) return;
    ZORV_Time_Get(&startMs_);
    // Closes an empty bracket so that the loop's interval starts now.
    stamp_.stampIn();
    stamp_.stampOut(0);
    stamp_.stampIn();
}

// The interval that start opened must be closed before the usage is asked for.
void LoopMeter::finish() {
    if (!enabled_) return;
    stamp_.stampOut(0);
    stamp_.getCPUUsage(&usage_);
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    // Unsigned subtraction stays right when the millisecond counter wraps once: from 0xFFFFFFF0 to
    // 0x10 gives 32.
    elapsedMs_ = now - startMs_;
}

// Does not look at enabled_: for a meter that is not enabled, or not finished, it prints zeros.
void LoopMeter::print(FILE* out) const {
    fprintf(out, "cpu: %.1f%% of the reading loop's %.3f s spent in the library's reads (ZORV::TimeStamp)\n",
            static_cast<double>(usage_), elapsedMs_ / 1000.0);
}

}  // namespace zorvtool
