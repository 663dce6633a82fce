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
    EXPECT_EQ((std::vector<Request>{{1000, 26}, {1026, 26}, {1048, 26}, {1070, 26}, {1092, 8}}), requests());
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

// The drive delivers request 3 (the first overlapping one) shifted; the previous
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

TEST_F(Reading, ShiftBeyondTheWindowHandsOutTheWholeRequest) {
    openHundred(true, "shift 3 7056\n");
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    // Nothing matched: request 3 (sectors 48..73, delivered 3 sectors late, so
    // holding 45..70) comes out whole and repeats what was handed out before.
    // Request 4 starts at sector 70, where its predecessor's last sector now
    // lies at offset 0, outside the search; it too comes out whole.
    ASSERT_EQ(expected.size() + 8 * S, got.size());
    EXPECT_EQ(0, memcmp(got.data(), expected.data(), 52 * S));
    EXPECT_EQ(0, memcmp(&got[52 * S], &expected[45 * S], 26 * S));
    EXPECT_EQ(0, memcmp(&got[78 * S], &expected[70 * S], 26 * S));
    EXPECT_EQ(0, memcmp(&got[104 * S], &expected[96 * S], 4 * S));
}

TEST_F(Reading, SilenceAtTheAlignmentPointCannotBeTold) {
    // With silence around the previous last sector any silent sector matches;
    // the search ends at the expected place (d = 0), the drive's shift goes
    // unnoticed, and from there on the track comes out 400 bytes late: a
    // repeat hidden in the silence.
    openHundred(true, "silence 1040 1060\nshift 3 400\n");
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    ASSERT_EQ(expected.size() + 400, got.size());
    EXPECT_EQ(0, memcmp(got.data(), expected.data(), 60 * S));
    EXPECT_EQ(0, memcmp(&got[60 * S + 400], &expected[60 * S], 40 * S));
}

TEST_F(Reading, TenAttemptsPerRequest) {
    openHundred(true, "fail 2 9\n");
    EXPECT_EQ("", firstDifference(readToEnd(), track())) << "the tenth attempt succeeds";
    std::vector<Request> log = requests();
    ASSERT_EQ(14u, log.size());
    for (size_t i = 1; i <= 10; i++) EXPECT_EQ((Request{1026, 26}), log[i]) << i;
    EXPECT_EQ((Request{1048, 26}), log[11]);
}

TEST_F(Reading, TenFailuresGiveNineAndTheRequestIsTriedAgain) {
    openHundred(true, "fail 2 10\n");
    std::vector<unsigned char> got(30 * S);
    unsigned int n = 0;
    file.lastReadTime = 0xDEADBEEF;
    EXPECT_EQ(ZORV_ERR_CDDA_READ, file.reallyRead(got.data(), 30 * S, &n));
    EXPECT_EQ(26 * S, n) << "the first request's bytes were delivered";
    EXPECT_NE(0xDEADBEEFu, file.lastReadTime) << "the clock is stored after ten failures too";
    EXPECT_EQ(1026u, file.nextSector);
    EXPECT_EQ(74u, file.sectorsLeft);
    EXPECT_EQ(11u, requests().size());

    got.resize(n);
    std::vector<unsigned char> rest = readToEnd();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ("", firstDifference(got, track()));
    EXPECT_EQ((Request{1026, 26}), requests()[11]);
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
// last 2 sectors. It follows the first without overlap and is handed out as
// read (not as silence).
TEST_F(Reading, ShortLastRequestAfterAFreshStartIsDelivered) {
    openHundred(true);
    ASSERT_EQ(ZORV_OK, file.reallySeek(72 * S));
    std::vector<unsigned char> got = readToEnd();
    std::vector<unsigned char> expected = track();
    expected.erase(expected.begin(), expected.begin() + 72 * S);
    EXPECT_EQ("", firstDifference(got, expected));
    EXPECT_EQ((std::vector<Request>{{1072, 26}, {1098, 2}}), requests());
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
