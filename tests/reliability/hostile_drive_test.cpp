// Drives and discs that misbehave, played through the file layer as the host
// does: tables of contents that make no sense, empty tracks, a drive whose
// every request fails, reads that come back short or shifted, and digital
// silence where the alignment looks for its match. Nothing may be read or
// written outside the buffers (the sanitizer build watches), results are the
// documented codes, and what is delivered never exceeds the track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "file_cdda/cdda_file.h"
#include "os_misc/os_misc.h"
#include "sim_client.h"

namespace {

typedef std::vector<unsigned char> Bytes;
const unsigned int S = ZORV::kCddaSectorBytes;

unsigned int clockMs() {
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    return now;
}

class HostileDrive : public zorvcdsim::SimTest {
protected:
    void TearDown() override {
        file.close();
        file.releaseTags();
        ZORV::File::shutDown();
        SimTest::TearDown();
    }

    int openDisc(const std::string& config, bool jitter = true) {
        configure(config);
        int rc = file.init(false, jitter);
        if (rc != ZORV_OK) return rc;
        rc = file.open("/dev/cdrom", 0, false, nullptr);
        file.lastReadTime = clockMs();   // spinning: no spin-up on track selection
        return rc;
    }

    // Reads through the file layer until a result other than 0; that result
    // goes to `*last`.
    Bytes readToEnd(int* last, unsigned int piece = 10000) {
        Bytes out;
        Bytes buffer(piece);
        for (int calls = 0; calls < 100000; calls++) {
            unsigned int got = 0;
            *last = file.read(buffer.data(), 1, piece, &got);
            EXPECT_LE(got, piece);
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
            if (*last != ZORV_OK) break;
        }
        return out;
    }

