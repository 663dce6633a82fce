// zorv stream: plays an internet stream's part as the engine would, through
// the library's stream file: prints the stream's header tags, then every new
// artist and title as it arrives (as text, or as one JSON event per line),
// and writes the sound bytes to a file or standard output.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "arguments.h"
#include "command.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "metadata/metadata.h"
#include "net_options.h"
#include "net/net.h"
#include "read_options.h"
#include "result_text.h"
#include "sound_input.h"
#include "stop.h"
#include "wav_writer.h"

namespace {

// Pauses between reconnection tries double from 500 ms up to this.
const int kLongestReconnectPauseMs = 8000;

// A station that drops its listeners is brought back unless told otherwise:
// this many tries in a row that bring no sound (about a minute and a half
// of pauses) before the tool gives up.
const int kDefaultReconnectTries = 10;

// Large enough to keep the calls few, small enough that a title shows within
// a fraction of a second on a 320 kbit/s stream.
const unsigned int kReadBytes = 16384;

// One read crosses at most one metadata block when it is no longer than the
// interval between them, so that no title is replaced before it is seen.
unsigned int readSizeFor(const ZORV::NetFile& stream) {
    return stream.metaInterval != 0 && stream.metaInterval < kReadBytes ? stream.metaInterval : kReadBytes;
}

struct StreamOptions {
    std::string url;
    std::string out;
    double seconds = 0;  // 0: until the stream ends
    int reconnectTries = kDefaultReconnectTries;
    zorvtool::NetOptions net;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    zorvtool::ReadOptions read;
};

const char kHelp[] =
    "usage: zorv stream [-o FILE|-] [--seconds N] [--proxy P] [--timeout MS]\n"
    "                   [--ca-file CA] [--reconnect N|--no-reconnect] [--json]\n"
    "                   [-q] [-v] [--read-ahead SIZE] [--cpu] [--] URL\n"
    "\n"
    "Opens an HTTP or ICY stream through the library's stream file (following a\n"
    "playlist the station answers with) and prints its header tags once, with\n"
    "its Content-Type and bit rate, then \"now playing: ARTIST - TITLE\" whenever\n"
    "the artist or title changes (an empty title shows nothing; \"stream url:\n"
    "...\" when the stream sends one) and \"reconnected\" whenever the library\n"
    "brings a lost station back.\n"
    "The sound bytes (metadata removed, chunked coding undone) go to FILE when\n"
    "--out is given; \"-\" sends them to standard output, and every other line\n"
    "then goes to standard error. Reading ends when the stream ends, after N\n"
    "seconds (also while the server sends nothing) or on a stop signal\n"
    "(SIGINT, SIGTERM, SIGHUP; exit 128 + the signal); the tool then prints\n"
    "how many bytes arrived, and FILE holds them all. Text from the server is\n"
    "shown with control characters and bytes that are not UTF-8 escaped as\n"
    "\\xNN. Passwords in the URL or the proxy are never shown: messages print\n"
    "them as ***.\n"
    "\n"
    "options:\n"
    "  -o, --out FILE     write the sound bytes to FILE (created or replaced), or\n"
    "                     to standard output for \"-\"\n"
    "  --seconds N        stop after N seconds (a decimal number; 0, the default,\n"
    "                     reads until the stream ends); the time that reading\n"
    "                     ahead takes to fill counts\n"
    ZORV_NET_OPTIONS_HELP
    "  --reconnect N      when a station's connection is lost (closed, reset or\n"
    "                     silent for the time-out), open it again, up to N tries\n"
    "                     in a row that bring no sound (0 to 1000; the default\n"
    "                     is 10)\n"
    "  --no-reconnect     end the stream with its connection (as --reconnect 0)\n"
    "  --json             print one JSON object per event and line instead of\n"
    "                     text: the header tags once, each title change, each\n"
    "                     stream url, each reconnection, and the end with the\n"
    "                     byte count and the result code\n"
    "  -q, --quiet        print nothing but errors\n"
    ZORV_READ_OPTIONS_HELP
    "  -v, --verbose      also print every other tag the stream adds while it\n"
    "                     plays (\"tag: NAME: VALUE\")\n"
    "  -h, --help         print this help\n"
    "  --version          print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv stream http://127.0.0.1:8000/live --seconds 10 --out live.mp3\n"
    "  zorv stream -q -o - http://127.0.0.1:8000/live | mpg123 -\n"
    "  zorv stream --json http://127.0.0.1:8000/live\n"
    "  zorv stream http://radio.example/live --proxy user:secret@proxy.example:3128\n";

// What cannot be used on the command line, for a usage error; empty when
// everything can. Every echoed argument is masked: it may be a URL or a
// proxy with a password.
std::string parseOptions(const std::vector<std::string>& args, StreamOptions* options) {
    zorvtool::CommandLine line;
    const std::string problem = zorvtool::splitCommandLine(
        args,
        zorvtool::withNetOptions(zorvtool::withReadOptions({{"out", 'o', "a FILE"},
                                                            {"seconds", 0, "a number of seconds"},
                                                            {"reconnect", 0, "a number of tries"},
                                                            {"no-reconnect", 0, nullptr},
                                                            {"json", 0, nullptr},
                                                            {"quiet", 'q', nullptr}})),
        &line);
    if (!problem.empty()) return problem;
    options->verbose = line.verbose;
    for (const zorvtool::GivenOption& given : line.options) {
        std::string readProblem;
        const std::string& value = given.value;
        if (zorvtool::takeReadOption(given, &options->read, &readProblem) ||
            zorvtool::takeNetOption(given, &options->net, &readProblem)) {
            if (!readProblem.empty()) return readProblem;
        } else if (given.name == "out") {
            options->out = value;
        } else if (given.name == "seconds") {
            if (!zorvtool::parseSeconds(value, &options->seconds))
                return "bad --seconds value " + zorvtool::quoted(value) + ": give a number of seconds, 0 or more";
        } else if (given.name == "reconnect") {
            unsigned long long tries = 0;
            if (!zorvtool::parseWholeNumber(value, 1000, &tries))
                return "bad --reconnect count " + zorvtool::quoted(value) + ": give a whole number of tries from 0 to 1000";
            options->reconnectTries = static_cast<int>(tries);
        } else if (given.name == "no-reconnect") {
            options->reconnectTries = 0;
        } else if (given.name == "json") {
            options->json = true;
        } else if (given.name == "quiet") {
            options->quiet = true;
        }
    }
    for (const std::string& operand : line.operands) {
        if (!options->url.empty())
            return "unexpected argument " + zorvtool::quoted(zorvtool::maskCredentials(operand)) +
                   ": only one URL is read";
        options->url = operand;
    }
    if (options->url.empty()) return "no URL given";
    return std::string();
}

std::string tagValue(const ZORV_TAG& tag) {
    if (tag.dataType != ZORV_TAGDATATYPE_STRING || !tag.tagData)
        return "(" + std::to_string(tag.dataLength) + " bytes)";
    return std::string(static_cast<const char*>(tag.tagData));
}

// Where the events go and in which form.
class EventPrinter {
public:
    EventPrinter(FILE* out, bool json) : out_(out), json_(json) {}

