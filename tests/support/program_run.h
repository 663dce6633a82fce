// Runs another program the way a user would, with its output captured: the
// zorv tool in its tests, under the simulated CD drive where one is asked for.
#pragma once

#include <string>
#include <vector>

namespace zorvtest {

struct ProgramRun {
    bool started = false;
    int exitCode = -1;   // 128 + signal when a signal ended it
    std::string out, err;
};

// Runs argv[0] (looked up on PATH when it has no slash) with this process's
// environment, less any simulated-drive settings, plus `extraEnv`. Standard
// input comes from the file `input` (/dev/null when empty); standard output
// and error go through files in `scratchDir` and come back in the result.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      const std::string& scratchDir, const std::string& input = "");
// The same with standard input from the open descriptor `inputFd` (a pipe the
// caller feeds), for programs that must see a stream that cannot seek.
ProgramRun runProgramFromDescriptor(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                                    const std::string& scratchDir, int inputFd);

// A program started in the background, for tests that act on it while it
// runs (send it a signal once its output has begun). Standard input comes
// from `inputFd` (-1: /dev/null); standard output goes to the file
// `outputPath` when given (else to scratchDir/program.out), standard error
// to scratchDir/program.err.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::string& scratchDir, int inputFd = -1, const std::string& outputPath = "");
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits, at most `limitMs`, until the file `path` holds at least `bytes`
    // bytes, or the standard error has a line starting with `prefix`; false
    // when the program ended or the time ran out first.
    bool waitForFileSize(const std::string& path, long long bytes, int limitMs) const;
    bool waitForErrorText(const std::string& text, int limitMs) const;
    void signal(int signalNumber) const;
    // Waits for the end (killing the program after `limitMs`) and collects
    // its output.
    ProgramRun finish(int limitMs = 60000);

private:
    bool ended() const;

    int pid_ = -1;
    std::string outPath_, errPath_;
    mutable int status_ = 0;
    mutable bool reaped_ = false;
};

// The lines of a program's output, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// The environment entries that put the simulated drive `library`, described
// by the file `configPath`, under the program.
std::vector<std::string> simulatedDriveEnv(const std::string& library, const std::string& configPath);

}  // namespace zorvtest
