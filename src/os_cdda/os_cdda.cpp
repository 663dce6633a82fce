// CD drives through the Linux CD-ROM ioctl interface. The records passed to the
// kernel are those of <linux/cdrom.h>, which have the 32-bit layouts when the
// library is built for 32-bit x86.
#include "os_cdda/os_cdda.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "memory/memory.h"
#include "os_misc/os_calls.h"
#include "os_misc/os_lock.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

const char kSource[] = "src/os_cdda";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kDeviceTakenLine = 84;
const int kNameTakenLine = 90;
const int kDeviceFreedLine = 135;

// Process-wide state. The scan and the device queries come from the host's
// control thread; the users of each record are counted under gDeviceLock,
// since a shutdown may come on any thread while files on the drives close.
ZORV_CDDA_DEVICE* gDevices[kCddaMaxDevices];
int gDeviceCount;
bool gInitialised;
int gDeviceUsers[kCddaMaxDevices];

// A record a shutdown found in use: kept, drive open, until its last user
// closes it. Beyond the table's room such a record is never freed rather
// than freed under its user.
struct KeptDevice {
    ZORV_CDDA_DEVICE* device;
    int users;
};
const int kMaxKeptDevices = 32;
KeptDevice gKeptDevices[kMaxKeptDevices];
ZORV_OS_CRITICALSECTION gDeviceLock = ZORV_OS_STATIC_CRITICALSECTION;

class DeviceLockGuard {
public:
    DeviceLockGuard() { os::enterLock(&gDeviceLock); }
    ~DeviceLockGuard() { os::leaveLock(&gDeviceLock); }
    DeviceLockGuard(const DeviceLockGuard&) = delete;
    DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;
};

// fd keeps its number after the close; closing it again (at shutdown) could
// close a descriptor the process has opened since under the same number.
void closeDrive(ZORV_CDDA_DEVICE* device) {
    if (device->opened && device->fd >= 0) os::calls().close(device->fd);
    device->opened = 0;
}