    void streamOpened(const std::string& shownUrl, int status) {
        if (!out_) return;
        if (json_) {
            headers_ = "{\"event\":\"headers\",\"url\":" + zorvtool::jsonString(shownUrl) +
                       ",\"status\":" + std::to_string(status) + ",\"tags\":{";
        } else {
            fprintf(out_, "stream: %s (status %d)\n", zorvtool::terminalSafe(shownUrl).c_str(), status);
        }
    }
    void headerTag(const std::string& name, const std::string& value) {
        if (!out_) return;
        if (json_) {
            if (headers_.back() != '{') headers_ += ",";
            headers_ += zorvtool::jsonString(name) + ":" + zorvtool::jsonString(value);
        } else {
            fprintf(out_, "  %s: %s\n", zorvtool::terminalSafe(name).c_str(), zorvtool::terminalSafe(value).c_str());
        }
    }
    // The summary of the head: its Content-Type (empty when none came) and
    // the bit rate it names in kbit/s (0 when none).
    void headersEnd(const std::string& contentType, unsigned int kbps) {
        if (!out_) return;
        if (json_) {
            fprintf(out_, "%s},\"contentType\":%s,\"bitRate\":%s}\n", headers_.c_str(),
                    contentType.empty() ? "null" : zorvtool::jsonString(contentType).c_str(),
                    kbps ? std::to_string(kbps * 1000ull).c_str() : "null");
        } else if (kbps) {
            fprintf(out_, "  bit rate: %u kbit/s\n", kbps);
        }
        fflush(out_);
    }
    void reconnected(const std::string& count, const std::string& cause) {
        if (!out_) return;
        if (json_) {
            fprintf(out_, "{\"event\":\"reconnect\",\"count\":%s,\"cause\":%s}\n",
                    count.find_first_not_of("0123456789") == std::string::npos && !count.empty()
                        ? count.c_str()
                        : zorvtool::jsonString(count).c_str(),
                    zorvtool::jsonString(cause).c_str());
        } else {
            const char* why = cause == "closed"    ? "the server closed the connection"
                              : cause == "reset"   ? "the connection broke"
                              : cause == "stalled" ? "nothing came within the time-out"
                                                   : nullptr;
            fprintf(out_, "reconnected (%s): %s\n", zorvtool::terminalSafe(count).c_str(),
                    why ? why : zorvtool::terminalSafe(cause).c_str());
        }
        fflush(out_);
    }
    void nowPlaying(const std::string& artist, const std::string& title) {
        if (!out_) return;
        if (json_) {
            fprintf(out_, "{\"event\":\"title\",\"artist\":%s,\"title\":%s}\n", zorvtool::jsonString(artist).c_str(),
                    zorvtool::jsonString(title).c_str());
        } else if (title.empty()) {
            fprintf(out_, "now playing: %s\n", zorvtool::terminalSafe(artist).c_str());
        } else {
            fprintf(out_, "now playing: %s - %s\n", zorvtool::terminalSafe(artist).c_str(),
                    zorvtool::terminalSafe(title).c_str());
        }
        fflush(out_);
    }
    void streamUrl(const std::string& url) {
        if (!out_) return;
        if (json_) {
            fprintf(out_, "{\"event\":\"url\",\"url\":%s}\n", zorvtool::jsonString(url).c_str());
        } else {
            fprintf(out_, "stream url: %s\n", zorvtool::terminalSafe(url).c_str());
        }
        fflush(out_);
    }
    void otherTag(const std::string& name, const std::string& value) {
        if (!out_) return;
        if (json_) {
            fprintf(out_, "{\"event\":\"tag\",\"name\":%s,\"value\":%s}\n", zorvtool::jsonString(name).c_str(),
                    zorvtool::jsonString(value).c_str());
        } else {
            fprintf(out_, "tag: %s: %s\n", zorvtool::terminalSafe(name).c_str(), zorvtool::terminalSafe(value).c_str());
        }
        fflush(out_);
    }
    FILE* out() const { return out_; }
    bool json() const { return json_; }

private:
    FILE* out_;
    bool json_;
    std::string headers_;
};

// Watches the stream's tags the way a host polls them.
class TitleWatch {
public:
    TitleWatch(ZORV::Metadata* list, EventPrinter* printer, bool allTags)
        : list_(list), printer_(printer), allTags_(allTags) {}

