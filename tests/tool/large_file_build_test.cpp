// Files up to 4 GiB - 1: the library and the tool must open, seek, size and
// grow files past 2 GiB, which on this 32-bit target only the C library's
// 64-bit file calls do (the others stop at 2^31 - 1 with "File too large" or
// refuse a larger file outright). Neither binary may import a 32-bit-offset
// file call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "aiff_writer.h"
#include "program_run.h"
#include "temp_dir.h"
#include "tool_run.h"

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

// Decoding a sound of just over 2 GiB (a sparse AIFF, 16-bit stereo) writes
// all of it, raw and as WAV: the output grows past 2^31 - 1 bytes, and the
// frames marked past 2 GiB and at the end land where they belong.
TEST(LargeFiles, DecodedOutputGrowsPastTwoGiB) {
    const unsigned long long dataBytes = 0x80000000ull + 0x10000ull;
    const uint32_t frames = static_cast<uint32_t>(dataBytes / 4);
    zorvtest::aiff::AiffWriter w;
    w.comm(2, frames, 16, 44100).ssnd(zorvtest::aiff::Bytes());
    w.withSize(static_cast<uint32_t>(8 + dataBytes)).formSize(static_cast<uint32_t>(46 + dataBytes));
    const zorvtest::aiff::Bytes header = w.bytes();
    zorvtest::TempDir dir;
    const std::string in = dir.file("large.aiff");
    int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(header.size() + dataBytes)));
    ASSERT_EQ(static_cast<ssize_t>(header.size()), pwrite(fd, header.data(), header.size(), 0));
    const unsigned char frame[4] = {0x12, 0x34, 0x56, 0x78};   // big-endian in the AIFF
    const unsigned long long marked[] = {0x80000000ull + 4, dataBytes - 4};
    for (unsigned long long at : marked)
        ASSERT_EQ(4, pwrite(fd, frame, 4, static_cast<off_t>(header.size() + at)));
    ::close(fd);

    for (bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "raw" : "WAV");
        const std::string out = dir.file(raw ? "large.raw" : "large.wav");
        std::vector<std::string> args = {"decode", "-q", in, out};
        if (raw) args.insert(args.begin() + 1, "--raw");
        zorvtest::ProgramRun run = tooltest::runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        const unsigned long long headerOut = raw ? 0 : 44;
        int outFd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(outFd, 0);
        EXPECT_EQ(static_cast<off_t>(headerOut + dataBytes), lseek(outFd, 0, SEEK_END));
        for (unsigned long long at : marked) {
            unsigned char got[4] = {0, 0, 0, 0};
            EXPECT_EQ(4, pread(outFd, got, 4, static_cast<off_t>(headerOut + at)));
            EXPECT_EQ(0x34, got[0]);
            EXPECT_EQ(0x12, got[1]);
            EXPECT_EQ(0x78, got[2]);
            EXPECT_EQ(0x56, got[3]);
        }
        ::close(outFd);
        unlink(out.c_str());
    }
}

}  // namespace