    ZORV::CddaFile file;
};

// Tables of contents a drive may report. Each row: the configuration, the
// opening's result, and for an opened disc the tracks and their lengths.
struct TocCase {
    const char* name;
    const char* config;
    int openResult;
    std::vector<unsigned int> trackSectors;
};

std::ostream& operator<<(std::ostream& os, const TocCase& c) { return os << c.name; }

const TocCase kTocCases[] = {
    // The second track starts before the first: it has no sectors that can
    // be trusted, and the third is measured from it as given.
    {"lbas_going_backwards", "dev cdrom\ndrive cdrom\ntracks 0 500 300 900\nleadout 1200\n", ZORV_OK,
     {500, 0, 600, 300}},
    {"track_of_zero_sectors", "dev cdrom\ndrive cdrom\ntracks 0 100 100 200\nleadout 300\n", ZORV_OK,
     {100, 0, 100, 100}},
    {"first_track_after_last", "dev cdrom\ndrive cdrom\ntracks 0 100\nheader 5 3\nleadout 300\n",
     ZORV_ERR_CDDA_READ, {}},
    {"track_number_zero", "dev cdrom\ndrive cdrom\ntracks 0 100\nheader 0 2\nleadout 300\n", ZORV_ERR_CDDA_READ, {}},
    {"more_than_99_tracks", "dev cdrom\ndrive cdrom\ntracks 0 100\nheader 1 120\nleadout 300\n", ZORV_ERR_CDDA_READ,
     {}},
    {"entry_that_cannot_be_read", "dev cdrom\ndrive cdrom\ntracks 0 100\nleadout 300\nfail-toc-entry 2 1\n",
     ZORV_ERR_CDDA_READ, {}},
    {"no_disc", "dev cdrom\ndrive cdrom\ntracks 0\nleadout 300\nstatus nodisc\n", ZORV_ERR_CDDA_NODISC, {}},
};

class HostileToc : public HostileDrive, public ::testing::WithParamInterface<TocCase> {};

TEST_P(HostileToc, TracksAreWhatTheDiscCanDeliver) {
    const TocCase& c = GetParam();
    ASSERT_EQ(c.openResult, openDisc(c.config));
    if (c.openResult != ZORV_OK) {
        EXPECT_EQ(nullptr, file.device);
        EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom")) << "a refused disc leaves the drive closed";
        return;
    }
    int tracks = 0;
    ASSERT_EQ(ZORV_OK, file.getNumTracks(&tracks));
    ASSERT_EQ(static_cast<int>(c.trackSectors.size()), tracks);
    for (unsigned int t = 0; t < c.trackSectors.size(); t++) {
        SCOPED_TRACE("track " + std::to_string(t + 1));
        unsigned int length = 0;
        ASSERT_EQ(ZORV_OK, file.getTrackLength(t, &length));
        EXPECT_EQ(c.trackSectors[t] * S, length);
        ASSERT_EQ(ZORV_OK, file.openTrack(t));
        ASSERT_EQ(ZORV_OK, file.seek(0, 0));   // positions count from the track's start
        int last = ZORV_OK;
        Bytes track = readToEnd(&last);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
        EXPECT_EQ(static_cast<size_t>(c.trackSectors[t]) * S, track.size());
        if (c.trackSectors[t] != 0) {
            EXPECT_TRUE(track == truth("/dev/cdrom", file.trackStart, c.trackSectors[t]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, HostileToc, ::testing::ValuesIn(kTocCases),
                         [](const ::testing::TestParamInfo<TocCase>& p) { return p.param.name; });

// The drive goes away after the disc was opened: every request fails. Each
// read reports 9 after its ten attempts, again and again, single or double
// buffered, and the file still closes cleanly.
TEST_F(HostileDrive, DriveThatFailsEveryRequestGives9OnEveryRead) {
    for (bool doubleBuffered : {false, true}) {
        SCOPED_TRACE(doubleBuffered ? "double buffered" : "single buffered");
        ASSERT_EQ(ZORV_OK, openDisc("dev cdrom\ndrive cdrom\ntracks 0 100\nleadout 300\nfail-always\nfail-speed\n"));
        ASSERT_EQ(ZORV_OK, file.openTrack(1));
        if (doubleBuffered) {
            int rc = file.enableDoubleBuffer(8192);
            EXPECT_TRUE(rc == ZORV_OK || rc == ZORV_ERR_CDDA_READ) << rc;
        }
        for (int i = 0; i < 3; i++) {
            int last = ZORV_OK;
            Bytes got = readToEnd(&last);
            EXPECT_EQ(ZORV_ERR_CDDA_READ, last);
            EXPECT_TRUE(got.empty());
        }
        std::vector<ZorvCdSimRead> log = reads("/dev/cdrom");
        EXPECT_GE(log.size(), 10u);
        for (const ZorvCdSimRead& r : log) EXPECT_EQ(1, r.failed);
        EXPECT_EQ(ZORV_OK, file.close());
        EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
        ZORV::File::shutDown();
    }
}

// Requests that succeed but deliver only part of what was asked, or deliver
// it shifted, on every request: the alignment finds nothing or the wrong
// place, but never reads or writes outside its buffers, and the file layer
// hands out no more than the track holds.
struct BadReadCase {
    const char* name;
    const char* extra;
    bool jitter;
};

std::ostream& operator<<(std::ostream& os, const BadReadCase& c) { return os << c.name; }

const BadReadCase kBadReads[] = {
    {"short_reads", "short 1000\n", true},
    {"short_reads_without_correction", "short 5000\n", false},
    {"empty_reads", "short 0\n", true},
    {"every_read_shifted_inside_the_window", "jitter 1 4000 11\n", true},
    {"every_read_shifted_beyond_the_window", "jitter 1 40000 5\n", true},
    {"reads_from_before_the_disc", "shift 1 -9000\nshift 2 -9000\nshift 3 -9000\n", true},
};

class BadReads : public HostileDrive, public ::testing::WithParamInterface<BadReadCase> {};

TEST_P(BadReads, NothingOutsideTheBuffersAndNoMoreThanTheTrack) {
    const BadReadCase& c = GetParam();
    const std::string config = std::string("dev cdrom\ndrive cdrom\ntracks 0 60\nleadout 190\n") + c.extra;
    ASSERT_EQ(ZORV_OK, openDisc(config, c.jitter));
    for (unsigned int piece : {7u, 2352u, 65536u}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(ZORV_OK, file.openTrack(1));
        ASSERT_EQ(ZORV_OK, file.seek(0, 0));
        int last = ZORV_OK;
        Bytes track = readToEnd(&last, piece);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
        EXPECT_LE(track.size(), static_cast<size_t>(130) * S);
        EXPECT_GT(track.size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, BadReads, ::testing::ValuesIn(kBadReads),
                         [](const ::testing::TestParamInfo<BadReadCase>& p) { return p.param.name; });

// Digital silence across the alignment window: every place in it matches
// the previous request's last sector. Where requests overlap, the search
// takes the first match, the expected place, and the track comes out exact,
// also when the drive delivered a request late or early inside the silence.
// Every request after a run's first overlaps its predecessor, so silence at
// the start of a run is no exception. Where a shift cannot be told in the
// silence, nothing but silence may be lost, and nothing may repeat.
Bytes withoutSilence(const Bytes& bytes) {
    Bytes out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        if (bytes[i] || bytes[i + 1] || bytes[i + 2] || bytes[i + 3]) out.insert(out.end(), &bytes[i], &bytes[i] + 4);
    }
    return out;
}

TEST_F(HostileDrive, SilenceAcrossTheAlignmentWindowLosesNothingButSilence) {
    struct SilenceCase {
        const char* name;
        const char* extra;
        bool exact;
    };
    // Track 2 runs from sector 100 to 230; its requests start at track
    // sectors 0, 26, 48, 70, 92 and 114.
    const SilenceCase cases[] = {
        {"overlapping windows silent, exact drive", "silence 145 180\n", true},
        {"overlapping windows silent, late request", "silence 145 180\nshift 3 8\n", true},
        {"overlapping windows silent, early request", "silence 145 180\nshift 3 -400\n", true},
        {"second request's window silent", "silence 120 180\n", true},
        {"whole track silent", "silence 0 300\n", true},
        {"second request's window silent, late request", "silence 120 180\nshift 2 400\n", false},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = std::string("dev cdrom\ndrive cdrom\ntracks 0 100\nleadout 230\n") + c.extra;
        file.close();
        ZORV::CddaFile::shutDown();
        ASSERT_EQ(ZORV_OK, openDisc(config));
        ASSERT_EQ(ZORV_OK, file.openTrack(1));
        int last = ZORV_OK;
        Bytes track = readToEnd(&last, 4704);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
        const Bytes expected = truth("/dev/cdrom", 100, 130);
        if (c.exact) {
            ASSERT_EQ(expected.size(), track.size());
            EXPECT_TRUE(track == expected);
        } else {
            EXPECT_LE(track.size(), expected.size());
            EXPECT_GE(track.size(), expected.size() - 4 * S);
            EXPECT_TRUE(withoutSilence(track) == withoutSilence(expected)) << "sound lost or repeated";
        }
    }
}

}  // namespace

namespace {

// Selecting another track on an open file: what the file layer had buffered
// of the previous track must not be handed out as the new track's start.
TEST_F(HostileDrive, NewTrackNeverStartsWithThePreviousTracksBytes) {
    for (int variant = 0; variant < 3; variant++) {
        const bool jitter = variant != 0;
        const bool doubleBuffered = variant == 2;
        SCOPED_TRACE(variant);
        file.close();
        ZORV::File::shutDown();
        ZORV::CddaFile::shutDown();
        ASSERT_EQ(ZORV_OK, openDisc("dev cdrom\ndrive cdrom\ntracks 0 100 200\nleadout 300\n", jitter));

        for (unsigned int readBefore : {1000u, 2048u, 5000u}) {
            SCOPED_TRACE(readBefore);
            ASSERT_EQ(ZORV_OK, file.openTrack(0));
            // A CD file can seek, and so switch, once a track is selected.
            if (doubleBuffered && !file.fileThread) {
                ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(8192));
            }
            ASSERT_EQ(ZORV_OK, file.seek(0, 0));
            Bytes first(readBefore);
            unsigned int got = 0;
            ASSERT_EQ(ZORV_OK, file.read(first.data(), 1, readBefore, &got));
            Bytes start = truth("/dev/cdrom", 0, 3);
            start.resize(readBefore);
            EXPECT_TRUE(first == start);
            ASSERT_EQ(ZORV_OK, file.openTrack(1));
            ASSERT_EQ(ZORV_OK, file.seek(0, 0));
            // Small reads, as a host reading a few frames at a time does:
            // they are served from the buffer whenever it claims the range.
            Bytes second;
            for (int i = 0; i < 12; i++) {
                unsigned char piece[500];
                ASSERT_EQ(ZORV_OK, file.read(piece, 1, sizeof(piece), &got));
                second.insert(second.end(), piece, piece + got);
            }
            Bytes expected = truth("/dev/cdrom", 100, 3);
            expected.resize(second.size());
            EXPECT_TRUE(second == expected) << "the second track starts with other bytes";
        }
    }
}

}  // namespace
