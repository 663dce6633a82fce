// zorv cd: the CD drives the library finds, a disc's table of contents, and
// ripping a track to a WAV file through the CD track file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "file_cdda/cdda_file.h"
#include "host_global.h"
#include "read_options.h"

namespace {

const unsigned int kSectorBytes = ZORV::kCddaSectorBytes;
const unsigned int kSectorsPerSecond = 75;
const unsigned int kSampleRate = 44100;
const unsigned int kChunkBytes = 64 * 1024;

const char kUsage[] =
    "cd list | cd toc DEVICE | cd rip DEVICE TRACK OUT.wav [--no-jitter] [--read-ahead SIZE] [--cpu]\n"
    "           CD drives, a disc's tracks, or one track ripped to 16-bit stereo 44100 Hz WAV";

int usage() {
    fprintf(stderr, "usage: zorv %s\n", kUsage);
    return 2;
}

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
        return 1;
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
    return 0;
}

int runToc(const std::string& device) {
    DiscInDrive disc;
    int result = disc.open(device, false);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open " + device, result);
        return 1;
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
    return 0;
}

void putLe(std::vector<unsigned char>& out, unsigned int value, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

std::vector<unsigned char> wavHeader(unsigned int dataBytes) {
    std::vector<unsigned char> h;
    auto tag = [&h](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    putLe(h, 36 + dataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    putLe(h, 16, 4);
    putLe(h, 1, 2);                    // PCM
    putLe(h, 2, 2);                    // stereo
    putLe(h, kSampleRate, 4);
    putLe(h, kSampleRate * 4, 4);      // bytes per second
    putLe(h, 4, 2);                    // bytes per frame
    putLe(h, 16, 2);                   // bits per sample
    tag("data");
    putLe(h, dataBytes, 4);
    return h;
}

void showProgress(unsigned int done, unsigned int total) {
    const int width = 40;
    int filled = total ? static_cast<int>(static_cast<unsigned long long>(done) * width / total) : width;
    int percent = total ? static_cast<int>(static_cast<unsigned long long>(done) * 100 / total) : 100;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled, "",
            percent);
    fflush(stderr);
}

bool parseTrack(const std::string& text, unsigned int* track) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *track = static_cast<unsigned int>(atoi(text.c_str()));
    return *track >= 1;
}

int runRip(const std::string& device, const std::string& trackText, const std::string& outPath, bool jitter,
           const zorvtool::ReadOptions& read) {
    unsigned int track = 0;
    if (!parseTrack(trackText, &track)) {
        fprintf(stderr, "zorv: track must be a number from 1: %s\n", trackText.c_str());
        return 2;
    }
    DiscInDrive disc;
    int result = disc.open(device, jitter);
    if (result != ZORV_OK) {
        zorvtool::printError("cannot open " + device, result);
        return 1;
    }
    ZORV::CddaFile& file = disc.file();
    result = file.openTrack(track - 1);
    if (result != ZORV_OK) {
        zorvtool::printError("no track " + trackText + " on " + device, result);
        return 1;
    }
    unsigned int total = file.length;
    if (!zorvtool::applyReadAhead(file, read, device)) return 1;
    FILE* out = fopen(outPath.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "zorv: cannot write %s\n", outPath.c_str());
        return 1;
    }
    std::vector<unsigned char> header = wavHeader(total);
    fwrite(header.data(), 1, header.size(), out);

    bool progress = isatty(STDERR_FILENO);
    std::vector<unsigned char> chunk(kChunkBytes);
    unsigned int done = 0;
    int readResult = ZORV_OK;
    bool writeFailed = false;
    zorvtool::LoopMeter meter;
    meter.start();
    while (readResult == ZORV_OK) {
        unsigned int got = 0;
        readResult = disc.file().read(chunk.data(), 1, kChunkBytes, &got);
        zorvtool::LoopOutside outside(meter);
        if (got && fwrite(chunk.data(), 1, got, out) != got) writeFailed = true;
        done += got;
        if (progress) showProgress(done, total);
        if (got == 0) break;
    }
    meter.finish();
    if (progress) fprintf(stderr, "\n");
    // The header states what was written, also when the track ended early.
    if (done != total) {
        header = wavHeader(done);
        fseek(out, 0, SEEK_SET);
        fwrite(header.data(), 1, header.size(), out);
    }
    if (fclose(out) != 0) writeFailed = true;
    if (writeFailed) {
        fprintf(stderr, "zorv: cannot write %s\n", outPath.c_str());
        return 1;
    }
    if (readResult != ZORV_OK && readResult != ZORV_ERR_FILE_EOF) {
        zorvtool::printError("reading track " + trackText + " failed after " + std::to_string(done) + " bytes",
                             readResult);
        return 1;
    }
    printf("track %u: %u bytes (%s) to %s%s\n", track, done, duration(done / kSectorBytes).c_str(), outPath.c_str(),
           jitter ? "" : " without jitter correction");
    if (read.cpu) meter.print(stdout);
    return 0;
}

int runCd(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& what = args[0];
    if (what == "list" && args.size() == 1) return runList();
    if (what == "toc" && args.size() == 2) return runToc(args[1]);
    if (what == "rip" && args.size() >= 4) {
        bool jitter = true;
        zorvtool::ReadOptions read;
        for (size_t i = 4; i < args.size(); i++) {
            bool bad = false;
            if (args[i] == "--no-jitter") jitter = false;
            else if (!zorvtool::takeReadOption(args, &i, &read, &bad) || bad) return usage();
        }
        return runRip(args[1], args[2], args[3], jitter, read);
    }
    return usage();
}

}  // namespace

ZORV_TOOL_COMMAND(cd, "cd", kUsage, runCd);
