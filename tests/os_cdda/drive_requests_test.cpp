// Requests to an open drive: the table of contents in sectors and in MSF
// form, raw audio sectors, the speed and the disc status.
#include <linux/cdrom.h>

#include <climits>
#include <cstring>

#include "sim_client.h"

namespace {

using namespace ZORV;
using zorvcdsim::SimTest;

// Track starts of a 12-track disc and its lead-out.
const std::vector<unsigned int> kTwelveTracks = {0,     13000, 24100, 39000, 51234, 60000,
                                                 71111, 80000, 95000, 110000, 120001, 150000};
// Ends the last track, whose length is 180000 - 150000 = 30000 sectors.
const unsigned int kTwelveLeadout = 180000;

// Opens one simulated drive per configuration and sends requests to it. ReadTocRaw fills two
// tables in one call: sector positions in the caller's ZORV_CDDA_TOC and minute, second and frame
// in the device's own cdToc.
class DriveRequests : public SimTest {
protected:
    // The order matters: Init scans what configure() has set up, and OpenDevice finds only scanned
    // drives. A test that calls this a second time must call ZORV_OS_CDDA_Shutdown first, or Init
    // keeps the old table.
    void openDrive(const std::string& config, const char* path = "/dev/cdrom") {
        configure(config);
        ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
        ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(const_cast<char*>(path), &device));
    }
    // Points into the layer's table, so it is valid only until Shutdown; openDrive() sets it anew.
    ZORV_CDDA_DEVICE* device = nullptr;
};

TEST_F(DriveRequests, TwelveTrackDiscFillsBothTables) {
    openDrive(zorvcdsim::discConfig("cdrom", kTwelveTracks, kTwelveLeadout, "msf 3 9 8 7\n"));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    const ZORV_CDDA_TOC& toc = device->toc;
    // Twelve tracks and the lead-out, which takes the entry after the last track. Both tables
    // count it.
    EXPECT_EQ(13, toc.entryCount);
    EXPECT_EQ(13, device->cdToc.trackCount);
    for (int t = 1; t <= 12; t++) {
        SCOPED_TRACE(t);
        unsigned int start = kTwelveTracks[t - 1];
        unsigned int next = t < 12 ? kTwelveTracks[t] : kTwelveLeadout;
        EXPECT_EQ(t, toc.trackNumber[t - 1]);
        EXPECT_EQ(start, toc.startLba[t - 1]);
        // A length is the distance to the next start: track 2 has 24100 - 13000 = 11100 sectors,
        // and track 12 is measured against the lead-out.
        EXPECT_EQ(next - start, toc.lengthSectors[t - 1]);
        if (t != 3) {
            // 75 frames make a second and 4500 a minute, so 150 frames are the 2 s. Track 2 starts
            // at 13000, giving 13150, or 2 min 55 s 25 frames.
            unsigned int a = start + 150;   // the simulated drive reports addresses with the 2 s lead-in
            EXPECT_EQ(static_cast<int>(a / 4500), device->cdToc.minute[t - 1]);
            EXPECT_EQ(static_cast<int>(a / 75 % 60), device->cdToc.second[t - 1]);
            EXPECT_EQ(static_cast<int>(a % 75), device->cdToc.frame[t - 1]);
        }
    }
    // MSF values are the drive's, not computed from the LBA.
    EXPECT_EQ(9, device->cdToc.minute[2]);
    EXPECT_EQ(8, device->cdToc.second[2]);
    EXPECT_EQ(7, device->cdToc.frame[2]);
    EXPECT_EQ(kTwelveLeadout, toc.startLba[12]);
    EXPECT_EQ(static_cast<int>((kTwelveLeadout + 150) / 4500), device->cdToc.minute[12]);
    EXPECT_EQ(static_cast<int>((kTwelveLeadout + 150) % 75), device->cdToc.frame[12]);
}

TEST_F(DriveRequests, CdTocRecordHasTheDataLayout) {
    // 170 is the track number Linux uses for the lead-out. The three minutes differ, so each one
    // read below identifies its place in the array.
    openDrive(zorvcdsim::discConfig("cdrom", {0, 4500}, 9000, "msf 1 0 2 0\nmsf 2 1 2 0\nmsf 170 2 2 0\n"));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&device->cdToc);
    // Assembles a 32-bit value with the lowest byte first. The record is a count followed by three
    // arrays of 100 four-byte values, hence minutes from 4, seconds from 404 and frames from 804.
    auto word = [raw](int offset) {
        return static_cast<int>(raw[offset] | raw[offset + 1] << 8 | raw[offset + 2] << 16 | raw[offset + 3] << 24);
    };
    EXPECT_EQ(3, word(0));
    EXPECT_EQ(0, word(4));       // minute of track 1
    EXPECT_EQ(1, word(8));       // minute of track 2
    EXPECT_EQ(2, word(12));      // minute of the lead-out
    EXPECT_EQ(2, word(404));     // second of track 1
    EXPECT_EQ(2, word(404 + 8)); // second of the lead-out
    EXPECT_EQ(0, word(804));     // frame of track 1
}