    // Prints every tag the opening produced (the response headers).
    void printHeaders() {
        ZORV_TAG tag;
        while (list_->getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (isTitleTag(tag.name)) {
                noteTitle(tag);
                continue;
            }
            if (isReconnectTag(tag.name)) continue;
            const std::string value = tagValue(tag);
            noteHeadFact(tag.name, value);
            printer_->headerTag(tag.name, value);
        }
        printer_->headersEnd(contentType_, kbps_);
    }

    // Prints "now playing" once for every change of artist or title. The new
    // tags are copied out of the stream's list under the file layer's short
    // tag lock, so a title never waits for a fill that reads the network.
    void poll(ZORV::File& stream) {
        ZORV::Metadata fresh;
        stream.copyTags(&fresh);
        ZORV_TAG tag;
        bool changed = false;
        std::string reconnects;
        while (fresh.getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (isTitleTag(tag.name)) changed = noteTitle(tag) || changed;
            else if (!strcmp(tag.name, "StreamUrl")) printer_->streamUrl(tagValue(tag));
            else if (!strcmp(tag.name, "RECONNECTS")) reconnects = tagValue(tag);
            else if (!strcmp(tag.name, "RECONNECT_CAUSE")) cause_ = tagValue(tag);
            else if (allTags_) printer_->otherTag(tag.name, tagValue(tag));
        }
        if (!reconnects.empty()) printer_->reconnected(reconnects, cause_);
        // A station that clears its title between songs has nothing to show.
        if (changed && (!artist_.empty() || !title_.empty())) printer_->nowPlaying(artist_, title_);
        releaseTags(fresh);
    }

private:
    // A list of the tool's own ends its tags one by one.
    static void releaseTags(ZORV::Metadata& list) {
        while (!list.isLone()) {
            ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(list.next);
            tag->unlink();
            tag->release();
        }
    }
    static bool isTitleTag(const char* name) { return !strcmp(name, "ARTIST") || !strcmp(name, "TITLE"); }
    static bool isReconnectTag(const char* name) {
        return !strcmp(name, "RECONNECTS") || !strcmp(name, "RECONNECT_CAUSE");
    }

