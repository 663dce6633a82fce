// Which file thread serves which file: disk files share one, every stream and
// every CD file has its own, and each lives exactly as long as it should.
// Shutdown releases them all and stops the network and CD layers, which the
// next stream or CD opening starts again.
#include <mutex>
#include <set>

#include "file/file_thread.h"
#include "memory_file.h"
#include "os_cdda/os_cdda.h"
#include "os_misc/os_misc.h"
#include "double_buffer_sources.h"

namespace dbtest {
namespace {

class Threads : public DoubleBufferTest {
protected:
    // The shared disk thread outlives its files: one that an earlier test in
    // this process left would be counted as this test's. Every test here
    // starts with no file thread at all.
    void SetUp() override { ZORV::File::shutDown(); }

    // Opens a source double buffered and reads a little from it.
    ZORV::File* openDoubleBuffered(Source& source, unsigned int block = 4096) {
        ZORV::File* file = nullptr;
        EXPECT_EQ(ZORV_OK, source.open(&file));
        EXPECT_EQ(ZORV_OK, file->enableDoubleBuffer(block));
        return file;
    }
};

TEST_F(Threads, DiskFilesShareOneThreadWhileStreamsAndDiscsHaveTheirOwn) {
    std::unique_ptr<Source> disks[2] = {makeDiskSource(100000), makeDiskSource(100000)};
    std::unique_ptr<Source> streams[2] = {makeNetSource(NetVariant::Plain, 100000),
                                          makeNetSource(NetVariant::Metadata, 100000)};
    std::unique_ptr<Source> disc = makeCdSource(true, 60, true);
    int threadsBefore = settledProcessThreads();   // the servers' threads included

    ZORV::File* disk0 = openDoubleBuffered(*disks[0]);
    ZORV::File* disk1 = openDoubleBuffered(*disks[1]);
    ZORV::File* stream0 = openDoubleBuffered(*streams[0]);
    ZORV::File* stream1 = openDoubleBuffered(*streams[1]);
    ZORV::File* cd = openDoubleBuffered(*disc);
    ASSERT_TRUE(disk0->fileThread && disk1->fileThread && stream0->fileThread && stream1->fileThread && cd->fileThread);

    EXPECT_EQ(disk0->fileThread, disk1->fileThread);
    EXPECT_EQ(ZORV::kDeviceDisk, disk0->fileThread->deviceKind);
    EXPECT_EQ(0, disk0->fileThread->exclusive);
    EXPECT_NE(stream0->fileThread, stream1->fileThread);
    for (ZORV::File* stream : {stream0, stream1}) {
        EXPECT_EQ(ZORV::kDeviceNetwork, stream->fileThread->deviceKind);
        EXPECT_EQ(1, stream->fileThread->exclusive);
    }
    EXPECT_EQ(ZORV::kDeviceCdda, cd->fileThread->deviceKind);
    EXPECT_EQ(1, cd->fileThread->exclusive);
    EXPECT_EQ(4, fileThreadCount());
    EXPECT_EQ(threadsBefore + 4, processThreads());

    // All five read in turns, each through its own fills.
    ZORV::File* files[] = {disk0, disk1, stream0, stream1, cd};
    Source* sources[] = {disks[0].get(), disks[1].get(), streams[0].get(), streams[1].get(), disc.get()};
    Bytes got[5];
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < 5; i++) {
            Bytes piece(3001);
            unsigned int n = 0;
            int result = files[i]->read(piece.data(), 1, 3001, &n);
            ASSERT_TRUE(result == ZORV_OK || result == ZORV_ERR_FILE_EOF) << i << ": " << result;
            got[i].insert(got[i].end(), piece.begin(), piece.begin() + n);
            more = more || result == ZORV_OK;
        }
    }
    for (int i = 0; i < 5; i++) EXPECT_EQ("", firstDifference(got[i], sources[i]->truth())) << sources[i]->name();

    // Closing a stream or disc file ends its thread; closing disk files
    // leaves theirs.
    EXPECT_EQ(ZORV_OK, streams[0]->finish());
    EXPECT_EQ(3, fileThreadCount());
    EXPECT_TRUE(waitForThreads(threadsBefore + 3));
    EXPECT_EQ(ZORV_OK, disc->finish());
    EXPECT_EQ(2, fileThreadCount());
    EXPECT_TRUE(waitForThreads(threadsBefore + 2));
    EXPECT_EQ(ZORV_OK, disks[0]->finish());
    EXPECT_EQ(ZORV_OK, disks[1]->finish());
    EXPECT_EQ(2, fileThreadCount());
    EXPECT_EQ(threadsBefore + 2, processThreads());
    EXPECT_EQ(ZORV_OK, streams[1]->finish());
    EXPECT_EQ(1, fileThreadCount());
    EXPECT_TRUE(waitForThreads(threadsBefore + 1));

    // The idle disk thread serves the next disk file.
    ZORV::FileThread* diskThread = static_cast<ZORV::FileThread*>(ZORV::File::gFileThreadHead.next);
    ZORV::File* again = openDoubleBuffered(*disks[0]);
    EXPECT_EQ(diskThread, again->fileThread);
    EXPECT_EQ(ZORV_OK, disks[0]->finish());

    EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
    EXPECT_EQ(0, fileThreadCount());
    EXPECT_TRUE(waitForThreads(threadsBefore));
}

