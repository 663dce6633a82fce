// Pieces shared by the decode benchmarks: the processor-time clock, a scratch
// directory for the files they write, and the codec's decode rate through
// the plug-in's callbacks.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "disk_file.h"
#include "host_global.h"
#include "plugin_loader.h"
#include "sound.h"

namespace benchutil {

// The thread's processor time (user and system) rather than the wall clock:
// the work each path does for the same bytes, which other load on a shared
// machine does not distort. Disk files are read on the calling thread.
inline double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A fresh directory under $TMPDIR (or /tmp) named after `prefix`; empty on failure.
inline std::string makeScratchDir(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        perror("mkdtemp");
        return "";
    }
    return name.data();
}

// Loads the plug-in; prints why and returns false when it cannot.
inline bool loadPlugin(zorvhost::PluginLoader* loader) {
    if (loader->load() == ZORV_OK) return true;
    fprintf(stderr, "cannot load the plug-in: %s\n", loader->error().c_str());
    return false;
}

// Bytes the codec hands out per second, playing the whole file in reads of
// `readSize` bytes.
inline double measureCodec(const std::string& path, unsigned int readSize, const zorvhost::PluginLoader* loader,
                           zorvhost::HostGlobal* host) {
    std::vector<unsigned char> buffer(readSize);
    zorvhost::DiskFile file;
    if (file.open(path.c_str(), 0, false, nullptr) != ZORV_OK) return 0;
    zorvhost::Sound sound(loader);
    uint64_t total = 0;
    const double start = now();
    if (sound.open(&file, host->record()) == ZORV_OK) {
        for (;;) {
            unsigned int got = 0;
            int result = sound.read(buffer.data(), readSize, &got);
            total += got;
            if (result != ZORV_OK || got == 0) break;
        }
    }
    const double seconds = now() - start;
    sound.close();
    file.close();
    return total / seconds;
}

}  // namespace benchutil
