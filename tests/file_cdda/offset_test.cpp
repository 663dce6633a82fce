// The drive's read offset, applied exactly, and the counts of what reading
// met (retries, given-up requests, corrections, requests left unaligned).
#include "cdda_fixture.h"

namespace {

using namespace cddatest;

// Three tracks: 40 sectors from 0, 100 from 40, 30 from 140; the lead-out at 170.
const std::vector<unsigned int> kStarts = {0, 40, 140};
// Each length is the distance to the next entry of kStarts, the last one to kLeadout: 40 - 0, 140
// - 40, 170 - 140. Change the three together, or shiftedTrack expects the wrong number of bytes.
const std::vector<unsigned int> kSectors = {40, 100, 30};
const unsigned int kLeadout = 170;

class Offsets : public CddaTest {
protected:
    // Selects no track. An offset only counts from the next selectTrack on, so callers select a
    // track after this call, not before.
    void openWithOffset(int samples, bool jitter, const std::string& extra = "") {
        openDisc(zorvcdsim::discConfig("cdrom", kStarts, kLeadout, "content ramp\n" + extra), jitter);
        ASSERT_EQ(ZORV_OK, file.setReadOffset(samples));
    }
    // The disc's bytes of track `track` read `samples` samples later: zeros
    // outside the disc.
    std::vector<unsigned char> shiftedTrack(unsigned int track, int samples) {
        std::vector<unsigned char> out(kSectors[track] * S);
        // A sample is 4 bytes (two 16-bit channels), so track 1 with offset 6 starts at byte 40 *
        // 2352 + 24 = 94104. The position is signed because a negative offset on track 0 puts it
        // before the disc.
        int64_t from = static_cast<int64_t>(kStarts[track]) * S + 4 * static_cast<int64_t>(samples);
        EXPECT_EQ(0, sim.discBytes("/dev/cdrom", from, out.data(), static_cast<int>(out.size())));
        return out;
    }
};

// Offsets of either sign, within a sector and across several, reaching
// before the disc's start and past its lead-out; each track read on its own
// and the album read track after track on one file.
TEST_F(Offsets, EveryTrackIsReadFromItsPlacePlusTheOffset) {
    // 588 samples make one sector, so 588 and -588 move by exactly one and 667 ends inside the
    // next. -30000 samples are about 51 sectors, more than the 40 of the first track, which
    // therefore comes out as zeros throughout.
    const int offsets[] = {0, 6, -6, 30, 102, -472, 588, -588, 667, 1000, -1000, 2940, -2941, 6000, -30000};
    for (bool jitter : {false, true}) {
        for (int samples : offsets) {
            SCOPED_TRACE(std::to_string(samples) + (jitter ? " samples, jitter correction" : " samples"));
            // The first request of a run has no predecessor to be aligned on, so it is kept exact;
            // shift-run does this for the new run each track starts. Without correction the drive
            // must stay exact, or the bytes could not match.
            openWithOffset(samples, jitter, jitter ? "shift-run 1 0\njitter 1 3000 5\n" : "");
            // The order goes backwards, forwards and on to the following track, and reads the last
            // track twice, so a position left over from the track before would show.
            for (unsigned int track : {2u, 0u, 1u, 2u}) {
                SCOPED_TRACE("track " + std::to_string(track + 1));
                selectTrack(track);
                EXPECT_EQ(kSectors[track] * S, file.length) << "the track keeps its length";
                EXPECT_EQ("", firstDifference(readToEnd(3000), shiftedTrack(track, samples)));
            }
            // A seek inside the track counts from the track's shifted start.
            selectTrack(1);
            ASSERT_EQ(ZORV_OK, file.reallySeek(10 * S + 100));
            std::vector<unsigned char> expected = shiftedTrack(1, samples);
            expected.erase(expected.begin(), expected.begin() + 10 * S + 100);
            EXPECT_EQ("", firstDifference(readToEnd(), expected));
            file.reallyClose();
            ZORV_OS_CDDA_Shutdown();
        }
    }
}

TEST_F(Offsets, NothingIsRequestedBeyondTheDisc) {
    for (int samples : {-30000, 30000, 588 * 3}) {
        SCOPED_TRACE(samples);
        openWithOffset(samples, true);
        for (unsigned int track = 0; track < 3; track++) {
            selectTrack(track);
            readToEnd();
        }
        for (const Request& r : requests()) {
            // The sum is the sector after the request's last one, so a request ending exactly at
            // the lead-out passes.
            EXPECT_LE(r.lba + static_cast<unsigned int>(r.frames), kLeadout) << r;
        }
        file.reallyClose();
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(Offsets, TheOffsetTakesEffectAtTheNextTrackAndEachOpenStartsWithNone) {
    openWithOffset(0, false);
    selectTrack(1);
    ASSERT_EQ(ZORV_OK, file.setReadOffset(6));
    EXPECT_EQ("", firstDifference(readToEnd(), shiftedTrack(1, 0))) << "the selected track is read on as it was";
    selectTrack(1);
    EXPECT_EQ("", firstDifference(readToEnd(), shiftedTrack(1, 6)));
    file.reallyClose();
    // The simulated disc stays configured here; only the file is opened anew, so the unshifted
    // bytes below show that opening clears the offset of 6.
    ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", nullptr));
    selectTrack(1);
    EXPECT_EQ("", firstDifference(readToEnd(), shiftedTrack(1, 0)));
}

TEST_F(Offsets, OutOfRangeOffsetsAndClosedFilesAreRefused) {
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.setReadOffset(6)) << "not open";
    ZORV_CDDA_READ_COUNTS counts;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getReadCounts(&counts)) << "not open";
    openWithOffset(0, true);
    // One step past either limit, then the extremes of int, where scaling or negating before the
    // range check would overflow.
    for (int samples : {CddaFile::kMaxReadOffsetSamples + 1, -CddaFile::kMaxReadOffsetSamples - 1, 0x7FFFFFFF,
                        -0x7FFFFFFF - 1}) {
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.setReadOffset(samples)) << samples;
    }
    // Both limits themselves are accepted.
    EXPECT_EQ(ZORV_OK, file.setReadOffset(CddaFile::kMaxReadOffsetSamples));
    EXPECT_EQ(ZORV_OK, file.setReadOffset(-CddaFile::kMaxReadOffsetSamples));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getReadCounts(nullptr));
}

