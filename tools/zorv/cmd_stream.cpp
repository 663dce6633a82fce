// zorv stream: plays an internet stream's part as the engine would, through
// the library's stream file: prints the stream's header tags, then every new
// artist and title as it arrives, and writes the sound bytes to a file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "arguments.h"
#include "command.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "metadata/metadata.h"
#include "net/net.h"
#include "read_options.h"

namespace {

struct StreamOptions {
    std::string url;
    std::string out;
    double seconds = 0;  // 0: until the stream ends
    std::string proxy;
    bool haveProxy = false;
    int timeoutMs = -1;  // -1: the library's default
    zorvtool::ReadOptions read;
};

const char kHelp[] =
    "usage: zorv stream URL [--out FILE] [--seconds N] [--proxy P] [--timeout MS]\n"
    "                   [--read-ahead SIZE] [--cpu]\n"
    "\n"
    "Opens an HTTP or ICY stream through the library's stream file and prints\n"
    "its header tags once, then \"now playing: ARTIST - TITLE\" whenever the\n"
    "artist or title changes (and \"stream url: ...\" when the stream sends one).\n"
    "The sound bytes (metadata removed, chunked coding undone) go to FILE when\n"
    "--out is given. Reading ends when the stream ends or after N seconds; the\n"
    "tool then prints how many bytes arrived. Passwords in the URL or the proxy\n"
    "are never shown: messages print them as ***.\n"
    "\n"
    "options:\n"
    "  --out FILE         write the sound bytes to FILE (created or replaced)\n"
    "  --seconds N        stop after N seconds (a decimal number; 0, the default,\n"
    "                     reads until the stream ends)\n"
    "  --proxy P          go through the HTTP proxy P, given as\n"
    "                     [user:password@]host[:port] (port 80 by default)\n"
    "  --timeout MS       the network time-out in milliseconds (a whole number;\n"
    "                     the library's default when not given)\n"
    ZORV_READ_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "\n"
    "examples:\n"
    "  zorv stream http://127.0.0.1:8000/live --seconds 10 --out live.mp3\n"
    "  zorv stream http://radio.example/live --proxy user:secret@proxy.example:3128\n";

// The value after args[*i], for an option that needs one; empty `problem`
// when it is there.
bool takeValue(const std::vector<std::string>& args, size_t* i, const char* what, std::string* value,
               std::string* problem) {
    if (*i + 1 >= args.size()) {
        *problem = args[*i] + " needs a value: " + what;
        return false;
    }
    *value = args[++*i];
    return true;
}

// What cannot be used on the command line, for a usage error; empty when
// everything can. Every echoed argument is masked: it may be a URL or a
// proxy with a password.
std::string parseOptions(const std::vector<std::string>& args, StreamOptions* options) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        std::string problem, value;
        if (zorvtool::takeReadOption(args, &i, &options->read, &problem)) {
            if (!problem.empty()) return problem;
        } else if (arg == "--out") {
            if (!takeValue(args, &i, "a FILE", &options->out, &problem)) return problem;
        } else if (arg == "--seconds") {
            if (!takeValue(args, &i, "a number of seconds", &value, &problem)) return problem;
            if (!zorvtool::parseSeconds(value, &options->seconds))
                return "bad --seconds value " + zorvtool::quoted(value) + ": give a number of seconds, 0 or more";
        } else if (arg == "--proxy") {
            if (!takeValue(args, &i, "[user:password@]host[:port]", &options->proxy, &problem)) return problem;
            options->haveProxy = true;
        } else if (arg == "--timeout") {
            if (!takeValue(args, &i, "a time in milliseconds", &value, &problem)) return problem;
            unsigned long long ms = 0;
            if (!zorvtool::parseWholeNumber(value, 2147483647ull, &ms))
                return "bad --timeout value " + zorvtool::quoted(value) +
                       ": give a whole number of milliseconds from 0 to 2147483647";
            options->timeoutMs = static_cast<int>(ms);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + zorvtool::quoted(zorvtool::maskCredentials(arg));
        } else if (!options->url.empty()) {
            return "unexpected argument " + zorvtool::quoted(zorvtool::maskCredentials(arg)) +
                   ": only one URL is read";
        } else {
            options->url = arg;
        }
    }
    if (options->url.empty()) return "no URL given";
    return std::string();
}

double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

std::string tagValue(const ZORV_TAG& tag) {
    if (tag.dataType != ZORV_TAGDATATYPE_STRING || !tag.tagData)
        return "(" + std::to_string(tag.dataLength) + " bytes)";
    return std::string(static_cast<const char*>(tag.tagData));
}

// Watches the stream's tags the way a host polls them.
class TitleWatch {
public:
    explicit TitleWatch(ZORV::Metadata* list) : list_(list) {}

    // Prints every tag the opening produced (the response headers).
    void printHeaders() {
        ZORV_TAG tag;
        while (list_->getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (isTitleTag(tag.name)) {
                noteTitle(tag);
                continue;
            }
            printf("  %s: %s\n", tag.name, tagValue(tag).c_str());
        }
        fflush(stdout);
    }

