// The host's file classes on real things: files on disk (one written by sox),
// pipes fed by another thread, and bytes in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "disk_file.h"
#include "read_all.h"
#include "temp_dir.h"
#include "host_global.h"
#include "memory_file.h"
#include "stream_file.h"
#include "test_device.h"

namespace {

using zorvtest::TempDir;
using filetest::patternBytes;
using zorvtest::readAll;

// Runs the disk, stream and memory file classes against known bytes and checks results, counts,
// lengths and contents. Bulk comparisons go through readAll, which takes a chunk size and hands
// back the result that ended the reading, expected to be end of file. Seek checks continue on the
// same open file, so the order of calls matters. Pipes and FIFOs are fed from a second thread,
// joined before the test ends.
class HostFiles : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;
    TempDir dir;
};

TEST_F(HostFiles, DiskFileReportsItsSizeAndReadsAndSeeks) {
    auto data = patternBytes(12345);
    std::string path = dir.write("plain.bin", data);
    zorvhost::DiskFile file;
    ASSERT_EQ(ZORV_OK, file.open(path.c_str(), 0, false, nullptr));
    EXPECT_EQ(12345u, file.length);
    EXPECT_EQ(1, file.seekable);
    int result = 0;
    EXPECT_EQ(data, readAll(file, 1000, &result));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    // Origin 2 counts from the end: 12345 - 345 puts the position at 12000. The 400-byte read that
    // follows finds only 345 bytes, so it reports end of file and still delivers them with their
    // count.
    ASSERT_EQ(ZORV_OK, file.seek(-345, 2));
    std::vector<unsigned char> tail(400);
    unsigned int got = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.read(tail.data(), 1, 400, &got));
    EXPECT_EQ(345u, got);
    tail.resize(got);
    EXPECT_EQ(std::vector<unsigned char>(data.end() - 345, data.end()), tail);
    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_EQ(-1, file.descriptor());
}

TEST_F(HostFiles, DiskFileOpenFailures) {
    zorvhost::DiskFile file;
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, file.open((dir.path() + "/missing").c_str(), 0, false, nullptr));
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, file.open(dir.path().c_str(), 0, false, nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.open(nullptr, 0, false, nullptr));
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(HostFiles, DiskFileReadsWhatSoxWrote) {
    std::string path = dir.path() + "/tone.aiff";
    std::string command = "sox -q -n -r 8000 -c 2 -b 16 '" + path + "' synth 0.7 sine 440 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "sox is not available";
    std::vector<unsigned char> expected = zorvtest::readFile<std::vector<unsigned char>>(path);
    // 0.7 s at 8000 Hz is 5600 frames of 4 bytes (two 16-bit channels), 22400 bytes of sound
    // before any header, so a smaller file means the tone is incomplete.
    ASSERT_GT(expected.size(), 20000u);

    zorvhost::DiskFile file;
    ASSERT_EQ(ZORV_OK, file.open(path.c_str(), 0, false, nullptr));
    EXPECT_EQ(expected.size(), file.length);
    unsigned char form[4];
    ASSERT_EQ(ZORV_OK, file.read(form, 1, 4, nullptr));
    EXPECT_EQ(0, std::memcmp(form, "FORM", 4));
    unsigned int formSize = 0;
    file.swapBytes = 1;  // the file is big-endian
    ASSERT_EQ(ZORV_OK, file.getDword(&formSize));
    // The FORM chunk's size leaves out its own 8-byte header, the id and this count, hence the
    // subtraction.
    EXPECT_EQ(expected.size() - 8, formSize);
    file.swapBytes = 0;
    // Reading the id and size moved the position to 8; without the rewind the comparison would
    // lack the first 8 bytes.
    ASSERT_EQ(ZORV_OK, file.seek(0, 0));
    int result = 0;
    EXPECT_EQ(expected, readAll(file, 7000, &result));
    file.close();
}

