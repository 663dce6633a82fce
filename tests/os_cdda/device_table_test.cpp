// The device table: which /dev entries are drives, the 8-slot limit, the
// queries, opening and closing, and the scan's life cycle.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <unistd.h>

#include <cstring>

#include "failing_pool.h"
#include "sim_client.h"

namespace {

using namespace ZORV;
using zorvcdsim::SimTest;

class DeviceTable : public SimTest {
protected:
    // Gives the path, or "error" and the result code, so one string comparison covers both
    // outcomes.
    std::string pathAt(int index) {
        char name[64];
        // The name call adds no terminator when the text fills its limit, so the zeros are what
        // ends a shorter copy.
        memset(name, 0, sizeof(name));
        int rc = ZORV_OS_CDDA_GetDeviceName(index, name, sizeof(name), nullptr, 0, nullptr, 0);
        return rc == ZORV_OK ? std::string(name) : "error " + std::to_string(rc);
    }
    // The count query scans by itself when no scan has been made, so a test may call this without
    // Init. A count left at -1 gives an empty list.
    std::vector<std::string> allPaths() {
        int count = -1;
        EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_GetNumDevices(&count));
        std::vector<std::string> paths;
        for (int i = 0; i < count; i++) paths.push_back(pathAt(i));
        return paths;
    }
};

// The match starts at the first letter, minds case and allows nothing after the digits. "cdrom"
// counts without a number, "sr" does not.
TEST_F(DeviceTable, CdromOrSrFollowedByDigitsIsADrive) {
    configure("dev null cdrom cdrw cdroms cdrom1 scd0 sr0 cdrom12 cdrom1a Cdrom2 cdro sr sr1x sr12 Sr3 ssr4\n");
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    EXPECT_EQ((std::vector<std::string>{"/dev/cdrom", "/dev/cdrom1", "/dev/sr0", "/dev/cdrom12", "/dev/sr12"}),
              allPaths());
}

TEST_F(DeviceTable, AtMostEightDrivesInDirectoryOrder) {
    // Ten names in falling order tell the first eight listed from the eight lowest: cdrom1 and
    // cdrom0 are the ones dropped.
    configure("dev cdrom9 cdrom8 cdrom7 cdrom6 cdrom5 cdrom4 cdrom3 cdrom2 cdrom1 cdrom0\n");
    EXPECT_EQ((std::vector<std::string>{"/dev/cdrom9", "/dev/cdrom8", "/dev/cdrom7", "/dev/cdrom6",
                                        "/dev/cdrom5", "/dev/cdrom4", "/dev/cdrom3", "/dev/cdrom2"}),
              allPaths());
    EXPECT_EQ("error 36", pathAt(8));
}

TEST_F(DeviceTable, IndexOutsideTheKnownDrivesIsRefused) {
    configure("dev cdrom cdrom1\n");
    // With two drives, 2 is the first empty slot, 7 the last slot of the table and 8 the first
    // index past it; all are refused alike.
    for (int index : {-1, 2, 3, 7, 8, 100}) EXPECT_EQ("error 36", pathAt(index)) << index;
}

TEST_F(DeviceTable, NameBuffersGetAtMostTheirLimit) {
    configure("dev cdrom cdrom1\n");
    char name[32], scsi[8], deviceName[8];
    memset(name, 'x', sizeof(name));
    memset(scsi, 'x', sizeof(scsi));
    memset(deviceName, 'x', sizeof(deviceName));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_GetDeviceName(1, name, 32, scsi, 8, deviceName, 4));
    EXPECT_STREQ("/dev/cdrom1", name);
    // All 8 bytes are compared because the text has no terminator: a limit of 4 writes "/dev" and
    // leaves the other four as they were.
    EXPECT_EQ(0, memcmp(deviceName, "/devxxxx", 8)) << "four characters and no terminator";
    EXPECT_EQ(0, memcmp(scsi, "xxxxxxxx", 8)) << "the SCSI name is not used on this platform";

    memset(name, 'x', sizeof(name));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_GetDeviceName(0, name, 0, nullptr, 0, deviceName, 0));
    EXPECT_EQ('x', name[0]) << "a zero limit writes nothing";
    // A null buffer is skipped even when its limit is not zero, so a caller can ask for just the
    // parts it wants.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_GetDeviceName(0, nullptr, 32, nullptr, 0, nullptr, 32));
}

