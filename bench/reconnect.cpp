// Reconnecting costs nothing on a healthy station and bridges a lost
// connection quickly.
//
// 1. CPU: the same ICY stream (320 kbit/s, a metadata block every 16000
//    bytes) read through the file layer with reconnecting off and on, one
//    right after the other in each round, the order alternating; the server
//    runs in a child process, so the process CPU clock measures the reading
//    alone. The second read of a round runs slower on a busy machine, so two
//    rounds of opposite order make one figure (the geometric mean of their
//    ratios on / off); summary: the median of those. Goal: at most 1.02.
// 2. Bridging: a station whose every connection ends after 200 kB, by a
//    clean close or by a reset; the time from the last byte of one
//    connection to the first of the next, as the reader sees it (the longest
//    wait between two reads that deliver), with the default pauses. Goal:
//    under one second.
//
//   bench_reconnect [AUDIO_SECONDS [ROUNDS [BLOCK_SIZE]]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "icy_loopback.h"
#include "net/net.h"
#include "stream_readers.h"

namespace {

using benchicy::median;
using benchicy::now;

struct Run {
    double cpu = 0;
    double longestGap = 0;  // seconds between two deliveries
    unsigned long long bytes = 0;
    int result = 0;
};

// Reads `bytes` sound bytes of the stream (or to its end) in 4 KiB requests.
Run readStream(const std::string& url, unsigned long long bytes, int reconnectTries) {
    Run run;
    zorvhost::HostGlobal host;
    ZORV_Net_SetReconnect(reconnectTries, 8000);
    ZORV::NetFile stream;
    std::vector<char> buffer(4096);
    double cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    run.result = stream.open(url.c_str(), 0, false, nullptr);
    double last = now(CLOCK_MONOTONIC);
    while (run.result == ZORV_OK && run.bytes < bytes) {
        unsigned int got = 0;
        unsigned int want = static_cast<unsigned int>(std::min<unsigned long long>(buffer.size(), bytes - run.bytes));
        run.result = stream.read(buffer.data(), 1, want, &got);
        run.bytes += got;
        if (got) {
            double t = now(CLOCK_MONOTONIC);
            if (t - last > run.longestGap) run.longestGap = t - last;
            last = t;
        }
    }
    run.cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    stream.close();
    ZORV::File::shutDown();
    ZORV_Net_SetReconnect(0, 8000);
    return run;
}

// A station in a child process whose connections each end after `sound`
// bytes, cleanly or with a reset.
class CuttingStation {
public:
    CuttingStation(size_t sound, bool reset) : sound_(zorvtest::patternBytes(sound, 9)), reset_(reset) {}
    bool start() {
        return process_.start([this](const benchicy::ServerProcess::Ready& ready) {
            zorvtest::HttpTestServer server;
            server.setRecording(false);
            server.setChooser([this](int) {
                zorvtest::ServerScript script;
                script.send("ICY 200 OK\r\nicy-name:Cut\r\n\r\n" + sound_);
                if (reset_) {
                    script.reset();
                } else {
                    script.close();
                }
                return script;
            });
            ready(server.port());
            server.stop();
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()) + "/live"; }

private:
    std::string sound_;
    bool reset_;
    benchicy::ServerProcess process_;
};

}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? (atoi(argv[2]) + 1) / 2 * 2 : 12;
    if (argc > 3 && atoi(argv[3]) > 0) ZORV::File::gBufferSize = static_cast<unsigned>(atoi(argv[3]));

    benchicy::LoopbackStream station(audioSeconds, "StreamTitle='Benchmark Band - Song';");
    if (!station.start()) return 1;
    const unsigned long long audioBytes = static_cast<unsigned long long>(station.audioBytes());
    printf("reconnect: %.0f s of 320 kbit/s audio per read (%.1f MB), block size %u, %d rounds\n",
           audioSeconds, audioBytes / 1e6, ZORV::File::gBufferSize, rounds);
    std::vector<double> ratios;
    bool ok = true;
    for (int round = 0; round < rounds; round++) {
        Run off, on;
        if (round % 2 == 0) {
            off = readStream(station.url(), audioBytes, 0);
            on = readStream(station.url(), audioBytes, 10);
        } else {
            on = readStream(station.url(), audioBytes, 10);
            off = readStream(station.url(), audioBytes, 0);
        }
        if (off.bytes != audioBytes || on.bytes != audioBytes) {
            fprintf(stderr, "round %d: off %llu bytes (result %d), on %llu bytes (result %d) of %llu\n", round + 1,
                    off.bytes, off.result, on.bytes, on.result, audioBytes);
            ok = false;
        }
        ratios.push_back(on.cpu / off.cpu);
        printf("round %d (%s first): cpu off %.3f s, on %.3f s, ratio %.3f\n", round + 1, round % 2 == 0 ? "off" : "on",
               off.cpu, on.cpu, on.cpu / off.cpu);
    }
    station.stop();
    std::vector<double> balanced;
    for (size_t i = 0; i + 1 < ratios.size(); i += 2) balanced.push_back(std::sqrt(ratios[i] * ratios[i + 1]));
    const double ratio = median(balanced);
    printf("median of the order-balanced cpu ratios on / off over %zu pairs of rounds: %.3f (goal <= 1.02: %s)\n",
           balanced.size(), ratio, ratio <= 1.02 ? "met" : "MISSED");

    for (int reset = 0; reset < 2; reset++) {
        CuttingStation cutting(200000, reset != 0);
        if (!cutting.start()) return 1;
        std::vector<double> gaps;
        for (int round = 0; round < rounds; round++) {
            // Two connections' worth and a little: one bridge in each read.
            Run run = readStream(cutting.url(), 300000, 10);
            if (run.bytes != 300000) {
                fprintf(stderr, "%s: %llu bytes, result %d\n", reset ? "reset" : "close", run.bytes, run.result);
                ok = false;
            }
            gaps.push_back(run.longestGap);
        }
        const double gap = median(gaps);
        printf("%s to the next sound byte: median %.3f s over %d rounds (goal < 1 s: %s)\n",
               reset ? "reset" : "close", gap, rounds, gap < 1.0 ? "met" : "MISSED");
    }
    return ok ? 0 : 1;
}
