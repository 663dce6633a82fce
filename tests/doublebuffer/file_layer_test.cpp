// Double buffering on file threads: block sizes, thread sharing per device
// kind, the same bytes as single buffering on disk files and pipes, the end
// of a stream and failures met in the background, and shutdown.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/file_state.h"
#include "disk_file.h"
#include "failing_pool.h"
#include "file/file_thread.h"
#include "file_cdda/cdda_file.h"
#include "file_net/net_file.h"
#include "os_cdda/os_cdda.h"
#include "read_all.h"
#include "temp_dir.h"
#include "host_global.h"
#include "os_misc/os_misc.h"
#include "stream_file.h"
#include "test_device.h"
#include "base/thread_checker.h"

namespace {

using zorvtest::TempDir;
using filetest::TestDevice;
using filetest::patternBytes;
using zorvtest::readAll;

const unsigned int kAllOnes = 0xFFFFFFFFu;

int threadCount() {
    int count = 0;
    for (ZORV::LinkedListNode* n = ZORV::File::gFileThreadHead.next; n != &ZORV::File::gFileThreadHead; n = n->next)
        count++;
    return count;
}

// Waits (bounded) until no fill of the file is running or asked for.
bool settle(ZORV::File& file) {
    for (int i = 0; i < 4000; i++) {
        if (!file.busy.load() && !file.fillRequested.load()) {
            // What the fill wrote before it cleared `busy` is seen from here
            // on, as the file layer's own reader sees it.
            ZORV_HAPPENS_AFTER(&file.busy);
            return true;
        }
        ZORV_Time_Sleep(5);
    }
    return false;
}

class DoubleBuffer : public ::testing::Test {
protected:
    zorvhost::HostGlobal host;
    TempDir dir;
    void TearDown() override {
        ZORV::File::shutDown();
        EXPECT_EQ(0, threadCount());
    }
};

TEST_F(DoubleBuffer, BlockSizesAreWholeMultiplesOfTheOldBlock) {
    struct Case {
        unsigned int asked;
        unsigned int oldBlock;
        unsigned int block;
    } cases[] = {
        {100, 2048, 2048}, {3000, 2048, 2048}, {5000, 2048, 4096}, {4096, 2048, 4096},
        {100000, 2048, 98304}, {3000, 3000, 3000}, {7000, 3000, 6000}, {1000, 4096, 4096},
    };
    for (const Case& c : cases) {
        TestDevice file(patternBytes(c.block * 3 + 123));
        file.init(0, static_cast<int>(c.oldBlock));
        ASSERT_EQ(ZORV_OK, file.open("/data/a.aiff", 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(c.asked));
        EXPECT_EQ(c.block, file.blockSize) << c.asked << " on " << c.oldBlock;
        EXPECT_EQ(2 * c.block, file.bufferSize) << c.asked << " on " << c.oldBlock;
        EXPECT_EQ(static_cast<int>(2 * c.block + ZORV::kFileStateBytes),
                  host.pool().getSize(file.buffer - ZORV::kFileStateBytes, "test", 0));
        ASSERT_NE(nullptr, file.fileThread);
        int result;
        EXPECT_EQ(file.contents(), readAll(file, c.block / 2 + 7, &result));
        file.close();
    }
}

TEST_F(DoubleBuffer, UnbufferedFileIsLeftAlone) {
    TestDevice file(patternBytes(1000));
    file.init(0, 0);
    ASSERT_EQ(ZORV_OK, file.open("/data/a", 0, false, nullptr));
    EXPECT_EQ(ZORV_OK, file.enableDoubleBuffer(8192));
    EXPECT_EQ(nullptr, file.fileThread);
    EXPECT_EQ(0u, file.bufferSize);
    EXPECT_EQ(0, threadCount());
    file.close();
}

TEST_F(DoubleBuffer, RefusedResizeLeavesAWorkingSingleBuffer) {
    zorvtest::FailingPool failing;
    TestDevice file(patternBytes(30000));
    ASSERT_EQ(ZORV_OK, file.open("/data/a", 0, false, nullptr));
    failing.failAt(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, file.enableDoubleBuffer(8192));
    EXPECT_EQ(2048u, file.blockSize);
    EXPECT_EQ(2048u, file.bufferSize);
    EXPECT_EQ(nullptr, file.fileThread);
    int result;
    EXPECT_EQ(file.contents(), readAll(file, 3000, &result));
    file.close();
    EXPECT_EQ(0, failing.bytesInUse());
    host.bind();
}

TEST_F(DoubleBuffer, DiskFilesShareOneThreadThatOutlivesThem) {
    TestDevice a(patternBytes(10000, 1)), b(patternBytes(10000, 2));
    ASSERT_EQ(ZORV_OK, a.open("/data/a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, b.open("relative/b", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, a.enableDoubleBuffer(4096));
    ASSERT_EQ(ZORV_OK, b.enableDoubleBuffer(4096));
    ASSERT_NE(nullptr, a.fileThread);
    EXPECT_EQ(a.fileThread, b.fileThread);
    EXPECT_EQ(ZORV::kDeviceDisk, a.fileThread->deviceKind);
    EXPECT_EQ(0, a.fileThread->exclusive);
    EXPECT_EQ(1, threadCount());
    // The later file is served first: it is linked in at the front.
    EXPECT_EQ(&b, a.fileThread->files.next);

    // Reading both in turn on one thread gives each its own bytes.
    std::vector<unsigned char> gotA, gotB;
    std::vector<unsigned char> piece(777);
    int ra = ZORV_OK, rb = ZORV_OK;
    while (ra == ZORV_OK || rb == ZORV_OK) {
        unsigned int n = 0;
        if (ra == ZORV_OK) {
            ra = a.read(piece.data(), 1, 777, &n);
            gotA.insert(gotA.end(), piece.begin(), piece.begin() + n);
        }
        if (rb == ZORV_OK) {
            rb = b.read(piece.data(), 1, 777, &n);
            gotB.insert(gotB.end(), piece.begin(), piece.begin() + n);
        }
    }
    EXPECT_EQ(a.contents(), gotA);
    EXPECT_EQ(b.contents(), gotB);

    ZORV::FileThread* shared = a.fileThread;
    a.close();
    b.close();
    EXPECT_EQ(nullptr, a.fileThread);
    EXPECT_EQ(1, threadCount());
    EXPECT_TRUE(shared->files.isLone());
    EXPECT_EQ(1, shared->active.load());

    // A later disk file finds the same thread.
    TestDevice c(patternBytes(100));
    ASSERT_EQ(ZORV_OK, c.open("/data/c", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, c.enableDoubleBuffer(2048));
    EXPECT_EQ(shared, c.fileThread);
    c.close();

    ZORV::File::shutDown();
    EXPECT_EQ(0, threadCount());
}

TEST_F(DoubleBuffer, StreamsAndDiscsGetThreadsOfTheirOwn) {
    // A network file is known by its kind, whatever its name. A file of the
    // host's own class is a disk file whatever its name: only the CD layer's
    // files declare a drive (see the CD tests).
    struct Case {
        const char* name;
        int fileKind;
        int kind;
    } cases[] = {
        {"http://127.0.0.1:9/a", ZORV::kDeviceNetwork, ZORV::kDeviceNetwork},
        {"https://127.0.0.1:9/b", ZORV::kDeviceNetwork, ZORV::kDeviceNetwork},
        {"http:\\\\x", ZORV::kDeviceNetwork, ZORV::kDeviceNetwork},
        {"/dev/cdrom", ZORV::kDeviceNetwork, ZORV::kDeviceNetwork},
        {"/dev/cdrom1", 0, ZORV::kDeviceDisk},
        {"http://named-like-a-stream", 0, ZORV::kDeviceDisk},
        {"/dev/sda", 0, ZORV::kDeviceDisk},
    };
    std::vector<std::unique_ptr<TestDevice>> files;
    for (const Case& c : cases) {
        TestDevice::Options options;
        options.seekable = false;
        files.emplace_back(new TestDevice(patternBytes(5000), options));
        TestDevice& file = *files.back();
        file.fileKind = c.fileKind;
        ASSERT_EQ(ZORV_OK, file.open(c.name, 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(4096));
        ASSERT_NE(nullptr, file.fileThread);
        EXPECT_EQ(c.kind, file.fileThread->deviceKind) << c.name;
        EXPECT_EQ(c.kind != ZORV::kDeviceDisk ? 1 : 0, file.fileThread->exclusive) << c.name;
    }
    EXPECT_EQ(5, threadCount());  // four exclusive, one shared for the three disk files
    EXPECT_NE(files[0]->fileThread, files[1]->fileThread);

    // Closing the only file of an exclusive thread ends that thread.
    files[0]->close();
    EXPECT_EQ(4, threadCount());
    files[3]->close();
    EXPECT_EQ(3, threadCount());
    files[5]->close();
    EXPECT_EQ(3, threadCount());  // the disk thread stays
    for (size_t i : {1u, 2u, 4u, 6u}) files[i]->close();
    EXPECT_EQ(1, threadCount());
}

// The same bytes as single buffering, over several block sizes and host read
// sizes, for a disk file and for a pipe.
TEST_F(DoubleBuffer, SequentialReadsMatchTheFile) {
    auto data = patternBytes(30001);
    std::string path = dir.write("seq.bin", data);
    for (unsigned int asked : {2048u, 4096u, 10000u}) {
        for (unsigned int piece : {1u, 100u, 2048u, 3000u, 10000u}) {
            zorvhost::DiskFile disk;
            ASSERT_EQ(ZORV_OK, disk.open(path.c_str(), 0, false, nullptr));
            ASSERT_EQ(ZORV_OK, disk.enableDoubleBuffer(asked));
            int result;
            EXPECT_EQ(data, readAll(disk, piece, &result)) << "disk " << asked << "/" << piece;
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
            disk.close();

            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            std::thread writer([&] {
                size_t at = 0;
                while (at < data.size()) {
                    size_t n = std::min<size_t>(1500, data.size() - at);
                    if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
                    at += n;
                }
                close(fds[1]);
            });
            zorvhost::StreamFile stream(fds[0], true);
            ASSERT_EQ(ZORV_OK, stream.open("pipe", 0, false, nullptr));
            unsigned char first[2048];
            // Exactly the first block single-buffered, as a codec reads its header.
            ASSERT_EQ(ZORV_OK, stream.read(first, 1, 2048, nullptr));
            ASSERT_EQ(ZORV_OK, stream.enableDoubleBuffer(asked));
            std::vector<unsigned char> got(first, first + 2048);
            auto rest = readAll(stream, piece, &result);
            got.insert(got.end(), rest.begin(), rest.end());
            writer.join();
            EXPECT_EQ(data, got) << "pipe " << asked << "/" << piece;
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
            EXPECT_EQ(data.size(), stream.length);
            stream.close();
        }
    }
}

TEST_F(DoubleBuffer, SeeksInsideAndOutsideTheTwoBlocks) {
    auto data = patternBytes(100000);
    std::string path = dir.write("seek.bin", data);
    zorvhost::DiskFile disk;
    ASSERT_EQ(ZORV_OK, disk.open(path.c_str(), 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, disk.enableDoubleBuffer(4096));
    unsigned int state = 12345;
    std::vector<unsigned char> out(9000);
    for (int i = 0; i < 150; i++) {
        state = state * 1103515245u + 12345u;
        unsigned int at = disk.position;
        int offset;
        switch (i % 4) {
            case 0: offset = static_cast<int>(state % 100000); break;                      // anywhere
            case 1: offset = static_cast<int>(at) + static_cast<int>(state % 6000) - 3000; break;  // nearby
            case 2: offset = static_cast<int>(at); break;                                  // stay
            default: offset = static_cast<int>(at) + 8192; break;                          // just past
        }
        if (offset < 0) offset = 0;
        ASSERT_EQ(ZORV_OK, disk.seek(offset, 0));
        unsigned int want = (state >> 8) % 9000 + 1;
        unsigned int got = 0;
        int result = disk.read(out.data(), 1, want, &got);
        unsigned int from = disk.position - got;
        ASSERT_TRUE(result == ZORV_OK || result == ZORV_ERR_FILE_EOF) << result;
        ASSERT_EQ(std::min<unsigned int>(want, 100000 - from), got);
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, data.begin() + from))
            << "read " << i << " at " << from << " of " << got << " after seek to " << offset << " from " << at;
    }
    disk.close();
}

// Switching a file that cannot seek keeps the block it has buffered, wherever
// the reader stands: nothing read yet, inside the first block, exactly at its
// end, further on, or after a forward seek that has not been read yet.
TEST_F(DoubleBuffer, NonSeekableSwitchKeepsTheBufferedBlock) {
    struct Case {
        unsigned int readBefore;
        unsigned int seekTo;  // 0: no seek before the switch
        unsigned int asked;
    } cases[] = {
        {0, 0, 8192},     {50, 0, 8192},    {2048, 0, 8192},  {2048, 0, 2048},   {3000, 0, 8192},
        {5000, 0, 4096},  {6144, 0, 4096},  {9000, 0, 2048},  {100, 3000, 8192}, {4096, 5000, 4096},
        {9000, 11000, 6000}, {1, 0, 3000},
    };
    for (const Case& c : cases) {
        for (unsigned int total : {3000u, 30000u}) {
            TestDevice::Options options;
            options.seekable = false;
            options.knownLength = false;
            TestDevice file(patternBytes(total), options);
            ASSERT_EQ(ZORV_OK, file.open("stream", 0, false, nullptr));
            unsigned int start = std::min(c.readBefore, total);
            std::vector<unsigned char> before(c.readBefore + 1);
            unsigned int n = 0;
            file.read(before.data(), 1, c.readBefore, &n);
            ASSERT_EQ(start, n);
            if (c.seekTo && c.seekTo < total) {
                ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(c.seekTo), 0));
                start = c.seekTo;
            }
            ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(c.asked));
            int result;
            auto rest = readAll(file, 1000, &result);
            std::string what = std::to_string(c.readBefore) + "/" + std::to_string(c.seekTo) + "/" +
                               std::to_string(c.asked) + " of " + std::to_string(total);
            ASSERT_EQ(total - start, rest.size()) << what;
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), file.contents().begin() + start)) << what;
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << what;
            EXPECT_EQ(total, file.length) << what;
            file.close();
        }
    }
}

