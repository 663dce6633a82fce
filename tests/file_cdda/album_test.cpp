// One open CD file, every track: a player selects track after track (and
// seeks inside them) on the same file, and each track must come out exactly
// as the disc holds it, whatever the drive shifted.
#include <algorithm>

#include "cdda_fixture.h"

namespace {

using namespace cddatest;

// Tracks of 1 to 10 sectors among longer ones; a 27-sector track ends with a
// short request. Track 1 starts at sector 0, the lead-out follows the last.
const std::vector<unsigned int> kLengths = {30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 27, 49, 1, 26, 100, 53, 2};

std::vector<unsigned int> trackStarts() {
    std::vector<unsigned int> starts;
    unsigned int lba = 0;
    for (unsigned int length : kLengths) {
        starts.push_back(lba);
        lba += length;
    }
    return starts;
}

unsigned int discEnd() {
    unsigned int end = 0;
    for (unsigned int length : kLengths) end += length;
    return end;
}

class Album : public CddaTest {
protected:
    void openAlbum(const std::string& extra, bool jitter = true) {
        configure(zorvcdsim::discConfig("cdrom", trackStarts(), discEnd(), "content ramp\n" + extra));
        ASSERT_EQ(ZORV_OK, file.init(false, jitter));
        ASSERT_EQ(ZORV_OK, file.open("/dev/cdrom", 0, false, nullptr));
    }

    // Reads with File::read in `chunk`-byte calls until the track ends.
    std::vector<unsigned char> readTrackRest(unsigned int chunk) {
        std::vector<unsigned char> out, buffer(chunk);
        for (int calls = 0; calls < 100000; calls++) {
            unsigned int got = 0;
            int rc = file.read(buffer.data(), 1, chunk, &got);
            EXPECT_TRUE(rc == ZORV_OK || rc == ZORV_ERR_FILE_EOF) << "result " << rc;
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            if (rc != ZORV_OK || got == 0) break;
        }
        return out;
    }

    std::vector<unsigned char> trackTruth(unsigned int track) {
        return truth("/dev/cdrom", trackStarts()[track], kLengths[track]);
    }
};

// ---------------------------------------------------------------------------
// The next read after openTrack starts at the track's first byte, whatever
// was read before on the same file.
TEST_F(Album, ReadAfterSelectingATrackStartsAtItsFirstByte) {
    for (bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter correction" : "plain");
        openAlbum("", jitter);
        // Track 2 (1 sector) to its end, then track 11 (10 sectors); then
        // track 16 half read, then track 3.
        selectTrack(1);
        EXPECT_EQ("", firstDifference(readTrackRest(4096), trackTruth(1)));
        selectTrack(10);
        EXPECT_EQ("", firstDifference(readTrackRest(4096), trackTruth(10)));
        selectTrack(15);
        std::vector<unsigned char> half(50 * S);
        unsigned int got = 0;
        ASSERT_EQ(ZORV_OK, file.read(half.data(), 1, static_cast<unsigned int>(half.size()), &got));
        selectTrack(2);
        unsigned int position = 99;
        EXPECT_EQ(ZORV_OK, file.tell(&position));
        EXPECT_EQ(0u, position);
        EXPECT_EQ("", firstDifference(readTrackRest(3000), trackTruth(2)));
        file.close();
        ZORV_OS_CDDA_Shutdown();
    }
}

// A track's last request delivered late leaves nothing behind for the next
// run: neither another track selected on the same file, nor a seek.
TEST_F(Album, LateLastRequestLeavesTheNextRunAlone) {
    // Track 16 (100 sectors) ends with a 12-sector request, request 5.
    struct Case {
        const char* name;
        bool seekInstead;
    } cases[] = {{"next track", false}, {"seek", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openAlbum("shift 5 600\n");
        selectTrack(15);
        EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(15)));
        if (c.seekInstead) {
            ASSERT_EQ(ZORV_OK, file.reallySeek(0));
            EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(15)));
        } else {
            selectTrack(12);
            EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(12)));
        }
        file.close();
        ZORV_OS_CDDA_Shutdown();
    }
}

// A 27-sector track: the second request is the last and holds one new
// sector. Delivered late by more than a sector, inside the window, the
// track's last sector must still come out right.
TEST_F(Album, ShortLastRequestDeliveredLateOrEarlyIsAligned) {
    for (int shift : {2400, 3000, 4704, 7000, 7052, -2400, -4704, -7000, 600, -600}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        openAlbum("shift 2 " + std::to_string(shift) + "\n");
        selectTrack(11);
        std::vector<unsigned char> got = readToEnd(5000);
        EXPECT_EQ("", firstDifference(got, trackTruth(11)));
        // The last request starts early enough to hold the window, and
        // nothing is read past the track's end.
        std::vector<Request> log = requests();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ((Request{trackStarts()[11] + 20, 7}), log[1]);
        for (const Request& r : log) EXPECT_LE(r.lba + static_cast<unsigned int>(r.frames), trackStarts()[12]);
        file.close();
        ZORV_OS_CDDA_Shutdown();
    }
}