TEST_F(DeviceTable, UnlistableDirectoryLeavesTheLayerUninitialised) {
    configure("dev-unlistable\n");
    EXPECT_EQ(ZORV_ERR_CDDA_NODEVICES, ZORV_OS_CDDA_Init(false));
    int count = -1;
    // After a failed scan the two queries differ: the count answers ZORV_OK with 0, while the name
    // query returns the scan's error.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_GetNumDevices(&count));
    EXPECT_EQ(0, count);
    char name[32];
    EXPECT_EQ(ZORV_ERR_CDDA_NODEVICES, ZORV_OS_CDDA_GetDeviceName(0, name, 32, nullptr, 0, nullptr, 0));

    // The next query tries again.
    configure("dev cdrom\n");
    EXPECT_EQ((std::vector<std::string>{"/dev/cdrom"}), allPaths());
}

TEST_F(DeviceTable, ScanRunsOnceUntilShutdown) {
    configure("dev cdrom\n");
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(true));
    // Changes the listing after the table was filled; the second Init succeeds but keeps the old
    // table.
    configure("dev cdrom cdrom1\n");
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    EXPECT_EQ(1u, allPaths().size()) << "drives attached later are not seen";
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Shutdown());
    EXPECT_EQ(2u, allPaths().size()) << "a query after shutdown scans again";
}

TEST_F(DeviceTable, ShutdownWithoutScanDoesNothing) {
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Shutdown());
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_Shutdown());
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(DeviceTable, ShutdownGivesEveryRecordBack) {
    configure("dev cdrom cdrom1 cdrom2\n");
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    // Strictly more than three records, because each drive's path is allocated as well.
    EXPECT_GT(host.pool().bytesInUse, 3 * static_cast<int>(sizeof(ZORV_CDDA_DEVICE)));
    ZORV_OS_CDDA_Shutdown();
    EXPECT_EQ(0, host.pool().bytesInUse);
}

TEST_F(DeviceTable, IsDeviceNameNeedsTheFullPrefix) {
    // This check is looser than the scan for cdrom names: "/dev/cdroms" passes here though the
    // scan leaves cdroms out. For sr names, digits must follow up to the end.
    struct Case {
        const char* name;
        bool drive;
    } cases[] = {{"/dev/cdrom1", true}, {"/dev/cdrom", true}, {"/dev/cdroms", true}, {"/dev/hdc", false},
                 {"/dev/cdro", false},  {"/DEV/CDROM", false}, {"dev/cdrom", false}, {"", false},
                 {"/dev/sr0", true},    {"/dev/sr12", true},   {"/dev/sr", false},   {"/dev/sr0a", false},
                 {"/dev/sda", false},   {"sr0", false},        {"/dev/Sr0", false}};
    for (const Case& c : cases) EXPECT_EQ(c.drive, ZORV_OS_CDDA_IsDeviceName(const_cast<char*>(c.name))) << c.name;
    EXPECT_FALSE(ZORV_OS_CDDA_IsDeviceName(nullptr));
    int count = -1;
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_GetNumDevices(&count));
}

// A drive appears once, under its device node's name, however many of the
// listed names link to it; a link to a drive the listing lacks is a drive
// name of its own. Every name of a drive opens its one record.
TEST_F(DeviceTable, LinkedNamesListADriveOnce) {
    // A drive takes the place of its own node in the listing, not that of the first link to it:
    // cdrom leads to sr0 and comes first, yet sr1 is listed before sr0. Links are followed through
    // names that are not listed, such as dvd.
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> listed;
    } cases[] = {
        {"cdrom_to_sr0", "dev cdrom sr0\nlink cdrom sr0\n", {"/dev/sr0"}},
        {"absolute_target", "dev sr0 cdrom\nlink cdrom /dev/sr0\n", {"/dev/sr0"}},
        {"two_drives_two_links", "dev cdrom cdrom1 sr1 sr0\nlink cdrom sr0\nlink cdrom1 sr1\n", {"/dev/sr1", "/dev/sr0"}},
        {"through_another_link", "dev cdrom sr0\nlink cdrom dvd\nlink dvd sr0\n", {"/dev/sr0"}},
        {"target_not_listed", "dev cdrom\nlink cdrom sr5\n", {"/dev/cdrom"}},
        {"no_links", "dev cdrom sr0\n", {"/dev/cdrom", "/dev/sr0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        EXPECT_EQ(c.listed, allPaths());
        // Without this the table of the first case would be kept and the later configurations
        // never scanned.
        ZORV_OS_CDDA_Shutdown();
    }
}

TEST_F(DeviceTable, EveryNameOfADriveOpensItsRecord) {
    // The names form a chain, cdrom1 to cdrom to sr0, and the disc is in sr0, so a right answer
    // from the last name needs both links resolved.
    configure(zorvcdsim::discConfig("sr0", {0, 1000}, 2000) + "dev cdrom cdrom1\nlink cdrom sr0\nlink cdrom1 cdrom\n");
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    EXPECT_EQ((std::vector<std::string>{"/dev/sr0"}), allPaths());
    ZORV_CDDA_DEVICE* first = nullptr;
    for (const char* name : {"/dev/sr0", "/dev/cdrom", "/dev/cdrom1"}) {
        SCOPED_TRACE(name);
        ZORV_CDDA_DEVICE* device = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(const_cast<char*>(name), &device));
        if (!first) first = device;
        EXPECT_EQ(first, device) << "one record per drive";
        EXPECT_STREQ("/dev/sr0", device->name);
        // The drive is not closed between passes; each open replaces the descriptor of the one
        // before, so the count stays at one.
        EXPECT_EQ(1, sim.openDescriptors("/dev/sr0"));
        ZORV_CDDA_TOC toc;
        EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadTocRaw(device, &toc));
        EXPECT_EQ(1000u, toc.startLba[1]);
    }
    // A single close is enough after three opens, since they all share one record and one
    // descriptor.
    ZORV_OS_CDDA_CloseDevice(first);
    ZORV_CDDA_DEVICE* device = nullptr;
    EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, ZORV_OS_CDDA_OpenDevice(const_cast<char*>("/dev/sr1"), &device));
}

