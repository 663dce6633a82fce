// curl as the independent reader the stream benchmarks compare against:
// started directly (no shell in between) and waited for with wait4, so that
// the wall time is curl's own and the resource usage exactly its CPU. The
// byte count curl reports (-w '%{size_download}') comes back through a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace benchcurl {

struct CurlRun {
    double wall = 0;
    double cpu = 0;
    unsigned long long bytes = 0;
    int status = -1;  // curl's exit status; -1 when it could not be started or did not exit
};

inline double monotonicSeconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Fetches `url` into /dev/null with curl, the extra arguments before the URL.
inline CurlRun runCurl(const std::string& url, const std::vector<std::string>& extra, const std::string& sizeFile) {
    CurlRun run;
    std::vector<std::string> words = {"curl", "-s", "--http0.9", "-o", "/dev/null", "-H", "Icy-MetaData:1",
                                      "-w", "%{size_download}"};
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(url);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, sizeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    double wall0 = monotonicSeconds();
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = monotonicSeconds() - wall0;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    FILE* f = fopen(sizeFile.c_str(), "r");
    if (f) {
        if (fscanf(f, "%llu", &run.bytes) != 1) run.bytes = 0;
        fclose(f);
    }
    return run;
}

}  // namespace benchcurl
