// Whole-process start-up: a small C program loads the plug-in with dlopen,
// as the engine does, and calls its entry point once; the same program loads
// a C shared library that exports the same entry point and nothing else. The
// runs are paired (library, reference, library, ...), each process timed from
// its start to its end; printed are the medians and the median of the
// per-pair ratios, per round, and the median over the rounds.
//
//   bench_library_load [PAIRS] [ROUNDS] [CPU] [LIBRARY] [REFERENCE]
//       (defaults 200, 5, no pinning (-1), the built library and reference)
//
// Goal: the library's start-up within 1.2 times the reference's.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"

extern char** environ;

namespace {

using zorvbench::now;

// Seconds from the start of `loader library` to its end; negative when it
// could not be run or failed.
double runOnce(const std::string& loader, const std::string& library) {
    char* argv[] = {const_cast<char*>(loader.c_str()), const_cast<char*>(library.c_str()), nullptr};
    double start = now();
    pid_t child = 0;
    if (posix_spawn(&child, loader.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    double seconds = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (argc > 3 && std::atoi(argv[3]) >= 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(std::atoi(argv[3]), &cpus);
        if (sched_setaffinity(0, sizeof(cpus), &cpus) != 0) std::perror("sched_setaffinity");
    }
    const std::string loader = ZORV_BENCH_LOADER;
    const std::string library = argc > 4 ? argv[4] : ZORV_BENCH_LIBRARY;
    const std::string reference = argc > 5 ? argv[5] : ZORV_BENCH_REFERENCE;
    if (runOnce(loader, library) < 0 || runOnce(loader, reference) < 0) {
        std::fprintf(stderr, "the loader failed on %s or %s\n", library.c_str(), reference.c_str());
        return 1;
    }
    std::printf("whole process: load with dlopen + one call of the entry point, %d pairs a round\n", pairs);
    std::vector<double> roundRatios;
    for (int round = 0; round < rounds; round++) {
        std::vector<double> ours, theirs, ratios;
        for (int i = 0; i < pairs; i++) {
            double a = runOnce(loader, library);
            double b = runOnce(loader, reference);
            if (a < 0 || b < 0) return 1;
            ours.push_back(a);
            theirs.push_back(b);
            ratios.push_back(a / b);
        }
        double ratio = median(ratios);
        roundRatios.push_back(ratio);
        std::printf("round %d: library %.0f us, reference %.0f us, ratio %.3f\n", round + 1, median(ours) * 1e6,
                    median(theirs) * 1e6, ratio);
    }
    std::printf("median ratio over %d rounds: %.3f (goal: at most 1.2)\n", rounds, median(roundRatios));
    return 0;
}