// A file that cannot seek, switched after it had read: the new ring holds the
// block read last, and nothing before it. A seek either reaches the right
// bytes or is refused (20) and leaves the position; what lies ahead stays
// reachable, and once the fills have gone round the ring, seeks back into
// the two blocks work again.
TEST_F(DoubleBuffer, NonSeekableSwitchAfterReadingNeverHandsOutBytesItDoesNotHold) {
    struct Case {
        unsigned int readBefore;
        unsigned int asked;
        unsigned int readAfter;   // read on after the switch, before the seek
        unsigned int target;
        bool mustReach;
    } cases[] = {
        {3000, 4096, 0, 100, false},     {3000, 4096, 0, 2100, false},    {10000, 4096, 0, 5000, false},
        {10000, 4096, 0, 4100, false},   {9000, 2048, 0, 7000, false},    {5000, 8192, 0, 1000, false},
        {3000, 4096, 0, 3000, true},     {3000, 4096, 0, 5000, true},     {10000, 4096, 0, 12000, true},
        {3000, 4096, 20000, 22000, true}, {10000, 4096, 20000, 29000, true},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.readBefore) + " read, " + std::to_string(c.asked) + " asked, " +
                           std::to_string(c.readAfter) + " more, seek to " + std::to_string(c.target);
        SCOPED_TRACE(what);
        TestDevice::Options options;
        options.seekable = false;
        TestDevice file(patternBytes(60000), options);
        ASSERT_EQ(ZORV_OK, file.open("stream", 0, false, nullptr));
        std::vector<unsigned char> out(30000);
        ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, c.readBefore, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(c.asked));
        if (c.readAfter) {
            ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, c.readAfter, nullptr));
        }
        ASSERT_TRUE(settle(file));
        unsigned int before = file.position;
        int rc = file.seek(static_cast<int>(c.target), 0);
        if (rc == ZORV_ERR_FILE_COULDNOTSEEK) {
            EXPECT_FALSE(c.mustReach);
            EXPECT_EQ(before, file.position);
        } else {
            ASSERT_EQ(ZORV_OK, rc);
            unsigned int n = 0;
            ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 2500, &n));
            ASSERT_EQ(2500u, n);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2500, file.contents().begin() + c.target))
                << "bytes of another position";
        }
        file.close();
    }
}

