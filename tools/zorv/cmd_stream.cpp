// zorv stream: plays an internet stream's part as the engine would, through
// the library's stream file: prints the stream's header tags, then every new
// artist and title as it arrives, and writes the sound bytes to a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

const char kUsage[] = "stream URL [--out FILE] [--seconds N] [--proxy P] [--timeout MS] [--read-ahead SIZE] [--cpu]";

bool parseNumber(const std::string& text, double* value) {
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0' && *value >= 0;
}

// False (with a message) for a command line that cannot be used.
bool parseOptions(const std::vector<std::string>& args, StreamOptions* options) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        bool hasValue = i + 1 < args.size();
        double number = 0;
        bool bad = false;
        if (zorvtool::takeReadOption(args, &i, &options->read, &bad)) {
            if (bad) return false;
        } else if (arg == "--out" && hasValue) {
            options->out = args[++i];
        } else if (arg == "--seconds" && hasValue && parseNumber(args[i + 1], &number)) {
            options->seconds = number;
            i++;
        } else if (arg == "--proxy" && hasValue) {
            options->proxy = args[++i];
            options->haveProxy = true;
        } else if (arg == "--timeout" && hasValue && parseNumber(args[i + 1], &number) && number <= 2147483647.0) {
            options->timeoutMs = static_cast<int>(number);
            i++;
        } else if (arg.compare(0, 2, "--") != 0 && options->url.empty()) {
            options->url = arg;
        } else {
            fprintf(stderr, "zorv: stream: unexpected argument '%s'\nusage: zorv %s\n", arg.c_str(), kUsage);
            return false;
        }
    }
    if (options->url.empty()) {
        fprintf(stderr, "zorv: stream: no URL given\nusage: zorv %s\n", kUsage);
        return false;
    }
    return true;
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

int runStream(const std::vector<std::string>& args) {
    StreamOptions options;
    if (!parseOptions(args, &options)) return 2;

    zorvhost::HostGlobal host;
    int result = ZORV_OK;
    if (options.haveProxy && (result = ZORV_Net_SetProxy(options.proxy.c_str())) != ZORV_OK) {
        zorvtool::printError("cannot use proxy '" + options.proxy + "'", result);
        return 1;
    }
    if (options.timeoutMs >= 0) ZORV_Net_SetTimeout(options.timeoutMs);

    FILE* out = nullptr;
    if (!options.out.empty() && !(out = fopen(options.out.c_str(), "wb"))) {
        fprintf(stderr, "zorv: stream: cannot write '%s'\n", options.out.c_str());
        ZORV_Net_SetProxy("");
        return 1;
    }

    int exitCode = 0;
    {
        ZORV::NetFile stream;
        result = stream.open(options.url.c_str(), 0, false, nullptr);
        if (result != ZORV_OK) {
            zorvtool::printError("cannot open '" + options.url + "'", result);
            exitCode = 1;
        } else {
            ZORV::Metadata* list = nullptr;
            stream.getMetadata(&list);
            TitleWatch watch(list);
            printf("stream: %s (status %d)\n", options.url.c_str(), stream.httpStatus);
            watch.printHeaders();
            if (!zorvtool::applyReadAhead(stream, options.read, "'" + options.url + "'")) {
                stream.close();
                if (out) fclose(out);
                ZORV_Net_SetProxy("");
                ZORV::NetFile::shutDown();
                return 1;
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
                    fprintf(stderr, "zorv: stream: cannot write '%s'\n", options.out.c_str());
                    exitCode = 1;
                    break;
                }
                total += got;
                {
                    zorvtool::TagListLock tagsSettled(stream);
                    watch.poll();
                }
                if (result == ZORV_ERR_FILE_EOF || (result == ZORV_OK && got == 0)) break;
                if (result != ZORV_OK) {
                    zorvtool::printError("reading '" + options.url + "'", result);
                    exitCode = 1;
                    break;
                }
            }
            meter.finish();
            printf("received %llu bytes in %.1f s\n", total, secondsSince(start));
            if (options.read.cpu) meter.print(stdout);
            stream.close();
        }
    }
    if (out && fclose(out) != 0 && exitCode == 0) {
        fprintf(stderr, "zorv: stream: cannot write '%s'\n", options.out.c_str());
        exitCode = 1;
    }
    ZORV_Net_SetProxy("");
    ZORV::NetFile::shutDown();
    return exitCode;
}

}  // namespace

ZORV_TOOL_COMMAND(stream, "stream",
                  "stream URL [--out FILE] [--seconds N] [--proxy P] [--timeout MS] [--read-ahead SIZE] [--cpu]\n"
                  "           read an internet stream, print its tags and titles, save its sound",
                  runStream);
