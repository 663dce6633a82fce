// The stream benchmarks' readers: the stream file read to its end in large
// requests, as a host's decoder would, and curl on the same stream, each
// with the wall and CPU time it took.
#pragma once

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "curl_run.h"
#include "file_net/net_file.h"
#include "host_global.h"

namespace benchicy {

inline double now(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

struct Measure {
    double wall = 0;
    double cpu = 0;
    unsigned long long bytes = 0;
    int result = 0;
};

inline Measure readWithNetFile(const std::string& url) {
    Measure m;
    zorvhost::HostGlobal host;
    ZORV::NetFile stream;
    double wall0 = now(CLOCK_MONOTONIC), cpu0 = now(CLOCK_PROCESS_CPUTIME_ID);
    m.result = stream.open(url.c_str(), 0, false, nullptr);
    if (m.result != ZORV_OK) return m;
    std::vector<char> buffer(16384);
    for (;;) {
        unsigned int got = 0;
        int result = stream.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got);
        m.bytes += got;
        if (result != ZORV_OK || got == 0) {
            m.result = result == ZORV_ERR_FILE_EOF ? ZORV_OK : result;
            break;
        }
    }
    m.cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    m.wall = now(CLOCK_MONOTONIC) - wall0;
    stream.close();
    ZORV::NetFile::shutDown();
    return m;
}

// curl on the same stream (see curl_run.h), the extra arguments before the URL.
inline Measure readWithCurl(const std::string& url, const std::vector<std::string>& extra,
                            const std::string& sizeFile) {
    benchcurl::CurlRun run = benchcurl::runCurl(url, extra, sizeFile);
    Measure m;
    m.wall = run.wall;
    m.cpu = run.cpu;
    m.bytes = run.bytes;
    m.result = run.status;
    return m;
}

// The middle of the figures of several rounds.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace benchicy