    // Prints "now playing" once for every change of artist or title.
    void poll() {
        ZORV_TAG tag;
        bool changed = false;
        while (list_->getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (isTitleTag(tag.name)) changed = noteTitle(tag) || changed;
            else if (!strcmp(tag.name, "StreamUrl")) printf("stream url: %s\n", tagValue(tag).c_str());
        }
        if (changed) {
            if (title_.empty()) printf("now playing: %s\n", artist_.c_str());
            else printf("now playing: %s - %s\n", artist_.c_str(), title_.c_str());
            fflush(stdout);
        }
    }

private:
    static bool isTitleTag(const char* name) { return !strcmp(name, "ARTIST") || !strcmp(name, "TITLE"); }

    bool noteTitle(const ZORV_TAG& tag) {
        std::string& slot = strcmp(tag.name, "ARTIST") == 0 ? artist_ : title_;
        std::string value = tagValue(tag);
        bool changed = value != slot || !seen_;
        slot = value;
        seen_ = true;
        return changed;
    }

    ZORV::Metadata* list_;
    std::string artist_;
    std::string title_;
    bool seen_ = false;
};

// The library's network settings, reset when the command ends, however it ends.
class NetSettings {
public:
    ~NetSettings() {
        ZORV_Net_SetProxy("");
        ZORV::NetFile::shutDown();
    }
};

int failedWrite(const std::string& path, int errorNumber) {
    zorvtool::printSystemError("cannot write " + zorvtool::quoted(path), errorNumber);
    return zorvtool::kExitFailure;
}

int runStream(const std::vector<std::string>& args) {
    StreamOptions options;
    const std::string problem = parseOptions(args, &options);
    if (!problem.empty()) return zorvtool::usageError(problem);
    // The URL as messages show it; the proxy is masked even without a scheme.
    const std::string shownUrl = zorvtool::quoted(zorvtool::maskCredentials(options.url));
    const std::string via =
        options.haveProxy ? " through proxy " + zorvtool::quoted(zorvtool::maskCredentials(options.proxy)) : "";

    zorvhost::HostGlobal host;
    NetSettings settings;
    int result = ZORV_OK;
    if (options.haveProxy && (result = ZORV_Net_SetProxy(options.proxy.c_str())) != ZORV_OK) {
        zorvtool::printError("cannot use proxy " + zorvtool::quoted(zorvtool::maskCredentials(options.proxy)), result);
        return zorvtool::kExitFailure;
    }
    if (options.timeoutMs >= 0) ZORV_Net_SetTimeout(options.timeoutMs);

    FILE* out = nullptr;
    if (!options.out.empty() && !(out = fopen(options.out.c_str(), "wb"))) {
        zorvtool::printSystemError("cannot create " + zorvtool::quoted(options.out), errno);
        return zorvtool::kExitFailure;
    }

    int exitCode = zorvtool::kExitSuccess;
    int writeError = 0;
    {
        ZORV::NetFile stream;
        result = stream.open(options.url.c_str(), 0, false, nullptr);
        if (result != ZORV_OK) {
            zorvtool::printError("cannot open " + shownUrl + via, result);
            exitCode = zorvtool::kExitFailure;
        } else {
            ZORV::Metadata* list = nullptr;
            stream.getMetadata(&list);
            TitleWatch watch(list);
            printf("stream: %s (status %d)\n", zorvtool::maskCredentials(options.url).c_str(), stream.httpStatus);
            watch.printHeaders();
            if (!zorvtool::applyReadAhead(stream, options.read, shownUrl)) {
                stream.close();
                if (out) fclose(out);
                return zorvtool::kExitFailure;
            }

            zorvtool::LoopMeter meter;
            meter.start();
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            unsigned long long total = 0;
            char buffer[4096];
            for (;;) {
                if (options.seconds > 0 && secondsSince(start) >= options.seconds) break;
                unsigned int got = 0;
                result = stream.read(buffer, 1, sizeof(buffer), &got);
                zorvtool::LoopOutside outside(meter);
                if (got > 0 && out && fwrite(buffer, 1, got, out) != got) {
                    writeError = errno;
                    break;
                }
                total += got;
                {
                    zorvtool::TagListLock tagsSettled(stream);
                    watch.poll();
                }
                if (result == ZORV_ERR_FILE_EOF || (result == ZORV_OK && got == 0)) break;
                if (result != ZORV_OK) {
                    zorvtool::printError("cannot read " + shownUrl + via + " after " + std::to_string(total) + " bytes",
                                         result);
                    exitCode = zorvtool::kExitFailure;
                    break;
                }
            }
            meter.finish();
            printf("received %llu bytes in %.1f s\n", total, secondsSince(start));
            if (options.read.cpu) meter.print(stdout);
            stream.close();
        }
    }
    if (out && fclose(out) != 0 && !writeError) writeError = errno;
    if (writeError) return failedWrite(options.out, writeError);
    return exitCode;
}

}  // namespace

ZORV_TOOL_COMMAND(stream, "stream", 4, "read an internet stream, print its tags and titles, save its sound", kHelp,
                  runStream);