// A double-buffered file that cannot seek reaches what its two blocks hold
// and the block after them; further targets are refused, not served from
// whatever the buffer held.
TEST_F(DoubleBuffer, NonSeekableReachWithTwoBlocks) {
    // Each target on a fresh stream read to the same point: 10000 bytes in,
    // with 4096-byte blocks, the buffer ends at 16384 once its fill is done.
    const unsigned int end = 16384;
    struct Case {
        unsigned int target;
        bool reachable;
    } cases[] = {
        {end - 8192 - 1, false}, {end - 8192, true}, {10000, true}, {end - 1, true},
        {end, true},             {end + 4095, true}, {end + 4096, false}, {0, false},
    };
    for (const Case& c : cases) {
        TestDevice::Options options;
        options.seekable = false;
        TestDevice file(patternBytes(60000), options);
        ASSERT_EQ(ZORV_OK, file.open("stream", 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(4096));
        std::vector<unsigned char> out(10000);
        ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 10000, nullptr));
        ASSERT_TRUE(settle(file));
        ASSERT_EQ(end, file.bufferEnd);
        int rc = file.seek(static_cast<int>(c.target), 0);
        EXPECT_EQ(c.reachable ? ZORV_OK : ZORV_ERR_FILE_COULDNOTSEEK, rc) << c.target;
        if (rc == ZORV_OK) {
            ASSERT_EQ(ZORV_OK, file.read(out.data(), 1, 5000, nullptr));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5000, file.contents().begin() + c.target)) << c.target;
        }
        file.close();
    }
}