// A device that notes which thread runs each of its reads.
class ThreadNotingFile : public zorvhost::MemoryFile {
public:
    explicit ThreadNotingFile(const Bytes& contents)
        : MemoryFile(contents.data(), static_cast<unsigned int>(contents.size())) {}
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override {
        unsigned int id = 0;
        ZORV_OS_Thread_GetCurrentID(&id);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readers_.insert(id);
        }
        return MemoryFile::reallyRead(destination, bytes, bytesRead);
    }
    std::set<unsigned int> readers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return readers_;
    }

private:
    std::mutex mutex_;
    std::set<unsigned int> readers_;
};

// Thread identifiers are the kernel's per-thread ones: background fills run
// under identifiers of their own, one per file thread, none the reader's.
TEST_F(Threads, BackgroundFillsRunUnderTheirOwnThreadIdentifier) {
    Bytes data = patternBytes(200000, 3);
    unsigned int reader = 0;
    ZORV_OS_Thread_GetCurrentID(&reader);

    // Two disk files (one thread) and two network files (two).
    ThreadNotingFile files[4] = {ThreadNotingFile(data), ThreadNotingFile(data), ThreadNotingFile(data),
                                 ThreadNotingFile(data)};
    const char* names[4] = {"a.raw", "b.raw", "http://one/", "HTTP://two/"};
    for (int i = 0; i < 4; i++) {
        if (i >= 2) files[i].fileKind = ZORV::kDeviceNetwork;
        ASSERT_EQ(ZORV_OK, files[i].open(names[i], 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, files[i].enableDoubleBuffer(2048));
        int result = ZORV_OK;
        EXPECT_EQ("", firstDifference(readAll(files[i], 1500, &result), data)) << names[i];
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    }
    EXPECT_NE(files[2].fileThread, files[3].fileThread) << "each network file has its own thread";

    std::set<unsigned int> background[4];
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(waitForFills(files[i]));
        background[i] = files[i].readers();
        background[i].erase(reader);
        // The reader filled the first block itself; the others came from
        // exactly one other thread.
        ASSERT_EQ(1u, background[i].size()) << names[i];
    }
    EXPECT_EQ(background[0], background[1]);
    EXPECT_NE(background[0], background[2]);
    EXPECT_NE(background[2], background[3]);
    for (ThreadNotingFile& file : files) EXPECT_EQ(ZORV_OK, file.close());
}

// After shutdown nothing of the file, network or CD layers stays in the pool;
// the next stream and CD openings start their layers again and read as before.
TEST_F(Threads, ShutDownStopsEveryLayerAndTheNextOpeningsStartThemAgain) {
    std::unique_ptr<Source> stream = makeNetSource(NetVariant::Chunked, 60000);
    std::unique_ptr<Source> disc = makeCdSource(false, 30);
    std::unique_ptr<Source> disk = makeDiskSource(60000);
    int poolBefore = host.pool().bytesInUse;
    int threadsBefore = settledProcessThreads();

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (Source* source : {stream.get(), disc.get(), disk.get()}) {
            ZORV::File* file = openDoubleBuffered(*source, 2048);
            int result = ZORV_OK;
            EXPECT_EQ("", firstDifference(readAll(*file, 999, &result), source->truth())) << source->name();
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        }
        // The stream's and the disc's threads end with their files; the
        // shared disk thread stays.
        stream->finish();
        disc->finish();
        disk->finish();
        EXPECT_EQ(1, fileThreadCount());
        EXPECT_EQ(ZORV_OK, ZORV::File::shutDown());
        EXPECT_EQ(0, fileThreadCount());
        EXPECT_TRUE(waitForThreads(threadsBefore));
        // The drive table is gone: a CD name is unknown until the next scan.
        ZORV::ZORV_CDDA_DEVICE* device = nullptr;
        EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, ZORV::ZORV_OS_CDDA_OpenDevice(const_cast<char*>("/dev/cdrom"), &device));
        // The socket layer's lock, the drive records, the threads and their
        // locks are all given back.
        EXPECT_EQ(poolBefore, host.pool().bytesInUse);
    }
}

}  // namespace
}  // namespace dbtest

namespace dbtest {
namespace {

// Shutdown while CD files are open, one double buffered and one read by the
// reader alone: both are refused from then on, their drive records stay
// until they are closed (the sanitizer build sees any use of a freed one),
// and the next CD opening starts the layer again.
TEST_F(Threads, ShutdownWhileCdFilesAreOpenKeepsTheirDrives) {
    std::unique_ptr<Source> discs[2] = {makeCdSource(true, 60, true), makeCdSource(false, 60, true)};
    ZORV::File* files[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(ZORV_OK, discs[i]->open(&files[i]));
        Bytes piece(5000);
        ASSERT_EQ(ZORV_OK, files[i]->read(piece.data(), 1, 5000, nullptr));
    }
    ASSERT_EQ(ZORV_OK, files[0]->enableDoubleBuffer(8192));

    ASSERT_EQ(ZORV_OK, ZORV::File::shutDown());
    for (ZORV::File* file : files) {
        Bytes piece(5000);
        unsigned int n = 0xDEAD;
        EXPECT_EQ(ZORV_ERR_FILE_SHUTDOWN, file->read(piece.data(), 1, 5000, &n));
        EXPECT_EQ(0xDEADu, n);
    }
    EXPECT_EQ(ZORV_OK, discs[0]->finish());
    EXPECT_EQ(ZORV_OK, discs[1]->finish());

    ZORV::File* again = nullptr;
    ASSERT_EQ(ZORV_OK, discs[1]->open(&again));
    int result;
    Bytes all = readAll(*again, 7000, &result);
    EXPECT_EQ("", firstDifference(all, discs[1]->truth()));
    EXPECT_EQ(ZORV_OK, discs[1]->finish());
}

}  // namespace
}  // namespace dbtest
