// Benchmark: what double buffering costs beside single buffering, in one run,
// paired, the median of rounds:
//
//  1. A fast device: 256 MiB from an in-memory device in 64 KiB host reads,
//     single buffered with 64 KiB blocks against double buffered with 64 KiB
//     blocks. Goal: double buffered at 0.8x the single-buffered speed or more.
//  2. A 320 kbit/s stream played at its real-time rate (4096-byte reads,
//     each when the player needs it) from a server in a child process that
//     sends a 128 KiB burst and then 4000 bytes every 100 ms: the process's
//     CPU time over the same stretch of play, single buffered (2048-byte
//     blocks) against double buffered (64 KiB blocks). Goal: within 1.2x.
//  3. How long enableDoubleBuffer(65536) takes on that live stream after the
//     first read. Goal: under 50 ms.
//  4. How long a copy of the stream's tags waits while the file thread's fill
//     waits for the station (50 copies, 20 ms apart). Goal: under 5 ms.
//
//   taskset -c 2,3 bench_double_buffer_costs [ROUNDS] [PLAY_SECONDS]   (5 and 4)
//
// Built with -DZORV_BENCH_LOCK_RECIPE the tag copy takes the file thread's
// lock around a walk of the file's own list instead (the earlier recipe).
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "file/file_thread.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "metadata/metadata.h"
#include "os_misc/os_misc.h"

namespace {

using zorvbench::now;
using zorvbench::sleepUntil;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---------------------------------------------------------------------------
// 1. The fast device.

const unsigned int kFastBytes = 256u << 20;
const unsigned int kPiece = 64u << 10;

// A seekable device of kFastBytes whose bytes come from a 64 MiB pattern,
// larger than any cache, so that each read costs what memory does.
class MemoryDevice : public ZORV::File {
public:
    MemoryDevice() : pattern_(64u << 20), at_(0) {
        for (size_t i = 0; i < pattern_.size(); i++) pattern_[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    }
    int reallyOpen(const char*, unsigned int* lengthOut) override {
        at_ = 0;
        *lengthOut = kFastBytes;
        return ZORV_OK;
    }
    int reallyClose() override { return ZORV_OK; }
    int reallyRead(void* destination, unsigned int bytes, unsigned int* got) override {
        unsigned int left = kFastBytes - at_;
        if (bytes > left) bytes = left;
        unsigned char* out = static_cast<unsigned char*>(destination);
        unsigned int done = 0;
        while (done < bytes) {
            unsigned int from = (at_ + done) % pattern_.size();
            unsigned int piece = std::min<unsigned int>(bytes - done, static_cast<unsigned int>(pattern_.size()) - from);
            memcpy(out + done, pattern_.data() + from, piece);
            done += piece;
        }
        at_ += bytes;
        *got = bytes;
        return at_ >= kFastBytes ? ZORV_ERR_FILE_EOF : ZORV_OK;
    }
    int reallySeek(unsigned int devicePosition) override {
        at_ = devicePosition;
        return ZORV_OK;
    }

private:
    std::vector<unsigned char> pattern_;
    unsigned int at_;
};

// Seconds to read the whole device; -1 when a read failed.
double readFastDevice(bool doubleBuffered) {
    MemoryDevice device;
    device.init(0, static_cast<int>(kPiece));
    if (device.open("memory", 0, false, nullptr) != ZORV_OK) return -1;
    if (doubleBuffered && device.enableDoubleBuffer(kPiece) != ZORV_OK) return -1;
    std::vector<unsigned char> buffer(kPiece);
    unsigned long long total = 0;
    double start = now();
    for (;;) {
        unsigned int got = 0;
        int result = device.read(buffer.data(), 1, kPiece, &got);
        total += got;
        if (result == ZORV_ERR_FILE_EOF) break;
        if (result != ZORV_OK) return -1;
    }
    double seconds = now() - start;
    device.close();
    return total == kFastBytes ? seconds : -1;
}

// ---------------------------------------------------------------------------
// The 320 kbit/s station, in a child process.

const double kStationBytesPerSecond = 40000;
const unsigned int kBurst = 128u << 10;
const unsigned int kTick = 4000;   // every 100 ms
const unsigned int kMetaInterval = 16000;

class Station {
public:
    // Starts the server; 0 when it cannot.
    unsigned short start() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 16) != 0) {
            return 0;
        }
        socklen_t length = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        child_ = fork();
        if (child_ == 0) serve(listener);
        close(listener);
        return ntohs(address.sin_port);
    }
    ~Station() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }

private:
    // Each connection gets its own process: the head, a burst, then the
    // real-time rate, with a title every metadata interval.
    [[noreturn]] static void serve(int listener) {
        for (;;) {
            int peer = accept(listener, nullptr, nullptr);
            if (peer < 0) continue;
            if (fork() == 0) stream(peer);
            close(peer);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }
    [[noreturn]] static void stream(int peer) {
        char request[4096];
        if (recv(peer, request, sizeof(request), 0) <= 0) _exit(0);
        std::string head = "ICY 200 OK\r\nicy-name: station\r\nicy-metaint:" + std::to_string(kMetaInterval) + "\r\n\r\n";
        if (!sendAll(peer, head)) _exit(0);
        unsigned long long sent = 0;
        unsigned int title = 0;
        if (!sendAll(peer, sound(kBurst, &sent, &title))) _exit(0);
        for (double next = now();;) {
            next += 0.1;
            sleepUntil(next);
            if (!sendAll(peer, sound(kTick, &sent, &title))) _exit(0);
        }
    }
    // `count` bytes of sound from `*sent` on, with a title block after every
    // metadata interval.
    static std::string sound(unsigned int count, unsigned long long* sent, unsigned int* title) {
        std::string out;
        for (unsigned int i = 0; i < count; i++, (*sent)++) {
            if (*sent != 0 && *sent % kMetaInterval == 0) {
                std::string text = "StreamTitle='Artist " + std::to_string(*title) + " - Title " +
                                   std::to_string(*title) + "';";
                (*title)++;
                text.resize((text.size() + 15) / 16 * 16, '\0');
                out += static_cast<char>(text.size() / 16);
                out += text;
            }
            out += static_cast<char>(*sent * 13);
        }
        return out;
    }
    static bool sendAll(int peer, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t child_ = -1;
};

std::string stationUrl(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port) + "/live"; }

// ---------------------------------------------------------------------------
// 2. CPU at the real-time rate.

struct PlayFigures {
    double cpu = -1;        // seconds of process CPU over the stretch played
    double played = 0;      // seconds of audio played
};

PlayFigures playInRealTime(const std::string& url, bool doubleBuffered, double seconds) {
    PlayFigures figures;
    ZORV::NetFile stream;
    if (stream.open(url.c_str(), 0, false, nullptr) != ZORV_OK) return figures;
    std::vector<unsigned char> buffer(4096);
    unsigned int got = 0;
    if (stream.read(buffer.data(), 1, 4096, &got) != ZORV_OK) return figures;
    if (doubleBuffered && stream.enableDoubleBuffer(65536) != ZORV_OK) return figures;
    // The burst settles first; then the player takes 4096 bytes each time
    // their sound has played.
    ZORV_Time_Sleep(500);
    const double perRead = 4096 / kStationBytesPerSecond;
    double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    double start = now();
    int reads = 0;
    while (now() - start < seconds) {
        if (stream.read(buffer.data(), 1, 4096, &got) != ZORV_OK) return figures;
        reads++;
        sleepUntil(start + reads * perRead);
    }
    figures.cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    figures.played = reads * perRead;
    stream.close();
    return figures;
}

// ---------------------------------------------------------------------------
// 3. Switching a live stream.

double switchSeconds(const std::string& url) {
    ZORV::NetFile stream;
    if (stream.open(url.c_str(), 0, false, nullptr) != ZORV_OK) return -1;
    std::vector<unsigned char> buffer(4096);
    unsigned int got = 0;
    // Past the burst: the station delivers at its rate from here on.
    for (unsigned int read = 0; read < kBurst + 8192; read += got) {
        if (stream.read(buffer.data(), 1, 4096, &got) != ZORV_OK) return -1;
    }
    double start = now();
    int result = stream.enableDoubleBuffer(65536);
    double seconds = now() - start;
    stream.close();
    return result == ZORV_OK ? seconds : -1;
}

// ---------------------------------------------------------------------------
// 4. Tags during a fill.

void endTags(ZORV::Metadata& list) {
    while (!list.isLone()) {
        ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(list.next);
        tag->unlink();
        tag->release();
    }
}

// One copy of the tags new since the last, as a player thread takes them.
double copyTagsSeconds(ZORV::NetFile& stream, int* titles) {
    double start = now();
#if defined(ZORV_BENCH_LOCK_RECIPE)
    ZORV::Metadata* own = nullptr;
    stream.getMetadata(&own);
    ZORV_OS_CriticalSection_Enter(stream.fileThread->lock);
    ZORV_TAG tag;
    while (own->getTag(nullptr, -1, &tag) == ZORV_OK) (*titles)++;
    ZORV_OS_CriticalSection_Leave(stream.fileThread->lock);
#else
    ZORV::Metadata fresh;
    stream.copyTags(&fresh);
    ZORV_TAG tag;
    while (fresh.getTag(nullptr, -1, &tag) == ZORV_OK) (*titles)++;
    endTags(fresh);
#endif
    return now() - start;
}

