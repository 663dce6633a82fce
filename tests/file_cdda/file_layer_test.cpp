// A CD track file read the way the host reads it: through ZORV::File's open,
// read, seek and close, on a drive that jitters and one that fails.
#include <algorithm>

#include "cdda_fixture.h"
#include "file/file_thread.h"

namespace {

using namespace cddatest;

// Track 2 is 400 sectors of noise-like audio from sector 2000.
const unsigned int kTrackStart = 2000, kTrackSectors = 400;
const std::string kDisc =
    zorvcdsim::discConfig("cdrom", {0, kTrackStart}, kTrackStart + kTrackSectors, "content noise 7\n");

class ThroughFile : public CddaTest {
protected:
    void openThroughFile(bool jitter, const std::string& extra = "") {
        configure(kDisc + extra);
        ASSERT_EQ(ZORV_OK, file.init(false, jitter));
        ASSERT_EQ(ZORV_OK, file.open("/dev/cdrom", 0, false, nullptr));
        selectTrack(1);
    }

    // Elements of `size` bytes read with File::read in calls of `count` until the end.
    std::vector<unsigned char> readAll(unsigned int size, unsigned int count) {
        std::vector<unsigned char> out, buffer(size * count);
        for (int calls = 0; calls < 1000000; calls++) {
            unsigned int got = 0;
            int rc = file.read(buffer.data(), size, count, &got);
            EXPECT_TRUE(rc == ZORV_OK || rc == ZORV_ERR_FILE_EOF) << "result " << rc;
            out.insert(out.end(), buffer.begin(), buffer.begin() + got * size);
            if (rc != ZORV_OK || got == 0) break;
        }
        return out;
    }

    std::vector<unsigned char> track() { return truth("/dev/cdrom", kTrackStart, kTrackSectors); }
};

TEST_F(ThroughFile, OpenReportsEightTimesTheFirstTrackUntilATrackIsSelected) {
    configure(kDisc);
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    ASSERT_EQ(ZORV_OK, file.open("/dev/cdrom", 0, false, nullptr));
    EXPECT_EQ(8 * kTrackStart * S, file.length);
    EXPECT_STREQ("/dev/cdrom", file.name);
    selectTrack(1);
    unsigned int size = 0;
    EXPECT_EQ(ZORV_OK, file.getSize(&size));
    EXPECT_EQ(kTrackSectors * S, size);
    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
}

TEST_F(ThroughFile, FailedOpenPassesTheCodeOn) {
    configure(kDisc + "status nodisc\n");
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    EXPECT_EQ(ZORV_ERR_CDDA_NODISC, file.open("/dev/cdrom", 0, false, nullptr));
    EXPECT_EQ(nullptr, file.buffer);
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
    EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, file.open("/dev/cdrom7", 0, false, nullptr));
}

TEST_F(ThroughFile, WholeTrackInVariousReadSizes) {
    struct Case {
        unsigned int size, count;
    } cases[] = {{1, 2048}, {4, 1000}, {2, 30001}, {1, 100000}, {2352, 3}};
    for (bool jitter : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.count) + (jitter ? " jitter" : ""));
            openThroughFile(jitter);
            EXPECT_EQ("", firstDifference(readAll(c.size, c.count), track()));
            file.close();
            ZORV_OS_CDDA_Shutdown();
        }
    }
}

TEST_F(ThroughFile, JitteringDriveIsCorrected) {
    // Shifts in the middle of the track, up to nearly three sectors either way;
    // the run's first two requests and its last come exactly.
    openThroughFile(true, "shift 3 7052\nshift 5 -7052\nshift 6 -100\nshift 9 1236\nshift 12 -4\nshift 15 2352\n");
    EXPECT_EQ("", firstDifference(readAll(1, 65536), track()));
}

TEST_F(ThroughFile, JitteringDriveWithoutCorrectionGoesWrong) {
    openThroughFile(false, "shift 3 7052\n");
    std::vector<unsigned char> got = readAll(1, 65536);
    EXPECT_EQ(got.size(), track().size());
    EXPECT_NE("", firstDifference(got, track()));
}