TEST_F(DeviceTable, NullArgumentsAreRefused) {
    // Starts as a non-null value so that the null written by the refused open can be seen.
    ZORV_CDDA_DEVICE* device = reinterpret_cast<ZORV_CDDA_DEVICE*>(1);
    char buffer[kCddaSectorBytes];
    ZORV_CDDA_TOC toc;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_GetNumDevices(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_OpenDevice(nullptr, &device));
    EXPECT_EQ(nullptr, device) << "the handle is written even on failure";
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_OpenDevice(const_cast<char*>("/dev/cdrom"), nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_CloseDevice(nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_ReadSectors(nullptr, buffer, 0, 1));
    // A record made by hand with no descriptor, to reach the checks that come after the one for a
    // null device.
    ZORV_CDDA_DEVICE closed;
    memset(&closed, 0, sizeof(closed));
    closed.fd = -1;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_ReadSectors(&closed, nullptr, 0, 1));
    // 4294967295 / 2352 is 1826091, so this asks for 1826092 sectors, or 4294968384 bytes. In 32
    // bits that would wrap to 1088, so the count must be refused before anything is read.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_ReadSectors(&closed, buffer, 0, 0xFFFFFFFFu / 2352 + 1));
    // With valid arguments the missing descriptor shows up as a read error, not as a bad
    // parameter.
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_ReadSectors(&closed, buffer, 0, 1));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_ReadTocRaw(nullptr, &toc));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_OS_CDDA_SetSpeed(nullptr, 4));
    EXPECT_FALSE(ZORV_OS_CDDA_TestUnitReady(nullptr));
    // Unlike ReadTocRaw, ReadToc answers ZORV_OK for a null device.
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_ReadToc(nullptr, &toc));
}

class DeviceOpen : public SimTest {
protected:
    // The base set-up runs first because configure depends on it. No scan is made here, so each
    // test decides whether one comes before the open. cdrom holds a disc, while cdrom1 is listed
    // but refuses to open.
    void SetUp() override {
        SimTest::SetUp();
        configure(zorvcdsim::discConfig("cdrom", {0, 1000}, 2000) + "dev cdrom1\ndrive cdrom1\nfail-open\n");
    }
    ZORV_CDDA_DEVICE* device = nullptr;
    // A writable array, because OpenDevice takes a plain char pointer.
    char cdrom[16] = "/dev/cdrom";
};

// Opening does not scan by itself, unlike the count and name queries; the name is refused without
// the node being touched.
TEST_F(DeviceOpen, OpeningNeedsAScan) {
    EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    EXPECT_EQ(0, sim.opens("/dev/cdrom"));
}

TEST_F(DeviceOpen, UnknownNamesGiveFive) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    // Names must match in full: other case, a trailing space, a shortened name and a missing
    // directory each fail.
    for (const char* name : {"/dev/cdrom2", "/dev/CDROM", "/dev/cdrom ", "/dev/cdro", "cdrom"}) {
        EXPECT_EQ(ZORV_ERR_CDDA_INVALID_DEVICE, ZORV_OS_CDDA_OpenDevice(const_cast<char*>(name), &device)) << name;
        EXPECT_EQ(nullptr, device);
    }
}

