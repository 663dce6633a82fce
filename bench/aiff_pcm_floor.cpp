// Big-endian 16-bit PCM against its floor: a bare loop of read(2) over the
// sample data plus an in-place byte swap of the same pieces. In one run,
// paired (each round measures every reader once, in turn), median of the
// rounds' ratios:
//
//   in process, pinned to one processor (run under `taskset -c N`; the
//   program pins itself to the first processor it may use otherwise):
//     the codec through the plug-in's callbacks, read(2) alone, the
//     read+swap loop and libsndfile's sf_readf_short, for block sizes and
//     host read sizes; rates are bytes of sample data per second of the
//     thread's processor time.
//     Goals: default 2 KiB blocks, 4 KiB reads: >= 0.9x the loop and >= 1.6x
//     libsndfile; 64 KiB reads: >= 0.95x the loop.
//   whole process: `zorv decode --raw -q FILE /dev/null` against a process
//     that runs the read+swap loop in the tool's read size and writes each
//     piece to /dev/null, and against one that does the same with libsndfile;
//     processor time the kernel accounts to each child, start-up included.
//     Goals: >= 0.95x the loop process and >= 1.9x the libsndfile process.
//
//   bench_aiff_pcm_floor [MiB [ROUNDS]]   (default 256 MiB of sample data, 7 rounds)
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <immintrin.h>

#ifdef ZORV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "codec_measure.h"
#include "file/file.h"

extern char** environ;

namespace {

using benchutil::now;

const unsigned int kDataStart = 54;          // COMM, then SSND's header: the data starts off any block edge
const unsigned int kToolReadBytes = 262144;  // the piece the zorv tool reads

void putBigEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// 16-bit stereo at 44100 Hz: COMM, then SSND holding the data.
bool writeAiff(const std::string& path, uint64_t dataBytes) {
    const uint32_t frames = static_cast<uint32_t>(dataBytes / 4);
    dataBytes = static_cast<uint64_t>(frames) * 4;
    unsigned char header[kDataStart] = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18,
                                        0, 2, 0, 0, 0, 0, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,
                                        'S', 'S', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putBigEndian32(header + 4, static_cast<uint32_t>(46 + dataBytes));
    putBigEndian32(header + 22, frames);
    putBigEndian32(header + 42, static_cast<uint32_t>(8 + dataBytes));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, header, sizeof(header)) == static_cast<ssize_t>(sizeof(header));
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 0x9E3779B9u;
    for (unsigned char& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    for (uint64_t done = 0; ok && done < dataBytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(dataBytes - done, block.size()));
        ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

// The floor's swap: one byte shuffle per 32 bytes where the processor has
// AVX2 (16 with SSSE3), then words one by one; the fastest plain in-place swap.
__attribute__((target("avx2"))) size_t swapAvx2(unsigned char* data, size_t bytes) {
    const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                           1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i* p = reinterpret_cast<__m256i*>(data + i);
        _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
    }
    return i;
}

__attribute__((target("ssse3"))) size_t swapSsse3(unsigned char* data, size_t bytes) {
    const __m128i order = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i* p = reinterpret_cast<__m128i*>(data + i);
        _mm_storeu_si128(p, _mm_shuffle_epi8(_mm_loadu_si128(p), order));
    }
    return i;
}

void swapInPlace(unsigned char* data, size_t bytes) {
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    size_t i = level == 2 ? swapAvx2(data, bytes) : level == 1 ? swapSsse3(data, bytes) : 0;
    for (; i + 2 <= bytes; i += 2) std::swap(data[i], data[i + 1]);
}

// read(2) over the sample data in pieces of `readSize`; with `swap` each
// piece is swapped in place; with `sink` each piece is written there.
uint64_t readLoop(const std::string& path, unsigned int readSize, bool swap, int sink = -1) {
    std::vector<unsigned char> buffer(readSize);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t total = 0;
    if (lseek(fd, kDataStart, SEEK_SET) == kDataStart) {
        ssize_t n;
        while ((n = read(fd, buffer.data(), readSize)) > 0) {
            if (swap) swapInPlace(buffer.data(), static_cast<size_t>(n));
            if (sink >= 0 && write(sink, buffer.data(), static_cast<size_t>(n)) != n) break;
            total += static_cast<uint64_t>(n);
        }
    }
    close(fd);
    return total;
}