TEST_F(ThroughFile, SeekThenReadGivesTheBytesAtThePosition) {
    for (bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "plain");
        openThroughFile(jitter);
        std::vector<unsigned char> expected = track();
        // Buffered seeks realign the device on 2048-byte blocks, which rarely
        // start a sector.
        for (unsigned int position : {123456u, 5000u, 0u, 2352u * 399u + 17u, 2048u * 147u, 77777u}) {
            ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(position), 0));
            std::vector<unsigned char> got(9000);
            unsigned int n = 0;
            int rc = file.read(got.data(), 1, static_cast<unsigned int>(got.size()), &n);
            EXPECT_TRUE(rc == ZORV_OK || rc == ZORV_ERR_FILE_EOF);
            unsigned int expectedBytes = std::min<unsigned int>(9000, static_cast<unsigned int>(expected.size()) - position);
            ASSERT_EQ(expectedBytes, n) << position;
            EXPECT_EQ(0, memcmp(got.data(), &expected[position], n)) << "at " << position;
        }
        file.close();
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(ThroughFile, FailingRequestsReachTheReader) {
    openThroughFile(true, "fail 3 10\n");
    std::vector<unsigned char> got(200 * S);
    unsigned int n = 0;
    int rc = file.read(got.data(), 1, static_cast<unsigned int>(got.size()), &n);
    EXPECT_EQ(ZORV_ERR_CDDA_READ, rc);
    // The request is tried again by the next read and the track goes on.
    file.close();
    ZORV_OS_CDDA_Shutdown();
    openThroughFile(true, "fail 3 9\n");
    EXPECT_EQ("", firstDifference(readAll(1, 50000), track()));
}

}  // namespace

namespace {

using namespace cddatest;

// With double buffering the requests run on a file thread while the reader
// consumes the other block. Switching it on realigns the buffer, which starts
// a new run at the track's start: requests 4 and 5 are that run's third and
// fourth, the first that overlap.
TEST_F(ThroughFile, DoubleBufferedTrackComesOutWhole) {
    for (unsigned int block : {2048u, 61152u, 100000u}) {
        SCOPED_TRACE("block " + std::to_string(block));
        openThroughFile(true, "shift 4 -3000\nshift 5 3000\n");
        std::vector<unsigned char> got(100);
        unsigned int n = 0;
        ASSERT_EQ(ZORV_OK, file.read(got.data(), 1, 100, &n));
        ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(block));
        EXPECT_NE(nullptr, file.fileThread);
        std::vector<unsigned char> rest = readAll(1, 5000);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ("", firstDifference(got, track()));
        EXPECT_EQ(ZORV_OK, file.close());
        EXPECT_EQ(nullptr, file.fileThread);
        ZORV_OS_CDDA_Shutdown();
    }
    ZORV::File::shutDown();
}

}  // namespace

namespace {

using namespace cddatest;

// A drive known by its device node (/dev/sr0) and by a link to it: either
// name opens it, and double buffered it gets a file thread of its own, as
// every CD file does, apart from the one disk files share.
TEST_F(ThroughFile, DriveNamedSrGetsItsOwnFileThread) {
    for (const char* name : {"/dev/sr0", "/dev/cdrom"}) {
        SCOPED_TRACE(name);
        configure(zorvcdsim::discConfig("sr0", {0, kTrackStart}, kTrackStart + kTrackSectors, "content noise 7\n") +
                  "dev cdrom\nlink cdrom sr0\n");
        CddaFile sr;
        ASSERT_EQ(ZORV_OK, sr.init(false, true));
        ASSERT_EQ(ZORV_OK, sr.open(name, 0, false, nullptr));
        sr.lastReadTime = clockMs();
        ASSERT_EQ(ZORV_OK, sr.openTrack(1));
        ASSERT_EQ(ZORV_OK, sr.enableDoubleBuffer(61152));
        ASSERT_NE(nullptr, sr.fileThread);
        EXPECT_EQ(kDeviceCdda, sr.fileThread->deviceKind);
        EXPECT_EQ(1, sr.fileThread->exclusive);
        std::vector<unsigned char> got, buffer(5000);
        for (int calls = 0; calls < 10000; calls++) {
            unsigned int n = 0;
            int rc = sr.read(buffer.data(), 1, 5000, &n);
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            if (rc != ZORV_OK || n == 0) break;
        }
        EXPECT_EQ("", firstDifference(got, truth("/dev/sr0", kTrackStart, kTrackSectors)));
        EXPECT_EQ(ZORV_OK, sr.close());
        sr.releaseTags();
        ZORV_OS_CDDA_Shutdown();
    }
    ZORV::File::shutDown();
}

}  // namespace
