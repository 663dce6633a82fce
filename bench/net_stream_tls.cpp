// Benchmark: an ICY stream (320 kbit/s worth of sound, a metadata block every
// 16000 bytes) consumed as fast as it is sent, over https and over plain
// http, through the stream file with its default 2048-byte blocks, and by
// curl over https from the same TLS server, in the same run. Each round runs
// the three readers back to back in a rotating order, so that drifts of the
// machine fall on all of them alike, and prints its ratios.
//
//   bench_net_stream_tls [SECONDS_OF_AUDIO] [ROUNDS]   (defaults 3600 and 5)
//
// The servers (the loopback ICY server and the TLS test server in front of
// it) run in child processes, so the process CPU clock measures the reading
// side alone; curl is started directly (no shell) and measured by its own
// resource usage. Goals: https within 1.3x the CPU per hour of plain http
// (median of the per-round ratios), and at least half of curl's https
// throughput.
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

#include "../tests/support/tls_test_server.h"
#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "icy_loopback.h"
#include "net/net.h"
#include "stream_readers.h"

extern char** environ;

namespace {

using benchicy::kBytesPerAudioHour;
using benchicy::kBytesPerAudioSecond;
using benchicy::kMetaInterval;
using benchicy::Measure;
using benchicy::now;
using benchicy::readWithCurl;
using benchicy::median;
using benchicy::readWithNetFile;

// The TLS test server in front of the loopback stream, in a child process
// of its own like the stream's server, so that its encryption is not counted
// as the reader's CPU.
bool startTlsFront(benchicy::ServerProcess* process, unsigned short backendPort,
                   const zorvtest::TlsIdentity& identity) {
    return process->start([&](const benchicy::ServerProcess::Ready& ready) {
        zorvtest::TlsFrontOptions options;
        options.identity = identity;
        zorvtest::TlsFront front(backendPort, options);
        ready(front.port());
        front.stop();
    });
}


}  // namespace

int main(int argc, char** argv) {
    const double audioSeconds = argc > 1 ? atof(argv[1]) : 3600;
    const int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
    zorvtest::TestCertificates certificates;
    std::string error;
    if (!certificates.make(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    benchicy::LoopbackStream stream(audioSeconds, "StreamTitle='Benchmark Band - Song';");
    benchicy::ServerProcess front;
    if (!stream.start() || !startTlsFront(&front, stream.port(), certificates.good)) return 1;
    const uint64_t wireBytes = stream.wireBytes();
    const double audioBytes = stream.audioBytes();
    const std::string plainUrl = stream.url();
    const std::string secureUrl = "https://127.0.0.1:" + std::to_string(front.port()) + "/live.mp3";
    const std::string sizeFile = certificates.directory() + "/curl-size";
    zorvhost::HostGlobal settingsHost;
    ZORV_Net_SetTrustAnchor(certificates.caFile().c_str());

    printf("net_stream_tls: %.0f s of 320 kbit/s audio per reader and round (%.1f MB sound, %.1f MB on the wire), "
           "icy-metaint %u, block size %u, %d rounds\n",
           audioBytes / kBytesPerAudioSecond, audioBytes / 1e6, wireBytes / 1e6, kMetaInterval,
           ZORV::File::gBufferSize, rounds);
    std::vector<double> cpuRatios, rateRatios, httpsPerHour, httpPerHour;
    bool ok = true;
    for (int round = 0; round < rounds; round++) {
        Measure plain, secure, curl;
        // Rotating order: each reader goes first, second and third in turn.
        for (int slot = 0; slot < 3; slot++) {
            switch ((round + slot) % 3) {
            case 0: plain = readWithNetFile(plainUrl); break;
            case 1: secure = readWithNetFile(secureUrl); break;
            default: curl = readWithCurl(secureUrl, {"--cacert", certificates.caFile()}, sizeFile); break;
            }
        }
        for (const Measure* m : {&plain, &secure}) {
            if (m->result != ZORV_OK || static_cast<double>(m->bytes) != audioBytes) {
                fprintf(stderr, "stream file: result %d after %llu of %.0f bytes\n", m->result, m->bytes, audioBytes);
                ok = false;
            }
        }
        if (curl.result != 0 || curl.bytes < wireBytes) {
            fprintf(stderr, "curl: status %d after %llu of %llu bytes\n", curl.result, curl.bytes,
                    static_cast<unsigned long long>(wireBytes));
            ok = false;
        }
        double plainPerHour = plain.cpu * kBytesPerAudioHour / audioBytes;
        double securePerHour = secure.cpu * kBytesPerAudioHour / audioBytes;
        double secureRate = wireBytes / secure.wall / 1e6, curlRate = wireBytes / curl.wall / 1e6;
        printf("round %d: https %.4f cpu s per audio hour (%.1f MB/s), http %.4f (%.1f MB/s): ratio %.2f; "
               "curl https %.1f MB/s (cpu %.3f s): stream file / curl %.2f\n",
               round + 1, securePerHour, secureRate, plainPerHour, wireBytes / plain.wall / 1e6,
               securePerHour / plainPerHour, curlRate, curl.cpu, secureRate / curlRate);
        fflush(stdout);
        httpsPerHour.push_back(securePerHour);
        httpPerHour.push_back(plainPerHour);
        cpuRatios.push_back(securePerHour / plainPerHour);
        rateRatios.push_back(secureRate / curlRate);
    }
    ZORV_Net_SetTrustAnchor("");
    front.stop();
    stream.stop();

    double cpuRatio = median(cpuRatios), rateRatio = median(rateRatios);
    printf("median: https %.4f cpu s per hour of 320 kbit/s audio, http %.4f: median of the paired ratios %.2f "
           "(goal <= 1.3: %s)\n",
           median(httpsPerHour), median(httpPerHour), cpuRatio, cpuRatio <= 1.3 ? "met" : "MISSED");
    printf("median: stream file over https / curl over https throughput %.2f (goal >= 0.5: %s)\n", rateRatio,
           rateRatio >= 0.5 ? "met" : "MISSED");
    return ok ? 0 : 1;
}
