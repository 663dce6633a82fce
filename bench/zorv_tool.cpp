// Benchmark: the zorv tool as a whole process, as a user runs it.
//
//   stream: `zorv stream -q -o /dev/null URL` taking an ICY stream (320 kbit/s
//     worth of sound, a metadata block every 16000 bytes) from a loopback
//     server as fast as it is sent, against curl fetching the same stream,
//     paired round by round. Goals: under 0.08 CPU seconds per hour of
//     audio, and at least 0.6 of curl's throughput.
//   decode: `zorv decode --raw -q FILE /dev/null` of a page-cached 250 MB
//     16-bit AIFF file, against plain 64 KiB read(2) calls over the same
//     file, paired. Goal: at least 0.8 of read(2)'s throughput.
//
//   bench_zorv_tool [SECONDS_OF_AUDIO] [ROUNDS] [DECODE_MB]   (defaults 3600, 5, 250)
//
// The server runs in a child process of its own, and the tool's and curl's
// CPU time is what the kernel accounts to them as children.
#include <fcntl.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using benchicy::kBytesPerAudioHour;
using benchicy::kBytesPerAudioSecond;

double wallSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double childrenCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Measure {
    double wall = 0;
    double cpu = 0;
    int status = -1;
};

// Runs argv with its output to /dev/null; the wall and CPU time it took.
Measure runProgram(std::vector<std::string> argv) {
    Measure m;
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double cpu0 = childrenCpuSeconds(), wall0 = wallSeconds();
    pid_t pid = 0;
    if (posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    m.wall = wallSeconds() - wall0;
    m.cpu = childrenCpuSeconds() - cpu0;
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool benchStream(double audioSeconds, int rounds) {
    benchicy::LoopbackStream server(audioSeconds, "StreamTitle='Benchmark Band - Song';");
    if (!server.start()) return false;
    const uint64_t wireBytes = server.wireBytes();
    const double audioBytes = server.audioBytes();
    const std::string url = server.url();
    printf("stream: %.0f s of 320 kbit/s audio per round (%.1f MB on the wire), icy-metaint %u, %d rounds\n",
           audioBytes / kBytesPerAudioSecond, wireBytes / 1e6, benchicy::kMetaInterval, rounds);
    std::vector<double> ratios, perHour;
    bool ok = true;
    for (int round = 0; round < rounds; round++) {
        const Measure tool = runProgram({ZORV_TOOL_PATH, "stream", "-q", "-o", "/dev/null", url});
        const Measure curl = runProgram({"curl", "-s", "--http0.9", "-o", "/dev/null", "-H", "Icy-MetaData:1", url});
        ok = ok && tool.status == 0 && curl.status == 0;
        const double toolRate = wireBytes / tool.wall / 1e6, curlRate = wireBytes / curl.wall / 1e6;
        const double cpuPerHour = tool.cpu * kBytesPerAudioHour / audioBytes;
        printf("round %d: zorv %.1f MB/s (wall %.3f s, cpu %.3f s = %.4f cpu s per audio hour), "
               "curl %.1f MB/s (wall %.3f s, cpu %.3f s), ratio %.2f\n",
               round + 1, toolRate, tool.wall, tool.cpu, cpuPerHour, curlRate, curl.wall, curl.cpu, toolRate / curlRate);
        fflush(stdout);
        ratios.push_back(toolRate / curlRate);
        perHour.push_back(cpuPerHour);
    }
    server.stop();
    const double ratio = median(ratios), cpu = median(perHour);
    printf("stream median: %.4f cpu s per hour of audio (goal < 0.08: %s), throughput %.2f of curl's "
           "(goal >= 0.6: %s)\n",
           cpu, cpu < 0.08 ? "met" : "MISSED", ratio, ratio >= 0.6 ? "met" : "MISSED");
    if (!ok) fprintf(stderr, "stream: a run failed\n");
    return ok;
}

// A 16-bit stereo AIFF file of about `megabytes` MB.
bool writeAiff(const std::string& path, unsigned megabytes) {
    const uint32_t frames = megabytes * 1000000u / 4;
    const uint32_t soundBytes = frames * 4;
    unsigned char head[54] = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18,
                              0, 2, 0, 0, 0, 0, 0, 16,
                              // 44100 as a 10-byte extended value
                              0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0, 'S', 'S', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0};
    auto put32 = [&head](size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) head[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    };
    put32(4, 46 + soundBytes);
    put32(22, frames);
    put32(42, 8 + soundBytes);
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return false;
    bool ok = fwrite(head, 1, sizeof(head), out) == sizeof(head);
    const std::string block = zorvtest::patternBytes(1 << 20, 7);
    for (uint32_t left = soundBytes; ok && left;) {
        const uint32_t count = std::min<uint32_t>(left, static_cast<uint32_t>(block.size()));
        ok = fwrite(block.data(), 1, count, out) == count;
        left -= count;
    }
    // Written back before the rounds, so that no writeback runs beside them.
    ok = ok && fflush(out) == 0 && fsync(fileno(out)) == 0;
    return fclose(out) == 0 && ok;
}

// Plain read(2) calls of 64 KiB over the whole file, in this process.
double readAllSeconds(const std::string& path) {
    std::vector<char> buffer(65536);
    const double wall0 = wallSeconds();
    const int fd = open(path.c_str(), O_RDONLY);
    while (fd >= 0 && read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) close(fd);
    return wallSeconds() - wall0;
}

bool benchDecode(unsigned megabytes, int rounds) {
    char path[] = "/tmp/zorv-bench-decode-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    if (!writeAiff(path, megabytes)) return false;
    readAllSeconds(path);   // into the page cache
    printf("decode: %u MB 16-bit stereo AIFF, page-cached, %d rounds\n", megabytes, rounds);
    const std::string input = std::string("if=") + path;
    std::vector<double> ratios, inProcess;
    bool ok = true;
    for (int round = 0; round < rounds; round++) {
        const Measure tool = runProgram({ZORV_TOOL_PATH, "decode", "--raw", "-q", path, "/dev/null"});
        // The same whole-process start and exit around 64 KiB read(2) calls,
        // and the calls alone in this process.
        const Measure dd = runProgram({"dd", input, "of=/dev/null", "bs=64k"});
        const double plain = readAllSeconds(path);
        ok = ok && tool.status == 0 && dd.status == 0;
        printf("round %d: zorv decode --raw %.0f MB/s (wall %.3f s, cpu %.3f s); dd bs=64k %.0f MB/s (wall %.3f s), "
               "ratio %.2f; read(2) in this process %.0f MB/s (%.3f s), ratio %.2f\n",
               round + 1, megabytes / tool.wall, tool.wall, tool.cpu, megabytes / dd.wall, dd.wall, dd.wall / tool.wall,
               megabytes / plain, plain, plain / tool.wall);
        fflush(stdout);
        ratios.push_back(dd.wall / tool.wall);
        inProcess.push_back(plain / tool.wall);
    }
    unlink(path);
    const double ratio = median(ratios);
    printf("decode median: %.2f of a process doing 64 KiB read(2) calls (goal >= 0.8: %s); %.2f of the calls "
           "alone in this process\n",
           ratio, ratio >= 0.8 ? "met" : "MISSED", median(inProcess));
    if (!ok) fprintf(stderr, "decode: a run failed\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 3600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
    const unsigned megabytes = argc > 3 && atoi(argv[3]) > 0 ? static_cast<unsigned>(atoi(argv[3])) : 250;
    const bool streamOk = benchStream(audioSeconds, rounds);
    const bool decodeOk = benchDecode(megabytes, rounds);
    return streamOk && decodeOk ? 0 : 1;
}