void tagWaits(const std::string& url, double* medianMs, double* longestMs, int* titles) {
    ZORV::NetFile stream;
    *medianMs = *longestMs = -1;
    if (stream.open(url.c_str(), 0, false, nullptr) != ZORV_OK) return;
    std::vector<unsigned char> buffer(4096);
    unsigned int got = 0;
    // Past the burst, so that every fill from here on waits for the station.
    for (unsigned int read = 0; read < kBurst + 8192; read += got) {
        if (stream.read(buffer.data(), 1, 4096, &got) != ZORV_OK) return;
    }
    if (stream.enableDoubleBuffer(65536) != ZORV_OK) return;
    std::vector<double> waits;
    const double perRead = 4096 / kStationBytesPerSecond;
    double start = now();
    int reads = 0;
    for (int copy = 0; copy < 50; copy++) {
        // The player reads on at its rate, so that fills keep waiting for the
        // station; a copy comes every 20 ms.
        while (now() >= start + reads * perRead) {
            if (stream.read(buffer.data(), 1, 4096, &got) != ZORV_OK) return;
            reads++;
        }
        waits.push_back(copyTagsSeconds(stream, titles) * 1000);
        ZORV_Time_Sleep(20);
    }
    stream.close();
    *medianMs = median(waits);
    *longestMs = *std::max_element(waits.begin(), waits.end());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    double playSeconds = argc > 2 ? atof(argv[2]) : 4;
    if (rounds < 1) rounds = 1;
    zorvhost::HostGlobal host;

    std::vector<double> single, dual;
    for (int r = 0; r < rounds; r++) {
        single.push_back(readFastDevice(false));
        dual.push_back(readFastDevice(true));
    }
    double s = median(single), d = median(dual);
    double mib = kFastBytes / 1048576.0;
    printf("fast device, 256 MiB in 64 KiB reads, 64 KiB blocks (median of %d):\n", rounds);
    printf("  single buffered  %8.3f s  %8.1f MiB/s\n", s, mib / s);
    printf("  double buffered  %8.3f s  %8.1f MiB/s\n", d, mib / d);
    printf("  double / single speed: %.3f (goal >= 0.8)\n", s / d);

    Station station;
    unsigned short port = station.start();
    if (port == 0) {
        printf("the station could not be started\n");
        return 1;
    }
    std::string url = stationUrl(port);

    std::vector<double> cpuSingle, cpuDouble;
    int playRounds = std::max(1, rounds / 2 + 1);
    for (int r = 0; r < playRounds; r++) {
        PlayFigures a = playInRealTime(url, false, playSeconds);
        PlayFigures b = playInRealTime(url, true, playSeconds);
        if (a.cpu < 0 || b.cpu < 0) {
            printf("a stream read failed\n");
            return 1;
        }
        cpuSingle.push_back(a.cpu / a.played);
        cpuDouble.push_back(b.cpu / b.played);
    }
    double cs = median(cpuSingle), cd = median(cpuDouble);
    printf("320 kbit/s stream at its real-time rate, 4096-byte reads (median of %d, %.0f s each):\n", playRounds,
           playSeconds);
    printf("  single buffered (2 KiB blocks)   %8.3f ms CPU per second of audio\n", cs * 1000);
    printf("  double buffered (64 KiB blocks)  %8.3f ms CPU per second of audio\n", cd * 1000);
    printf("  double / single CPU: %.2f (goal <= 1.2)\n", cd / cs);

    std::vector<double> switches;
    for (int r = 0; r < rounds; r++) switches.push_back(switchSeconds(url) * 1000);
    printf("enableDoubleBuffer(65536) on the live stream: median %.2f ms, longest %.2f ms (goal < 50 ms)\n",
           median(switches), *std::max_element(switches.begin(), switches.end()));

    double tagMedian = 0, tagLongest = 0;
    int titles = 0;
    tagWaits(url, &tagMedian, &tagLongest, &titles);
#if defined(ZORV_BENCH_LOCK_RECIPE)
    const char* how = "the file thread's lock";
#else
    const char* how = "copyTags";
#endif
    printf("tag copy (%s) during fills, 50 copies: median %.3f ms, longest %.3f ms (goal < 5 ms), %d tags\n", how,
           tagMedian, tagLongest, titles);
    ZORV::File::shutDown();
    return 0;
}
