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

// The lines of a program's output, without their line ends.
std::vector<std::string> splitLines(const std::string& text);

// The environment entries that put the simulated drive `library`, described
// by the file `configPath`, under the program.
std::vector<std::string> simulatedDriveEnv(const std::string& library, const std::string& configPath);

}  // namespace zorvtest
