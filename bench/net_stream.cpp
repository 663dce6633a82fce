// Benchmark: consuming an ICY stream (320 kbit/s worth of sound, a metadata
// block every 16000 bytes) from a loopback server as fast as it is sent,
// through the stream file with its default 2048-byte blocks, against curl
// fetching the same stream in the same run, and the same stream in chunked
// transfer coding.
//
//   bench_net_stream [SECONDS_OF_AUDIO] [ROUNDS] [BLOCK_SIZE]
//                                        (defaults 3600, 5 and the file layer's 2048)
//
// The runs are paired: each round reads the stream once with the library,
// once with curl and once chunked with the library, one right after the
// other, the order rotating from round to round, and prints the ratios of
// that round; the summary is the median of the per-round ratios. curl is
// started directly, without a shell, and its CPU is its own resource usage.
// The server runs in a child process, so the process CPU clock measures the
// library's reading side alone. The library's receives are counted through
// the OS layer's call table; curl's once, under strace, on the same stream.
// Goals: CPU per hour of audio at or below curl's; chunked within 1.2x of
// the same stream unchunked; receives per megabyte within 4x of curl's; at
// least half of curl's throughput; under 0.1 CPU seconds per hour.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <atomic>

#include "icy_loopback.h"
#include "os_misc/os_calls.h"
#include "stream_readers.h"
#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "net/net.h"
#include "os_misc/os_net.h"