TEST_F(DoubleBuffer, StreamEndFoundInTheBackground) {
    TestDevice::Options options;
    options.seekable = false;
    options.knownLength = false;
    TestDevice file(patternBytes(10000), options);
    ASSERT_EQ(ZORV_OK, file.open("http://127.0.0.1:9/live", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(2048));
    // Reading into [6144, 8192) asks the thread for [8192, 10240), where the
    // stream ends.
    std::vector<unsigned char> got(6200);
    ASSERT_EQ(ZORV_OK, file.read(got.data(), 1, 6200, nullptr));
    ASSERT_TRUE(settle(file));
    EXPECT_EQ(10000u, file.length);
    EXPECT_EQ(6200u, file.position);
    std::vector<unsigned char> rest(8000);
    unsigned int n = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.read(rest.data(), 1, 8000, &n));
    EXPECT_EQ(3800u, n);
    rest.resize(n);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(file.contents(), got);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.read(rest.data(), 1, 1, &n));
    EXPECT_EQ(0u, n);
    file.close();
}

TEST_F(DoubleBuffer, FailedBackgroundFillFailsEveryLaterRead) {
    for (bool seekable : {true, false}) {
        TestDevice::Options options;
        options.seekable = seekable;
        options.failAfter = 5000;
        options.failCode = ZORV_ERR_NET_SOCKET_ERROR;
        TestDevice file(patternBytes(20000), options);
        ASSERT_EQ(ZORV_OK, file.open("/data/failing", 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(2048));
        // Blocks [0, 2048) and [2048, 4096) are good; the fill of [4096, 6144)
        // fails part way, in the background.
        std::vector<unsigned char> got(4096);
        ASSERT_EQ(ZORV_OK, file.read(got.data(), 1, 4000, nullptr)) << seekable;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4000, file.contents().begin()));
        ASSERT_TRUE(settle(file));
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.fillResult);
        // The 904 bytes the failed fill delivered (up to 5000) are read
        // first; the failure comes with the read after them.
        unsigned int n = 0;
        EXPECT_EQ(ZORV_OK, file.read(got.data(), 1, 200, &n)) << seekable;
        EXPECT_EQ(200u, n);
        EXPECT_EQ(ZORV_OK, file.read(got.data(), 1, 2000, &n)) << seekable;
        EXPECT_EQ(800u, n);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 800, file.contents().begin() + 4200));
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.read(got.data(), 1, 10, &n)) << seekable;
        EXPECT_EQ(0u, n);
        for (unsigned int target : {0u, 100u, 4096u, 9000u}) {
            if (file.seek(static_cast<int>(target), 0) != ZORV_OK) continue;
            EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.read(got.data(), 1, 10, &n)) << target;
        }
        file.close();
    }
}

