// Reading a track: the request pattern with and without jitter correction,
// re-alignment after a drive delivered a request shifted, retries, and seeks.
#include "cdda_fixture.h"

namespace {

using namespace cddatest;

// Track 2 of this disc is 100 sectors from sector 1000.
const std::string kHundredSectorDisc = zorvcdsim::discConfig("cdrom", {0, 1000}, 1100, "content ramp\n");

class Reading : public CddaTest {
protected:
    void openHundred(bool jitter, const std::string& extra = "") {
        openDisc(kHundredSectorDisc + extra, jitter);
        selectTrack(1);
    }
    std::vector<unsigned char> track() { return truth("/dev/cdrom", 1000, 100); }
};

TEST_F(Reading, WithJitterCorrectionRequestsOverlapByFourSectors) {
    openHundred(true);
    std::vector<unsigned char> got = readToEnd();
    EXPECT_EQ("", firstDifference(got, track())) << "every sector exactly once";
    // The first request of the run is taken whole; each later one re-reads
    // the last 4 sectors of its predecessor and hands out 22 new ones.
    EXPECT_EQ((std::vector<Request>{{1000, 26}, {1022, 26}, {1044, 26}, {1066, 26}, {1088, 12}}), requests());
    unsigned int n = 1;
    unsigned char byte;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.reallyRead(&byte, 1, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(Reading, WithoutJitterCorrectionRequestsFollowEachOther) {
    openHundred(false);
    EXPECT_EQ("", firstDifference(readToEnd(), track()));
    EXPECT_EQ((std::vector<Request>{{1000, 26}, {1026, 26}, {1052, 26}, {1078, 22}}), requests());
}

TEST_F(Reading, EachRequestIsHandedOutAcrossSmallReads) {
    openHundred(true);
    EXPECT_EQ("", firstDifference(readToEnd(1), track()));
    EXPECT_EQ(5u, requests().size());
}

TEST_F(Reading, OneCallMaySpanSeveralRequests) {
    openHundred(true);
    std::vector<unsigned char> got(100 * S + 1);
    unsigned int n = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.reallyRead(got.data(), static_cast<unsigned int>(got.size()), &n));
    EXPECT_EQ(100 * S, n) << "the bytes delivered before the end are counted";
    got.resize(n);
    EXPECT_EQ("", firstDifference(got, track()));
}

// The drive delivers request 3 shifted; the previous
// request's last sector is found where the shift put it, and the data handed
// out continues without a gap or a repeat.
TEST_F(Reading, ShiftedRequestIsRealigned) {
    const int shifts[] = {8, -8, 4, -4, 2352, -2352, 7052, -7052, 5000, -6000};
    for (int shift : shifts) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        openHundred(true, "shift 3 " + std::to_string(shift) + "\n");
        EXPECT_EQ("", firstDifference(readToEnd(), track()));
        file.reallyClose();
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(Reading, EveryOverlappingRequestShiftedIsRealigned) {
    openHundred(true, "shift 3 -1200\nshift 4 3000\n");
    EXPECT_EQ("", firstDifference(readToEnd(), track()));
}

TEST_F(Reading, ShiftedRequestWithoutCorrectionComesOutShifted) {
    openHundred(false, "shift 3 8\n");
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    ASSERT_EQ(expected.size(), got.size());
    // Request 3 covers sectors 52..77: its bytes are 8 bytes late.
    EXPECT_EQ(0, memcmp(got.data(), expected.data(), 52 * S));
    EXPECT_EQ(0, memcmp(&got[52 * S + 8], &expected[52 * S], 26 * S - 8));
    EXPECT_NE(0, memcmp(&got[52 * S], &expected[52 * S], 26 * S));
    EXPECT_EQ(0, memcmp(&got[78 * S], &expected[78 * S], 22 * S));
}

TEST_F(Reading, ShiftBeyondTheWindowIsTakenAsShiftedLikeThePreviousRequest) {
    openHundred(true, "shift 3 7056\n");
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    // Nothing matched: request 3 (sectors 44..69, delivered 3 sectors late, so
    // holding 41..66) is taken as shifted like its predecessor, which the
    // drive delivered exactly, and its sectors
    // after the re-read ones come out 3 sectors early: a repeat, not a gap.
    // Request 4 (66..91, exact) finds its predecessor's last sector at offset
    // 0, outside the search, and is taken like request 3: from there the
    // track is right again, and it keeps its length.
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_EQ(0, memcmp(got.data(), expected.data(), 48 * S));
    EXPECT_EQ(0, memcmp(&got[48 * S], &expected[45 * S], 22 * S));
    EXPECT_EQ(0, memcmp(&got[70 * S], &expected[70 * S], 30 * S));
}

TEST_F(Reading, SilenceAtTheAlignmentPointCannotBeTold) {
    // With silence around the previous last sector any silent sector matches;
    // the search ends at the expected place (d = 0), the drive's shift goes
    // unnoticed, and from there on the track comes out 400 bytes late: a
    // repeat hidden in the silence. The track keeps its length, so its last
    // 400 bytes are not handed out.
    openHundred(true, "silence 1040 1060\nshift 3 400\n");
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_EQ(0, memcmp(got.data(), expected.data(), 60 * S));
    EXPECT_EQ(0, memcmp(&got[60 * S + 400], &expected[60 * S], 40 * S - 400));
}

TEST_F(Reading, TenAttemptsPerRequest) {
    openHundred(true, "fail 2 9\n");
    EXPECT_EQ("", firstDifference(readToEnd(), track())) << "the tenth attempt succeeds";
    std::vector<Request> log = requests();
    ASSERT_EQ(14u, log.size());
    for (size_t i = 1; i <= 10; i++) EXPECT_EQ((Request{1022, 26}), log[i]) << i;
    EXPECT_EQ((Request{1044, 26}), log[11]);
}

TEST_F(Reading, TenFailuresGiveNineAndTheRequestIsTriedAgain) {
    openHundred(true, "fail 2 10\n");
    std::vector<unsigned char> got(30 * S);
    unsigned int n = 0;
    file.lastReadTime = 0xDEADBEEF;
    EXPECT_EQ(ZORV_ERR_CDDA_READ, file.reallyRead(got.data(), 30 * S, &n));
    EXPECT_EQ(26 * S, n) << "the first request's bytes were delivered";
    EXPECT_NE(0xDEADBEEFu, file.lastReadTime) << "the clock is stored after ten failures too";
    EXPECT_EQ(1022u, file.nextSector);
    EXPECT_EQ(78u, file.sectorsLeft);
    EXPECT_EQ(11u, requests().size());

    got.resize(n);
    std::vector<unsigned char> rest = readToEnd();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ("", firstDifference(got, track()));
    EXPECT_EQ((Request{1022, 26}), requests()[11]);
}

TEST_F(Reading, DriveThatAlwaysFails) {
    openHundred(false, "fail-always\n");
    unsigned char buffer[100];
    for (int call = 1; call <= 2; call++) {
        unsigned int n = 7;
        EXPECT_EQ(ZORV_ERR_CDDA_READ, file.reallyRead(buffer, sizeof(buffer), &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(static_cast<size_t>(10 * call), requests().size());
    }
    EXPECT_EQ(1000u, file.nextSector);
}

TEST_F(Reading, ReadBeforeAnyTrackGivesEndOfData) {
    openDisc(kHundredSectorDisc, true);
    unsigned char buffer[16];
    unsigned int n = 5;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.reallyRead(buffer, sizeof(buffer), &n));
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Reading, ZeroByteReadMakesNoRequest) {
    openHundred(true);
    unsigned int n = 5;
    unsigned char byte;
    EXPECT_EQ(ZORV_OK, file.reallyRead(&byte, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Reading, ReadWithoutDriveIsRefused) {
    unsigned int n = 5;
    unsigned char byte;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.reallyRead(&byte, 1, &n));
    EXPECT_EQ(5u, n) << "bytesRead untouched";
}

// A seek lands inside a sector: the request starts at that sector and reading
// resumes at the byte sought, not at the sector's start.
TEST_F(Reading, SeekResumesAtTheBytePosition) {
    for (bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter correction" : "plain");
        openHundred(jitter);
        ASSERT_EQ(ZORV_OK, file.reallySeek(5000));
        EXPECT_EQ(1002u, file.nextSector);
        EXPECT_EQ(98u, file.sectorsLeft);
        std::vector<unsigned char> got = readToEnd();
        std::vector<unsigned char> expected = track();
        expected.erase(expected.begin(), expected.begin() + 5000);
        EXPECT_EQ("", firstDifference(got, expected));
        EXPECT_EQ(1002u, requests().front().lba);
        file.reallyClose();
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(Reading, SeekOutsideTheTrackChangesNothing) {
    openHundred(true);
    std::vector<unsigned char> first(3 * S);
    unsigned int n = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(first.data(), 3 * S, &n));
    for (unsigned int position : {100 * S, 100 * S + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.reallySeek(position)) << position;
    }
    EXPECT_EQ(ZORV_OK, file.reallySeek(100 * S - 1)) << "the last byte is reachable";
    EXPECT_EQ(1099u, file.nextSector);
}

TEST_F(Reading, SeekBackwardsRereadsFromThere) {
    openHundred(true, "shift 4 -600\n");
    std::vector<unsigned char> all = readToEnd();
    ASSERT_EQ(ZORV_OK, file.reallySeek(10 * S + 44));
    std::vector<unsigned char> again = readToEnd(777);
    std::vector<unsigned char> expected = track();
    expected.erase(expected.begin(), expected.begin() + 10 * S + 44);
    EXPECT_EQ("", firstDifference(again, expected));
}

// After a seek to 28 sectors before the end, the run's second request holds the
// last 2 sectors; it starts early enough to hold the whole alignment window
// (7 sectors, the place to align on 3 sectors in) and hands out just those 2.
TEST_F(Reading, ShortLastRequestAfterAFreshStartIsDelivered) {
    openHundred(true);
    ASSERT_EQ(ZORV_OK, file.reallySeek(72 * S));
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    expected.erase(expected.begin(), expected.begin() + 72 * S);
    EXPECT_EQ("", firstDifference(got, expected));
    EXPECT_EQ((std::vector<Request>{{1072, 26}, {1093, 7}}), requests());
}

TEST_F(Reading, ShortTracksComeOutWhole) {
    // Track lengths around one request and the alignment window.
    for (unsigned int length : {1u, 3u, 4u, 7u, 25u, 26u, 27u, 29u, 30u, 31u, 48u, 52u, 53u}) {
        SCOPED_TRACE("track of " + std::to_string(length) + " sectors");
        for (bool jitter : {false, true}) {
            openDisc(zorvcdsim::discConfig("cdrom", {0, 500}, 500 + length, "content ramp\n"), jitter);
            selectTrack(1);
            EXPECT_EQ("", firstDifference(readToEnd(), truth("/dev/cdrom", 500, length))) << jitter;
            file.reallyClose();
            ZORV_OS_CDDA_Shutdown();
        }
    }
}

}  // namespace

namespace {

using namespace cddatest;

// Whole rips with jitter correction, checked against the disc frame for frame.
// Track 2 starts at sector 1000 and is followed by a third track, so that
// bytes from beyond its end would show. Every request after the first of a
// run re-reads the last 4 sectors of its predecessor, so a drive that shifts
// any of them (the second of a run too) is corrected, and digital silence at
// the start of a run cannot be taken for the place to align on. A track's
// last request searches the whole window within the track; one the drive
// delivered late is followed by a request for the rest.
struct RipCase {
    const char* name;
    unsigned int sectors;      // the track's length
    unsigned int seekSector;   // where reading starts
    const char* extra;
};

std::ostream& operator<<(std::ostream& os, const RipCase& c) { return os << c.name; }

const RipCase kRips[] = {
    {"starts_with_10_silent_sectors", 100, 0, "silence 1000 1010\n"},
    {"starts_with_40_silent_sectors", 100, 0, "silence 1000 1040\n"},
    {"silent_throughout", 100, 0, "silence 1000 1100\n"},
    {"second_request_8_late", 100, 0, "shift-run 2 8\n"},
    {"second_request_8_early", 100, 0, "shift-run 2 -8\n"},
    {"second_request_1000_late", 100, 0, "shift-run 2 1000\n"},
    {"second_request_1000_early", 100, 0, "shift-run 2 -1000\n"},
    {"second_request_a_sector_late", 100, 0, "shift-run 2 2352\n"},
    {"second_request_a_sector_early", 100, 0, "shift-run 2 -2352\n"},
    {"second_request_3_sectors_late", 100, 0, "shift-run 2 7052\n"},
    {"second_request_3_sectors_early", 100, 0, "shift-run 2 -7052\n"},
    {"silence_then_second_request_late", 100, 0, "silence 1000 1010\nshift-run 2 1000\n"},
    {"second_request_after_a_seek_late", 100, 30, "shift-run 2 1000\n"},
    {"second_request_after_a_seek_early", 100, 30, "shift-run 2 -2352\n"},
    {"last_request_of_5_a_sector_late", 49, 0, "shift 3 2352\n"},
    {"last_request_of_5_a_sector_early", 49, 0, "shift 3 -2352\n"},
    {"last_request_of_5_1000_late", 49, 0, "shift 3 1000\n"},
    {"last_request_of_5_1000_early", 49, 0, "shift 3 -1000\n"},
    {"last_request_of_6_a_sector_late", 50, 0, "shift 3 2352\n"},
    {"last_request_of_6_a_sector_early", 50, 0, "shift 3 -2352\n"},
    {"last_request_of_6_4_late", 50, 0, "shift 3 4\n"},
    // Tracks whose last request was one of 5 or 6 sectors when the second
    // request of a run did not overlap the first.
    {"track_of_75_fourth_request_a_sector_late", 75, 0, "shift 4 2352\n"},
    {"track_of_75_fourth_request_a_sector_early", 75, 0, "shift 4 -2352\n"},
    {"track_of_76_fourth_request_a_sector_late", 76, 0, "shift 4 2352\n"},
    {"track_of_76_fourth_request_a_sector_early", 76, 0, "shift 4 -2352\n"},
    {"one_before_the_last_a_sector_late", 49, 0, "shift 2 2352\n"},
    {"one_before_the_last_a_sector_early", 49, 0, "shift 2 -2352\n"},
    {"one_before_the_last_late_and_the_last_early", 49, 0, "shift 2 3000\nshift 3 -1200\n"},
    {"every_request_after_the_first_shifted", 100, 0, "shift 1 0\njitter 1 4000 7\n"},
    {"every_request_after_the_first_shifted_again", 100, 0, "shift 1 0\njitter 1 4000 8\n"},
    {"every_request_after_the_first_shifted_once_more", 49, 0, "shift 1 0\njitter 1 4000 9\n"},
};

class Rips : public CddaTest, public ::testing::WithParamInterface<RipCase> {};

TEST_P(Rips, EveryFrameOfTheTrackExactlyOnce) {
    const RipCase& c = GetParam();
    const unsigned int next = 1000 + c.sectors;
    openDisc(zorvcdsim::discConfig("cdrom", {0, 1000, next}, next + 100, std::string("content ramp\n") + c.extra),
             true);
    selectTrack(1);
    if (c.seekSector != 0) {
        ASSERT_EQ(ZORV_OK, file.reallySeek(c.seekSector * S));
    }
    std::vector<unsigned char> got = readToEnd(7000);
    EXPECT_EQ("", firstDifference(got, truth("/dev/cdrom", 1000 + c.seekSector, c.sectors - c.seekSector)));
}

INSTANTIATE_TEST_SUITE_P(Drives, Rips, ::testing::ValuesIn(kRips),
                         [](const ::testing::TestParamInfo<RipCase>& p) { return p.param.name; });

}  // namespace
