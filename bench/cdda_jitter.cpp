// How much of a jittering drive's output comes out wrong with and without
// jitter correction, and what the correction costs in CPU time.
//
// A 10-minute track is read through ZORV::File from the simulated drive, which
// delivers every third request shifted by a random multiple of 4 bytes within
// +-3 sectors; once on noise-like audio and once on audio with long stretches
// of digital silence. The output is compared with the disc: bytes wrong at
// their place, and the jumps (gaps and repeats) that put them there. The
// alignment step is then timed on its own, per request and per second of audio.
//
// Columns: wrong bytes differ from the track at their place (a persisting
// offset counts in full), jumps are the gaps and repeats found by following the
// output along the track, "in sound" the jumps with no digital silence within
// two sectors (the audible ones), unmatched the bytes from beyond the track.
//
//   bench_cdda_jitter [SEED]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cd_sim.h"
#include "file_cdda/cdda_file.h"
#include "host_global.h"
#include "os_misc/os_misc.h"

namespace {

const unsigned int S = ZORV::kCddaSectorBytes;
const unsigned int kTrackSectors = 10 * 60 * 75;
const int kMaxShift = 7052;   // the largest multiple of 4 inside three sectors

struct Sim {
    ZorvCdSimConfigureFn configure;
    ZorvCdSimReadsFn reads;
    ZorvCdSimDiscBytesFn discBytes;
};

// The simulated drive is linked in and put into the OS layer's table.
Sim findSim() {
    zorv_cdsim_install();
    Sim s;
    s.configure = &zorv_cdsim_configure;
    s.reads = &zorv_cdsim_reads;
    s.discBytes = &zorv_cdsim_disc_bytes;
    return s;
}

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string diskConfig(bool silences, unsigned int seed) {
    std::string text = "dev cdrom\ndrive cdrom\ntracks 0\nleadout " + std::to_string(kTrackSectors) +
                       "\ncontent noise 5\njitter 3 " + std::to_string(kMaxShift) + " " + std::to_string(seed) + "\n";
    if (silences) {
        // 20 s of sound, then 10 s of digital silence, over and over.
        for (unsigned int s = 1500; s < kTrackSectors; s += 2250)
            text += "silence " + std::to_string(s) + " " + std::to_string(s + 750) + "\n";
    }
    return text;
}

uint32_t frameOf(const std::vector<unsigned char>& v, size_t frame) {
    uint32_t x;
    memcpy(&x, &v[frame * 4], 4);
    return x;
}

struct Errors {
    unsigned long long wrongBytes = 0;   // differing at their place, plus the length difference
    unsigned int jumps = 0;
    unsigned long long gapBytes = 0;     // track bytes that never came out
    unsigned long long repeatBytes = 0;  // track bytes that came out twice
    unsigned long long unmatched = 0;    // output bytes found nowhere near their place (from beyond the track)
    unsigned int jumpsInSound = 0;       // jumps with no digital silence within two sectors: audible
};

// Whether the track holds digital silence within two sectors of frame `j`.
bool nearSilence(const std::vector<unsigned char>& truth, long long j) {
    const long long reach = 2 * S / 4;
    long long frames = static_cast<long long>(truth.size() / 4);
    for (long long k = j - reach; k <= j + reach; k++) {
        if (k >= 0 && k < frames && frameOf(truth, static_cast<size_t>(k)) == 0) return true;
    }
    return false;
}


bool runMatches(const std::vector<unsigned char>& out, size_t i, const std::vector<unsigned char>& truth, long long j,
                size_t run) {
    if (j < 0 || static_cast<size_t>(j) + run > truth.size() / 4 || i + run > out.size() / 4) return false;
    return memcmp(&out[i * 4], &truth[static_cast<size_t>(j) * 4], run * 4) == 0;
}

// Follows the output frame by frame at an offset into the track; where it stops
// matching, the nearest offset at which 64 frames match again is a jump.
Errors compare(const std::vector<unsigned char>& out, const std::vector<unsigned char>& truth) {
    Errors e;
    size_t common = out.size() < truth.size() ? out.size() : truth.size();
    for (size_t i = 0; i < common; i++) e.wrongBytes += out[i] != truth[i];
    e.wrongBytes += out.size() > truth.size() ? out.size() - truth.size() : truth.size() - out.size();

    const long long range = 8 * S / 4;   // frames either way
    const size_t run = 64;
    long long offset = 0;
    size_t frames = out.size() / 4;
    for (size_t i = 0; i < frames;) {
        long long j = static_cast<long long>(i) + offset;
        if (j >= 0 && j < static_cast<long long>(truth.size() / 4) && frameOf(out, i) == frameOf(truth, static_cast<size_t>(j))) {
            i++;
            continue;
        }
        bool found = false;
        for (long long d = 1; d <= range && !found; d++) {
            for (long long candidate : {offset + d, offset - d}) {
                if (runMatches(out, i, truth, static_cast<long long>(i) + candidate, run < frames - i ? run : frames - i)) {
                    e.jumps++;
                    if (!nearSilence(truth, static_cast<long long>(i) + offset)) e.jumpsInSound++;
                    if (candidate > offset) e.gapBytes += static_cast<unsigned long long>(candidate - offset) * 4;
                    else e.repeatBytes += static_cast<unsigned long long>(offset - candidate) * 4;
                    offset = candidate;
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            e.unmatched += 4;
            i++;
        }
    }
    return e;
}

struct TrackRun {
    Errors errors;
    int requests = 0;
    int shifted = 0;
    double cpu = 0;
    double wall = 0;
    int result = 0;
};

TrackRun readTrack(const Sim& sim, const std::vector<unsigned char>& truth, bool jitter) {
    TrackRun r;
    ZORV::CddaFile file;
    file.init(false, jitter);
    r.result = file.open("/dev/cdrom", 0, false, nullptr);
    if (r.result != ZORV_OK) return r;
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    file.lastReadTime = now;   // no spin-up: the drive is simulated
    file.openTrack(0);

    std::vector<unsigned char> out;
    out.reserve(truth.size() + 16 * S);
    std::vector<unsigned char> chunk(64 * 1024);
    double cpu0 = cpuSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    for (;;) {
        unsigned int got = 0;
        int rc = file.read(chunk.data(), 1, static_cast<unsigned int>(chunk.size()), &got);
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        if (rc != ZORV_OK || got == 0) {
            if (rc != ZORV_ERR_FILE_EOF) r.result = rc;
            break;
        }
    }
    r.cpu = cpuSeconds() - cpu0;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    file.close();
    file.releaseTags();
    ZORV::CddaFile::shutDown();

    r.requests = sim.reads("/dev/cdrom", nullptr, 0);
    std::vector<ZorvCdSimRead> log(static_cast<size_t>(r.requests));
    sim.reads("/dev/cdrom", log.data(), r.requests);
    for (const ZorvCdSimRead& q : log) r.shifted += q.shift != 0;
    r.errors = compare(out, truth);
    return r;
}

// ---- the alignment step on its own ----

// A file whose sector buffer holds one request of noise and whose kept sector
// lies `shift` bytes from the expected place (or nowhere). The file is opened
// on the simulated drive and has read the first request of a run, so that the
// next one is aligned; each timed call starts from that state again.
struct AlignmentBench {
    ZORV::CddaFile file;
    std::vector<unsigned char> request, previous, block;
    unsigned int nextSector = 0, sectorsLeft = 0;

    AlignmentBench(const Sim& sim, zorvhost::HostGlobal& host) : request(26 * S), previous(S) {
        uint32_t x = 12345;
        for (size_t i = 0; i < request.size(); i++) {
            x = x * 1103515245u + 12345u;
            request[i] = static_cast<unsigned char>(x >> 24);
        }
        sim.configure("dev cdrom\ndrive cdrom\ntracks 0\nleadout 10000\ncontent noise 3\n", nullptr, 0);
        file.init(false, true);
        if (file.reallyOpen("/dev/cdrom", nullptr) != ZORV_OK) return;
        ZORV_Time_Get(&file.lastReadTime);
        file.openTrack(0);
        std::vector<unsigned char> first(26 * S);
        unsigned int got = 0;
        file.reallyRead(first.data(), static_cast<unsigned int>(first.size()), &got);
        int bytes = host.pool().getSize(file.sectorBuffer, "bench", 0);
        block.assign(file.sectorBuffer, file.sectorBuffer + (bytes > 0 ? bytes : 0));
        nextSector = file.nextSector;
        sectorsLeft = file.sectorsLeft;
    }
    ~AlignmentBench() {
        file.reallyClose();
        file.releaseTags();
        ZORV::CddaFile::shutDown();
    }

    void placePrevious(int shift) { memcpy(previous.data(), &request[static_cast<size_t>(3 * S + shift)], S); }

    // Nanoseconds per call, best of five rounds.
    double time(int calls) {
        double best = 1e30;
        for (int round = 0; round < 5; round++) {
            auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < calls; c++) {
                memcpy(file.sectorBuffer, block.data(), block.size());
                memcpy(file.sectorBuffer, request.data(), request.size());
                memcpy(file.lastSector, previous.data(), S);
                file.freshStart = 0;
                file.nextSector = nextSector;
                file.sectorsLeft = sectorsLeft;
                file.doJitterCorrection(26);
            }
            double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
            if (ns < best) best = ns;
        }
        return best;
    }
};

}  // namespace

int main(int argc, char** argv) {
    unsigned int seed = argc > 1 ? static_cast<unsigned int>(strtoul(argv[1], nullptr, 10)) : 2024;
    Sim sim = findSim();
    zorvhost::HostGlobal host;

    printf("cdda_jitter: %u-sector (10-minute) track; every 3rd request shifted by a random multiple of 4 bytes "
           "within +-%d (seed %u)\n\n",
           kTrackSectors, kMaxShift, seed);
    printf("%-13s %-10s %8s %7s %12s %8s %6s %8s %10s %10s %10s %9s\n", "audio", "correction", "requests", "shifted",
           "wrong bytes", "wrong %", "jumps", "in sound", "gap bytes", "repeat b.", "unmatched", "cpu ms");
    double cpuPerSecond[2] = {0, 0};
    for (bool silences : {false, true}) {
        for (bool jitter : {true, false}) {
            char error[256] = {0};
            if (sim.configure(diskConfig(silences, seed).c_str(), error, sizeof(error)) != 0) {
                fprintf(stderr, "simulated drive: %s\n", error);
                return 1;
            }
            std::vector<unsigned char> truth(static_cast<size_t>(kTrackSectors) * S);
            sim.discBytes("/dev/cdrom", 0, truth.data(), static_cast<int>(truth.size()));
            TrackRun r = readTrack(sim, truth, jitter);
            if (r.result != ZORV_OK) {
                fprintf(stderr, "reading failed: %d\n", r.result);
                return 1;
            }
            printf("%-13s %-10s %8d %7d %12llu %7.3f%% %6u %8u %10llu %10llu %10llu %9.1f\n",
                   silences ? "with silence" : "noise", jitter ? "on" : "off", r.requests, r.shifted,
                   r.errors.wrongBytes, 100.0 * static_cast<double>(r.errors.wrongBytes) / static_cast<double>(truth.size()),
                   r.errors.jumps, r.errors.jumpsInSound, r.errors.gapBytes, r.errors.repeatBytes, r.errors.unmatched, r.cpu * 1000);
            if (!silences) cpuPerSecond[jitter ? 1 : 0] = r.cpu / 600.0;
        }
    }

    AlignmentBench align(sim, host);
    struct Case {
        const char* what;
        int shift;   // bytes from the expected place; 1 = nowhere in the window
    } cases[] = {{"exact drive (found at d = 0)", 0},
                 {"shifted 1000 bytes", 1000},
                 {"shifted -4000 bytes", -4000},
                 {"shifted 7052 bytes (edge)", 7052},
                 {"not found (whole search)", 1}};
    printf("\nalignment step (doJitterCorrection) on one 26-sector request of noise:\n");
    double exactNs = 0;
    for (const Case& c : cases) {
        if (c.shift == 1) {
            for (size_t i = 0; i < S; i++) align.previous[i] = static_cast<unsigned char>(i * 7 + 1);
        } else {
            align.placePrevious(c.shift);
        }
        double ns = align.time(c.shift == 1 || c.shift == 7052 ? 200 : 20000);
        if (c.shift == 0) exactNs = ns;
        // 75 sectors a second, 22 new sectors a request.
        printf("  %-30s %10.1f us per request %8.1f us per second of audio\n", c.what, ns / 1000,
               ns / 1000 * 75.0 / 22.0);
    }
    // Worst case for the byte comparison: a quiet previous sector that differs
    // only in its last frame from the silence around it.
    std::fill(align.request.begin(), align.request.end(), 0);
    std::fill(align.previous.begin(), align.previous.end(), 0);
    align.previous[S - 1] = 1;
    double worst = align.time(50);
    printf("  %-30s %10.1f us per request %8.1f us per second of audio\n", "near-silence, not found", worst / 1000,
           worst / 1000 * 75.0 / 22.0);

    printf("\nreading the noise track through ZORV::File (simulated drive included):\n");
    printf("  cpu per second of audio: %.1f us with correction, %.1f us without; ratio %.2f\n",
           cpuPerSecond[1] * 1e6, cpuPerSecond[0] * 1e6, cpuPerSecond[0] > 0 ? cpuPerSecond[1] / cpuPerSecond[0] : 0);
    printf("  anchor: alignment at d = 0 is %.2f%% of the plain read's cpu per request\n",
           cpuPerSecond[0] > 0 ? 100.0 * exactNs * 1e-9 * (75.0 / 22.0) / cpuPerSecond[0] : 0);
    return 0;
}
