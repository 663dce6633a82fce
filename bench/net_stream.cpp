// Benchmark: consuming an ICY stream (320 kbit/s worth of sound, a metadata
// block every 16000 bytes) from a loopback server as fast as it is sent,
// through the stream file with its default 2048-byte blocks, against curl
// fetching the same stream in the same run.
//
//   bench_net_stream [SECONDS_OF_AUDIO] [ROUNDS] [BLOCK_SIZE]
//                                        (defaults 3600, 5 and the file layer's 2048)
//
// The runs are paired: each round reads the stream once with the library and
// once with curl, one right after the other, the order alternating from
// round to round, and prints the throughput ratio of that pair; the summary
// is the median of the per-round ratios. curl is started directly, without a
// shell, and its CPU is its own resource usage. The server runs in a child
// process, so the process CPU clock measures the library's reading side
// alone. Goals: under 0.1 CPU seconds per hour of audio, and at least half
// of curl's throughput.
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

#include "icy_loopback.h"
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


}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 3600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
    if (argc > 3 && atoi(argv[3]) > 0) ZORV::File::gBufferSize = static_cast<unsigned>(atoi(argv[3]));
    benchicy::LoopbackStream server(audioSeconds,
                                    "StreamTitle='Benchmark Band - Song';StreamUrl='http://b.invalid/';");
    if (!server.start()) return 1;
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
    std::vector<double> ours, theirs, cpuPerHour, floors;
    bool ok = true;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; round++) {
        // A pair: the library and curl one right after the other, the order
        // alternating, so that neither always meets the warmer machine.
        Measure n, c;
        if (round % 2 == 0) {
            n = readWithNetFile(url);
            c = readWithCurl(url, {}, sizeFile);
        } else {
            c = readWithCurl(url, {}, sizeFile);
            n = readWithNetFile(url);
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
        printf("round %d (%s first): stream file %.1f MB/s (wall %.3f s, cpu %.3f s = %.4f cpu s per audio hour); "
               "curl %.1f MB/s (wall %.3f s, cpu %.3f s); ratio %.2f; bare %u-byte socket reads %.1f MB/s "
               "(%.4f cpu s per audio hour)\n",
               round + 1, round % 2 == 0 ? "stream file" : "curl", ourRate, n.wall, n.cpu, perHour, curlRate, c.wall,
               c.cpu, ourRate / curlRate, ZORV::File::gBufferSize, floor.bytes / floor.wall / 1e6,
               floor.cpu * kBytesPerAudioHour / audioBytes);
        fflush(stdout);
        floors.push_back(floor.cpu * kBytesPerAudioHour / audioBytes);
        ours.push_back(ourRate);
        theirs.push_back(curlRate);
        ratios.push_back(ourRate / curlRate);
        cpuPerHour.push_back(perHour);
    }
    server.stop();
    unlink(sizeFile);

    double ratio = median(ratios);
    double cpuMedian = median(cpuPerHour);
    printf("median: stream file %.1f MB/s, curl %.1f MB/s; median of the paired ratios %.2f (goal >= 0.5: %s)\n",
           median(ours), median(theirs), ratio, ratio >= 0.5 ? "met" : "MISSED");
    printf("median: %.4f cpu s per hour of 320 kbit/s audio (goal < 0.1: %s); bare socket reads of one block "
           "alone: %.4f\n",
           cpuMedian, cpuMedian < 0.1 ? "met" : "MISSED", median(floors));
    return ok ? 0 : 1;
}
