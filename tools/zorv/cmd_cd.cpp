// zorv cd: the CD drives the library finds, a disc's table of contents, and
// ripping a track to a WAV file through the CD track file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "file_cdda/cdda_file.h"
#include "host_global.h"
#include "read_options.h"
#include "sound_output.h"
#include "stop.h"
#include "wav_writer.h"

namespace {

const unsigned int kSectorBytes = ZORV::kCddaSectorBytes;
const unsigned int kSectorsPerSecond = 75;
const unsigned int kSampleRate = 44100;
const unsigned int kChunkBytes = 64 * 1024;

const char kHelp[] =
    "usage: zorv cd list\n"
    "       zorv cd toc DEVICE\n"
    "       zorv cd rip [--no-jitter] [-q] [--read-ahead SIZE] [--cpu] [--]\n"
    "                   DEVICE TRACK OUT.wav|-\n"
    "\n"
    "Reads audio CDs through the library's CD layer. \"list\" prints the CD drives\n"
    "found under /dev (cdrom, cdrom0, cdrom1, ...). \"toc\" prints the tracks of\n"
    "the disc in DEVICE with start sector, length in sectors and duration\n"
    "(mm:ss.ff, ff counting 1/75 s). \"rip\" writes track TRACK (numbered from 1)\n"
    "as a 16-bit stereo 44100 Hz WAV file OUT.wav, created or replaced, with\n"
    "jitter correction unless --no-jitter is given; \"-\" writes the WAV file to\n"
    "standard output (its header states the track's length). A track that\n"
    "ends early, a failure or a stop signal (SIGINT, SIGTERM, SIGHUP) leaves a\n"
    "valid WAV file of what was read. A progress line appears on standard\n"
    "error when it is a terminal.\n"
    "\n"
    "options (rip):\n"
    "  --no-jitter        read without jitter correction\n"
    "  -q, --quiet        no progress line, closing line or --cpu figures\n"
    ZORV_READ_OPTIONS_HELP
    "  -v, --verbose      also print each track's first and last sector\n"
    "  -h, --help         print this help\n"
    "  --version          print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv cd list\n"
    "  zorv cd toc /dev/cdrom\n"
    "  zorv cd rip /dev/cdrom 2 track2.wav\n";

// "mm:ss.ff": minutes, seconds and sectors (1/75 s) of a number of sectors.
std::string duration(unsigned int sectors) {
    char text[32];
    unsigned int seconds = sectors / kSectorsPerSecond;
    snprintf(text, sizeof(text), "%02u:%02u.%02u", seconds / 60, seconds % 60, sectors % kSectorsPerSecond);
    return text;
}

// The CD layer is started and stopped around each command, on the stand-in
// host's pool.
class DiscInDrive {
public:
    DiscInDrive() {}
    ~DiscInDrive() {
        if (opened_) file_.close();
        file_.releaseTags();
        ZORV::CddaFile::shutDown();
    }

    int open(const std::string& device, bool jitter) {
        int result = file_.init(false, jitter);
        if (result != ZORV_OK) return result;
        result = file_.open(device.c_str(), 0, false, nullptr);
        opened_ = result == ZORV_OK;
        return result;
    }

    ZORV::CddaFile& file() { return file_; }

private:
    zorvhost::HostGlobal host_;
    ZORV::CddaFile file_;
    bool opened_ = false;
};

int runList() {
    zorvhost::HostGlobal host;
    int result = ZORV::ZORV_OS_CDDA_Init(false);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot list the CD drives", result);
        return zorvtool::kExitFailure;
    }
    int count = 0;
    ZORV::ZORV_OS_CDDA_GetNumDevices(&count);
    if (count == 0) printf("no CD drives found\n");
    for (int i = 0; i < count; i++) {
        char name[300] = {0};
        if (ZORV::ZORV_OS_CDDA_GetDeviceName(i, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) == ZORV_OK)
            printf("%s\n", name);
    }
    ZORV::ZORV_OS_CDDA_Shutdown();
    return zorvtool::kExitSuccess;
}