TEST_F(DriveRequests, FirstTrackAboveOnePlacesEntriesByNumber) {
    openDrive(zorvcdsim::discConfig("cdrom", {500, 2000, 3000}, 4000, "first 3\n"));
    // Entries of an earlier disc must not survive below the first track.
    device->toc.startLba[0] = 77;
    device->toc.lengthSectors[1] = 77;
    device->cdToc.minute[0] = 77;
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    const ZORV_CDDA_TOC& toc = device->toc;
    // The count is the last track number, 5, plus the lead-out, so it includes the two empty
    // entries below track 3.
    EXPECT_EQ(6, toc.entryCount);
    EXPECT_EQ(6, device->cdToc.trackCount);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, toc.trackNumber[i]);
        EXPECT_EQ(0u, toc.startLba[i]);
        EXPECT_EQ(0u, toc.lengthSectors[i]);
        EXPECT_EQ(0, device->cdToc.minute[i]);
    }
    // Track n sits at index n - 1 whatever the first track is: track 3 at index 2, track 5 at 4
    // and the lead-out at 5. Track 3 is 2000 - 500 = 1500 sectors long.
    EXPECT_EQ(3, toc.trackNumber[2]);
    EXPECT_EQ(500u, toc.startLba[2]);
    EXPECT_EQ(1500u, toc.lengthSectors[2]);
    EXPECT_EQ(1000u, toc.lengthSectors[4]);
    EXPECT_EQ(4000u, toc.startLba[5]);
}

// 99 tracks and the lead-out use all 100 entries. Track 99 starts at 9800 and ends at 9900, so
// index 98 holds a length of 100 and index 99 the lead-out.
TEST_F(DriveRequests, NinetyNineTracksFillTheTablesExactly) {
    std::vector<unsigned int> starts;
    for (unsigned int t = 0; t < 99; t++) starts.push_back(t * 100);
    openDrive(zorvcdsim::discConfig("cdrom", starts, 9900));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    EXPECT_EQ(100, device->toc.entryCount);
    EXPECT_EQ(99, device->toc.trackNumber[98]);
    EXPECT_EQ(100u, device->toc.lengthSectors[98]);
    EXPECT_EQ(9900u, device->toc.startLba[99]);
}

// Track numbers a CD cannot carry would index outside the 100-entry tables: the
// whole table of contents is refused and nothing is stored.
TEST_F(DriveRequests, TrackNumbersOutsideOneToNinetyNineAreRefused) {
    struct Case {
        // Covers a last track above 99, a first track of 0, which would land at index -1, and a
        // first track after the last.
        int first, last;
    } cases[] = {{1, 100}, {1, 255}, {0, 5}, {0, 0}, {7, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        // Drops the table of the previous case so that openDrive() scans and opens the new one. In
        // the first round there is nothing to drop, which Shutdown accepts.
        ZORV_OS_CDDA_Shutdown();
        openDrive(zorvcdsim::discConfig("cdrom", {0, 100, 200}, 300,
                                        "header " + std::to_string(c.first) + " " + std::to_string(c.last) + "\n"));
        ZORV_CDDA_TOC toc;
        // A recognisable fill: startLba must still read 0x5A5A5A5A afterwards, and the two counts
        // set to 4 must stay 4.
        memset(&toc, 0x5A, sizeof(toc));
        toc.entryCount = 4;
        device->cdToc.trackCount = 4;
        EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadTocRaw(device, &toc));
        EXPECT_EQ(4, toc.entryCount);
        EXPECT_EQ(4, device->cdToc.trackCount);
        EXPECT_EQ(0x5A5A5A5Au, toc.startLba[0]);
    }
}

TEST_F(DriveRequests, FailedTocRequestsKeepWhatWasStored) {
    openDrive(zorvcdsim::discConfig("cdrom", {0, 100, 200, 300, 400, 500}, 600, "fail-toc-entry 5 2\n"));
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    // Without the failure it would be 7, with the lead-out. The count is stored before the entries
    // are read, so after an error it does not say how many entries are filled in.
    EXPECT_EQ(6, device->toc.entryCount) << "the last track number, from the header";
    EXPECT_EQ(4, device->toc.trackNumber[3]);
    EXPECT_EQ(300u, device->toc.startLba[3]);
    EXPECT_EQ(0, device->toc.trackNumber[4]);

    ZORV_OS_CDDA_Shutdown();
    // Here the lead-out request fails, after both tracks have been stored.
    openDrive(zorvcdsim::discConfig("cdrom", {0, 100}, 600, "fail-toc-entry 170 1\n"));
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    EXPECT_EQ(100u, device->toc.startLba[1]);

    ZORV_OS_CDDA_Shutdown();
    openDrive(zorvcdsim::discConfig("cdrom", {0, 100}, 600, "fail-toc-header\n"));
    // The header is read first; when that fails, not even the count changes.
    device->toc.entryCount = 42;
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
    EXPECT_EQ(42, device->toc.entryCount);
}

