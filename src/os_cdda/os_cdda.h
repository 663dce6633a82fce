// The Linux layer for CD digital audio: the drives found among the entries of
// /dev (cdrom, cdrom1, ... and sr0, sr1, ...; a name that links to another
// drive entry, as /dev/cdrom often links to /dev/sr0, is that drive and adds
// no record: the drive is listed under its device node's name, and opened
// by either), one device record per drive in a process-wide table of 8 slots, and the
// CD-ROM ioctl requests that open a drive, read its table of contents and its
// raw audio sectors, set its speed and ask whether a disc is ready.
#pragma once

#include "base/zorv_base.h"

namespace ZORV {

enum {
    kCddaMaxDevices = 8,       // slots of the device table
    kCddaTocEntries = 100,     // tracks 1 to 99 plus the lead-out
    kCddaMaxTrackNumber = 99,  // the highest track number a disc may carry
    kCddaSectorBytes = 2352,   // one sector of 16-bit stereo audio, 1/75 s
};

// The table of contents in sectors. Entry t - 1 describes track number t; the
// start table's entry L (L the last track number) holds the lead-out.
struct ZORV_CDDA_TOC {
    int entryCount;                                // the last track number + 1 after a complete read
    unsigned char trackNumber[kCddaTocEntries];
    unsigned int startLba[kCddaTocEntries];
    unsigned int lengthSectors[kCddaTocEntries];
};
ZORV_ASSERT_SIZE(ZORV_CDDA_TOC, 904);
ZORV_ASSERT_OFFSET(ZORV_CDDA_TOC, entryCount, 0);
ZORV_ASSERT_OFFSET(ZORV_CDDA_TOC, trackNumber, 4);
ZORV_ASSERT_OFFSET(ZORV_CDDA_TOC, startLba, 104);
ZORV_ASSERT_OFFSET(ZORV_CDDA_TOC, lengthSectors, 504);

// The table of contents in minute/second/frame form as the drive reports it.
// It is handed to the host unchanged as the data of the "CDTOC" tag.
struct ZORV_CDDA_CDTOC {
    int trackCount;                // the last track number + 1 as read; the track count once a CD file has opened it
    int minute[kCddaTocEntries];   // entry t - 1 for track t, entry L for the lead-out
    int second[kCddaTocEntries];
    int frame[kCddaTocEntries];
};
ZORV_ASSERT_SIZE(ZORV_CDDA_CDTOC, 1204);
ZORV_ASSERT_OFFSET(ZORV_CDDA_CDTOC, trackCount, 0);
ZORV_ASSERT_OFFSET(ZORV_CDDA_CDTOC, minute, 4);
ZORV_ASSERT_OFFSET(ZORV_CDDA_CDTOC, second, 404);
ZORV_ASSERT_OFFSET(ZORV_CDDA_CDTOC, frame, 804);

// One drive. A zero-filled pool block owned by the device table from the scan
// to the shutdown; a record that a file still has open at the shutdown is
// kept, drive open, until that file closes it (each OpenDevice counts one
// user, each CloseDevice ends one).
struct ZORV_CDDA_DEVICE {
    char* name;             // the drive's path, a pool text owned by the record
    int fd;                 // -1 after the scan, the result of the last open afterwards
    int opened;             // 1 while the drive is open
    ZORV_CDDA_TOC toc;
    ZORV_CDDA_CDTOC cdToc;
};
ZORV_ASSERT_SIZE(ZORV_CDDA_DEVICE, 2120);
ZORV_ASSERT_OFFSET(ZORV_CDDA_DEVICE, name, 0);
ZORV_ASSERT_OFFSET(ZORV_CDDA_DEVICE, fd, 4);
ZORV_ASSERT_OFFSET(ZORV_CDDA_DEVICE, opened, 8);
ZORV_ASSERT_OFFSET(ZORV_CDDA_DEVICE, toc, 12);
ZORV_ASSERT_OFFSET(ZORV_CDDA_DEVICE, cdToc, 916);

// Threads: Init, GetNumDevices, GetDeviceName and OpenDevice run on the
// host's control thread (or one thread at a time); Shutdown may also come on
// another thread while files on the drives are opened or closed (the users
// of each record are counted under a lock of the layer's own); a drive once
// open is read by its file's reader or file thread alone (ReadSectors,
// ReadTocRaw, SetSpeed, TestUnitReady, Close).
// Results: 0; 4 when /dev cannot be listed; 5 for a path the table does not
// know; 9 when the drive refuses a request; 36 for a null pointer or an index
// outside the table; 40 without memory (the scan then keeps what it made,
// and a later call scans again).
ZORV_EXPORT int ZORV_OS_CDDA_Init(bool unused);
ZORV_EXPORT int ZORV_OS_CDDA_Shutdown();
ZORV_EXPORT bool ZORV_OS_CDDA_IsDeviceName(char* name);
ZORV_EXPORT int ZORV_OS_CDDA_GetNumDevices(int* count);
ZORV_EXPORT int ZORV_OS_CDDA_GetDeviceName(int index, char* name, int nameLength, char* scsiName,
                                           int scsiNameLength, char* deviceName, int deviceNameLength);
ZORV_EXPORT int ZORV_OS_CDDA_OpenDevice(char* name, ZORV_CDDA_DEVICE** device);
ZORV_EXPORT int ZORV_OS_CDDA_CloseDevice(ZORV_CDDA_DEVICE* device);
ZORV_EXPORT int ZORV_OS_CDDA_ReadSectors(ZORV_CDDA_DEVICE* device, char* buffer, unsigned int lba,
                                         unsigned int count);
ZORV_EXPORT int ZORV_OS_CDDA_ReadTocRaw(ZORV_CDDA_DEVICE* device, ZORV_CDDA_TOC* toc);
ZORV_EXPORT int ZORV_OS_CDDA_ReadToc(ZORV_CDDA_DEVICE* device, ZORV_CDDA_TOC* toc);
ZORV_EXPORT int ZORV_OS_CDDA_SetSpeed(ZORV_CDDA_DEVICE* device, int speed);
ZORV_EXPORT bool ZORV_OS_CDDA_TestUnitReady(ZORV_CDDA_DEVICE* device);

}  // namespace ZORV
