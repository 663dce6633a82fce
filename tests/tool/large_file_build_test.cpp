// Files up to 4 GiB - 1: the library and the tool must open, seek, size and
// grow files past 2 GiB, which on this 32-bit target only the C library's
// 64-bit file calls do (the others stop at 2^31 - 1 with "File too large" or
// refuse a larger file outright). Neither binary may import a 32-bit-offset
// file call.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "temp_dir.h"

namespace {

const std::set<std::string> kThirtyTwoBitFileCalls = {
    "creat",  "fgetpos", "fopen", "freopen", "fseeko", "fsetpos", "fstat",   "fstatat", "ftell",    "ftello",
    "ftruncate", "lseek", "lstat", "mmap", "open",   "openat",  "pread",   "pwrite",  "readdir", "stat",
    "tmpfile", "truncate", "__fxstat", "__lxstat", "__xstat"};

// The names of the functions the binary takes from shared libraries, without
// their symbol versions.
std::vector<std::string> importedFunctions(const std::string& binary) {
    zorvtest::TempDir scratch;
    zorvtest::ProgramRun run = zorvtest::runProgram({"nm", "-D", "--undefined-only", binary}, {}, scratch.path());
    EXPECT_TRUE(run.started && run.exitCode == 0) << run.err;
    std::vector<std::string> names;
    for (const std::string& line : zorvtest::splitLines(run.out)) {
        std::istringstream fields(line);
        std::string type, name;
        fields >> type >> name;
        names.push_back(name.substr(0, name.find('@')));
    }
    return names;
}

TEST(LargeFiles, LibraryAndToolUseOnlySixtyFourBitFileCalls) {
    for (const char* binary : {ZORV_LIBRARY_PATH, ZORV_TOOL_PATH}) {
        SCOPED_TRACE(binary);
        std::vector<std::string> imported = importedFunctions(binary);
        EXPECT_FALSE(imported.empty());
        for (const std::string& name : imported) EXPECT_EQ(0u, kThirtyTwoBitFileCalls.count(name)) << name;
    }
}

}  // namespace