namespace {

using benchicy::kBytesPerAudioHour;
using benchicy::kBytesPerAudioSecond;
using benchicy::kMetaInterval;

using benchicy::Measure;
using benchicy::now;
using benchicy::readWithCurl;
using benchicy::median;
using benchicy::readWithNetFile;

// The floor under any reader built on the socket layer: the same stream
// taken with bare ZORV_OS_Net_Read calls of one block each, metadata and all.
Measure readWithSocketLayer(unsigned short port, unsigned int piece) {
    Measure m;
    zorvhost::HostGlobal host;
    ZORV_OS_Net_Init();
    void* handle = reinterpret_cast<void*>(-1);
    double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    m.result = ZORV_OS_Net_Connect("127.0.0.1", port, &handle);
    const char request[] = "GET /live.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nIcy-MetaData:1\r\n\r\n";
    if (m.result == ZORV_OK) m.result = ZORV_OS_Net_Write(handle, request, sizeof(request) - 1);
    char line[512];
    while (m.result == ZORV_OK && ZORV_OS_Net_ReadLine(handle, line, sizeof(line)) == ZORV_OK && line[0]) {
    }
    std::vector<char> buffer(piece);
    while (m.result == ZORV_OK) {
        unsigned int got = 0;
        m.result = ZORV_OS_Net_Read(handle, buffer.data(), piece, &got);
        m.bytes += got;
        if (got < piece) break;
    }
    m.cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    m.wall = now(CLOCK_MONOTONIC) - wall0;
    ZORV_OS_Net_Close(handle);
    ZORV_OS_Net_Shutdown();
    return m;
}


std::atomic<unsigned long long> gReceives{0};
ssize_t (*gRealRecv)(int, void*, size_t, int) = nullptr;
ssize_t countedRecv(int descriptor, void* bytes, size_t count, int flags) {
    gReceives++;
    return gRealRecv(descriptor, bytes, count, flags);
}

// The stream file's read with every receive of the OS layer counted.
Measure readCounting(const std::string& url, unsigned long long* receives) {
    gRealRecv = ZORV_OS_RealCalls()->recv;
    ZORV_OS_Calls()->recv = &countedRecv;
    gReceives = 0;
    Measure m = readWithNetFile(url);
    *receives = gReceives.load();
    ZORV_OS_Calls()->recv = gRealRecv;
    return m;
}

// The receives curl makes for the stream, counted by strace (recvfrom and
// read on any descriptor: what curl reads besides the socket is a few
// bytes of its configuration). 0 when strace is not there.
unsigned long long curlReceives(const std::string& url) {
    char traceFile[] = "/tmp/zorv-bench-strace-XXXXXX";
    int fd = mkstemp(traceFile);
    if (fd < 0) return 0;
    close(fd);
    std::string command = "strace -f -c -qq -e trace=recvfrom,recvmsg,read -o " + std::string(traceFile) +
                          " curl -s --http0.9 -o /dev/null -H Icy-MetaData:1 '" + url + "' 2>/dev/null";
    unsigned long long total = 0;
    if (system(command.c_str()) == 0) {
        FILE* f = fopen(traceFile, "r");
        char line[256];
        while (f && fgets(line, sizeof(line), f)) {
            double share, seconds;
            unsigned long long usecs, calls;
            char name[64];
            if (sscanf(line, "%lf %lf %llu %llu %*s %63s", &share, &seconds, &usecs, &calls, name) == 5 ||
                sscanf(line, "%lf %lf %llu %llu %63s", &share, &seconds, &usecs, &calls, name) == 5) {
                if (!strcmp(name, "recvfrom") || !strcmp(name, "recvmsg") || !strcmp(name, "read")) total += calls;
            }
        }
        if (f) fclose(f);
    }
    unlink(traceFile);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 3600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
    if (argc > 3 && atoi(argv[3]) > 0) ZORV::File::gBufferSize = static_cast<unsigned>(atoi(argv[3]));
    benchicy::LoopbackStream server(audioSeconds,
                                    "StreamTitle='Benchmark Band - Song';StreamUrl='http://b.invalid/';");
    benchicy::LoopbackStream chunkedServer(audioSeconds,
                                           "StreamTitle='Benchmark Band - Song';StreamUrl='http://b.invalid/';", true);
    if (!server.start() || !chunkedServer.start()) return 1;
    const uint64_t wireBytes = server.wireBytes();
    const double audioBytes = server.audioBytes();
    const unsigned short port = server.port();
    const std::string url = server.url();
    char sizeFile[] = "/tmp/zorv-bench-curl-XXXXXX";
    int sizeFd = mkstemp(sizeFile);
    if (sizeFd >= 0) close(sizeFd);

    printf("net_stream: %.0f s of 320 kbit/s audio per round (%.1f MB sound, %.1f MB on the wire), "
           "icy-metaint %u, block size %u, %d rounds\n",
           audioBytes / kBytesPerAudioSecond, audioBytes / 1e6, wireBytes / 1e6, kMetaInterval,
           ZORV::File::gBufferSize, rounds);
    std::vector<double> ours, theirs, cpuPerHour, floors, cpuRatios, chunkedRatios, receivesPerMb;
    bool ok = true;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; round++) {
        // The library, curl and the library on the chunked stream one right
        // after the other, the order rotating, so that none always meets the
        // warmer machine.
        Measure n, c, k;
        unsigned long long receives = 0, chunkedReceives = 0;
        for (int slot = 0; slot < 3; slot++) {
            switch ((round + slot) % 3) {
            case 0: n = readCounting(url, &receives); break;
            case 1: c = readWithCurl(url, {}, sizeFile); break;
            default: k = readCounting(chunkedServer.url(), &chunkedReceives); break;
            }
        }
        if (k.result != ZORV_OK || static_cast<double>(k.bytes) != audioBytes) {
            fprintf(stderr, "chunked stream file: result %d after %llu of %.0f bytes\n", k.result, k.bytes,
                    audioBytes);
            ok = false;
        }
        Measure floor = readWithSocketLayer(port, ZORV::File::gBufferSize);
        if (n.result != ZORV_OK || static_cast<double>(n.bytes) != audioBytes) {
            fprintf(stderr, "stream file: result %d after %llu of %.0f bytes\n", n.result, n.bytes, audioBytes);
            ok = false;
        }
        // curl counts the response head of an ICY reply among its bytes.
        if (c.result != 0 || c.bytes < wireBytes) {
            fprintf(stderr, "curl: status %d after %llu of %llu bytes\n", c.result, c.bytes,
                    static_cast<unsigned long long>(wireBytes));
            ok = false;
        }
        double ourRate = wireBytes / n.wall / 1e6, curlRate = wireBytes / c.wall / 1e6;
        double perHour = n.cpu * kBytesPerAudioHour / audioBytes;
        double curlPerHour = c.cpu * kBytesPerAudioHour / audioBytes;
        double chunkedPerHour = k.cpu * kBytesPerAudioHour / audioBytes;
        double perMb = receives / (wireBytes / 1e6);
        printf("round %d: stream file %.1f MB/s (wall %.3f s, cpu %.3f s = %.4f cpu s per audio hour, "
               "%.1f receives per MB); curl %.1f MB/s (wall %.3f s, cpu %.3f s = %.4f per audio hour); "
               "throughput ratio %.2f, cpu ratio %.2f; chunked %.4f cpu s per audio hour (%.1f receives per MB), "
               "%.2f of unchunked; bare %u-byte socket reads %.1f MB/s (%.4f cpu s per audio hour)\n",
               round + 1, ourRate, n.wall, n.cpu, perHour, perMb, curlRate, c.wall, c.cpu, curlPerHour,
               ourRate / curlRate, perHour / curlPerHour, chunkedPerHour,
               chunkedReceives / (chunkedServer.wireBytes() / 1e6), chunkedPerHour / perHour,
               ZORV::File::gBufferSize, floor.bytes / floor.wall / 1e6, floor.cpu * kBytesPerAudioHour / audioBytes);
        fflush(stdout);
        cpuRatios.push_back(perHour / curlPerHour);
        chunkedRatios.push_back(chunkedPerHour / perHour);
        receivesPerMb.push_back(perMb);
        floors.push_back(floor.cpu * kBytesPerAudioHour / audioBytes);
        ours.push_back(ourRate);
        theirs.push_back(curlRate);
        ratios.push_back(ourRate / curlRate);
        cpuPerHour.push_back(perHour);
    }
    const unsigned long long curlCalls = curlReceives(url);
    // The later server process holds the earlier one's stop pipe too: it
    // goes first.
    chunkedServer.stop();
    server.stop();
    unlink(sizeFile);

