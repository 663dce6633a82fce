// Decode throughput of page-cached AIFF files through the plug-in's callbacks,
// against plain read(2) of the same file into the same buffer and against
// libsndfile reading the same file into 16-bit / 32-bit samples.
//
//   bench_aiff_decode [MiB]     (default 256 MiB of sample data per file)
//
// Goals: 64 KiB reads >= 0.75 of read(2) and >= 2x libsndfile; 4 KiB reads
// >= 0.5 of read(2). Rates are bytes of sample data per second of the
// reading thread's processor time, best of five rounds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZORV_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "codec_measure.h"
#include "disk_file.h"
#include "file/file.h"
#include "host_global.h"
#include "plugin_loader.h"
#include "sound.h"

namespace {

using benchutil::now;

const int kRepeats = 5;
const unsigned int kReadSizes[] = {1024, 4096, 65536};
// The file layer's default block and a larger one a host may choose
// (ZORV::File::gBufferSize): with 2 KiB blocks a host read that does not
// start on a block edge costs two device reads.
const unsigned int kBlockSizes[] = {2048, 16384, 262144};

void putBigEndian32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A plain AIFF: COMM, then SSND with the data; 44100 Hz stereo.
bool writeAiff(const std::string& path, int bits, uint64_t dataBytes) {
    const int channels = 2;
    const uint32_t frameBytes = static_cast<uint32_t>(bits / 8 * channels);
    const uint32_t frames = static_cast<uint32_t>(dataBytes / frameBytes);
    dataBytes = static_cast<uint64_t>(frames) * frameBytes;
    unsigned char header[54] = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18,
                                0, 2, 0, 0, 0, 0, 0, 0, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,
                                'S', 'S', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    putBigEndian32(header + 4, static_cast<uint32_t>(46 + dataBytes));
    putBigEndian32(header + 22, frames);
    header[27] = static_cast<unsigned char>(bits);
    putBigEndian32(header + 42, static_cast<uint32_t>(8 + dataBytes));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, header, sizeof(header)) == static_cast<ssize_t>(sizeof(header));
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 0x12345678;
    for (unsigned char& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    for (uint64_t done = 0; ok && done < dataBytes;) {
        const size_t n = static_cast<size_t>(dataBytes - done < block.size() ? dataBytes - done : block.size());
        ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

// Each measure returns bytes of sample data (file bytes for read(2)) per second.
double measureRead(const std::string& path, unsigned int readSize) {
    std::vector<unsigned char> buffer(readSize);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t total = 0;
    const double start = now();
    ssize_t n;
    while ((n = read(fd, buffer.data(), readSize)) > 0) total += static_cast<uint64_t>(n);
    const double seconds = now() - start;
    close(fd);
    return total / seconds;
}

const zorvhost::PluginLoader* gLoader = nullptr;
zorvhost::HostGlobal* gHost = nullptr;


double measureCodec(const std::string& path, unsigned int readSize) {
    return benchutil::measureCodec(path, readSize, gLoader, gHost);
}

#ifdef ZORV_HAVE_SNDFILE
// The same amount of file data per call as the others read.
double measureSndfile(const std::string& path, unsigned int readSize) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return 0;
    const int bytesPerSample = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_24 ? 3 : 2;
    const sf_count_t frames = readSize / (bytesPerSample * info.channels);
    uint64_t total = 0;
    const double start = now();
    if (bytesPerSample == 2) {
        std::vector<short> samples(static_cast<size_t>(frames * info.channels));
        sf_count_t got;
        while ((got = sf_readf_short(sf, samples.data(), frames)) > 0) total += got * info.channels * 2;
    } else {
        std::vector<int> samples(static_cast<size_t>(frames * info.channels));
        sf_count_t got;
        while ((got = sf_readf_int(sf, samples.data(), frames)) > 0) total += got * info.channels * 3;
    }
    const double seconds = now() - start;
    sf_close(sf);
    return total / seconds;
}
#endif

// The three are measured in turn within each round, so that a busy machine
// slows all of them alike; the best round of each counts.
void bestOfRounds(const std::string& path, unsigned int readSize, double* codec, double* plain, double* sndfile) {
    *codec = *plain = *sndfile = 0;
    for (int i = 0; i < kRepeats; i++) {
        double rate = measureCodec(path, readSize);
        if (rate > *codec) *codec = rate;
        rate = measureRead(path, readSize);
        if (rate > *plain) *plain = rate;
#ifdef ZORV_HAVE_SNDFILE
        rate = measureSndfile(path, readSize);
        if (rate > *sndfile) *sndfile = rate;
#endif
    }
}

struct Row {
    const char* label;
    unsigned int blockSize;
    unsigned int readSize;
    double codec, plain, sndfile;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
    const std::string dir = benchutil::makeScratchDir("zorv-bench-aiff");
    if (dir.empty()) return 1;
    const std::string file16 = dir + "/stereo16.aiff", file24 = dir + "/stereo24.aiff";
    printf("writing %llu MiB of 16-bit and of 24-bit stereo sample data to %s\n",
           static_cast<unsigned long long>(mib), dir.c_str());
    if (!writeAiff(file16, 16, mib << 20) || !writeAiff(file24, 24, mib << 20)) {
        fprintf(stderr, "cannot write the benchmark files\n");
        return 1;
    }

    zorvhost::PluginLoader loader;
    if (!benchutil::loadPlugin(&loader)) return 1;
    zorvhost::HostGlobal host;
    gLoader = &loader;
    gHost = &host;

    // Into the page cache before anything is timed.
    measureRead(file16, 1 << 20);
    measureRead(file24, 1 << 20);

    std::vector<Row> rows;
    const unsigned int defaultBlock = ZORV::File::gBufferSize;
    for (unsigned int block : kBlockSizes) {
        ZORV::File::gBufferSize = block;   // blocks of files constructed from now on
        for (const char* label : {"16-bit stereo", "24-bit stereo"}) {
            const std::string& path = label[0] == '1' ? file16 : file24;
            for (unsigned int size : kReadSizes) {
                Row row{label, block, size, 0, 0, 0};
                bestOfRounds(path, size, &row.codec, &row.plain, &row.sndfile);
                rows.push_back(row);
            }
        }
    }
    ZORV::File::gBufferSize = defaultBlock;
    unlink(file16.c_str());
    unlink(file24.c_str());
    rmdir(dir.c_str());

    printf("\n%-14s %6s %6s %12s %12s %12s %9s %9s\n", "file", "block", "read", "codec MB/s", "read(2) MB/s",
           "sndfile MB/s", "vs read", "vs sndf");
    bool allMet = true;
    for (const Row& r : rows) {
        const double vsRead = r.codec / r.plain;
        const double vsSndfile = r.sndfile > 0 ? r.codec / r.sndfile : 0;
        printf("%-14s %5uK %5uK %12.0f %12.0f %12.0f %9.2f %9.2f", r.label, r.blockSize / 1024, r.readSize / 1024,
               r.codec / 1e6, r.plain / 1e6, r.sndfile / 1e6, vsRead, vsSndfile);
        std::string goals;
        if (r.readSize == 65536) {
            const bool met = vsRead >= 0.75 && vsSndfile >= 2.0;
            goals = met ? "  goal met (>= 0.75 read, >= 2x sndfile)" : "  GOAL MISSED (>= 0.75 read, >= 2x sndfile)";
            allMet = allMet && met;
        } else if (r.readSize == 4096) {
            const bool met = vsRead >= 0.5;
            goals = met ? "  goal met (>= 0.5 read)" : "  GOAL MISSED (>= 0.5 read)";
            allMet = allMet && met;
        }
        printf("%s\n", goals.c_str());
    }
    printf("\n%s\n", allMet ? "all goals met" : "some goals missed");
    return 0;
}