// Shutdown that comes while a double-buffered file is still open and a fill
// it asked for will never be run by the thread: nobody hangs, no block that
// was never filled passes for data, and every later use of the files but
// close fails with the shutdown's code.
TEST_F(DoubleBuffer, ShutdownWithAFillStillAskedFor) {
    TestDevice a(patternBytes(20000, 3)), b(patternBytes(20000, 4));
    // Whatever fails below, no fill may stay held and no file may go away
    // while a thread still serves it.
    struct Guard {
        TestDevice& a;
        TestDevice& b;
        ~Guard() {
            a.releaseReads();
            a.close();
            b.close();
        }
    } guard{a, b};
    ASSERT_EQ(ZORV_OK, a.open("/data/a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, b.open("/data/b", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, a.enableDoubleBuffer(2048));
    ASSERT_EQ(ZORV_OK, b.enableDoubleBuffer(2048));  // b is served first, then a
    ASSERT_TRUE(settle(a));
    ASSERT_TRUE(settle(b));
    ZORV::FileThread* shared = a.fileThread;

    // Each file holds its first block; a read in it asks for the second.
    a.holdReads();
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, a.read(&byte, 1, 1, nullptr));
    ASSERT_TRUE(a.waitForHeldRead());                  // the pass is inside a's fill
    ASSERT_EQ(ZORV_OK, b.read(&byte, 1, 1, nullptr));  // asks for b's: the pass is past b
    ASSERT_EQ(1, b.fillRequested.load());

    std::thread stopper([] { ZORV::File::shutDown(); });
    for (int waited = 0; shared->thread.running.load() && waited < 20000; waited++) ZORV_Time_Sleep(1);
    EXPECT_FALSE(shared->thread.running.load()) << "the shut-down never stopped the thread";
    a.releaseReads();
    stopper.join();
    EXPECT_EQ(0, threadCount());
    EXPECT_EQ(nullptr, a.fileThread);
    EXPECT_EQ(nullptr, b.fileThread);
    EXPECT_EQ(0, b.busy.load());

    EXPECT_EQ(ZORV_ERR_FILE_SHUTDOWN, b.fillResult);
    for (TestDevice* file : {&a, &b}) {
        std::vector<unsigned char> out(1500);
        unsigned int n = 0xDEAD;
        EXPECT_EQ(ZORV_ERR_FILE_SHUTDOWN, file->read(out.data(), 1, 1500, &n));
        EXPECT_EQ(0xDEADu, n);
        EXPECT_EQ(ZORV_ERR_FILE_SHUTDOWN, file->seek(0, 0));
        EXPECT_EQ(ZORV_ERR_FILE_SHUTDOWN, file->enableDoubleBuffer(8192));
    }
    EXPECT_EQ(ZORV_OK, a.close());
    EXPECT_EQ(ZORV_OK, b.close());
    EXPECT_EQ(1, a.closeCalls());
}

// A background fill waiting for a device that has no data does not keep
// close waiting: the fill ends once the file is closing.
TEST_F(DoubleBuffer, CloseEndsAFillWaitingForData) {
    for (bool exclusive : {false, true}) {
        TestDevice::Options options;
        options.seekable = false;
        TestDevice file(patternBytes(20000), options);
        ASSERT_EQ(ZORV_OK, file.open(exclusive ? "http://127.0.0.1:9/s" : "/data/s", 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(2048));
        ASSERT_TRUE(settle(file));  // the first fill, made in the background
        file.holdReads();
        unsigned char byte;
        ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));
        ASSERT_TRUE(file.waitForHeldRead());
        EXPECT_EQ(ZORV_OK, file.close());
        EXPECT_EQ(0, file.busy.load());
        EXPECT_EQ(1, file.closeCalls());
    }
    EXPECT_EQ(1, threadCount());  // the disk thread
}

