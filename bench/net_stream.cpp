// Benchmark: consuming an ICY stream (320 kbit/s worth of sound, a metadata
// block every 16000 bytes) from a loopback server as fast as it is sent,
// through the stream file with its default 2048-byte blocks, against curl
// fetching the same stream in the same run.
//
//   bench_net_stream [SECONDS_OF_AUDIO] [ROUNDS] [BLOCK_SIZE]
//                                        (defaults 3600, 3 and the file layer's 2048)
//
// The server runs in a child process, so the process CPU clock measures the
// reading side alone. Goals: under 0.1 CPU seconds per hour of audio, and at
// least half of curl's throughput.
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

Measure readWithCurl(const std::string& url, const std::string& sizeFile) {
    Measure m;
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    double wall0 = now(CLOCK_MONOTONIC);
    std::string command = "curl -s --http0.9 -o /dev/null -H 'Icy-MetaData:1' -w '%{size_download}' '" + url + "' > '" +
                          sizeFile + "'";
    m.result = system(command.c_str());
    m.wall = now(CLOCK_MONOTONIC) - wall0;
    getrusage(RUSAGE_CHILDREN, &after);
    m.cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
            (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
            (after.ru_stime.tv_sec - before.ru_stime.tv_sec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    FILE* f = fopen(sizeFile.c_str(), "r");
    if (f) {
        if (fscanf(f, "%llu", &m.bytes) != 1) m.bytes = 0;
        fclose(f);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 3600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 3;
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
    for (int round = 0; round < rounds; round++) {
        Measure n = readWithNetFile(url);
        Measure c = readWithCurl(url, sizeFile);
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
        printf("round %d: stream file %.1f MB/s (wall %.3f s, cpu %.3f s = %.4f cpu s per audio hour); "
               "curl %.1f MB/s (wall %.3f s, cpu %.3f s); bare %u-byte socket reads %.1f MB/s "
               "(%.4f cpu s per audio hour)\n",
               round + 1, ourRate, n.wall, n.cpu, perHour, curlRate, c.wall, c.cpu, ZORV::File::gBufferSize,
               floor.bytes / floor.wall / 1e6, floor.cpu * kBytesPerAudioHour / audioBytes);
        floors.push_back(floor.cpu * kBytesPerAudioHour / audioBytes);
        fflush(stdout);
        ours.push_back(ourRate);
        theirs.push_back(curlRate);
        cpuPerHour.push_back(perHour);
    }
    server.stop();
    unlink(sizeFile);

    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::sort(cpuPerHour.begin(), cpuPerHour.end());
    double ourMedian = ours[ours.size() / 2], curlMedian = theirs[theirs.size() / 2];
    double cpuMedian = cpuPerHour[cpuPerHour.size() / 2];
    double ratio = ourMedian / curlMedian;
    printf("median: stream file %.1f MB/s, curl %.1f MB/s, ratio %.2f (goal >= 0.5: %s)\n", ourMedian, curlMedian,
           ratio, ratio >= 0.5 ? "met" : "MISSED");
    std::sort(floors.begin(), floors.end());
    printf("median: %.4f cpu s per hour of 320 kbit/s audio (goal < 0.1: %s); bare socket reads of one block "
           "alone: %.4f\n",
           cpuMedian, cpuMedian < 0.1 ? "met" : "MISSED", floors[floors.size() / 2]);
    return ok ? 0 : 1;
}