TEST_F(HostFiles, StreamFileOverAPipe) {
    auto data = patternBytes(50000);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::thread writer([&] {
        // Uneven pieces, as a producer on the other end of a pipe writes.
        size_t at = 0, piece = 1;
        while (at < data.size()) {
            size_t n = std::min(piece, data.size() - at);
            if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            // Runs 1, 4, 13, 40, 121, 364, 1093, 3280, 4842 and stays between 1 and 4999, so no
            // turn of the loop writes zero bytes.
            piece = piece * 3 % 4999 + 1;
        }
        // The reader sees end of file only once the write end is closed; left open, readAll would
        // wait for more bytes.
        close(fds[1]);
    });
    zorvhost::StreamFile file(fds[0], true);
    ASSERT_EQ(ZORV_OK, file.open("pipe", 0, false, nullptr));
    EXPECT_EQ(0, file.seekable);
    EXPECT_EQ(0xFFFFFFFFu, file.length);
    int result = 0;
    std::vector<unsigned char> got = readAll(file, 3001, &result);
    writer.join();
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(data, got);
    EXPECT_EQ(50000u, file.length);
    EXPECT_EQ(ZORV_OK, file.close());
}

TEST_F(HostFiles, StreamFileSeeksOnlyWithinReach) {
    auto data = patternBytes(10000);
    std::string path = dir.write("fifo-source.bin", data);
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opening a FIFO for writing blocks until a reader opens it, so this cannot run on the thread
    // that calls file.open.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        ssize_t ignored = write(fd, data.data(), data.size());
        (void)ignored;
        ::close(fd);
    });
    zorvhost::StreamFile file;  // opens the name
    ASSERT_EQ(ZORV_OK, file.open(fifo.c_str(), 0, false, nullptr));
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));
    // The position is 1, so this asks to skip 4999 bytes and is refused, while the 3999 up to
    // offset 4000 are accepted. The refusal must leave the file usable. Going back has a limit
    // too: 2100 is reachable after the read at 4000, 100 is not.
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.seek(5000, 0));
    ASSERT_EQ(ZORV_OK, file.seek(4000, 0));
    ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));
    EXPECT_EQ(data[4000], byte);
    ASSERT_EQ(ZORV_OK, file.seek(2100, 0));
    ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));
    EXPECT_EQ(data[2100], byte);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.seek(100, 0));
    file.close();
    writer.join();
}

TEST_F(HostFiles, StreamFileOpenFailure) {
    zorvhost::StreamFile file;
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, file.open((dir.path() + "/none").c_str(), 0, false, nullptr));
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(HostFiles, MemoryFileSeekableOrNot) {
    auto data = patternBytes(9000);
    for (bool seekable : {true, false}) {
        zorvhost::MemoryFile file(data.data(), static_cast<unsigned int>(data.size()), seekable);
        file.setMaxChunk(700);
        ASSERT_EQ(ZORV_OK, file.open("mem", 0, false, nullptr));
        EXPECT_EQ(seekable ? 1 : 0, file.seekable);
        EXPECT_EQ(9000u, file.length);
        int result = 0;
        EXPECT_EQ(data, readAll(file, 2500, &result)) << seekable;
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        EXPECT_EQ(seekable ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK, file.seek(10, 0));
        file.close();
    }
    // With the last argument false the length is unknown at open and reads as 0xFFFFFFFF. Chunks
    // of 64 bring 64 and then 36 bytes, and reaching the end sets the length to 100.
    zorvhost::MemoryFile stream(data.data(), 100, false, false);
    ASSERT_EQ(ZORV_OK, stream.open("mem", 0, false, nullptr));
    EXPECT_EQ(0xFFFFFFFFu, stream.length);
    int result = 0;
    EXPECT_EQ(100u, readAll(stream, 64, &result).size());
    EXPECT_EQ(100u, stream.length);
    stream.close();
}

}  // namespace