TEST_F(DoubleBuffer, CloseEndsAPipeFillWaitingForAWriter) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    auto data = patternBytes(3000);
    ASSERT_EQ(3000, write(fds[1], data.data(), data.size()));
    zorvhost::StreamFile stream(fds[0], true);
    ASSERT_EQ(ZORV_OK, stream.open("pipe", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, stream.enableDoubleBuffer(2048));
    // The first read asks for the second block, which the pipe cannot
    // complete: the writer stays silent with the pipe open, and the fill waits.
    std::vector<unsigned char> got(100);
    ASSERT_EQ(ZORV_OK, stream.read(got.data(), 1, 100, nullptr));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // The fill has taken every byte the pipe held once the pipe is empty;
    // it then waits for more.
    int waiting = 1;
    for (int i = 0; i < 400 && waiting != 0; i++) {
        if (ioctl(fds[0], FIONREAD, &waiting) != 0) break;
        if (waiting != 0) ZORV_Time_Sleep(5);
    }
    EXPECT_EQ(0, waiting);
    EXPECT_EQ(1, stream.busy.load());
    EXPECT_EQ(ZORV_OK, stream.close());
    // The fill has ended: its fields are the reader's to look at again.
    EXPECT_EQ(3000u, stream.deviceEnd);
    close(fds[1]);
}