int runToc(const std::string& device) {
    DiscInDrive disc;
    int result = disc.open(device, false);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open the CD in " + zorvtool::quoted(device), result);
        return zorvtool::kExitFailure;
    }
    ZORV::CddaFile& file = disc.file();
    int tracks = 0;
    file.getNumTracks(&tracks);
    const ZORV::ZORV_CDDA_TOC& toc = file.device->toc;
    printf("%s: %d track%s\n", device.c_str(), tracks, tracks == 1 ? "" : "s");
    printf("track     start    length  duration\n");
    unsigned int total = 0;
    for (int t = 0; t < tracks; t++) {
        if (toc.trackNumber[t] == 0) continue;   // numbers below the disc's first track
        unsigned int length = toc.lengthSectors[t];
        printf("%5d %9u %9u  %s\n", t + 1, toc.startLba[t], length, duration(length).c_str());
        total += length;
    }
    printf("lead-out %6u %9u  %s\n", toc.startLba[tracks], total, duration(total).c_str());
    return zorvtool::kExitSuccess;
}

bool parseTrack(const std::string& text, unsigned int* track) {
    unsigned long long value = 0;
    if (!zorvtool::parseWholeNumber(text, 999, &value) || value < 1) return false;
    *track = static_cast<unsigned int>(value);
    return true;
}

struct RipRequest {
    std::string device;
    std::string trackText;
    unsigned int track = 0;
    std::string outPath;
    bool jitter = true;
    bool quiet = false;
    bool verbose = false;
    zorvtool::ReadOptions read;
};

int ripStopped(const char* why) {
    zorvtool::Progress::endLineNow();
    fprintf(stderr, "%sstopped by %s %s\n", zorvtool::messagePrefix().c_str(),
            zorvtool::signalName(zorvtool::stopSignal()), why);
    return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
}

int runRip(const RipRequest& rip) {
    const std::string device = zorvtool::quoted(rip.device);
    zorvtool::setStatusStream(zorvtool::namesStandardOutput(rip.outPath), rip.quiet);
    zorvtool::catchStopSignals();
    DiscInDrive disc;
    int result = ZORV_OK;
    {
        zorvtool::WaitingCall waiting;   // a drive may take its time to spin up
        if (!waiting.stopped()) result = disc.open(rip.device, rip.jitter);
    }
    if (zorvtool::stopRequested()) return ripStopped("before any sound was written");
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open the CD in " + device, result);
        return zorvtool::kExitFailure;
    }
    ZORV::CddaFile& file = disc.file();
    result = file.openTrack(rip.track - 1);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open track " + std::to_string(rip.track) + " of the CD in " + device, result);
        return zorvtool::kExitFailure;
    }
    const unsigned int total = file.length;
    FILE* status = zorvtool::statusStream();
    if (rip.verbose && status) {
        const unsigned int sectors = total / kSectorBytes;
        fprintf(status, "track %u: sectors %u to %u (%u sectors)\n", rip.track, file.trackStart,
                file.trackStart + (sectors ? sectors - 1 : 0), sectors);
    }
    if (!zorvtool::applyReadAhead(file, rip.read, kChunkBytes, rip.quiet, device))
        return zorvtool::stopRequested() ? ripStopped("before any sound was written") : zorvtool::kExitFailure;
    const zorvtool::SoundShape shape = {2, static_cast<int>(kSampleRate), 2};
    zorvtool::SoundOutput output(shape, false, total, rip.quiet);
    if (!output.open(rip.outPath)) return zorvtool::kExitFailure;

    std::vector<unsigned char> chunk(kChunkBytes);
    int readResult = ZORV_OK;
    zorvtool::LoopMeter meter(rip.read.cpu);
    meter.start();
    while (readResult == ZORV_OK) {
        unsigned int got = 0;
        {
            zorvtool::WaitingCall waiting;
            if (waiting.stopped()) break;
            readResult = file.read(chunk.data(), 1, kChunkBytes, &got);
        }
        zorvtool::LoopOutside outside(meter);
        if (got && !output.write(chunk.data(), got)) {
            output.close();
            return zorvtool::kExitFailure;
        }
        if (got == 0) break;
    }
    meter.finish();
    if (zorvtool::stopSignal()) return output.closeStopped();
    // The header states what was written, also when the track ended early.
    if (!output.close()) return zorvtool::kExitFailure;
    const uint64_t done = output.bytes();
    if (readResult != ZORV_OK && readResult != ZORV_ERR_FILE_EOF) {
        zorvtool::printError("cannot read track " + std::to_string(rip.track) + " of the CD in " + device + " after " +
                                 std::to_string(done) + " bytes",
                             readResult);
        return zorvtool::kExitFailure;
    }
    if (status) {
        fprintf(status, "track %u: %llu bytes (%s) to %s%s\n", rip.track, static_cast<unsigned long long>(done),
                duration(static_cast<unsigned int>(done / kSectorBytes)).c_str(),
                rip.outPath == "-" ? "standard output" : zorvtool::terminalSafe(rip.outPath).c_str(),
                rip.jitter ? "" : " without jitter correction");
        if (rip.read.cpu) meter.print(status);
    }
    return zorvtool::kExitSuccess;
}