// The argument of an ioctl request: the record the kernel reads or fills, or
// a plain number (a speed, a slot) in the argument's place.
template <typename Record>
void* requestRecord(Record* record) {
    return record;
}
void* requestValue(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

bool allDigits(const char* p) {
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The names CD drives have in /dev: cdrom, cdrom1, ... (usually links made by
// the system) and sr0, sr1, ... (the SCSI CD-ROM device nodes).
bool isDriveEntry(const char* entry) {
    if (ZORV_strncmp(entry, "cdrom", 5) == 0) return allDigits(entry + 5);
    return ZORV_strncmp(entry, "sr", 2) == 0 && entry[2] != 0 && allDigits(entry + 2);
}

const int kEntryCapacity = 64;       // "/dev/" + a drive's entry name, terminated
const int kMaxLinkHops = 8;

// Where the link at `path` leads, as a path in /dev, in `target`; false for a
// path that is not a link or a target that does not fit.
bool linkTarget(const char* path, char* target, int capacity) {
    char text[kEntryCapacity];
    ssize_t n = os::calls().readlink(path, text, sizeof(text) - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof(text))) return false;
    text[n] = 0;
    // A relative target lies beside the link, in /dev.
    int written = text[0] == '/' ? snprintf(target, static_cast<size_t>(capacity), "%s", text)
                                 : snprintf(target, static_cast<size_t>(capacity), "/dev/%s", text);
    return written > 0 && written < capacity;
}

void freeDevice(ZORV_CDDA_DEVICE* device) {
    poolFree(device->name, kSource, kDeviceFreedLine);
    poolFree(device, kSource, kDeviceFreedLine);
}

void keepInUse(ZORV_CDDA_DEVICE* device, int users) {
    for (KeptDevice& kept : gKeptDevices) {
        if (kept.device) continue;
        kept.device = device;
        kept.users = users;
        return;
    }
}

// A scan that ran out of memory leaves the records it made in the table, where
// a later scan or a shutdown gives them back. A record an open file still
// uses is kept for it.
void releaseAllDevices() {
    DeviceLockGuard guard;
    for (int i = 0; i < kCddaMaxDevices; i++) {
        if (!gDevices[i]) continue;
        if (gDeviceUsers[i] > 0) {
            keepInUse(gDevices[i], gDeviceUsers[i]);
        } else {
            closeDrive(gDevices[i]);
            freeDevice(gDevices[i]);
        }
        gDevices[i] = nullptr;
        gDeviceUsers[i] = 0;
    }
}

// One user of the record is done with it: the last user of a kept record
// frees it.
void releaseUser(ZORV_CDDA_DEVICE* device) {
    for (int i = 0; i < kCddaMaxDevices; i++) {
        if (gDevices[i] != device) continue;
        if (gDeviceUsers[i] > 0) gDeviceUsers[i]--;
        return;
    }
    for (KeptDevice& kept : gKeptDevices) {
        if (kept.device != device) continue;
        if (--kept.users <= 0) {
            freeDevice(kept.device);
            kept.device = nullptr;
        }
        return;
    }
}

ZORV_CDDA_DEVICE* makeDevice(const char* entry) {
    ZORV_CDDA_DEVICE* device =
        static_cast<ZORV_CDDA_DEVICE*>(poolCalloc(sizeof(ZORV_CDDA_DEVICE), kSource, kDeviceTakenLine));
    if (!device) return nullptr;
    int pathBytes = 5 + ZORV_strlen(entry) + 1;   // "/dev/" + entry + terminator
    device->name = static_cast<char*>(poolAlloc(pathBytes, kSource, kNameTakenLine));
    if (!device->name) {
        poolFree(device, kSource, kDeviceFreedLine);
        return nullptr;
    }
    snprintf(device->name, static_cast<size_t>(pathBytes), "/dev/%s", entry);
    device->fd = -1;
    return device;
}

// The drive entries of /dev, in the order listed, at most kEntryCapacity - 1
// characters each.
struct DriveEntries {
    char names[2 * kCddaMaxDevices][kEntryCapacity];
    int count = 0;

    int find(const char* path) const {
        for (int i = 0; i < count; i++) {
            if (ZORV_strcmp(names[i], path) == 0) return i;
        }
        return -1;
    }
};

// A link to another drive entry (/dev/cdrom to /dev/sr0) names a drive that
// is listed already under its own name.
bool isLinkToAnotherEntry(const DriveEntries& entries, int index) {
    char at[kEntryCapacity];
    ZORV_strncpy(at, entries.names[index], kEntryCapacity);
    for (int hop = 0; hop < kMaxLinkHops; hop++) {
        char target[kEntryCapacity];
        if (!linkTarget(at, target, kEntryCapacity)) return false;
        int found = entries.find(target);
        if (found >= 0 && found != index) return true;
        ZORV_strncpy(at, target, kEntryCapacity);
    }
    return false;
}

int scanDevices() {
    if (gInitialised) return ZORV_OK;
    releaseAllDevices();
    gDeviceCount = 0;
    DIR* dir = os::calls().opendir("/dev");
    if (!dir) return ZORV_ERR_CDDA_NODEVICES;
    DriveEntries entries;
    while (dirent64* entry = os::calls().readdir(dir)) {
        if (!isDriveEntry(entry->d_name) || entries.count >= 2 * kCddaMaxDevices) continue;
        int written = snprintf(entries.names[entries.count], kEntryCapacity, "/dev/%s", entry->d_name);
        if (written > 0 && written < kEntryCapacity) entries.count++;
    }
    os::calls().closedir(dir);
    int result = ZORV_OK;
    for (int i = 0; i < entries.count && gDeviceCount < kCddaMaxDevices; i++) {
        if (isLinkToAnotherEntry(entries, i)) continue;
        ZORV_CDDA_DEVICE* device = makeDevice(entries.names[i] + 5);
        if (!device) {
            result = ZORV_ERR_MEMORY;
            break;
        }
        gDevices[gDeviceCount++] = device;
    }
    if (result == ZORV_OK) gInitialised = true;
    return result;
}

// The table's record for `path`: its own name, or another name that links to
// it (/dev/cdrom when the table lists /dev/sr0).
ZORV_CDDA_DEVICE* findDevice(const char* path) {
    char at[kEntryCapacity];
    ZORV_strncpy(at, path, kEntryCapacity);
    for (int hop = 0; hop <= kMaxLinkHops; hop++) {
        for (int i = 0; i < kCddaMaxDevices && gDevices[i]; i++) {
            if (ZORV_strcmp(gDevices[i]->name, at) == 0) return gDevices[i];
        }
        char target[kEntryCapacity];
        if (hop == kMaxLinkHops || !linkTarget(at, target, kEntryCapacity)) break;
        ZORV_strncpy(at, target, kEntryCapacity);
    }
    return nullptr;
}

int readTocEntry(int fd, int track, int format, cdrom_tocentry* entry) {
    memset(entry, 0, sizeof(*entry));
    entry->cdte_track = static_cast<unsigned char>(track);
    entry->cdte_format = static_cast<unsigned char>(format);
    return os::calls().ioctl(fd, CDROMREADTOCENTRY, requestRecord(entry)) == 0 ? ZORV_OK : ZORV_ERR_CDDA_READ;
}

// Track numbers outside 1..99, or a last track before the first, cannot be
// placed in the 100-entry tables; such a table of contents is refused whole.
bool trackRangeFits(int first, int last) {
    return first >= 1 && last <= kCddaMaxTrackNumber && first <= last;
}

// Entries are placed by track number; entries that this disc does not carry
// must not keep the numbers of an earlier disc.
void clearTables(ZORV_CDDA_TOC* toc, ZORV_CDDA_CDTOC* cdToc) {
    memset(toc->trackNumber, 0, sizeof(toc->trackNumber));
    memset(toc->startLba, 0, sizeof(toc->startLba));
    memset(toc->lengthSectors, 0, sizeof(toc->lengthSectors));
    memset(cdToc->minute, 0, sizeof(cdToc->minute));
    memset(cdToc->second, 0, sizeof(cdToc->second));
    memset(cdToc->frame, 0, sizeof(cdToc->frame));
}

void storeMsf(ZORV_CDDA_CDTOC* cdToc, int index, const cdrom_tocentry& entry) {
    cdToc->minute[index] = entry.cdte_addr.msf.minute;
    cdToc->second[index] = entry.cdte_addr.msf.second;
    cdToc->frame[index] = entry.cdte_addr.msf.frame;
}

}  // namespace

int ZORV_OS_CDDA_Init(bool) { return scanDevices(); }

int ZORV_OS_CDDA_Shutdown() {
    releaseAllDevices();
    gInitialised = false;
    return ZORV_OK;
}

bool ZORV_OS_CDDA_IsDeviceName(char* name) {
    if (!name) return false;
    if (ZORV_strncmp(name, "/dev/cdrom", 10) == 0) return true;
    return ZORV_strncmp(name, "/dev/", 5) == 0 && isDriveEntry(name + 5);
}

int ZORV_OS_CDDA_GetNumDevices(int* count) {
    if (!count) return ZORV_ERR_INVALID_PARAM;
    scanDevices();
    *count = gDeviceCount;
    return ZORV_OK;
}

int ZORV_OS_CDDA_GetDeviceName(int index, char* name, int nameLength, char*, int, char* deviceName,
                               int deviceNameLength) {
    int result = scanDevices();
    if (result != ZORV_OK) return result;
    if (index < 0 || index >= kCddaMaxDevices || !gDevices[index]) return ZORV_ERR_INVALID_PARAM;
    const char* path = gDevices[index]->name;
    if (name && nameLength != 0) ZORV_strncpy(name, path, nameLength);
    if (deviceName && deviceNameLength != 0) ZORV_strncpy(deviceName, path, deviceNameLength);
    return ZORV_OK;
}

int ZORV_OS_CDDA_OpenDevice(char* name, ZORV_CDDA_DEVICE** device) {
    if (device) *device = nullptr;
    if (!name || !device) return ZORV_ERR_INVALID_PARAM;
    DeviceLockGuard guard;
    ZORV_CDDA_DEVICE* found = findDevice(name);
    if (!found) return ZORV_ERR_CDDA_INVALID_DEVICE;
    // The record holds one descriptor: the one it replaces would otherwise stay
    // open for the life of the process.
    if (found->opened) closeDrive(found);
    found->fd = os::calls().open(found->name, O_RDONLY | O_NONBLOCK);
    if (found->fd < 0) return ZORV_ERR_CDDA_READ;
    *device = found;
    found->opened = 1;
    for (int slot = 0; slot < kCddaMaxDevices; slot++) {
        if (gDevices[slot] == found) gDeviceUsers[slot]++;
    }
    return ZORV_OK;
}

int ZORV_OS_CDDA_CloseDevice(ZORV_CDDA_DEVICE* device) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    DeviceLockGuard guard;
    closeDrive(device);
    releaseUser(device);
    return ZORV_OK;
}

