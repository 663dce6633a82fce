// Opening and reading a CD track with jitter correction, with every pool
// request refused in turn: the device scan's records and paths, the file's
// buffer, the sector buffer, the last-sector copy, the table-of-contents tag,
// and with double buffering the larger buffer and the CD file's own thread.
// Each refusal gives 40 and a second attempt on the same objects works; the
// track comes out exact, and nothing stays in the pool.
#include <gtest/gtest.h>

#include <vector>

#include "failing_pool.h"
#include "file/file.h"
#include "file_cdda/cdda_file.h"
#include "metadata/metadata.h"
#include "os_misc/os_misc.h"
#include "sim_client.h"

namespace {

using zorvtest::FailingPool;
using zorvtest::sweepAllocationFailures;
typedef std::vector<unsigned char> Bytes;

const unsigned int S = ZORV::kCddaSectorBytes;

unsigned int clockMs() {
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    return now;
}

class CddaSweep : public zorvcdsim::SimTest {};

// Initialises the CD layer, opens the disc, selects the second track and
// reads it to its end, then fetches the table-of-contents tag. The first
// result other than 0 is returned (the track's end counts as 0).
int playTrack(ZORV::CddaFile& file, bool doubleBuffered, Bytes* out) {
    int rc = file.init(false, true);
    if (rc != ZORV_OK) return rc;
    rc = file.open("/dev/cdrom", 0, false, nullptr);
    if (rc != ZORV_OK) return rc;
    file.lastReadTime = clockMs();   // the drive is spinning: no second of spin-up
    rc = file.openTrack(1);
    if (rc != ZORV_OK) return rc;
    if (doubleBuffered) {
        rc = file.enableDoubleBuffer(4 * S);
        if (rc != ZORV_OK) return rc;
    }
    out->clear();
    unsigned char buffer[7000];
    for (int calls = 0; calls < 10000; calls++) {
        unsigned int got = 0;
        rc = file.read(buffer, 1, sizeof(buffer), &got);
        out->insert(out->end(), buffer, buffer + got);
        if (rc == ZORV_ERR_FILE_EOF) break;
        if (rc != ZORV_OK) return rc;
    }
    ZORV::Metadata* tags = nullptr;
    rc = file.getMetadata(&tags);
    if (rc == ZORV_OK && tags != &file.tags) return -1;
    return rc;
}

TEST_F(CddaSweep, RefusedRequestsGive40AndASecondAttemptReadsTheWholeTrack) {
    // Two drives, so that the scan makes two records; the track read is
    // 130 sectors long, and the drive delivers three requests in the middle
    // of it late or early (the requests are counted afresh with every
    // configuration).
    const std::string config = "dev cdrom cdrom1\n"
                               "drive cdrom\ntracks 0 40\nleadout 170\nshift 3 8\nshift 4 -12\nshift 5 64\n"
                               "drive cdrom1\ntracks 0\nleadout 10\n";
    configure(config);
    const Bytes truth = this->truth("/dev/cdrom", 40, 130);
    for (bool doubleBuffered : {false, true}) {
        SCOPED_TRACE(doubleBuffered ? "double buffered" : "single buffered");
        int refused = 0;
        auto result = sweepAllocationFailures([&](FailingPool& pool, int n) {
            bool acceptable = true;
            {
                ZORV::CddaFile file;
                Bytes track;
                configure(config);
                int rc = playTrack(file, doubleBuffered, &track);
                if (rc == ZORV_ERR_MEMORY && pool.failed()) {
                    refused++;
                    file.close();
                    pool.stopFailing();
                    configure(config);
                    rc = playTrack(file, doubleBuffered, &track);
                }
                acceptable = rc == ZORV_OK;
                EXPECT_EQ(ZORV_OK, rc) << "allocation " << n;
                EXPECT_TRUE(track == truth) << "allocation " << n << ": " << track.size() << " of " << truth.size();
                ZORV::Metadata* tags = nullptr;
                EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, file.getMetadata(&tags)) << "the tag is handed out once";
                int count = 0;
                file.tags.getNumTags(&count, nullptr);
                EXPECT_EQ(1, count) << "allocation " << n;
                EXPECT_EQ(ZORV_OK, file.close());
                file.releaseTags();
            }
            ZORV::File::shutDown();
            ZORV::CddaFile::shutDown();
            return acceptable;
        });
        // Two records and two paths, the file buffer, the sector buffer, the
        // last-sector copy and the tag's three blocks; double buffering adds
        // the larger buffer, the thread, its lock, wake semaphore and start
        // record, and the semaphore of the closing handshake, whose refusal
        // the close gets over without a failure.
        EXPECT_EQ(doubleBuffered ? 15 : 10, refused);
        EXPECT_EQ(refused + (doubleBuffered ? 1 : 0), result.failingRuns);
    }
}

}  // namespace