double rateOf(uint64_t bytes, double start) { return static_cast<double>(bytes) / (now() - start); }

double measureRead(const std::string& path, unsigned int readSize, bool swap) {
    const double start = now();
    const uint64_t bytes = readLoop(path, readSize, swap);
    return rateOf(bytes, start);
}

#ifdef ZORV_HAVE_SNDFILE
uint64_t sndfileLoop(const std::string& path, unsigned int readSize, int sink = -1) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return 0;
    const sf_count_t frames = readSize / (2 * info.channels);
    std::vector<short> samples(static_cast<size_t>(frames * info.channels));
    uint64_t total = 0;
    sf_count_t got;
    while ((got = sf_readf_short(sf, samples.data(), frames)) > 0) {
        const size_t bytes = static_cast<size_t>(got * info.channels * 2);
        if (sink >= 0 && write(sink, samples.data(), bytes) != static_cast<ssize_t>(bytes)) break;
        total += bytes;
    }
    sf_close(sf);
    return total;
}

double measureSndfile(const std::string& path, unsigned int readSize) {
    const double start = now();
    const uint64_t bytes = sndfileLoop(path, readSize);
    return rateOf(bytes, start);
}
#endif

const zorvhost::PluginLoader* gLoader = nullptr;
zorvhost::HostGlobal* gHost = nullptr;

double measureCodec(const std::string& path, unsigned int block, unsigned int readSize) {
    const unsigned int defaultBlock = ZORV::File::gBufferSize;
    ZORV::File::gBufferSize = block;   // blocks of files constructed from now on
    const double rate = benchutil::measureCodec(path, readSize, gLoader, gHost);
    ZORV::File::gBufferSize = defaultBlock;
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// ---- in process ----------------------------------------------------------------

struct Setting {
    unsigned int block;
    unsigned int readSize;
    double goalLoop;      // 0: no goal
    double goalSndfile;   // 0: no goal
};

const Setting kSettings[] = {{2048, 4096, 0.9, 1.6},   {2048, 65536, 0.95, 0}, {2048, 1024, 0, 0},
                             {16384, 4096, 0, 0},      {65536, 4096, 0, 0},    {65536, 65536, 0, 0},
                             {262144, 65536, 0, 0},    {262144, 262144, 0, 0}};

bool measureInProcess(const std::string& path, int rounds) {
    bool allMet = true;
    printf("in process (MB/s of sample data per second of processor time; median of %d paired rounds)\n", rounds);
    printf("block   read    codec  read(2) read+swap  sndfile  vs loop  vs read  vs sndf\n");
    for (const Setting& s : kSettings) {
        std::vector<double> codec, plain, loop, sndfile, toLoop, toRead, toSndfile;
        for (int r = 0; r < rounds; r++) {
            // Every reader once per round, in an order that changes with the
            // round, so that no reader always follows another.
            double c = 0, p = 0, l = 0, f = 0;
            for (int k = 0; k < 4; k++) {
                switch ((k + r) % 4) {
                    case 0: c = measureCodec(path, s.block, s.readSize); break;
                    case 1: p = measureRead(path, s.readSize, false); break;
                    case 2: l = measureRead(path, s.readSize, true); break;
                    case 3:
#ifdef ZORV_HAVE_SNDFILE
                        f = measureSndfile(path, s.readSize);
#endif
                        break;
                }
            }
            codec.push_back(c);
            plain.push_back(p);
            loop.push_back(l);
            sndfile.push_back(f);
            toLoop.push_back(c / l);
            toRead.push_back(c / p);
            if (f > 0) toSndfile.push_back(c / f);
        }
        const double vsLoop = median(toLoop), vsRead = median(toRead), vsSndfile = median(toSndfile);
        printf("%4uK %5uK %8.0f %8.0f %9.0f %8.0f %8.2f %8.2f %8.2f", s.block / 1024, s.readSize / 1024,
               median(codec) / 1e6, median(plain) / 1e6, median(loop) / 1e6, median(sndfile) / 1e6, vsLoop, vsRead,
               vsSndfile);
        if (s.goalLoop > 0) {
            const bool met = vsLoop >= s.goalLoop && (s.goalSndfile == 0 || vsSndfile >= s.goalSndfile);
            allMet = allMet && met;
            printf("  %s (>= %.2fx loop", met ? "goal met" : "GOAL MISSED", s.goalLoop);
            if (s.goalSndfile > 0) printf(", >= %.1fx sndfile", s.goalSndfile);
            printf(")");
        }
        printf("\n");
    }
    return allMet;
}

// ---- whole process -------------------------------------------------------------

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    path[n] = 0;
    return path;
}