// ---------------------------------------------------------------------------
// The counts, for one 100-sector track read whole (requests 1 to 5 with
// jitter correction).
TEST_F(Offsets, ReadCountsSayWhatReadingMet) {
    struct Case {
        const char* name;
        const char* extra;
        bool jitter;
        // In the order retries, failedRequests, corrections, unmatched. A shift of 7056 gives two
        // unmatched: request 3 lies outside the search, and so does the exact request 4 when
        // compared with it. In shifted_twice the exact request 5 adds no correction. Without
        // correction no requests overlap, so a shift goes uncounted although the bytes are wrong.
        ZORV_CDDA_READ_COUNTS expected;
        bool exact;   // the track comes out as the disc holds it
    } cases[] = {
        {"exact_drive", "", true, {0, 0, 0, 0}, true},
        {"two_failed_attempts", "fail 2 2\n", true, {2, 0, 0, 0}, true},
        {"nine_failed_attempts_without_correction", "fail 3 9\n", false, {9, 0, 0, 0}, true},
        {"shifted_twice", "shift 3 8\nshift 4 -2000\n", true, {0, 0, 2, 0}, true},
        {"shift_beyond_the_window", "shift 3 7056\n", true, {0, 0, 0, 2}, false},
        {"shift_without_correction", "shift 3 8\n", false, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWithOffset(0, c.jitter, c.extra);
        selectTrack(1);
        std::vector<unsigned char> got = readToEnd();
        EXPECT_EQ(c.exact, firstDifference(got, shiftedTrack(1, 0)).empty());
        ZORV_CDDA_READ_COUNTS counts;
        // The fill makes a field that getReadCounts leaves unwritten differ from the expected
        // zeros.
        memset(&counts, 0xEE, sizeof(counts));
        ASSERT_EQ(ZORV_OK, file.getReadCounts(&counts));
        EXPECT_EQ(c.expected.retries, counts.retries);
        EXPECT_EQ(c.expected.failedRequests, counts.failedRequests);
        EXPECT_EQ(c.expected.corrections, counts.corrections);
        EXPECT_EQ(c.expected.unmatched, counts.unmatched);
        file.reallyClose();
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(Offsets, GivenUpRequestsAreCountedAndTheCountsStartAgainAtOpen) {
    openWithOffset(0, true, "fail 2 10\n");
    selectTrack(1);
    // Larger than the 26 sectors of the first request, so that one call also reaches the failing
    // second.
    std::vector<unsigned char> buffer(30 * S);
    unsigned int n = 0;
    EXPECT_EQ(ZORV_ERR_CDDA_READ, file.reallyRead(buffer.data(), static_cast<unsigned int>(buffer.size()), &n));
    ZORV_CDDA_READ_COUNTS counts;
    ASSERT_EQ(ZORV_OK, file.getReadCounts(&counts));
    // Ten attempts were made, and the first of them is not a retry.
    EXPECT_EQ(9u, counts.retries);
    EXPECT_EQ(1u, counts.failedRequests);
    // The next read makes the request again, and it succeeds.
    std::vector<unsigned char> got(buffer.begin(), buffer.begin() + n);
    // The bytes delivered before the error stay valid, and reading goes on right after them.
    std::vector<unsigned char> rest = readToEnd();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ("", firstDifference(got, shiftedTrack(1, 0)));
    file.reallyClose();
    ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", nullptr));
    ASSERT_EQ(ZORV_OK, file.getReadCounts(&counts));
    EXPECT_EQ(0u, counts.retries);
    EXPECT_EQ(0u, counts.failedRequests);
}

}  // namespace
