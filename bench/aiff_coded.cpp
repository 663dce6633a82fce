// Decode throughput of page-cached AIFF-C files in the codings the codec
// decodes to PCM (mu-law, A-law, IMA4, 32- and 64-bit float, unsigned 8-bit),
// through the plug-in's callbacks, against libsndfile decoding the same file
// into the same integer width in the same run: 16-bit for the G.711 codings
// and IMA4, 32-bit for float. libsndfile has no 8-bit read, so unsigned 8-bit
// is measured against its 16-bit read, the narrowest it has.
//
//   bench_aiff_coded [MiB [CODING]]   (default 64 MiB of decoded sample data per
//                                     file, every coding; CODING as "ulaw", "raw")
//
// Goal: at least 2x libsndfile for every coding at the default settings (2 KiB
// blocks, 4 KiB host reads), 1.5x at every other. Rates are bytes of decoded
// samples per second of the reading thread's processor time, best of five
// rounds, the two decoders measured in turn within each round.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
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

#ifdef ZORV_HAVE_SNDFILE
namespace {

using benchutil::now;

const int kRepeats = 5;
const int kChannels = 2;
const int kRate = 44100;
const unsigned int kReadSizes[] = {4096, 65536};
// The file layer's default block and a larger one a host may choose
// (ZORV::File::gBufferSize): with 2 KiB blocks every host read of a few KiB
// costs the file layer a device read or two, whatever the decoding.
const unsigned int kBlockSizes[] = {2048, 65536};

struct Coding {
    const char* name;
    int subtype;       // libsndfile's
    int outputBytes;   // per decoded sample
};

const Coding kCodings[] = {{"ulaw", SF_FORMAT_ULAW, 2},      {"alaw", SF_FORMAT_ALAW, 2},
                           {"ima4", SF_FORMAT_IMA_ADPCM, 2}, {"fl32", SF_FORMAT_FLOAT, 4},
                           {"fl64", SF_FORMAT_DOUBLE, 4},    {"raw ", SF_FORMAT_PCM_U8, 1}};

// A chord with a little noise, so that every coding meets varied samples.
bool writeCoded(const std::string& path, const Coding& coding, uint64_t frames) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_AIFF | coding.subtype;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    std::vector<float> block(8192 * kChannels);
    uint32_t noise = 1;
    bool ok = true;
    for (uint64_t done = 0; ok && done < frames;) {
        const uint64_t n = frames - done < 8192 ? frames - done : 8192;
        for (uint64_t i = 0; i < n; i++) {
            const double t = static_cast<double>(done + i) / kRate;
            for (int c = 0; c < kChannels; c++) {
                noise = noise * 1664525u + 1013904223u;
                block[i * kChannels + c] = static_cast<float>(0.3 * sin(2 * M_PI * (220.0 + 110 * c) * t) +
                                                              0.2 * sin(2 * M_PI * 1234.5 * t) +
                                                              0.05 * ((noise >> 8) / 16777216.0 - 0.5));
            }
        }
        ok = sf_writef_float(sf, block.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
        done += n;
    }
    return sf_close(sf) == 0 && ok;
}

const zorvhost::PluginLoader* gLoader = nullptr;
zorvhost::HostGlobal* gHost = nullptr;


double measureCodec(const std::string& path, unsigned int readSize) {
    return benchutil::measureCodec(path, readSize, gLoader, gHost);
}

// The same number of decoded frames per call as the codec reads; the rate
// counts the codec's output width, so that both count the same samples.
double measureSndfile(const std::string& path, const Coding& coding, unsigned int readSize) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return 0;
    const sf_count_t frames = readSize / (coding.outputBytes * info.channels);
    uint64_t total = 0;
    const double start = now();
    sf_count_t got;
    if (coding.outputBytes == 4) {
        std::vector<int> samples(static_cast<size_t>(frames * info.channels));
        while ((got = sf_readf_int(sf, samples.data(), frames)) > 0) total += got * info.channels * 4;
    } else {
        std::vector<short> samples(static_cast<size_t>(frames * info.channels));
        while ((got = sf_readf_short(sf, samples.data(), frames)) > 0) {
            total += got * info.channels * coding.outputBytes;
        }
    }
    const double seconds = now() - start;
    sf_close(sf);
    return total / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 64;
    const std::string dir = benchutil::makeScratchDir("zorv-bench-coded");
    if (dir.empty()) return 1;

    zorvhost::PluginLoader loader;
    if (!benchutil::loadPlugin(&loader)) return 1;
    zorvhost::HostGlobal host;
    gLoader = &loader;
    gHost = &host;

    printf("%llu MiB of decoded stereo sample data per coding, best of %d rounds (MiB/s of CPU time)\n",
           static_cast<unsigned long long>(mib), kRepeats);
    printf("%-6s %6s %6s %10s %10s %7s\n", "coding", "block", "read", "codec", "libsndfile", "ratio");
    bool allMet = true;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Coding& coding : kCodings) {
        if (!only.empty() && std::string(coding.name).compare(0, only.size(), only) != 0) continue;
        const std::string path = dir + "/coded.aif";
        const uint64_t frames = (mib << 20) / static_cast<uint64_t>(coding.outputBytes * kChannels);
        if (!writeCoded(path, coding, frames)) {
            fprintf(stderr, "cannot write the %s file\n", coding.name);
            return 1;
        }
        for (unsigned int blockSize : kBlockSizes) {
            ZORV::File::gBufferSize = blockSize;
            for (unsigned int readSize : kReadSizes) {
                double codec = 0, sndfile = 0;
                for (int round = 0; round < kRepeats; round++) {
                    double rate = measureCodec(path, readSize);
                    if (rate > codec) codec = rate;
                    rate = measureSndfile(path, coding, readSize);
                    if (rate > sndfile) sndfile = rate;
                }
                const double ratio = sndfile > 0 ? codec / sndfile : 0;
                const bool atDefaults = blockSize == 2048 && readSize == 4096;
                const double goal = atDefaults ? 2.0 : 1.5;
                if (ratio < goal) allMet = false;
                printf("%-6s %5uK %5uK %10.1f %10.1f %6.2fx%s\n", coding.name, blockSize / 1024, readSize / 1024,
                       codec / (1 << 20), sndfile / (1 << 20), ratio,
                       ratio < goal ? (atDefaults ? "  below 2x at the defaults" : "  below 1.5x") : "");
                fflush(stdout);
            }
        }
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
    printf("goal (>= 2x libsndfile for every coding at 2 KiB blocks and 4 KiB reads, >= 1.5x at every other "
           "setting): %s\n",
           allMet ? "met" : "NOT met");
    return 0;
}
#else
int main() {
    fprintf(stderr, "bench_aiff_coded measures against libsndfile, which this build did not find\n");
    return 1;
}
#endif