// Shutdown also stops the network and CD layers and frees the disk lock:
// everything they took from the pool comes back.
TEST_F(DoubleBuffer, ShutdownStopsEveryLayer) {
    int before = host.pool().bytesInUse;
    ASSERT_EQ(ZORV_OK, ZORV::NetFile::init());
    ZORV::ZORV_OS_CDDA_Init(false);
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&ZORV::File::gFileCrit, false));
    TestDevice disk(patternBytes(5000));
    ASSERT_EQ(ZORV_OK, disk.open("/data/a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, disk.enableDoubleBuffer(4096));
    disk.close();
    EXPECT_GT(host.pool().bytesInUse, before);
    EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
    EXPECT_EQ(nullptr, ZORV::File::gFileCrit);
    EXPECT_EQ(0, threadCount());
    EXPECT_EQ(before, host.pool().bytesInUse);
    // A second shutdown finds nothing to do.
    EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
}

// A reader that waits for a background fill which then fails gets the
// failure, not the bytes the failed block never received.
TEST_F(DoubleBuffer, ReaderWaitingForAFillThatFails) {
    TestDevice file(patternBytes(20000));
    struct Guard {
        TestDevice& file;
        ~Guard() {
            file.releaseReads();
            file.close();
        }
    } guard{file};
    ASSERT_EQ(ZORV_OK, file.open("/data/a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(2048));
    ASSERT_TRUE(settle(file));
    file.holdReads();
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, file.read(&byte, 1, 1, nullptr));  // asks for [2048, 4096)
    ASSERT_TRUE(file.waitForHeldRead());

    std::vector<unsigned char> out(2100);
    unsigned int elements = 0;
    int result = -1;
    std::thread reader([&] { result = file.read(out.data(), 1, 2100, &elements); });
    // The reader copies the rest of the first block, then waits for the fill.
    for (int i = 0; i < 4000 && !file.waiting.load(); i++) ZORV_Time_Sleep(5);
    EXPECT_EQ(1, file.waiting.load());
    file.failFromNow(ZORV_ERR_NET_SOCKET_ERROR);
    file.releaseReads();
    reader.join();
    // What the reader had copied comes with 0; the failure with the next read.
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(2047u, elements);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2047, file.contents().begin() + 1));
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.read(out.data(), 1, 10, &elements));
}