int ZORV_OS_CDDA_ReadSectors(ZORV_CDDA_DEVICE* device, char* buffer, unsigned int lba, unsigned int count) {
    if (!device || !buffer) return ZORV_ERR_INVALID_PARAM;
    // A count whose bytes do not fit in 32 bits names no buffer there can be.
    if (count > 0xFFFFFFFFu / kCddaSectorBytes) return ZORV_ERR_INVALID_PARAM;
    memset(buffer, 0, static_cast<size_t>(count) * kCddaSectorBytes);
    cdrom_read_audio request;
    memset(&request, 0, sizeof(request));
    request.addr.lba = static_cast<int>(lba);
    request.addr_format = CDROM_LBA;
    request.nframes = static_cast<int>(count);
    request.buf = reinterpret_cast<unsigned char*>(buffer);
    return os::calls().ioctl(device->fd, CDROMREADAUDIO, requestRecord(&request)) == 0 ? ZORV_OK : ZORV_ERR_CDDA_READ;
}

int ZORV_OS_CDDA_ReadTocRaw(ZORV_CDDA_DEVICE* device, ZORV_CDDA_TOC* toc) {
    if (!device || !toc) return ZORV_ERR_INVALID_PARAM;
    ZORV_CDDA_CDTOC* cdToc = &device->cdToc;
    cdrom_tochdr header;
    memset(&header, 0, sizeof(header));
    if (os::calls().ioctl(device->fd, CDROMREADTOCHDR, requestRecord(&header)) != 0) return ZORV_ERR_CDDA_READ;
    int first = header.cdth_trk0;
    int last = header.cdth_trk1;
    if (!trackRangeFits(first, last)) return ZORV_ERR_CDDA_READ;
    toc->entryCount = last;
    clearTables(toc, cdToc);

    cdrom_tocentry entry;
    for (int t = first; t <= last; t++) {
        if (readTocEntry(device->fd, t, CDROM_MSF, &entry) != ZORV_OK) return ZORV_ERR_CDDA_READ;
        storeMsf(cdToc, t - 1, entry);
        toc->trackNumber[t - 1] = static_cast<unsigned char>(t);
        if (readTocEntry(device->fd, t, CDROM_LBA, &entry) != ZORV_OK) return ZORV_ERR_CDDA_READ;
        toc->startLba[t - 1] = static_cast<unsigned int>(entry.cdte_addr.lba);
    }
    if (readTocEntry(device->fd, CDROM_LEADOUT, CDROM_MSF, &entry) != ZORV_OK) return ZORV_ERR_CDDA_READ;
    storeMsf(cdToc, last, entry);
    if (readTocEntry(device->fd, CDROM_LEADOUT, CDROM_LBA, &entry) != ZORV_OK) return ZORV_ERR_CDDA_READ;
    toc->startLba[last] = static_cast<unsigned int>(entry.cdte_addr.lba);

    // A track whose successor (or the lead-out) starts before it has no
    // sectors that can be trusted; the difference would wrap to a length
    // that runs far past the disc.
    for (int t = first; t <= last; t++) {
        unsigned int start = toc->startLba[t - 1];
        unsigned int next = toc->startLba[t];
        toc->lengthSectors[t - 1] = next > start ? next - start : 0;
    }
    toc->entryCount = last + 1;
    cdToc->trackCount = last + 1;
    return ZORV_OK;
}

int ZORV_OS_CDDA_ReadToc(ZORV_CDDA_DEVICE*, ZORV_CDDA_TOC*) { return ZORV_OK; }

int ZORV_OS_CDDA_SetSpeed(ZORV_CDDA_DEVICE* device, int speed) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    return os::calls().ioctl(device->fd, CDROM_SELECT_SPEED, requestValue(speed)) == 0 ? ZORV_OK : ZORV_ERR_CDDA_READ;
}

bool ZORV_OS_CDDA_TestUnitReady(ZORV_CDDA_DEVICE* device) {
    if (!device) return false;
    return os::calls().ioctl(device->fd, CDROM_DRIVE_STATUS, requestValue(CDSL_CURRENT)) == CDS_DISC_OK;
}

}  // namespace ZORV
