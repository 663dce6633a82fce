// Opening a disc, its tracks, the table-of-contents tag, and spinning an idle
// drive up when a track is selected.
#include <chrono>

#include "cdda_fixture.h"
#include "clock.h"
#include "failing_pool.h"

namespace {

using namespace cddatest;

// Drives a CD audio file against a simulated drive and checks what opening, selecting a track,
// reading and closing leave behind in the file's own fields, the memory pool and the drive's logs.
// Each disc is a text configuration handed to the simulator; an init and a reallyOpen follow it,
// and a track must be selected before sound can be read. Three calls give things back: reallyClose
// the drive and the buffers, releaseTags the tag list, and ZORV_OS_CDDA_Shutdown the device setup
// shared between files, so the pool is back at zero only after all three.
const std::vector<unsigned int> kTwelveTracks = {0,     13000, 24100, 39000, 51234, 60000,
                                                 71111, 80000, 95000, 110000, 120001, 150000};
// The lead-out at 180000 ends the last track, so a track's length is the next start, or the
// lead-out, less its own start.
const std::string kTwelveTrackDisc = zorvcdsim::discConfig("cdrom", kTwelveTracks, 180000, "content ramp\n");

using Tracks = CddaTest;

TEST_F(Tracks, ConstructedFileHoldsNothing) {
    EXPECT_EQ(nullptr, file.device);
    EXPECT_EQ(nullptr, file.sectorBuffer);
    EXPECT_EQ(nullptr, file.lastSector);
    EXPECT_EQ(0u, file.lastReadTime);
    EXPECT_EQ(0, file.metadataGiven);
    EXPECT_EQ(0, file.jitterCorrection);
    EXPECT_TRUE(file.tags.isLone());
    // Closing needs no earlier open and reports success, while the queries below are refused until
    // a disc is open.
    EXPECT_EQ(ZORV_OK, file.reallyClose());
    int count = 5;
    unsigned int length = 5;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getNumTracks(&count));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getTrackLength(0, &length));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.openTrack(0));
}

TEST_F(Tracks, TwelveTrackDisc) {
    unsigned int length = 0;
    openDisc(kTwelveTrackDisc, true, &length);
    // The opened length is in bytes: 8 x 13000 sectors x 2352 bytes a sector.
    EXPECT_EQ(8 * 13000 * S, length) << "eight times the first track";
    int count = 0;
    EXPECT_EQ(ZORV_OK, file.getNumTracks(&count));
    EXPECT_EQ(12, count);
    EXPECT_EQ(12, file.device->cdToc.trackCount) << "lowered to the number of tracks";
    unsigned int bytes = 0;
    EXPECT_EQ(ZORV_OK, file.getTrackLength(11, &bytes));
    // Indices count from 0, so 11 is the last track and ends at the lead-out: 180000 - 150000 =
    // 30000 sectors. Index 2 ends at its neighbour's start: 39000 - 24100 = 14900.
    EXPECT_EQ(30000 * S, bytes);
    EXPECT_EQ(ZORV_OK, file.getTrackLength(2, &bytes));
    EXPECT_EQ(14900 * S, bytes);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getTrackLength(12, &bytes));
    // The largest index would wrap to 0 if a range check added 1 to it, and then pass for a valid
    // track.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getTrackLength(0xFFFFFFFFu, &bytes));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getTrackLength(0, nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getNumTracks(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.openTrack(12));
    EXPECT_EQ(26u, file.sectorsPerRead);
    EXPECT_EQ(7u, file.overlap);
    EXPECT_EQ(0u, file.sectorsLeft) << "no track is selected by opening";
}

TEST_F(Tracks, SelectingATrackSetsTheReadingState) {
    openDisc(kTwelveTrackDisc, false);
    selectTrack(4);
    EXPECT_EQ(51234u, file.trackStart);
    EXPECT_EQ(51234u, file.nextSector);
    // The track runs up to the start of index 5, which gives 60000 - 51234 = 8766 sectors.
    EXPECT_EQ(60000u - 51234u, file.sectorsLeft);
    EXPECT_EQ((60000u - 51234u) * S, file.length);
    EXPECT_EQ(1, file.freshStart);

    unsigned char first[8];
    unsigned int n = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(first, sizeof(first), &n));
    // The ramp numbers the disc's frames from 1, with 588 frames to a sector, so the first frame
    // of sector 51234 carries 51234 x 588 + 1 = 30125593.
    EXPECT_EQ(51234u * 588 + 1, zorvcdsim::frameAt(first)) << "the track's first frame";

    // Selecting another track restarts there, whatever was left of the request.
    selectTrack(11);
    // The 8-byte read above used up only a sliver of a sector. A pointer or count kept from that
    // request would deliver sound of the old track before the new one.
    EXPECT_EQ(nullptr, file.readPointer);
    EXPECT_EQ(0u, file.bytesLeft);
    ASSERT_EQ(ZORV_OK, file.reallyRead(first, sizeof(first), &n));
    EXPECT_EQ(150000u * 588 + 1, zorvcdsim::frameAt(first));
}