TEST_F(DriveRequests, TocOfAClosedDriveFails) {
    openDrive(zorvcdsim::discConfig("cdrom", {0, 100}, 600));
    // The record survives the close, so passing it on is allowed; the request fails because the
    // descriptor is closed.
    ZORV_OS_CDDA_CloseDevice(device);
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadTocRaw(device, &device->toc));
}

TEST_F(DriveRequests, ReadSectorsFillsExactlyTheRequest) {
    openDrive(zorvcdsim::discConfig("cdrom", {0, 1000}, 2000, "content ramp\n"));
    // 26 sectors of 2352 bytes are 61152 bytes. The 16 bytes behind them keep their 'g' unless the
    // read runs over.
    std::vector<char> buffer(26 * kCddaSectorBytes + 16, 'g');
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadSectors(device, buffer.data(), 1500, 26));
    std::vector<unsigned char> expected = truth("/dev/cdrom", 1500, 26);
    EXPECT_EQ(61152u, expected.size());
    EXPECT_EQ(0, memcmp(buffer.data(), expected.data(), expected.size()));
    EXPECT_EQ('g', buffer[61152]) << "nothing written past the request";

    std::vector<ZorvCdSimRead> log = reads("/dev/cdrom");
    // The 26 sectors go to the drive as one request, with the start sector passed on unchanged.
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(1500u, log[0].lba);
    EXPECT_EQ(26, log[0].frames);
}

TEST_F(DriveRequests, FailedReadLeavesTheRequestZeroed) {
    openDrive(zorvcdsim::discConfig("cdrom", {0, 1000}, 2000, "fail-always\n"));
    std::vector<char> buffer(3 * kCddaSectorBytes + 1, 'g');
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadSectors(device, buffer.data(), 10, 3));
    // The whole requested range must be zero, so a caller that plays the buffer despite the error
    // gets silence and not old data. ASSERT stops at the first wrong byte rather than reporting
    // thousands.
    for (int i = 0; i < 3 * kCddaSectorBytes; i++) ASSERT_EQ(0, buffer[static_cast<size_t>(i)]) << i;
    EXPECT_EQ('g', buffer.back());
}

TEST_F(DriveRequests, DriveRefusesReadsPastTheDiscAndOversizedRequests) {
    openDrive(zorvcdsim::discConfig("cdrom", {0, 1000}, 2000));
    // Large enough for the 76-sector request as well, since even a failed read clears the range
    // asked for.
    std::vector<char> buffer(76 * kCddaSectorBytes);
    // 1990 + 26 = 2016 runs past the lead-out at 2000. The next two calls mark the size limit: 76
    // sectors in one request are refused, 75 are read.
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadSectors(device, buffer.data(), 1990, 26));
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadSectors(device, buffer.data(), 0, 76));
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadSectors(device, buffer.data(), 0, 75));
}

TEST_F(DriveRequests, SpeedIsTheRequestArgument) {
    openDrive(zorvcdsim::discConfig("cdrom", {0}, 100) + "dev cdrom1\ndrive cdrom1\ntracks 0\nfail-speed\n");
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_SetSpeed(device, 4));
    // Zero is handed to the drive like any other speed, so the log must show it as a second entry.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_SetSpeed(device, 0));
    std::vector<ZorvCdSimSpeed> log = speeds("/dev/cdrom");
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(4, log[0].speed);
    EXPECT_EQ(0, log[1].speed);

    ZORV_CDDA_DEVICE* failing = nullptr;
    // Opened alongside the first drive; "fail-speed" belongs to this drive's section, so the first
    // one is not affected.
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(const_cast<char*>("/dev/cdrom1"), &failing));
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_SetSpeed(failing, 4));
}

TEST_F(DriveRequests, UnitIsReadyOnlyWithADiscInTheCurrentSlot) {
    struct Case {
        const char* status;
        bool ready;
    } cases[] = {{"ok", true}, {"nodisc", false}, {"open", false}, {"fail", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ZORV_OS_CDDA_Shutdown();
        openDrive(zorvcdsim::discConfig("cdrom", {0}, 100, std::string("status ") + c.status + "\n"));
        EXPECT_EQ(c.ready, ZORV_OS_CDDA_TestUnitReady(device));
        // The drive must be asked about the current slot. Linux defines CDSL_CURRENT as INT_MAX,
        // and the second check pins that value.
        EXPECT_EQ(static_cast<long>(CDSL_CURRENT), sim.lastStatusArg("/dev/cdrom"));
        EXPECT_EQ(static_cast<long>(INT_MAX), sim.lastStatusArg("/dev/cdrom"));
    }
}

}  // namespace