std::string toolPath() {
    const std::string self = selfPath();
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "zorv" : self.substr(0, slash + 1) + "zorv";
}

// Runs argv to its end and returns the processor time the kernel accounts to
// it (user and system); negative when it could not run or failed.
double childSeconds(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

// The child processes this program runs as the anchors of the whole-process
// figures: `--loop FILE` and `--sndfile FILE`, each writing to standard output.
int runChild(const std::string& mode, const std::string& path) {
    if (mode == "--loop") return readLoop(path, kToolReadBytes, true, 1) > 0 ? 0 : 1;
#ifdef ZORV_HAVE_SNDFILE
    if (mode == "--sndfile") return sndfileLoop(path, kToolReadBytes, 1) > 0 ? 0 : 1;
#endif
    return 2;
}

bool measureWholeProcess(const std::string& path, int rounds) {
    const std::string self = selfPath(), tool = toolPath();
    std::vector<double> toLoop, toSndfile, toolTimes, loopTimes, sndfileTimes;
    for (int r = 0; r < rounds; r++) {
        double t = 0, l = 0, f = 0;
        for (int k = 0; k < 3; k++) {
            switch ((k + r) % 3) {
                case 0: t = childSeconds({tool, "decode", "--raw", "-q", path, "/dev/null"}); break;
                case 1: l = childSeconds({self, "--loop", path}); break;
                case 2:
#ifdef ZORV_HAVE_SNDFILE
                    f = childSeconds({self, "--sndfile", path});
#endif
                    break;
            }
        }
        if (t <= 0 || l <= 0) {
            printf("whole process: %s could not run\n", t <= 0 ? tool.c_str() : "the loop process");
            return false;
        }
        toolTimes.push_back(t);
        loopTimes.push_back(l);
        toLoop.push_back(l / t);
        if (f > 0) {
            sndfileTimes.push_back(f);
            toSndfile.push_back(f / t);
        }
    }
    const double vsLoop = median(toLoop), vsSndfile = median(toSndfile);
    const bool met = vsLoop >= 0.95 && vsSndfile >= 1.9;
    printf("\nwhole process, %u KiB pieces (processor seconds; median of %d paired rounds)\n", kToolReadBytes / 1024,
           rounds);
    printf("zorv decode --raw %.3f s, read+swap loop %.3f s, libsndfile %.3f s: %.2fx the loop, %.2fx libsndfile  %s "
           "(>= 0.95x loop, >= 1.9x libsndfile)\n",
           median(toolTimes), median(loopTimes), median(sndfileTimes), vsLoop, vsSndfile, met ? "goal met" : "GOAL MISSED");
    return met;
}

// Keeps the measurement on one processor: the one taskset gave, or the first
// this process may use.
void pinToOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    if (CPU_COUNT(&set) == 1) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
        printf("pinned to processor %d (run under taskset -c N to choose)\n", cpu);
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1][0] == '-') return runChild(argv[1], argv[2]);
    const unsigned long mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? atoi(argv[2]) : 7;
    pinToOneProcessor();
    const std::string dir = benchutil::makeScratchDir("zorv-bench-floor");
    if (dir.empty()) return 1;
    const std::string path = dir + "/pcm16.aiff";
    printf("writing %lu MiB of 16-bit stereo sample data to %s\n\n", mib, dir.c_str());
    if (!writeAiff(path, static_cast<uint64_t>(mib) << 20)) {
        perror("write");
        return 1;
    }
    zorvhost::PluginLoader loader;
    if (!benchutil::loadPlugin(&loader)) return 1;
    zorvhost::HostGlobal host;
    host.bind();
    gLoader = &loader;
    gHost = &host;
    readLoop(path, 1 << 20, false);   // into the page cache
    const bool inProcess = measureInProcess(path, rounds < 1 ? 1 : rounds);
    const bool wholeProcess = measureWholeProcess(path, rounds < 1 ? 1 : rounds);
    unlink(path.c_str());
    rmdir(dir.c_str());
    printf("\n%s\n", inProcess && wholeProcess ? "all goals met" : "some goals missed");
    return 0;
}