TEST_F(Tracks, TrackBelowTheFirstTrackNumberIsEmpty) {
    // The two tracks get the numbers 2 and 3. Number 1 does not exist on the disc but still takes
    // index 0, so the index stays the track number less 1.
    openDisc(zorvcdsim::discConfig("cdrom", {300, 900}, 1000, "first 2\ncontent ramp\n"), false);
    int count = 0;
    file.getNumTracks(&count);
    EXPECT_EQ(3, count) << "tracks are counted by number";
    // Starts at a value other than 0, so the check below holds only if the call really writes the
    // length.
    unsigned int bytes = 9;
    EXPECT_EQ(ZORV_OK, file.getTrackLength(0, &bytes));
    EXPECT_EQ(0u, bytes);
    selectTrack(1);
    // Index 1 is track number 2: it starts at sector 300 and ends at 900, hence 600 sectors.
    EXPECT_EQ("", firstDifference(readToEnd(), truth("/dev/cdrom", 300, 600)));
}

TEST_F(Tracks, UnknownDriveGivesFive) {
    configure(kTwelveTrackDisc);
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    unsigned int length = 0;
    // The configuration describes only cdrom, so this second drive name is not known to the
    // simulator.
    EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, file.reallyOpen("/dev/cdrom1", &length));
    EXPECT_EQ(nullptr, file.device);
}

