// Runs the zorv tool as a user does, as its own process, with its output
// captured in a scratch directory.
#pragma once

#include <string>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace tooltest {

using zorvtest::ProgramRun;
using zorvtest::TempDir;

inline ProgramRun runZorv(const TempDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {ZORV_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return zorvtest::runProgram(argv, env, dir.path());
}

inline std::vector<std::string> lines(const std::string& text) { return zorvtest::splitLines(text); }

inline std::string samplePath() { return std::string(ZORV_TEST_SOURCE_DIR) + "/samples/chord.aiff"; }

// Shows a command line in a failure message.
inline std::string shown(const std::vector<std::string>& args) {
    std::string text = "zorv";
    for (const std::string& a : args) text += " " + a;
    return text;
}

}  // namespace tooltest