    // The Content-Type, and the bit rate from "icy-br" ("128", "128,128")
    // or "ice-audio-info" ("bitrate=128;...") in kbit/s.
    void noteHeadFact(const std::string& name, const std::string& value) {
        if (!strcasecmp(name.c_str(), "Content-Type")) {
            contentType_ = value;
        } else if (!strcasecmp(name.c_str(), "icy-br") || !strcasecmp(name.c_str(), "ice-bitrate")) {
            kbps_ = leadingNumber(value, 0);
        } else if (!strncasecmp(name.c_str(), "ice-audio-info", 14) && !kbps_) {
            const size_t at = value.find("bitrate=");
            if (at != std::string::npos) kbps_ = leadingNumber(value, at + 8);
        }
    }
    static unsigned int leadingNumber(const std::string& text, size_t at) {
        unsigned int number = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && number < 100000; at++)
            number = number * 10 + static_cast<unsigned int>(text[at] - '0');
        return number;
    }

    bool noteTitle(const ZORV_TAG& tag) {
        std::string& slot = strcmp(tag.name, "ARTIST") == 0 ? artist_ : title_;
        std::string value = tagValue(tag);
        bool changed = value != slot || !seen_;
        slot = value;
        seen_ = true;
        return changed;
    }

    ZORV::Metadata* list_;
    EventPrinter* printer_;
    bool allTags_;
    std::string contentType_;
    unsigned int kbps_ = 0;
    std::string cause_;
    std::string artist_;
    std::string title_;
    bool seen_ = false;
};

// The closing lines: "received N bytes in T s" (or the JSON end event) on
// the status stream, and for a stop signal its own line on standard error.
// Built with async-signal-safe calls only, so that a stop inside a waiting
// read prints exactly what the loop would have.
class StreamEnd : public zorvtool::UrgentFinish {
public:
    StreamEnd(zorvtool::OutputFile* out, const EventPrinter& printer, const std::string& shownOut)
        : out_(out), statusFd_(printer.out() ? fileno(printer.out()) : -1), json_(printer.json()),
          shownOut_(shownOut), startMs_(zorvtool::monotonicMs()) {}

    void add(unsigned int bytes) { total_ += bytes; }
    uint64_t total() const { return total_; }

    // Around each read: the file layer copies into the buffer as data comes
    // (the output's own buffer when there is an output) and advances the
    // file's position with it, so a read cut short still shows how much of
    // it arrived.
    void readStarts(const ZORV::File* file) {
        readStart_ = file->position;
        readFile_ = file;
    }
    void readEnds() { readFile_ = nullptr; }

    // Prints the closing lines; `result` is the library's code (0 for an
    // ending that is not a failure).
    void print(int result, int signalNumber) const {
        const uint64_t elapsedMs = zorvtool::monotonicMs() - startMs_;
        if (statusFd_ >= 0) {
            zorvtool::UrgentText line;
            if (json_) {
                line.add("{\"event\":\"end\",\"bytes\":").add(total_).add(",\"seconds\":").addSeconds(elapsedMs)
                    .add(",\"result\":").add(static_cast<uint64_t>(result));
                if (signalNumber) line.add(",\"signal\":\"").add(zorvtool::signalName(signalNumber)).add("\"");
                line.add("}\n");
            } else {
                line.add("received ").add(total_).add(" bytes in ").addSeconds(elapsedMs).add(" s\n");
            }
            line.writeTo(statusFd_);
        }
        if (signalNumber) {
            zorvtool::UrgentText stopped;
            stopped.add(zorvtool::messagePrefixNow()).add("stopped by ").add(zorvtool::signalName(signalNumber))
                .add(" after ").add(total_).add(" bytes");
            if (!shownOut_.empty()) stopped.add("; ").add(shownOut_.c_str()).add(" holds them");
            stopped.add("\n").writeTo(STDERR_FILENO);
        }
    }

