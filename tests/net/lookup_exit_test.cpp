// A name lookup stuck in the system's resolver holds neither the end of the
// process nor the host's dlclose of the library. Each case runs in a program
// of its own (helper/stuck_lookup.cpp), which loads the library as an engine
// does and never lets the lookup end before it exits or unloads; a process
// that waits for the lookup thread would wait for ever, so it is ended after
// a bound far above what the case needs.
#include <gtest/gtest.h>

#include <string>

#include "program_run.h"
#include "temp_dir.h"

namespace {

const int kHangBoundMs = 20000;

zorvtest::ProgramRun runStuckLookup(const std::string& mode) {
    zorvtest::TempDir scratch;
    zorvtest::RunningProgram program({ZORV_TEST_STUCK_LOOKUP, mode, ZORV_TEST_LIBRARY}, {}, scratch.path());
    EXPECT_TRUE(program.started());
    return program.finish(kHangBoundMs);
}

TEST(StuckLookup, ProcessExitsWithoutWaitingForIt) {
    zorvtest::ProgramRun run = runStuckLookup("exit");
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("connect 5")) << run.out;  // 50 or 56: the lookup gave up
}

TEST(StuckLookup, DlcloseKeepsTheLibraryMappedUnderIt) {
    zorvtest::ProgramRun run = runStuckLookup("unload");
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("unloaded")) << run.out;
}

}  // namespace
