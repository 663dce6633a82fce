// zorv cd: the CD drives the library finds, a disc's table of contents and
// disc ID, and ripping tracks to WAV files through the CD track file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "disc_id.h"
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
const unsigned int kFrameBytes = 4;
const unsigned int kDefaultRetries = 5;
const unsigned int kMaxTrack = 99;

const char kHelp[] =
    "usage: zorv cd list\n"
    "       zorv cd toc [DEVICE]\n"
    "       zorv cd rip [options] [DEVICE] TRACK OUT.wav|-\n"
    "       zorv cd rip [options] [DEVICE] TRACKS DIR\n"
    "       zorv cd rip [options] --all [DEVICE] DIR\n"
    "\n"
    "Reads audio CDs through the library's CD layer; without DEVICE the first\n"
    "drive found is used. \"list\" prints the CD drives found under /dev (cdrom,\n"
    "cdrom1, sr0, ...; a link such as /dev/cdrom to sr0 names its drive once).\n"
    "\"toc\" prints the tracks of the disc with start sector, length in sectors\n"
    "and duration (mm:ss.ff: minutes, seconds and sectors of 1/75 s), and the\n"
    "disc's MusicBrainz disc ID. \"rip\" writes track TRACK (numbered from 1) as\n"
    "a 16-bit stereo 44100 Hz WAV file OUT.wav, created or replaced, with\n"
    "jitter correction unless --no-jitter is given; \"-\" writes the WAV file to\n"
    "standard output (its header states the track's length). TRACKS as a\n"
    "range or list (2-5, 1,3,7-, --all for every track) writes each track into\n"
    "DIR (created when missing) as track01.wav, track02.wav, ... A read that\n"
    "fails is tried again; one that still fails ends the rip, or with\n"
    "--skip-errors its unreadable sectors become silence and are counted. A\n"
    "track that ends early, a failure or a stop signal (SIGINT, SIGTERM,\n"
    "SIGHUP) leaves a valid WAV file of what was read. Each track ends with a\n"
    "line of what was written, the retries, the jitter corrections and the\n"
    "unreadable sectors. A progress line appears on standard error when it is\n"
    "a terminal.\n"
    "\n"
    "options (rip):\n"
    "  -o, --out OUT      write to OUT (a file, \"-\" or a DIR) instead of giving\n"
    "                     it last\n"
    "  --all              rip every track of the disc into DIR\n"
    "  --no-jitter        read without jitter correction\n"
    "  --retries N        try a failed read N more times (0 to 100; 5 when not\n"
    "                     given)\n"
    "  --offset N         the drive's read offset in samples, as the common\n"
    "                     drive-offset lists give it (+6: the rip starts 6\n"
    "                     samples later on the disc, reading into the next\n"
    "                     sector or track; silence only beyond the disc's ends);\n"
    "                     -88200 to +88200, 0 when not given\n"
    "  --skip-errors      replace sectors that stay unreadable by silence and\n"
    "                     go on, instead of ending the rip\n"
    "  -q, --quiet        no progress line, closing lines or --cpu figures\n"
    "  -v, --verbose      also print each track's first and last sector\n"
    ZORV_READ_OPTIONS_HELP
    "  -h, --help         print this help\n"
    "  --version          print the tool's and the codec's versions\n"
    "\n"
    "examples:\n"
    "  zorv cd list\n"
    "  zorv cd toc /dev/sr0\n"
    "  zorv cd rip /dev/sr0 2 track2.wav\n"
    "  zorv cd rip --all --skip-errors --offset 6 /dev/sr0 album\n"
    "  zorv cd rip 3-5 album\n";

// "mm:ss.ff": minutes, seconds and sectors (1/75 s) of a number of sectors.
std::string duration(unsigned int sectors) {
    char text[32];
    unsigned int seconds = sectors / kSectorsPerSecond;
    snprintf(text, sizeof(text), "%02u:%02u.%02u", seconds / 60, seconds % 60, sectors % kSectorsPerSecond);
    return text;
}