// A failed open closes the drive again and gives its buffers back: the file
// layer does not close a file whose open failed.
TEST_F(Tracks, FailedOpenLeavesTheDriveClosed) {
    // The two status cases come back as a missing disc; the four others, a drive that cannot be
    // opened among them, as a read error.
    struct Case {
        const char* extra;
        int result;
    } cases[] = {{"status nodisc\n", ZORV_ERR_CDDA_NODISC},
                 {"status open\n", ZORV_ERR_CDDA_NODISC},
                 {"fail-toc-header\n", ZORV_ERR_CDDA_READ},
                 {"fail-toc-entry 2 1\n", ZORV_ERR_CDDA_READ},
                 {"header 1 120\n", ZORV_ERR_CDDA_READ},
                 {"fail-open\n", ZORV_ERR_CDDA_READ}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        configure(zorvcdsim::discConfig("cdrom", {0, 100, 200}, 300, c.extra));
        ASSERT_EQ(ZORV_OK, file.init(false, true));
        // Taken after init, so that memory held by the device setup until shutdown is not counted
        // against the open.
        int poolBefore = host.pool().bytesInUse;
        unsigned int length = 0;
        EXPECT_EQ(c.result, file.reallyOpen("/dev/cdrom", &length));
        EXPECT_EQ(nullptr, file.device);
        EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
        EXPECT_EQ(poolBefore, host.pool().bytesInUse);
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.openTrack(0));
        // The next round describes another disc, so the device setup is dropped here and built
        // again by that round's init.
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(Tracks, ReopenAfterAFailedOpenWorks) {
    openDisc(kTwelveTrackDisc, true);
    // One file object goes through a good open, a close, a failed open and another good open.
    // State left over from either of the first two opens would show in the last.
    file.reallyClose();
    configure(zorvcdsim::discConfig("cdrom", {0, 100}, 200, "status nodisc\n"));
    ZORV_OS_CDDA_Shutdown();
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    unsigned int length = 0;
    EXPECT_EQ(ZORV_ERR_CDDA_NODISC, file.reallyOpen("/dev/cdrom", &length));
    configure(zorvcdsim::discConfig("cdrom", {0, 100}, 200));
    ZORV_OS_CDDA_Shutdown();
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    EXPECT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", &length));
    // 8 x the first track's 100 sectors, so the length comes from the new disc and not from the
    // twelve-track one.
    EXPECT_EQ(800 * S, length);
}

TEST_F(Tracks, CloseGivesEverythingBackButTheTags) {
    openDisc(kTwelveTrackDisc, true);
    ASSERT_NE(nullptr, file.sectorBuffer);
    ASSERT_NE(nullptr, file.lastSector);
    // One request is 26 sectors x 2352 bytes = 61152. The block may be larger, since the reading
    // state lives in it too, so this is a lower bound.
    EXPECT_LE(61152, host.pool().getSize(file.sectorBuffer, "test", 0)) << "one request, and the reading state";
    EXPECT_EQ(2352, host.pool().getSize(file.lastSector, "test", 0));
    Metadata* tags = nullptr;
    // The tag is only made on this call, so it has to come before the close for there to be a tag
    // that can outlive it.
    ASSERT_EQ(ZORV_OK, file.getMetadata(&tags));
    EXPECT_EQ(ZORV_OK, file.reallyClose());
    EXPECT_EQ(nullptr, file.device);
    EXPECT_EQ(nullptr, file.sectorBuffer);
    EXPECT_EQ(nullptr, file.lastSector);
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
    int numTags = 0;
    tags->getNumTags(&numTags, nullptr);
    EXPECT_EQ(1, numTags) << "the tags stay";
    // The list still holds memory after the close; without this call the pool would not reach zero
    // below.
    file.releaseTags();
    ZORV_OS_CDDA_Shutdown();
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(Tracks, OpeningAgainWithoutCloseGivesTheFirstOpenBack) {
    // Appends a second drive with a two-track disc of its own, so that the count read at the end
    // tells which disc is open.
    openDisc(kTwelveTrackDisc + "dev cdrom1\ndrive cdrom1\ntracks 0 100\nleadout 200\n", true);
    int afterFirstOpen = host.pool().bytesInUse;
    ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom1", nullptr));
    // Both opens ask for the same jitter setting and need equally large blocks, so an unchanged
    // total means that the first open's blocks went back.
    EXPECT_EQ(afterFirstOpen, host.pool().bytesInUse);
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
    EXPECT_EQ(1, sim.openDescriptors("/dev/cdrom1"));
    int count = 0;
    file.getNumTracks(&count);
    EXPECT_EQ(2, count);
}

TEST_F(Tracks, LengthOfAVeryLongFirstTrackIsHeldAtTheLargestValue) {
    unsigned int length = 0;
    // 8 x 228262 sectors x 2352 bytes would pass 2^32.
    openDisc(zorvcdsim::discConfig("cdrom", {0, 228262}, 300000), false, &length);
    // The product is 4294977792, which is 10496 past 2^32. Plain 32-bit arithmetic would report a
    // length of 10496 bytes.
    EXPECT_EQ(0xFFFFFFFFu, length);
    file.reallyClose();
    openDisc(zorvcdsim::discConfig("cdrom", {0, 228261}, 300000), false, &length);
    // One sector less gives 4294958976, which is 8320 below 2^32, so the exact value must come
    // through unclamped.
    EXPECT_EQ(8u * 228261u * 2352u, length);
}

TEST_F(Tracks, WithoutJitterCorrectionNoAlignmentBufferIsTaken) {
    openDisc(kTwelveTrackDisc, false);
    EXPECT_NE(nullptr, file.sectorBuffer);
    EXPECT_EQ(nullptr, file.lastSector);
}

TEST_F(Tracks, TableOfContentsTagOncePerOpen) {
    openDisc(kTwelveTrackDisc, true);
    Metadata* tags = nullptr;
    ASSERT_EQ(ZORV_OK, file.getMetadata(&tags));
    EXPECT_EQ(&file.tags, tags) << "the list itself, not a copy";
    // The tag is handed out once for each open. A second request finds nothing new and says so,
    // rather than adding the tag again.
    EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, file.getMetadata(&tags));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getMetadata(nullptr));

    ZORV_TAG tag;
    ASSERT_EQ(ZORV_OK, tags->getTag("CDTOC", 0, &tag));
    EXPECT_EQ(9, tag.tagType);
    EXPECT_EQ(7, tag.dataType);
    // The data is 301 four-byte integers: the track count, then three arrays of 100 for minutes,
    // seconds and frames. That puts the first track's values at words 1, 101 and 201.
    ASSERT_EQ(1204u, tag.dataLength);
    EXPECT_EQ(0, memcmp(tag.tagData, &file.device->cdToc, 1204));
    const int* words = static_cast<const int*>(tag.tagData);
    EXPECT_EQ(12, words[0]) << "the number of tracks";
    // Track 1 starts at 00:02:00 as the drive reports it.
    EXPECT_EQ(0, words[1]);
    // Disc addresses in minutes, seconds and frames count from two seconds before sector 0, so a
    // track at sector 0 reads 00:02:00.
    EXPECT_EQ(2, words[101]);
    EXPECT_EQ(0, words[201]);

    file.reallyClose();
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getMetadata(&tags));
    ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", nullptr));
    ASSERT_EQ(ZORV_OK, file.getMetadata(&tags));
    int numTags = 0, numUpdated = 0;
    tags->getNumTags(&numTags, &numUpdated);
    EXPECT_EQ(1, numTags) << "the new tag replaces the old one";
    EXPECT_EQ(1, numUpdated);
    // Asks for an updated tag without naming it, and so gets the one that the second open put in
    // place.
    ASSERT_EQ(ZORV_OK, tags->getTag(nullptr, -1, &tag));
    EXPECT_EQ(12, static_cast<const int*>(tag.tagData)[0]);
}