TEST_F(DeviceOpen, OpenReadOnlyNonBlockingAndClose) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    ASSERT_NE(nullptr, device);
    EXPECT_STREQ("/dev/cdrom", device->name);
    EXPECT_EQ(1, device->opened);
    EXPECT_GE(device->fd, 0);
    // Non-blocking matters on Linux, where it lets a CD-ROM device be opened with no disc in it.
    EXPECT_EQ(O_RDONLY | O_NONBLOCK, sim.lastOpenFlags("/dev/cdrom"));
    EXPECT_EQ(1, sim.openDescriptors("/dev/cdrom"));

    int fd = device->fd;
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_CloseDevice(device));
    // The record outlives the close while the table still holds it, so it may be read here. As fd
    // keeps its old number, opened is what tells whether the drive is open.
    EXPECT_EQ(0, device->opened);
    EXPECT_EQ(fd, device->fd) << "fd keeps its value";
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
}

TEST_F(DeviceOpen, DriveThatCannotBeOpenedGivesNine) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    char cdrom1[] = "/dev/cdrom1";
    // The name is in the table, so the failure is reported as a read error and not as an invalid
    // device.
    EXPECT_EQ(ZORV_ERR_CDDA_READ, ZORV_OS_CDDA_OpenDevice(cdrom1, &device));
    EXPECT_EQ(nullptr, device);
}

TEST_F(DeviceOpen, ReopeningAnOpenDriveReplacesItsDescriptor) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    // Both calls really open the node; the second does not just hand back the existing descriptor.
    EXPECT_EQ(2, sim.opens("/dev/cdrom"));
    EXPECT_EQ(1, sim.openDescriptors("/dev/cdrom")) << "the replaced descriptor is closed, not leaked";
    ZORV_OS_CDDA_CloseDevice(device);
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
}

TEST_F(DeviceOpen, ShutdownDoesNotCloseADescriptorReusedSinceTheClose) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    int oldFd = device->fd;
    ZORV_OS_CDDA_CloseDevice(device);
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    // If the number were not reused, the check after the shutdown would prove nothing. The closed
    // record still carries this number in fd, so a shutdown that went by fd alone would close the
    // wrong file.
    ASSERT_EQ(oldFd, other) << "the lowest free number is reused";
    ZORV_OS_CDDA_Shutdown();
    // F_GETFD changes nothing and fails with -1 when the descriptor is closed.
    EXPECT_NE(-1, fcntl(other, F_GETFD)) << "the process's own descriptor must survive the shutdown";
    close(other);
}

// A drive still open at the shutdown keeps its record and descriptor for
// the file that uses it; its close then gives both back.
TEST_F(DeviceOpen, ShutdownKeepsOpenDrivesUntilTheyAreClosed) {
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_Init(false));
    ASSERT_EQ(ZORV_OK, ZORV_OS_CDDA_OpenDevice(cdrom, &device));
    ZORV_OS_CDDA_Shutdown();
    EXPECT_EQ(1, sim.openDescriptors("/dev/cdrom"));
    EXPECT_STREQ("/dev/cdrom", device->name);
    // The record must still work after the shutdown, not merely stay readable.
    EXPECT_TRUE(ZORV_OS_CDDA_TestUnitReady(device));
    EXPECT_EQ(ZORV_OK, ZORV_OS_CDDA_CloseDevice(device));
    // With the table gone, the close has freed the record, so the pointer must not be used again.
    device = nullptr;
    EXPECT_EQ(0, sim.openDescriptors("/dev/cdrom"));
    EXPECT_EQ(0, host.pool().bytesInUse);
}

// Uses no fixture, so it finds and configures the simulator itself and has to clear the
// configuration at the end.
TEST(DeviceScanMemory, EveryFailedAllocationGivesFortyAndLeavesNothing) {
    zorvcdsim::Control sim = zorvcdsim::findControl();
    ASSERT_TRUE(sim.loaded());
    ASSERT_EQ(0, sim.configure("dev cdrom cdrom1 cdrom2\n", nullptr, 0));
    auto result = zorvtest::sweepAllocationFailures([](zorvtest::FailingPool&, int) {
        int rc = ZORV_OS_CDDA_Init(false);
        int count = -1;
        ZORV_OS_CDDA_GetNumDevices(&count);
        // A run may end in a memory error or in the full table; ZORV_OK with fewer than three
        // drives would mean that a failed allocation went unreported. The count matters only when
        // Init succeeded, since after a failure the query scans again.
        bool acceptable = rc == ZORV_ERR_MEMORY || (rc == ZORV_OK && count == 3);
        // Gives everything back before the next run, which must start without a table so that its
        // Init scans again.
        ZORV_OS_CDDA_Shutdown();
        return acceptable;
    });
    EXPECT_EQ(6, result.failingRuns) << "a record and a path for each of three drives";
    sim.configure("", nullptr, 0);
}

}  // namespace
