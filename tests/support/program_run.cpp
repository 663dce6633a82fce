/*
 * Starts child programs with posix_spawnp and hands back their exit code and captured output.
 * spawnAndWait blocks until the child ends, while RunningProgram keeps the pid so that a test can
 * watch files, send signals and at last call finish; both build arguments and environment with the
 * same helpers. Output goes through files, not pipes, so a child that writes a lot cannot block on
 * a slow reader. Both truncate fixed file names in the scratch directory, so programs running at
 * the same time need separate directories.
 */
#include "program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "read_all.h"
#include "text.h"

extern char** environ;

namespace zorvtest {

namespace {

// A preloaded simulator does not come first in the library list of a
// sanitized program, which the address sanitizer would refuse; and the
// simulator's own allocations are not the program's leaks.
const char kSanitizerForPreload[] = "verify_asan_link_order=0:detect_leaks=0";

// Copies this process's environment and puts `extraEnv` last. Sanitizer options are appended to an
// existing entry, since the last setting of a flag wins: ASAN_OPTIONS=detect_leaks=1 becomes
// ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0:detect_leaks=0.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    bool sanitizerOptions = false;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        // A simulator configured for the test process must not leak into the child; it gets one
        // only through `extraEnv`.
        if (startsWith(entry, "LD_PRELOAD=") || startsWith(entry, "ZORV_CDSIM_CONFIG=")) continue;
        if (startsWith(entry, "ASAN_OPTIONS=")) {
            entry += std::string(":") + kSanitizerForPreload;
            sanitizerOptions = true;
        }
        env.push_back(entry);
    }
    if (!sanitizerOptions) env.push_back(std::string("ASAN_OPTIONS=") + kSanitizerForPreload);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// The null-terminated array that posix_spawnp takes. The pointers lead into the strings of
// `texts`, which must therefore stay alive and unchanged until the spawn call has returned.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(&text[0]);
    result.push_back(nullptr);
    return result;
}

}  // namespace

namespace {

// Standard input: the file `input` (/dev/null when empty), or the descriptor
// `inputFd` when it is not -1.
ProgramRun spawnAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                        const std::string& scratchDir, const std::string& input, int inputFd) {
    ProgramRun result;
    // Nothing to run looks the same to the caller as a failed start: `started` false and exitCode
    // -1.
    if (argv.empty()) return result;
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(extraEnv);
    std::vector<char*> cargs = pointers(args);
    std::vector<char*> cenv = pointers(env);
    const std::string outPath = scratchDir + "/program.out";
    const std::string errPath = scratchDir + "/program.err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Returns an error number directly instead of setting errno; `pid` counts only when it is 0.
    int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    int status = 0;
    waitpid(pid, &status, 0);
    // A return of 3 from main gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell
    // reports it.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                               const std::string& scratchDir, int inputFd, const std::string& outputPath)
    : outPath_(outputPath.empty() ? scratchDir + "/program.out" : outputPath), errPath_(scratchDir + "/program.err") {
    if (argv.empty()) return;
    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(extraEnv);
    std::vector<char*> cargs = pointers(args);
    std::vector<char*> cenv = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // On failure pid_ keeps its -1, which started(), signal() and finish() test for.
    if (posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
    // The pid_ test comes first because waitpid with -1 would ask about any child of this process.
    // After finish() ended() is true, so nothing is killed twice.
    if (pid_ > 0 && !ended()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

// Asks without blocking whether the program has ended, and keeps its status in status_. Once it is
// reaped the system may give the pid to another process, so reaped_ stops every later waitpid
// here.
bool RunningProgram::ended() const {
    if (reaped_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

// Checks about every 5 ms, counting only the sleeps: a limit of 100 allows 20 checks, a limit of 0
// none. The file is looked at before the program, so a file that is already large enough counts
// even after the program has ended.
bool RunningProgram::waitForFileSize(const std::string& path, long long bytes, int limitMs) const {
    for (int waited = 0; waited < limitMs; waited += 5) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && info.st_size >= bytes) return true;
        if (ended()) return false;
        usleep(5000);
    }
    return false;
}

// Reads the whole error file again on each round and accepts `text` anywhere in it.
bool RunningProgram::waitForErrorText(const std::string& text, int limitMs) const {
    for (int waited = 0; waited < limitMs; waited += 5) {
        if (readFile(errPath_).find(text) != std::string::npos) return true;
        if (ended()) return false;
        usleep(5000);
    }
    return false;
}

void RunningProgram::signal(int signalNumber) const {
    // A reaped pid may already name an unrelated process, so it gets no signal.
    if (pid_ > 0 && !reaped_) kill(pid_, signalNumber);
}

ProgramRun RunningProgram::finish(int limitMs) {
    ProgramRun result;
    if (pid_ <= 0) return result;
    result.started = true;
    for (int waited = 0; !ended() && waited < limitMs; waited += 5) usleep(5000);
    // This further check also catches a program that ended during the last sleep. One that is
    // killed here reports 137.
    if (!ended()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    result.out = readFile(outPath_);
    result.err = readFile(errPath_);
    return result;
}

ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      const std::string& scratchDir, const std::string& input) {
    return spawnAndWait(argv, extraEnv, scratchDir, input, -1);
}

ProgramRun runProgramFromDescriptor(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                    const std::string& scratchDir, int inputFd) {
    return spawnAndWait(argv, extraEnv, scratchDir, "", inputFd);
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b", and an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> simulatedDriveEnv(const std::string& library, const std::string& configPath) {
    return {"LD_PRELOAD=" + library, "ZORV_CDSIM_CONFIG=" + configPath};
}

}  // namespace zorvtest