TEST_F(Tracks, NoSpinUpWithinFiveSecondsOfTheLastRequest) {
    openDisc(kTwelveTrackDisc, true);
    // Four seconds of idling stays under the five-second limit, so openTrack must neither touch
    // the drive nor move the stored time.
    file.lastReadTime = clockMs() - 4000;
    unsigned int before = file.lastReadTime;
    ASSERT_EQ(ZORV_OK, file.openTrack(3));
    EXPECT_TRUE(speeds("/dev/cdrom").empty());
    EXPECT_TRUE(reads("/dev/cdrom").empty());
    EXPECT_EQ(before, file.lastReadTime);
}

// The one test that pays for a real spin-up (about a second).
TEST_F(Tracks, IdleDriveIsSpunUpBeforeTheTrack) {
    openDisc(kTwelveTrackDisc, true);
    file.lastReadTime = clockMs() - 6000;
    auto t0 = zorvtest::Clock::now();
    ASSERT_EQ(ZORV_OK, file.openTrack(2));
    auto elapsedMs = zorvtest::msSince(t0);
    unsigned int after = clockMs();

    EXPECT_GE(elapsedMs, 999) << "reads go on for a second";
    std::vector<ZorvCdSimSpeed> speedLog = speeds("/dev/cdrom");
    ASSERT_EQ(1u, speedLog.size());
    EXPECT_EQ(4, speedLog[0].speed);
    std::vector<ZorvCdSimRead> log = reads("/dev/cdrom");
    ASSERT_GE(log.size(), 2u);
    // 1000 ms / 20 ms = 50 reads, plus the one at the very start.
    EXPECT_LE(log.size(), 51u) << "one read every 20 ms at most";
    EXPECT_LE(speedLog[0].timeUs, log[0].timeUs) << "the speed is set first";
    for (size_t i = 0; i < log.size(); i++) {
        // The spin-up reads the track's first sector over and over, one sector at a time, and does
        // not advance.
        EXPECT_EQ(24100u, log[i].lba);
        EXPECT_EQ(1, log[i].frames);
        if (i > 0) {
            EXPECT_GE(log[i].timeUs - log[i - 1].timeUs, 19000u) << "a 20 ms sleep between reads";
        }
    }
    // A time stored before the spin-up would lie about 1000 ms back.
    EXPECT_LE(after - file.lastReadTime, 50u) << "the clock is stored after the spin-up";
    EXPECT_EQ(0u, file.bytesLeft) << "what the spin-up read is not delivered";

    // The spin-up counts as use: the track can be selected again at once.
    ASSERT_EQ(ZORV_OK, file.openTrack(2));
    // The count is still 1 because the fresh time makes the drive count as busy, so no second
    // speed request is sent.
    EXPECT_EQ(1u, speeds("/dev/cdrom").size());
    std::vector<unsigned char> head(S);
    unsigned int n = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(head.data(), S, &n));
    EXPECT_EQ(truth("/dev/cdrom", 24100, 1), head);
}

