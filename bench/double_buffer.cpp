// Benchmark: a reader that plays a stream in real time, as the engine does,
// from a server that delivers in bursts: it pauses 50 to 300 ms, then sends
// the audio of the pause at once, so that on average it keeps pace. The same
// reader runs single buffered (2048-byte blocks) and double buffered with
// blocks of a quarter, one and two seconds of audio, all at once, each on a
// loopback server of its own sending the same bursts. Counted: the host reads
// that block longer than 5 ms, and the CPU time of the file thread that runs
// the background fills, per hour of audio.
//
// Each reader starts playing once its file holds what it can: single
// buffered after the first block, double buffered once both blocks are full
// (the host sees that in bufferedPercent). One more single-buffered reader
// waits as long as the one-second double buffer before it starts: the
// system's socket buffer then holds the bursts instead.
//
//   bench_double_buffer [SECONDS_OF_AUDIO] [SEED]   (defaults 20 and 1)
//
// Goal: with a block of at least one second of audio, no read stalls.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "../tests/support/http_test_server.h"
#include "file/file_thread.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "net/net.h"

namespace {

const double kBytesPerSecond = 44100.0 * 4;   // 16-bit stereo at 44100 Hz
const unsigned int kReadBytes = 4096;         // one host read: 23 ms of audio
const double kStallSeconds = 0.005;
const unsigned int kGrain = 2048;             // the file layer's default block

using zorvbench::now;
using zorvbench::sleepUntil;

// The bursts: each a pause and then the audio of that pause.
struct Burst {
    int pauseMs;
    size_t bytes;
};

std::vector<Burst> makeBursts(double audioSeconds, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause(50, 300);
    std::vector<Burst> bursts;
    size_t total = static_cast<size_t>(audioSeconds * kBytesPerSecond) & ~static_cast<size_t>(3);
    size_t sent = 0;
    while (sent < total) {
        Burst b;
        b.pauseMs = pause(rng);
        b.bytes = std::min(total - sent, static_cast<size_t>(b.pauseMs * kBytesPerSecond / 1000) & ~static_cast<size_t>(3));
        bursts.push_back(b);
        sent += b.bytes;
    }
    return bursts;
}

zorvtest::ServerScript burstScript(const std::vector<Burst>& bursts) {
    zorvtest::ServerScript script;
    script.send("ICY 200 OK\r\nicy-name: bursts\r\n\r\n");
    uint64_t at = 0;
    for (const Burst& b : bursts) {
        script.pause(b.pauseMs);
        script.send(zorvtest::patternBytes(b.bytes, 3, at));
        at += b.bytes;
    }
    return script;
}

struct Config {
    const char* name;
    double blockSeconds;   // 0: single buffered
    double extraWait;      // seconds of waiting before playing starts
};

struct Outcome {
    unsigned int blockBytes = 0;
    int reads = 0;
    int stalls = 0;
    double stallSeconds = 0;
    double longestStall = 0;
    double startup = 0;
    double fileThreadCpu = -1;   // seconds; -1 without a file thread
    double readerCpu = 0;
    unsigned long long bytes = 0;
    int result = ZORV_OK;
};

// The block size asked for: the next whole number of 2048-byte blocks that
// holds at least the given audio time.
unsigned int blockFor(double seconds) {
    unsigned int bytes = static_cast<unsigned int>(seconds * kBytesPerSecond + 0.5);
    return (bytes + kGrain - 1) / kGrain * kGrain;
}

double threadCpu(ZORV::File& file) {
    if (!file.fileThread) return -1;
    clockid_t clock;
    pthread_t thread = reinterpret_cast<pthread_t>(file.fileThread->thread.handle);
    if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
    return now(clock);
}

// Plays the stream: the first read (or the switch to double buffering) is
// the start-up; after it, every read is due when the audio before it has
// played, and one that blocks past 5 ms is a stall.
Outcome play(const std::string& url, const Config& config) {
    Outcome out;
    ZORV::NetFile stream;
    double start = now();
    out.result = stream.open(url.c_str(), 0, false, nullptr);
    if (out.result != ZORV_OK) return out;
    std::vector<unsigned char> buffer(kReadBytes);
    unsigned int got = 0;
    if (config.blockSeconds > 0) out.result = stream.enableDoubleBuffer(blockFor(config.blockSeconds));
    if (out.result == ZORV_OK) out.result = stream.read(buffer.data(), 1, kReadBytes, &got);
    out.bytes = got;
    // The first read asked for the second block; both are full when its fill ends.
    if (config.blockSeconds > 0) {
        while (stream.busy.load() && now() - start < 30) sleepUntil(now() + 0.001);
    }
    sleepUntil(now() + config.extraWait);
    out.blockBytes = stream.blockSize;
    out.startup = now() - start;
    double cpuStart = now(CLOCK_THREAD_CPUTIME_ID);
    double t0 = now();
    while (out.result == ZORV_OK) {
        sleepUntil(t0 + static_cast<double>(out.bytes) / kBytesPerSecond);
        double before = now();
        out.result = stream.read(buffer.data(), 1, kReadBytes, &got);
        double took = now() - before;
        out.reads++;
        out.bytes += got;
        if (took > kStallSeconds && out.result == ZORV_OK) {
            out.stalls++;
            out.stallSeconds += took;
            out.longestStall = std::max(out.longestStall, took);
        }
        if (got == 0) break;
    }
    out.readerCpu = now(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    out.fileThreadCpu = threadCpu(stream);
    stream.close();
    return out;
}

std::string perHour(double cpuSeconds, double audioSeconds) {
    if (cpuSeconds < 0) return "-";
    char text[32];
    snprintf(text, sizeof(text), "%.3f s", cpuSeconds * 3600 / audioSeconds);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double audioSeconds = argc > 1 ? atof(argv[1]) : 20;
    unsigned int seed = argc > 2 ? static_cast<unsigned int>(atoi(argv[2])) : 1;
    if (audioSeconds <= 0) {
        fprintf(stderr, "usage: %s [SECONDS_OF_AUDIO] [SEED]\n", argv[0]);
        return 2;
    }
    const Config configs[] = {
        {"single", 0, 0}, {"double 0.25 s", 0.25, 0}, {"double 1 s", 1, 0}, {"double 2 s", 2, 0}, {"single, late", 0, 2.3},
    };
    const int n = sizeof(configs) / sizeof(configs[0]);

    zorvhost::HostGlobal host;
    ZORV::NetFile::init();
    ZORV_Net_SetTimeout(10000);
    std::vector<Burst> bursts = makeBursts(audioSeconds, seed);
    std::vector<std::unique_ptr<zorvtest::HttpTestServer>> servers;
    for (int i = 0; i < n; i++) {
        servers.emplace_back(new zorvtest::HttpTestServer());
        servers.back()->setRecording(false);
        servers.back()->add(burstScript(bursts));
    }

    printf("double buffering against a bursty stream: %.1f s of 16-bit stereo 44100 Hz audio in %zu bursts,\n"
           "pauses of 50 to 300 ms (seed %u); %u-byte host reads at real-time pace, a read blocking > 5 ms is a stall\n\n",
           audioSeconds, bursts.size(), seed, kReadBytes);
    std::vector<Outcome> outcomes(n);
    std::vector<std::thread> readers;
    double started = now();
    for (int i = 0; i < n; i++)
        readers.emplace_back([&, i] { outcomes[i] = play(servers[i]->url("/bursts"), configs[i]); });
    for (std::thread& t : readers) t.join();
    double elapsed = now() - started;

    printf("%-14s %10s %8s %6s %11s %9s %9s %18s %14s\n", "reader", "block", "startup", "reads", "stalls>5ms",
           "stalled", "longest", "file thread CPU/h", "reader CPU/h");
    bool allRead = true;
    for (int i = 0; i < n; i++) {
        const Outcome& o = outcomes[i];
        char block[32];
        snprintf(block, sizeof(block), "%u B", o.blockBytes);
        printf("%-14s %10s %7.2fs %6d %11d %8.3fs %8.1fms %18s %14s\n", configs[i].name, block, o.startup, o.reads,
               o.stalls, o.stallSeconds, o.longestStall * 1000, perHour(o.fileThreadCpu, audioSeconds).c_str(),
               perHour(o.readerCpu, audioSeconds).c_str());
        size_t expected = 0;
        for (const Burst& b : bursts) expected += b.bytes;
        if (o.bytes != expected || (o.result != ZORV_OK && o.result != ZORV_ERR_FILE_EOF)) {
            printf("   %s read %llu of %zu bytes, last result %d\n", configs[i].name, o.bytes, expected, o.result);
            allRead = false;
        }
    }
    printf("\nall readers together took %.1f s for %.1f s of audio\n", elapsed, audioSeconds);
    bool goal = outcomes[2].stalls == 0 && outcomes[3].stalls == 0;
    printf("goal: no stall with a block of at least one second of audio: %s (single buffered: %d stalls)\n",
           goal ? "met" : "NOT met", outcomes[0].stalls);
    ZORV::File::shutDown();
    return allRead ? 0 : 1;
}