// Tracks read one after the other: the first request of a track is aligned
// on the end of the previous track's last request, so its shift is found.
TEST_F(Album, FirstRequestOfAGaplessTrackIsAligned) {
    for (int shift : {216, -216, 2352, -3000, 7000}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        // Requests 1 and 2 read track 12 (27 sectors), request 3 opens
        // track 13.
        openAlbum("shift 3 " + std::to_string(shift) + "\n");
        selectTrack(11);
        EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(11)));
        selectTrack(12);
        EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(12)));
        EXPECT_EQ(trackStarts()[12] - 4, requests()[2].lba) << "it re-reads the end of track 12";
        selectTrack(13);
        EXPECT_EQ("", firstDifference(readToEnd(), trackTruth(13)));
        file.close();
        ZORV_OS_CDDA_Shutdown();
    }
}

// Selecting the track that follows only after a seek, or a track that does
// not follow, starts a new run: nothing of the old one is aligned on.
TEST_F(Album, OnlyATrackThatFollowsOnIsAlignedOnThePreviousRequest) {
    openAlbum("");
    selectTrack(12);
    std::vector<unsigned char> part(10 * S);
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(part.data(), static_cast<unsigned int>(part.size()), &got));
    selectTrack(13);
    EXPECT_EQ(1, file.freshStart) << "the previous track was not read to its end";
    EXPECT_EQ(trackStarts()[13], file.nextSector);
    readToEnd();
    selectTrack(15);
    EXPECT_EQ(1, file.freshStart) << "track 15 lies between";
    readToEnd();
    selectTrack(16);
    EXPECT_EQ(0, file.freshStart);
    EXPECT_LT(file.nextSector, trackStarts()[16]) << "the first request re-reads the end of track 16";
}

// ---------------------------------------------------------------------------
// Whole-album rips through File::read on one open file: every track in turn,
// some seeks inside tracks, checked against the disc byte for byte.
struct AlbumCase {
    const char* name;
    const char* extra;
    unsigned int chunk;    // bytes per File::read
    bool seeks;            // seek inside some tracks
};

std::ostream& operator<<(std::ostream& os, const AlbumCase& c) { return os << c.name; }

// A run's first request is never shifted (nothing precedes it to align
// on; a track that follows on from the last request continues the run);
// every other one may be, the last of a track too. Two shifts in a row
// stay within the re-read sectors: 3 sectors less a frame apart.
const AlbumCase kAlbums[] = {
    {"exact_drive", "", 4096, false},
    {"exact_drive_with_seeks", "", 4096, true},
    {"jitter_a", "shift-run 1 0\njitter 1 3500 11\n", 4096, false},
    {"jitter_b", "shift-run 1 0\njitter 1 3500 12\n", 2352, false},
    {"jitter_c", "shift-run 1 0\njitter 1 3500 13\n", 65536, false},
    {"jitter_every_other", "shift-run 1 0\njitter 2 3500 14\n", 4096, false},
    {"jitter_with_seeks_a", "shift-run 1 0\njitter 1 3500 15\n", 4096, true},
    {"jitter_with_seeks_b", "shift-run 1 0\njitter 1 3500 16\n", 10000, true},
    {"silence_across_tracks", "silence 25 40\nsilence 150 200\nsilence 264 290\n", 4096, false},
    {"silence_across_tracks_with_seeks", "silence 25 40\nsilence 150 200\n", 4096, true},
    {"silence_and_late_requests_outside_it", "silence 0 20\nsilence 150 170\nshift 2 3000\nshift 9 -2000\n", 4096,
     false},
    {"jitter_small_reads", "shift-run 1 0\njitter 1 3500 17\n", 1000, false},
};

class Albums : public Album, public ::testing::WithParamInterface<AlbumCase> {};

TEST_P(Albums, EveryTrackFromOneOpenFile) {
    const AlbumCase& c = GetParam();
    openAlbum(c.extra);
    for (unsigned int track = 0; track < kLengths.size(); track++) {
        SCOPED_TRACE("track " + std::to_string(track + 1));
        selectTrack(track);
        std::vector<unsigned char> expected = trackTruth(track);
        std::vector<unsigned char> got;
        if (c.seeks && kLengths[track] >= 49) {
            // A sixth, then on from two thirds; the 100-sector track: half,
            // then back near its start. Each seek lands outside the last
            // request, where the drive too takes it for a new run.
            unsigned int bytes = kLengths[track] * S;
            bool forward = kLengths[track] != 100;
            unsigned int first = forward ? bytes / 6 : bytes / 2, target = forward ? bytes / 3 * 2 + 100 : 100;
            got.resize(first);
            unsigned int n = 0;
            ASSERT_EQ(ZORV_OK, file.read(got.data(), 1, first, &n));
            ASSERT_EQ(ZORV_OK, file.seek(static_cast<int>(target), 0));
            std::vector<unsigned char> rest = readTrackRest(c.chunk);
            got.insert(got.end(), rest.begin(), rest.end());
            std::vector<unsigned char> head(expected.begin(), expected.begin() + first);
            head.insert(head.end(), expected.begin() + target, expected.end());
            expected = head;
        } else {
            got = readTrackRest(c.chunk);
        }
        EXPECT_EQ("", firstDifference(got, expected));
    }
    // Again from the start, the same file.
    selectTrack(0);
    EXPECT_EQ("", firstDifference(readTrackRest(c.chunk), trackTruth(0)));
}

INSTANTIATE_TEST_SUITE_P(Drives, Albums, ::testing::ValuesIn(kAlbums),
                         [](const ::testing::TestParamInfo<AlbumCase>& p) { return p.param.name; });

}  // namespace