TEST_F(DoubleBuffer, SwitchingAgainOrBeforeOpenChangesNothing) {
    TestDevice early(patternBytes(100));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, early.enableDoubleBuffer(4096));
    EXPECT_EQ(nullptr, early.fileThread);
    EXPECT_EQ(0, threadCount());

    TestDevice file(patternBytes(30000));
    ASSERT_EQ(ZORV_OK, file.open("/data/a", 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(4096));
    ZORV::FileThread* thread = file.fileThread;
    EXPECT_EQ(ZORV_OK, file.enableDoubleBuffer(16384));
    EXPECT_EQ(4096u, file.blockSize);
    EXPECT_EQ(thread, file.fileThread);
    EXPECT_EQ(ZORV_OK, file.getFileThread());
    EXPECT_EQ(thread, file.fileThread);
    // The file is linked into its thread's list exactly once.
    EXPECT_EQ(&file, thread->files.next);
    EXPECT_EQ(&thread->files, thread->files.next->next);
    int result;
    EXPECT_EQ(file.contents(), readAll(file, 1000, &result));
    file.close();
}

// Every allocation of the switch can fail: the result is 40, the file still
// reads every byte right, and closing and shutting down give everything back.
TEST(DoubleBufferMemory, EveryFailedAllocationLeavesAWorkingFile) {
    int failingRuns = 0;
    for (int n = 1; n <= 50; n++) {
        zorvtest::FailingPool pool;
        const int start = pool.bytesInUse();
        TestDevice file(patternBytes(9000));
        ASSERT_EQ(ZORV_OK, file.open("http://127.0.0.1:9/s", 0, false, nullptr));
        pool.failAt(n);
        int rc = file.enableDoubleBuffer(4096);
        const bool refused = pool.failed();
        pool.failAt(0);
        EXPECT_TRUE(rc == ZORV_OK || (refused && rc == ZORV_ERR_MEMORY)) << n << ": " << rc;
        int readResult;
        EXPECT_EQ(file.contents(), readAll(file, 700, &readResult)) << n;
        EXPECT_EQ(ZORV_ERR_FILE_EOF, readResult) << n;
        file.close();
        ZORV::File::shutDown();
        EXPECT_EQ(start, pool.bytesInUse()) << n;
        if (!refused) break;
        failingRuns++;
    }
    // The buffer, the thread object, its lock, its wake semaphore, the start record.
    EXPECT_GE(failingRuns, 4);
}

}  // namespace