    int finishNow(int signalNumber, bool timeLimit) override {
        if (const ZORV::File* file = readFile_) {
            const unsigned int arrived = __atomic_load_n(&file->position, __ATOMIC_RELAXED) - readStart_;
            if (out_) out_->commit(arrived);
            total_ += arrived;
        }
        if (out_) out_->flushNow();
        print(ZORV_OK, timeLimit ? 0 : signalNumber);
        return timeLimit ? zorvtool::kExitSuccess : zorvtool::exitCodeForSignal(signalNumber);
    }

private:
    zorvtool::OutputFile* out_;
    int statusFd_;
    bool json_;
    std::string shownOut_;
    uint64_t startMs_;
    volatile uint64_t total_ = 0;
    const ZORV::File* volatile readFile_ = nullptr;
    unsigned int readStart_ = 0;
};

struct StreamRun {
    int exitCode = zorvtool::kExitSuccess;
    int result = ZORV_OK;
};

// Reads until the end, the time limit, a stop or a failure.
StreamRun readStream(ZORV::NetFile& stream, zorvtool::OutputFile* out, TitleWatch& watch, StreamEnd& end,
                     const std::string& shownSource, zorvtool::LoopMeter& meter) {
    StreamRun run;
    const unsigned int readBytes = readSizeFor(stream);
    // Without an output the bytes are only counted; with one they are read
    // straight into its buffer.
    std::vector<unsigned char> discard(out ? 0 : readBytes);
    for (;;) {
        unsigned char* into = out ? out->space(readBytes) : discard.data();
        if (!into) {
            run.exitCode = zorvtool::kExitFailure;
            break;
        }
        unsigned int got = 0;
        int result = ZORV_OK;
        {
            zorvtool::WaitingCall waiting;
            if (waiting.stopped()) break;
            end.readStarts(&stream);
            result = stream.read(into, 1, readBytes, &got);
            end.readEnds();
        }
        zorvtool::LoopOutside outside(meter);
        if (got > 0 && out && !out->commit(got)) {
            run.exitCode = zorvtool::kExitFailure;
            break;
        }
        end.add(got);
        watch.poll(stream);
        if (result == ZORV_ERR_FILE_EOF || (result == ZORV_OK && got == 0)) break;
        if (result != ZORV_OK) {
            zorvtool::printError(
                "cannot read " + shownSource + " after " + std::to_string(static_cast<unsigned long long>(end.total())) +
                    " bytes",
                result);
            run.exitCode = zorvtool::kExitFailure;
            run.result = result;
            break;
        }
    }
    return run;
}

// Words for a failure that came when the network time-out ran out: a server
// that accepted the connection and never answered.
std::string timeOutNote(uint64_t elapsedMs) {
    int timeoutMs = 0;
    ZORV_Net_GetTimeout(&timeoutMs);
    if (timeoutMs <= 0 || elapsedMs < static_cast<uint64_t>(timeoutMs)) return std::string();
    return "the server sent nothing within the time-out of " + std::to_string(timeoutMs) + " ms";
}

// Why the certificate of an https opening that failed with 53 was refused.
std::string certificateNote() {
    int reason = ZORV_CERT_REFUSAL_NONE;
    ZORV_Net_GetCertificateRefusal(&reason);
    return zorvhost::certificateRefusalText(reason);
}

int failedOpen(const EventPrinter& printer, const std::string& what, int result, const std::string& after = "") {
    zorvtool::printError(what, result, after);
    if (printer.json() && printer.out()) {
        fprintf(printer.out(), "{\"event\":\"end\",\"bytes\":0,\"result\":%d,\"message\":%s}\n", result,
                zorvtool::jsonString(zorvtool::resultMeaning(result)).c_str());
    }
    return zorvtool::kExitFailure;
}