// Seconds with three decimals and their unit.
std::string secondsOf(uint64_t bytes) {
    char text[40];
    snprintf(text, sizeof(text), "%.3f s", static_cast<double>(bytes) / (kSampleRate * kFrameBytes));
    return text;
}

std::string plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(static_cast<unsigned long long>(count)) + " " + (count == 1 ? one : many);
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

    // Opens `*device`, or the first drive found when it is empty (naming
    // it in *device); 5 when there is none.
    int open(std::string* device, bool jitter) {
        int result = file_.init(false, jitter);
        if (result != ZORV_OK) return result;
        if (device->empty()) {
            char name[300] = {0};
            int count = 0;
            ZORV::ZORV_OS_CDDA_GetNumDevices(&count);
            if (count < 1 || ZORV::ZORV_OS_CDDA_GetDeviceName(0, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) != ZORV_OK)
                return ZORV_ERR_CDDA_INVALID_DEVICE;
            *device = name;
        }
        result = file_.open(device->c_str(), 0, false, nullptr);
        opened_ = result == ZORV_OK;
        return result;
    }

    ZORV::CddaFile& file() { return file_; }

private:
    zorvhost::HostGlobal host_;
    ZORV::CddaFile file_;
    bool opened_ = false;
};

std::string shownDevice(const std::string& device) { return device.empty() ? "the first drive" : zorvtool::quoted(device); }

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
            printf("%s\n", zorvtool::terminalSafe(name).c_str());
    }
    ZORV::ZORV_OS_CDDA_Shutdown();
    return zorvtool::kExitSuccess;
}

int printOpenFailure(const std::string& device, int result) {
    zorvtool::printError("cannot open the CD in " + shownDevice(device), result);
    return zorvtool::kExitFailure;
}

int runToc(std::string device) {
    DiscInDrive disc;
    const std::string given = device;
    int result = disc.open(&device, false);
    if (result != ZORV_OK) return printOpenFailure(given.empty() ? device : given, result);
    ZORV::CddaFile& file = disc.file();
    int tracks = 0;
    file.getNumTracks(&tracks);
    const ZORV::ZORV_CDDA_TOC& toc = file.device->toc;
    int firstTrack = 0;
    std::vector<uint32_t> starts;
    unsigned int total = 0;
    for (int t = 0; t < tracks; t++) {
        if (toc.trackNumber[t] == 0) continue;   // numbers below the disc's first track
        if (!firstTrack) firstTrack = t + 1;
        starts.push_back(toc.startLba[t]);
        total += toc.lengthSectors[t];
    }
    printf("%s: %d track%s, %s (mm:ss.ff; ff counts 1/75 s)\n", zorvtool::terminalSafe(device).c_str(), tracks,
           tracks == 1 ? "" : "s", duration(total).c_str());
    printf("track     start    length  mm:ss.ff\n");
    for (int t = 0; t < tracks; t++) {
        if (toc.trackNumber[t] == 0) continue;
        const unsigned int length = toc.lengthSectors[t];
        printf("%5d %9u %9u  %s\n", t + 1, toc.startLba[t], length, duration(length).c_str());
    }
    printf("lead-out %6u %9u  %s\n", toc.startLba[tracks], total, duration(total).c_str());
    const std::string id = zorvtool::musicBrainzDiscId(firstTrack, starts, toc.startLba[tracks]);
    if (!id.empty()) printf("MusicBrainz disc ID: %s\n", id.c_str());
    return zorvtool::kExitSuccess;
}

struct RipRequest {
    std::string device;        // empty: the first drive
    std::string tracksText;    // empty with --all
    bool all = false;
    std::string outPath;
    bool jitter = true;
    unsigned int retries = kDefaultRetries;
    int offset = 0;            // the drive's read offset in samples
    bool skipErrors = false;
    bool quiet = false;
    bool verbose = false;
    zorvtool::ReadOptions read;
};