    double ratio = median(ratios);
    double cpuMedian = median(cpuPerHour);
    printf("median: stream file %.1f MB/s, curl %.1f MB/s; median of the paired ratios %.2f (goal >= 0.5: %s)\n",
           median(ours), median(theirs), ratio, ratio >= 0.5 ? "met" : "MISSED");
    printf("median: %.4f cpu s per hour of 320 kbit/s audio (goal < 0.1: %s); bare socket reads of one block "
           "alone: %.4f\n",
           cpuMedian, cpuMedian < 0.1 ? "met" : "MISSED", median(floors));
    const double cpuRatio = median(cpuRatios), chunkedRatio = median(chunkedRatios);
    printf("median of the paired cpu ratios stream file / curl %.2f (goal <= 1: %s)\n", cpuRatio,
           cpuRatio <= 1 ? "met" : "MISSED");
    printf("median of the paired cpu ratios chunked / unchunked %.2f (goal <= 1.2: %s)\n", chunkedRatio,
           chunkedRatio <= 1.2 ? "met" : "MISSED");
    if (curlCalls > 0) {
        const double curlPerMb = curlCalls / (wireBytes / 1e6);
        const double ourPerMb = median(receivesPerMb);
        printf("receives per MB: stream file %.1f (median), curl %.1f (under strace): ratio %.2f (goal <= 4: %s)\n",
               ourPerMb, curlPerMb, ourPerMb / curlPerMb, ourPerMb / curlPerMb <= 4 ? "met" : "MISSED");
    } else {
        printf("receives per MB: stream file %.1f (median); curl not counted (no strace)\n", median(receivesPerMb));
    }
    return ok ? 0 : 1;
}
