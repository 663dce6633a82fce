#include "program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace zorvtest {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A preloaded simulator does not come first in the library list of a
// sanitized program, which the address sanitizer would refuse; and the
// simulator's own allocations are not the program's leaks.
const char kSanitizerForPreload[] = "verify_asan_link_order=0:detect_leaks=0";

std::vector<std::string> childEnvironment(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    bool sanitizerOptions = false;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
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
    int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      const std::string& scratchDir, const std::string& input) {
    return spawnAndWait(argv, extraEnv, scratchDir, input, -1);
}

ProgramRun runProgramFromDescriptor(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                    const std::string& scratchDir, int inputFd) {
    return spawnAndWait(argv, extraEnv, scratchDir, "", inputFd);
}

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