int runStream(const std::vector<std::string>& args) {
    StreamOptions options;
    const std::string problem = parseOptions(args, &options);
    if (!problem.empty()) return zorvtool::usageError(problem);
    // The URL as messages show it; the proxy is masked even without a scheme.
    const std::string maskedUrl = zorvtool::maskCredentials(options.url);
    const std::string shownSource = zorvtool::quoted(maskedUrl) + zorvtool::proxyShown(options.net);
    const bool soundOnStandardOutput = !options.out.empty() && zorvtool::namesStandardOutput(options.out);
    zorvtool::setStatusStream(soundOnStandardOutput, options.quiet);
    EventPrinter printer(zorvtool::statusStream(), options.json);
    zorvtool::catchStopSignals();

    zorvhost::HostGlobal host;
    zorvtool::NetSettings settings;
    std::string failedSetting;
    ZORV_Net_SetReconnect(options.reconnectTries, kLongestReconnectPauseMs);
    int result = settings.apply(options.net, &failedSetting);
    if (result != ZORV_OK) return failedOpen(printer, failedSetting, result);

    zorvtool::OutputFile outFile;
    zorvtool::OutputFile* out = nullptr;
    const std::string shownOut =
        options.out.empty() ? std::string() : soundOnStandardOutput ? "standard output" : zorvtool::quoted(options.out);
    if (!options.out.empty()) {
        if (!outFile.open(options.out)) {
            zorvtool::printSystemError("cannot create " + shownOut, outFile.error());
            return zorvtool::kExitFailure;
        }
        out = &outFile;
    }

    const std::unique_ptr<ZORV::NetFile> streamFile = zorvtool::newNetFile();
    ZORV::NetFile& stream = *streamFile;
    StreamEnd end(out, printer, shownOut);
    zorvtool::setUrgentFinish(&end);
    const uint64_t openStartMs = zorvtool::monotonicMs();
    {
        zorvtool::WaitingCall waiting;
        if (!waiting.stopped()) result = stream.open(options.url.c_str(), 0, false, nullptr);
    }
    if (zorvtool::stopSignal()) {
        end.print(ZORV_OK, zorvtool::stopSignal());
        zorvtool::setUrgentFinish(nullptr);
        return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
    }
    if (result != ZORV_OK) {
        zorvtool::setUrgentFinish(nullptr);
        std::string cause = zorvtool::httpStatusText(stream);
        if (cause.empty()) cause = zorvtool::refusedSchemeText(options.url);
        if (cause.empty())
            cause = result == ZORV_ERR_NET_TLS_CERTIFICATE ? certificateNote()
                                                           : timeOutNote(zorvtool::monotonicMs() - openStartMs);
        return failedOpen(printer, "cannot open " + shownSource, result, cause);
    }
    ZORV::Metadata* list = nullptr;
    stream.getMetadata(&list);
    TitleWatch watch(list, &printer, options.verbose);
    printer.streamOpened(maskedUrl, stream.httpStatus);
    watch.printHeaders();
    // The time limit runs from here: filling the read-ahead counts against it.
    zorvtool::startTimeLimit(options.seconds);

    StreamRun run;
    zorvtool::LoopMeter meter(options.read.cpu);
    if (zorvtool::applyReadAhead(stream, options.read, readSizeFor(stream), options.quiet || options.json,
                                 shownSource)) {
        meter.start();
        run = readStream(stream, out, watch, end, shownSource, meter);
        meter.finish();
    } else if (!zorvtool::stopRequested()) {
        run.exitCode = zorvtool::kExitFailure;
    }
    zorvtool::startTimeLimit(0);
    if (out && !out->close() && run.exitCode == zorvtool::kExitSuccess) run.exitCode = zorvtool::kExitFailure;
    zorvtool::setUrgentFinish(nullptr);
    if (out && out->error()) zorvtool::printSystemError("cannot write " + shownOut, out->error());
    if (run.exitCode == zorvtool::kExitSuccess || run.result != ZORV_OK) end.print(run.result, zorvtool::stopSignal());
    if (run.exitCode == zorvtool::kExitSuccess && zorvtool::stopSignal())
        run.exitCode = zorvtool::exitCodeForSignal(zorvtool::stopSignal());
    if (options.read.cpu && printer.out() && !options.json) meter.print(printer.out());
    {
        zorvtool::WaitingCall waiting;   // a read-ahead thread may be in a wait of its own
        stream.close();
    }
    return run.exitCode;
}

}  // namespace

ZORV_TOOL_COMMAND(stream, "stream", 4, "read an internet stream, print its tags and titles, save its sound", kHelp,
                  runStream);