TEST_F(Tracks, SpinUpIgnoresAFailingSpeedRequest) {
    openDisc(kTwelveTrackDisc + "fail-speed\n", false);
    // An idle time of 2^31 ms turns negative as a signed integer. The spin-up happens only if the
    // difference is compared as unsigned.
    file.lastReadTime = clockMs() - 0x80000000u;
    ASSERT_EQ(ZORV_OK, file.openTrack(0));
    // The simulator logs the request although it fails, and the reads follow all the same.
    EXPECT_EQ(1u, speeds("/dev/cdrom").size());
    EXPECT_GE(reads("/dev/cdrom").size(), 2u);
}

TEST_F(Tracks, JitterSettingAppliesFromTheNextOpen) {
    openDisc(kTwelveTrackDisc, false);
    // Changes the setting while the disc is open, which must leave the running file's buffers
    // alone.
    ASSERT_EQ(ZORV_OK, file.init(false, true));
    EXPECT_EQ(nullptr, file.lastSector) << "the alignment buffer is only taken at open";
    file.reallyClose();
    ASSERT_EQ(ZORV_OK, file.reallyOpen("/dev/cdrom", nullptr));
    EXPECT_NE(nullptr, file.lastSector);
}

// The setting is each file's: a host that opens a new file for its second
// disc gives it the setting again with its own init; a file never given it
// reads uncorrected, though the device table was set up by another file.
TEST_F(Tracks, JitterSettingIsEachFilesOwn) {
    openDisc(kTwelveTrackDisc, true);
    EXPECT_NE(nullptr, file.lastSector);
    CddaFile second;
    ASSERT_EQ(ZORV_OK, second.reallyOpen("/dev/cdrom", nullptr));
    EXPECT_EQ(nullptr, second.lastSector) << "never given the setting";
    second.reallyClose();
    ASSERT_EQ(ZORV_OK, second.init(false, true));
    ASSERT_EQ(ZORV_OK, second.reallyOpen("/dev/cdrom", nullptr));
    EXPECT_NE(nullptr, second.lastSector);
    second.reallyClose();
    second.releaseTags();
}

TEST(CddaMemory, EveryFailedAllocationAtOpenGivesFortyAndLeavesNothing) {
    zorvcdsim::Control sim = zorvcdsim::findControl();
    ASSERT_TRUE(sim.loaded());
    ASSERT_EQ(0, sim.configure(zorvcdsim::discConfig("cdrom", {0, 100}, 200).c_str(), nullptr, 0));
    for (bool jitter : {false, true}) {
        // Each run uses a new file and ends with a shutdown, so no allocation is carried over into
        // the next run. The returned flag says whether the run ended in an allowed way.
        auto result = zorvtest::sweepAllocationFailures([jitter](zorvtest::FailingPool& pool, int) {
            ZORV::CddaFile file;
            int rc = file.init(false, jitter);
            bool acceptable = rc == ZORV_ERR_MEMORY;
            if (rc == ZORV_OK) {
                rc = file.reallyOpen("/dev/cdrom", nullptr);
                acceptable = rc == ZORV_OK || rc == ZORV_ERR_MEMORY;
                // Running out of memory must leave no half-open device behind.
                if (rc == ZORV_ERR_MEMORY) acceptable = acceptable && file.device == nullptr;
                ZORV::Metadata* tags = nullptr;
                if (rc == ZORV_OK) {
                    // A refused tag is reported and can be asked for again.
                    int tagResult = file.getMetadata(&tags);
                    if (tagResult == ZORV_ERR_MEMORY) {
                        // With memory available again the same request must succeed, so a refused
                        // tag must not have been marked as given.
                        pool.stopFailing();
                        tagResult = file.getMetadata(&tags);
                    }
                    acceptable = tagResult == ZORV_OK && tags == &file.tags;
                }
                // Also reached after a failed open, where there is no device left and the close
                // has nothing to undo.
                file.reallyClose();
                file.releaseTags();
            }
            ZORV::ZORV_OS_CDDA_Shutdown();
            return acceptable;
        });
        // The record, the path, one request buffer and three tag blocks make 6. Jitter correction
        // adds the alignment buffer, which makes 7.
        EXPECT_EQ(jitter ? 7 : 6, result.failingRuns) << "record, path, buffers, and the tag's three blocks";
    }
    sim.configure("", nullptr, 0);
}

}  // namespace