// Track numbers from "N", "N-M", "N-" (to the last) and lists of them
// joined by commas, in the order given; false for anything else.
bool parseTracks(const std::string& text, unsigned int lastTrack, std::vector<unsigned int>* tracks) {
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = part.find('-');
        unsigned long long from = 0, to = 0;
        if (!zorvtool::parseWholeNumber(part.substr(0, dash), kMaxTrack, &from) || from < 1) return false;
        to = from;
        if (dash != std::string::npos) {
            const std::string end = part.substr(dash + 1);
            if (end.empty()) {
                to = lastTrack;
            } else if (!zorvtool::parseWholeNumber(end, kMaxTrack, &to) || to < from) {
                return false;
            }
        }
        for (unsigned long long t = from; t <= to; t++) tracks->push_back(static_cast<unsigned int>(t));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

bool isSingleTrack(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

// What one track's rip gave.
struct TrackRip {
    uint64_t bytes = 0;
    unsigned int retries = 0;          // read attempts made again, by the track file and by the rip
    unsigned int corrections = 0;      // requests the jitter correction found shifted
    unsigned int unreadableSectors = 0;
    int exitCode = zorvtool::kExitSuccess;
};

// Reads a track from the position it stands at into `output`, trying a
// failed read again from the last byte written and, with --skip-errors,
// replacing the sectors that stay unreadable by silence.
class TrackReader {
public:
    TrackReader(ZORV::CddaFile& file, zorvtool::SoundOutput& output, const RipRequest& rip, TrackRip* result)
        : file_(file), output_(output), rip_(rip), result_(result), chunk_(kChunkBytes) {
        int tracks = 0;
        file_.getNumTracks(&tracks);
        leadOut_ = file_.device->toc.startLba[tracks > 0 ? tracks : 0];
    }

    // 0 at the end of the track (or a stop), else the read's code.
    int run(zorvtool::LoopMeter& meter) {
        const uint64_t trackBytes = file_.length;
        unsigned int failures = 0;
        while (written_ < trackBytes) {
            const unsigned int want = static_cast<unsigned int>(std::min<uint64_t>(kChunkBytes, trackBytes - written_));
            unsigned int got = 0;
            int result = ZORV_OK;
            {
                zorvtool::WaitingCall waiting;
                if (waiting.stopped()) return ZORV_OK;
                result = file_.read(chunk_.data(), 1, want, &got);
            }
            zorvtool::LoopOutside outside(meter);
            if (result == ZORV_OK || result == ZORV_ERR_FILE_EOF) {
                failures = 0;
                if (got && !write(chunk_.data(), got)) return ZORV_OK;
                if (result == ZORV_ERR_FILE_EOF || got == 0) return ZORV_OK;
                continue;
            }
            // What arrived before the failure is read again with the rest.
            if (failures < rip_.retries) {
                failures++;
                result_->retries++;
                restartAtWritten();
                continue;
            }
            if (!rip_.skipErrors) return result;
            failures = 0;
            if (!recoverSectorBySector() || zorvtool::stopSignal()) return ZORV_OK;
        }
        return ZORV_OK;
    }

    bool writeFailed() const { return writeFailed_; }
    uint64_t written() const { return written_; }

private:
    bool write(unsigned char* bytes, size_t count) {
        if (!output_.write(bytes, count)) {
            writeFailed_ = true;
            return false;
        }
        written_ += count;
        return true;
    }

    // Reads the sectors of the request that stayed unreadable one at a time
    // from the drive, so that only the sectors that cannot be read become
    // silence; the track file then starts a new run after them.
    bool recoverSectorBySector() {
        const uint64_t trackBytes = file_.length;
        const uint64_t end =
            std::min<uint64_t>(trackBytes, written_ + (ZORV::CddaFile::kSectorsPerRead + 1) * kSectorBytes);
        // The track's bytes lie on the disc from its first sector moved by
        // the read offset; before the disc's start and from its lead-out on
        // there is only silence, as the track file reads it.
        const long long trackBegin = static_cast<long long>(file_.trackStart) * kSectorBytes + 4ll * rip_.offset;
        const long long discEnd = static_cast<long long>(leadOut_) * kSectorBytes;
        bool ok = true;
        while (ok && written_ < end && !zorvtool::stopSignal()) {
            // One disc sector at a time, of which the part not written yet
            // is kept.
            const long long at = trackBegin + static_cast<long long>(written_);
            const long long sector = at >= 0 ? at / kSectorBytes : (at - kSectorBytes + 1) / kSectorBytes;
            const unsigned int skip = static_cast<unsigned int>(at - sector * kSectorBytes);
            const unsigned int want = static_cast<unsigned int>(
                std::min<uint64_t>(kSectorBytes - skip, end - written_));
            bool read = false;
            if (sector < 0 || sector * kSectorBytes >= discEnd) {
                memset(sectorBytes_, 0, sizeof(sectorBytes_));
                read = true;
            }
            for (unsigned int attempt = 0; attempt <= rip_.retries && !read; attempt++) {
                if (attempt) result_->retries++;
                zorvtool::WaitingCall waiting;
                if (waiting.stopped()) break;
                read = ZORV::ZORV_OS_CDDA_ReadSectors(file_.device, reinterpret_cast<char*>(sectorBytes_),
                                                      static_cast<unsigned int>(sector), 1) == ZORV_OK;
            }
            if (!read) {
                if (zorvtool::stopSignal()) break;
                memset(sectorBytes_, 0, sizeof(sectorBytes_));
                result_->unreadableSectors++;
            }
            ok = write(sectorBytes_ + skip, want);
        }
        restartAtWritten();
        return ok;
    }

    // The track file may have handed out bytes of a read that then failed,
    // which the file layer does not count: the device is moved back to what
    // was written, not only the file's position.
    void restartAtWritten() {
        file_.seek(static_cast<int>(written_), 0);
        file_.seekAndReset();
    }

    ZORV::CddaFile& file_;
    zorvtool::SoundOutput& output_;
    const RipRequest& rip_;
    TrackRip* result_;
    std::vector<unsigned char> chunk_;
    unsigned char sectorBytes_[kSectorBytes];
    unsigned int leadOut_ = 0;
    uint64_t written_ = 0;
    bool writeFailed_ = false;
};

int ripStopped(const char* why) {
    zorvtool::Progress::endLineNow();
    fprintf(stderr, "%sstopped by %s %s\n", zorvtool::messagePrefix().c_str(),
            zorvtool::signalName(zorvtool::stopSignal()), why);
    return zorvtool::exitCodeForSignal(zorvtool::stopSignal());
}

std::string shownOut(const std::string& path) { return path == "-" ? "standard output" : zorvtool::quoted(path); }

std::string countsOf(const TrackRip& rip) {
    return plural(rip.retries, "retry", "retries") + ", " +
           plural(rip.corrections, "jitter correction", "jitter corrections") + ", " +
           plural(rip.unreadableSectors, "unreadable sector", "unreadable sectors") +
           (rip.unreadableSectors ? " (silence)" : "");
}

// Rips track `track` (from 1) of the open disc into `path`.
// The read-ahead thread is started once, after the first track is
// selected; later tracks are selected between reads.
TrackRip ripTrack(ZORV::CddaFile& file, unsigned int track, const std::string& path, const RipRequest& rip,
                  const std::string& device, bool* readAheadOn) {
    TrackRip done;
    int result = file.openTrack(track - 1);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open track " + std::to_string(track) + " of the CD in " + device, result);
        done.exitCode = zorvtool::kExitFailure;
        return done;
    }
    if (!*readAheadOn) {
        *readAheadOn = true;
        if (!zorvtool::applyReadAhead(file, rip.read, kChunkBytes, rip.quiet, device)) {
            done.exitCode = zorvtool::stopRequested() ? ripStopped("before any sound was written") : zorvtool::kExitFailure;
            return done;
        }
    }
    const unsigned int total = file.length;
    FILE* status = zorvtool::statusStream();
    if (rip.verbose && status) {
        const unsigned int sectors = total / kSectorBytes;
        fprintf(status, "track %u: sectors %u to %u (%u sectors)\n", track, file.trackStart,
                file.trackStart + (sectors ? sectors - 1 : 0), sectors);
    }
    const zorvtool::SoundShape shape = {2, static_cast<int>(kSampleRate), 2};
    zorvtool::SoundOutput output(shape, false, total, rip.quiet);
    if (!output.open(path)) {
        done.exitCode = zorvtool::kExitFailure;
        return done;
    }
    zorvtool::LoopMeter meter(rip.read.cpu);
    meter.start();
    ZORV::ZORV_CDDA_READ_COUNTS before = {}, after = {};
    file.getReadCounts(&before);
    TrackReader reader(file, output, rip, &done);
    const int readResult = reader.run(meter);
    meter.finish();
    done.bytes = output.bytes();
    if (file.getReadCounts(&after) == ZORV_OK) {
        done.retries += after.retries - before.retries;
        done.corrections += after.corrections - before.corrections;
    }
    if (zorvtool::stopSignal()) {
        done.exitCode = output.closeStopped();
        return done;
    }
    if (reader.writeFailed()) {
        output.close();
        done.exitCode = zorvtool::kExitFailure;
        return done;
    }
    // The header states what was written, also when the track ended early.
    const bool closed = output.close();
    if (readResult != ZORV_OK) {
        zorvtool::printError("cannot read track " + std::to_string(track) + " of the CD in " + device + " after " +
                                 std::to_string(done.bytes) + " bytes",
                             readResult, countsOf(done));
        done.exitCode = zorvtool::kExitFailure;
        return done;
    }
    if (!closed) {
        done.exitCode = zorvtool::kExitFailure;
        return done;
    }
    if (status) {
        fprintf(status, "track %u: %llu bytes (%s) to %s%s; %s\n", track, static_cast<unsigned long long>(done.bytes),
                secondsOf(done.bytes).c_str(), shownOut(path).c_str(), rip.jitter ? "" : " without jitter correction",
                countsOf(done).c_str());
        if (rip.read.cpu) meter.print(status);
    }
    return done;
}

// Where a track of a rip of several goes: "trackNN.wav" in `dir`.
std::string numberedName(const std::string& dir, unsigned int track) {
    char name[32];
    snprintf(name, sizeof(name), "track%02u.wav", track);
    return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + name;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int runRip(RipRequest rip) {
    zorvtool::setStatusStream(zorvtool::namesStandardOutput(rip.outPath), rip.quiet);
    zorvtool::catchStopSignals();
    DiscInDrive disc;
    int result = ZORV_OK;
    const std::string given = rip.device;
    {
        zorvtool::WaitingCall waiting;   // a drive may take its time to spin up
        if (!waiting.stopped()) result = disc.open(&rip.device, rip.jitter);
    }
    if (zorvtool::stopRequested()) return ripStopped("before any sound was written");
    if (result != ZORV_OK) return printOpenFailure(given.empty() ? rip.device : given, result);
    const std::string device = zorvtool::quoted(rip.device);
    ZORV::CddaFile& file = disc.file();
    if (rip.offset != 0 && (result = file.setReadOffset(rip.offset)) != ZORV_OK) {
        zorvtool::printError("cannot set the read offset " + std::to_string(rip.offset) + " on " + device, result);
        return zorvtool::kExitFailure;
    }
    int trackCount = 0;
    file.getNumTracks(&trackCount);
    std::vector<unsigned int> tracks;
    if (rip.all) {
        for (int t = 1; t <= trackCount; t++)
            if (file.device->toc.trackNumber[t - 1] != 0) tracks.push_back(static_cast<unsigned int>(t));
    } else {
        parseTracks(rip.tracksText, static_cast<unsigned int>(trackCount), &tracks);
    }
    for (unsigned int track : tracks) {
        if (track > static_cast<unsigned int>(trackCount)) {
            fprintf(stderr, "%sthe disc in %s has %s: there is no track %u\n", zorvtool::messagePrefix().c_str(),
                    device.c_str(), plural(static_cast<uint64_t>(trackCount), "track", "tracks").c_str(), track);
            return zorvtool::kExitFailure;
        }
    }
    const bool several = rip.all || !isSingleTrack(rip.tracksText);
    const bool intoDir = several || isDirectory(rip.outPath);
    if (intoDir && !isDirectory(rip.outPath) && mkdir(rip.outPath.c_str(), 0777) != 0) {
        zorvtool::printSystemError("cannot create the directory " + zorvtool::quoted(rip.outPath), errno);
        return zorvtool::kExitFailure;
    }
    bool readAheadOn = false;
    TrackRip sum;
    unsigned int ripped = 0;
    for (unsigned int track : tracks) {
        const TrackRip done =
            ripTrack(file, track, intoDir ? numberedName(rip.outPath, track) : rip.outPath, rip, device, &readAheadOn);
        sum.bytes += done.bytes;
        sum.retries += done.retries;
        sum.corrections += done.corrections;
        sum.unreadableSectors += done.unreadableSectors;
        if (done.exitCode != zorvtool::kExitSuccess) return done.exitCode;
        ripped++;
    }
    FILE* status = zorvtool::statusStream();
    if (several && status) {
        fprintf(status, "ripped %s, %llu bytes (%s) to %s; %s\n", plural(ripped, "track", "tracks").c_str(),
                static_cast<unsigned long long>(sum.bytes), secondsOf(sum.bytes).c_str(),
                zorvtool::quoted(rip.outPath).c_str(), countsOf(sum).c_str());
    }
    return zorvtool::kExitSuccess;
}

// What cannot be used on rip's command line (after "rip"), for a usage
// error; empty when everything can.
std::string parseRip(const std::vector<std::string>& args, RipRequest* rip) {
    zorvtool::CommandLine line;
    const std::vector<std::string> afterMode(args.begin() + 1, args.end());
    std::string problem = zorvtool::splitCommandLine(
        afterMode,
        zorvtool::withReadOptions({{"out", 'o', "a file name, - or a directory"},
                                   {"all", 0, nullptr},
                                   {"no-jitter", 0, nullptr},
                                   {"retries", 0, "a number of retries"},
                                   {"offset", 0, "a read offset in samples"},
                                   {"skip-errors", 0, nullptr},
                                   {"quiet", 'q', nullptr}}),
        &line);
    if (!problem.empty()) return problem.compare(0, 14, "unknown option") == 0 ? problem + " for rip" : problem;
    rip->verbose = line.verbose;
    bool haveOut = false;
    for (const zorvtool::GivenOption& given : line.options) {
        if (given.name == "no-jitter") {
            rip->jitter = false;
        } else if (given.name == "quiet") {
            rip->quiet = true;
        } else if (given.name == "all") {
            rip->all = true;
        } else if (given.name == "skip-errors") {
            rip->skipErrors = true;
        } else if (given.name == "out") {
            rip->outPath = given.value;
            haveOut = true;
        } else if (given.name == "offset") {
            const std::string& text = given.value;
            const bool negative = !text.empty() && text[0] == '-';
            const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
            unsigned long long samples = 0;
            if (!zorvtool::parseWholeNumber(text.substr(digits), ZORV::CddaFile::kMaxReadOffsetSamples, &samples))
                return "bad --offset " + zorvtool::quoted(text) + ": give a whole number of samples from -" +
                       std::to_string(ZORV::CddaFile::kMaxReadOffsetSamples) + " to +" +
                       std::to_string(ZORV::CddaFile::kMaxReadOffsetSamples);
            rip->offset = negative ? -static_cast<int>(samples) : static_cast<int>(samples);
        } else if (given.name == "retries") {
            unsigned long long retries = 0;
            if (!zorvtool::parseWholeNumber(given.value, 100, &retries))
                return "bad --retries count " + zorvtool::quoted(given.value) + ": give a whole number from 0 to 100";
            rip->retries = static_cast<unsigned int>(retries);
        } else if (zorvtool::takeReadOption(given, &rip->read, &problem) && !problem.empty()) {
            return problem;
        }
    }
    // A background fill's failure stays with the file: nothing gets past it.
    if (rip->skipErrors && rip->read.readAhead)
        return "--skip-errors reads past unreadable sectors, which --read-ahead cannot: give one of them";
    std::vector<std::string> operands = line.operands;
    const size_t most = (rip->all ? 2 : 3) - (haveOut ? 1 : 0);
    if (operands.size() > most) {
        const char* names = rip->all ? (haveOut ? "DEVICE" : "DEVICE and DIR")
                                     : (haveOut ? "DEVICE and TRACK" : "DEVICE, TRACK and OUT.wav");
        return "too many arguments: " + zorvtool::quoted(operands[most]) + " after " + names;
    }
    if (!haveOut) {
        if (operands.empty()) return rip->all ? "rip --all needs DIR" : "rip needs TRACK and OUT.wav";
        rip->outPath = operands.back();
        operands.pop_back();
    }
    if (rip->all) {
        if (!operands.empty()) rip->device = operands[0];
    } else {
        if (operands.empty()) {
            const bool looksLikeDevice = !rip->outPath.empty() && rip->outPath[0] == '/';
            return looksLikeDevice && !haveOut ? "rip needs TRACK and OUT.wav after DEVICE" : "rip needs TRACK";
        }
        if (operands.size() == 2) rip->device = operands[0];
        const bool deviceAlone = operands.size() == 1 && !haveOut && !operands[0].empty() && operands[0][0] == '/';
        if (deviceAlone) return "rip needs OUT.wav after DEVICE and TRACK";
        rip->tracksText = operands.back();
        std::vector<unsigned int> tracks;
        if (!parseTracks(rip->tracksText, kMaxTrack, &tracks))
            return "bad TRACK " + zorvtool::quoted(rip->tracksText) +
                   ": give a track number from 1 to 99, a range (2-5, 3-) or a list (1,3,5-7)";
    }
    if (rip->outPath == "-" && (rip->all || !isSingleTrack(rip->tracksText)))
        return "several tracks cannot go to standard output: give a DIR";
    return std::string();
}

// A mode that takes only positional arguments: at least `required` and at
// most all of `names`. `operands` gets them ("--" may come before one that
// starts with '-').
std::string checkPlain(const std::vector<std::string>& args, const std::vector<const char*>& names, size_t required,
                       std::vector<std::string>* operands) {
    zorvtool::CommandLine line;
    const std::string problem =
        zorvtool::splitCommandLine(std::vector<std::string>(args.begin() + 1, args.end()), {}, &line);
    if (!problem.empty()) return problem + " for " + args[0];
    const size_t given = line.operands.size();
    if (given < required) return args[0] + " needs " + names[given];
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
        problem = checkPlain(args, {}, 0, &operands);
        return problem.empty() ? runList() : zorvtool::usageError(problem);
    }
    if (mode == "toc") {
        problem = checkPlain(args, {"DEVICE"}, 0, &operands);
        return problem.empty() ? runToc(operands.empty() ? std::string() : operands[0]) : zorvtool::usageError(problem);
    }
    if (mode == "rip") {
        RipRequest rip;
        problem = parseRip(args, &rip);
        return problem.empty() ? runRip(rip) : zorvtool::usageError(problem);
    }
    return zorvtool::usageError("unknown mode " + zorvtool::quoted(mode) + ": give list, toc or rip");
}

}  // namespace

ZORV_TOOL_COMMAND(cd, "cd", 5, "list CD drives, print a disc's tracks and ID, rip tracks to WAV", kHelp, runCd);