// What cannot be used on rip's command line (after "rip"), for a usage
// error; empty when everything can.
std::string parseRip(const std::vector<std::string>& args, RipRequest* rip) {
    zorvtool::CommandLine line;
    const std::vector<std::string> afterMode(args.begin() + 1, args.end());
    std::string problem = zorvtool::splitCommandLine(
        afterMode, zorvtool::withReadOptions({{"no-jitter", 0, nullptr}, {"quiet", 'q', nullptr}}), &line);
    if (!problem.empty()) return problem.compare(0, 14, "unknown option") == 0 ? problem + " for rip" : problem;
    rip->verbose = line.verbose;
    for (const zorvtool::GivenOption& given : line.options) {
        if (given.name == "no-jitter") {
            rip->jitter = false;
        } else if (given.name == "quiet") {
            rip->quiet = true;
        } else if (zorvtool::takeReadOption(given, &rip->read, &problem) && !problem.empty()) {
            return problem;
        }
    }
    const std::vector<std::string>& positional = line.operands;
    static const char* const kNames[] = {"DEVICE", "TRACK", "OUT.wav"};
    if (positional.size() < 3) return std::string("rip needs DEVICE, TRACK and OUT.wav; ") + kNames[positional.size()] +
                                      " is missing";
    if (positional.size() > 3) return "too many arguments: " + zorvtool::quoted(positional[3]) + " after OUT.wav";
    rip->device = positional[0];
    rip->trackText = positional[1];
    rip->outPath = positional[2];
    if (!parseTrack(rip->trackText, &rip->track))
        return "bad TRACK " + zorvtool::quoted(rip->trackText) + ": give a track number from 1 to 999";
    return std::string();
}

// A mode that takes only positional arguments: exactly `names` of them.
// `operands` gets them ("--" may come before one that starts with '-').
std::string checkPlain(const std::vector<std::string>& args, const std::vector<const char*>& names,
                       std::vector<std::string>* operands) {
    zorvtool::CommandLine line;
    const std::string problem =
        zorvtool::splitCommandLine(std::vector<std::string>(args.begin() + 1, args.end()), {}, &line);
    if (!problem.empty()) return problem + " for " + args[0];
    const size_t given = line.operands.size();
    if (given < names.size()) return args[0] + " needs " + names[given];
    if (given > names.size()) return "too many arguments: " + zorvtool::quoted(line.operands[names.size()]) +
                                     " after " + (names.empty() ? args[0] : names.back());
    *operands = line.operands;
    return std::string();
}

int runCd(const std::vector<std::string>& args) {
    if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
        zorvtool::CommandLine line;   // answers --help and --version in any form
        zorvtool::splitCommandLine({args[0]}, {}, &line);
    }
    if (args.empty()) return zorvtool::usageError("no mode given: list, toc or rip");
    const std::string& mode = args[0];
    std::string problem;
    std::vector<std::string> operands;
    if (mode == "list") {
        problem = checkPlain(args, {}, &operands);
        return problem.empty() ? runList() : zorvtool::usageError(problem);
    }
    if (mode == "toc") {
        problem = checkPlain(args, {"DEVICE"}, &operands);
        return problem.empty() ? runToc(operands[0]) : zorvtool::usageError(problem);
    }
    if (mode == "rip") {
        RipRequest rip;
        problem = parseRip(args, &rip);
        return problem.empty() ? runRip(rip) : zorvtool::usageError(problem);
    }
    return zorvtool::usageError("unknown mode " + zorvtool::quoted(mode) + ": give list, toc or rip");
}

}  // namespace

ZORV_TOOL_COMMAND(cd, "cd", 5, "list CD drives, print a disc's tracks, rip a track to a WAV file", kHelp, runCd);
