#include "read_options.h"

#include <cstdlib>
#include <vector>

#include "command.h"
#include "file/file_thread.h"
#include "os_misc/os_misc.h"

namespace zorvtool {

const char kReadOptionsUsage[] = "[--read-ahead SIZE] [--cpu]";

bool parseByteSize(const std::string& text, unsigned int* bytes) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    std::string unit = end ? end : "";
    if (unit == "k" || unit == "K") value <<= 10;
    else if (unit == "m" || unit == "M") value <<= 20;
    else if (!unit.empty()) return false;
    // Two blocks of this size must fit the pool's signed 32-bit sizes.
    if (value == 0 || value > 0x3FFFFFFFull) return false;
    *bytes = static_cast<unsigned int>(value);
    return true;
}

bool takeReadOption(const std::vector<std::string>& args, size_t* i, ReadOptions* options, bool* bad) {
    const std::string& arg = args[*i];
    if (arg == "--cpu") {
        options->cpu = true;
        return true;
    }
    if (arg != "--read-ahead") return false;
    if (*i + 1 >= args.size() || !parseByteSize(args[*i + 1], &options->readAhead)) {
        fprintf(stderr, "zorv: --read-ahead needs a size in bytes (k and m allowed)\n");
        *bad = true;
        return true;
    }
    (*i)++;
    return true;
}

bool applyReadAhead(ZORV::File& file, const ReadOptions& options, const std::string& what) {
    if (options.readAhead == 0) return true;
    int result = file.enableDoubleBuffer(options.readAhead);
    if (result == ZORV_OK) return true;
    printError("cannot read ahead on " + what, result);
    return false;
}

void LoopMeter::start() {
    ZORV_Time_Get(&startMs_);
    // Closes an empty bracket so that the loop's interval starts now.
    stamp_.stampIn();
    stamp_.stampOut(0);
    stamp_.stampIn();
}

void LoopMeter::finish() {
    stamp_.stampOut(0);
    stamp_.getCPUUsage(&usage_);
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    elapsedMs_ = now - startMs_;
}

void LoopMeter::print(FILE* out) const {
    fprintf(out, "cpu: %.1f%% of the reading loop's %.3f s spent in the library's reads (ZORV::TimeStamp)\n",
            static_cast<double>(usage_), elapsedMs_ / 1000.0);
}

TagListLock::TagListLock(ZORV::File& file) : lock_(file.fileThread ? file.fileThread->lock : nullptr) {
    if (lock_) ZORV_OS_CriticalSection_Enter(lock_);
}

TagListLock::~TagListLock() {
    if (lock_) ZORV_OS_CriticalSection_Leave(lock_);
}

}  // namespace zorvtool
