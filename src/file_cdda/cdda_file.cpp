// The CD track file: opening, track selection with spin-up, sector requests
// with retries, jitter correction, seeking and the table-of-contents tag.
#include "file_cdda/cdda_file.h"

#include <cstring>

#include "memory/memory.h"
#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const char kSource[] = "src/file_cdda";
const unsigned int S = kCddaSectorBytes;

unsigned int clockMs() {
    unsigned int now = 0;
    ZORV_Time_Get(&now);
    return now;
}

}  // namespace

CddaFile::CddaFile()
    : device(nullptr),
      sectorBuffer(nullptr),
      readPointer(nullptr),
      bytesLeft(0),
      trackStart(0),
      nextSector(0),
      sectorsPerRead(kSectorsPerRead),
      sectorsLeft(0),
      lastSector(nullptr),
      overlap(kOverlap),
      freshStart(1),
      jitterCorrection(0),
      seekSkip(0),
      lastReadTime(0),
      metadataGiven(0) {}

// Neither closes the drive nor frees the buffers or the tags: the host closes
// the file, and the tag list belongs to the object's owner.
CddaFile::~CddaFile() {}

int CddaFile::reallyOpen(const char* path, unsigned int* lengthOut) {
    // Opened again without a close: what the last open took is given back
    // rather than forgotten.
    if (device || sectorBuffer || lastSector) reallyClose();
    sectorBuffer = nullptr;
    readPointer = nullptr;
    lastSector = nullptr;
    bytesLeft = 0;
    trackStart = 0;
    nextSector = 0;
    sectorsLeft = 0;
    sectorsPerRead = kSectorsPerRead;
    overlap = kOverlap;
    freshStart = 1;
    seekSkip = 0;
    metadataGiven = 0;

    int result = ZORV_OS_CDDA_OpenDevice(const_cast<char*>(path), &device);
    if (result != ZORV_OK) {
        device = nullptr;
        return result;
    }
    // The file layer does not close a file whose open failed, so every failure
    // from here on closes the drive again itself.
    if (!ZORV_OS_CDDA_TestUnitReady(device)) {
        reallyClose();
        return ZORV_ERR_CDDA_NODISC;
    }
    if (ZORV_OS_CDDA_ReadTocRaw(device, &device->toc) != ZORV_OK) {
        result = ZORV_OS_CDDA_ReadToc(device, &device->toc);
        // The fallback read fills nothing on this platform: a table that the
        // drive did not deliver whole cannot be played from.
        reallyClose();
        return result != ZORV_OK ? result : ZORV_ERR_CDDA_READ;
    }

    sectorBuffer = static_cast<unsigned char*>(poolAlloc(static_cast<int>(sectorsPerRead * S), kSource, 142));
    if (sectorBuffer) memset(sectorBuffer, 0, sectorsPerRead * S);
    bool allocated = sectorBuffer != nullptr;
    if (jitterCorrection) {
        lastSector = static_cast<unsigned char*>(poolAlloc(static_cast<int>(S), kSource, 153));
        if (lastSector) memset(lastSector, 0, S);
        freshStart = 1;
        allocated = allocated && lastSector != nullptr;
    }
    if (!allocated) {
        reallyClose();
        return ZORV_ERR_MEMORY;
    }

    int tracks = 0;
    getNumTracks(&tracks);
    if (tracks <= 0) {
        reallyClose();
        return ZORV_ERR_CDDA_NOAUDIO;
    }
    unsigned int firstTrackBytes = 0;
    getTrackLength(0, &firstTrackBytes);
    // Eight times the first track, held at the largest length when that does
    // not fit in 32 bits (a first track of more than about 50 minutes).
    unsigned int reported = firstTrackBytes > 0xFFFFFFFFu / 8 ? 0xFFFFFFFFu : firstTrackBytes * 8;
    if (lengthOut) *lengthOut = reported;
    device->cdToc.trackCount -= 1;
    return ZORV_OK;
}

int CddaFile::reallyClose() {
    int result = ZORV_OK;
    if (device) {
        result = ZORV_OS_CDDA_CloseDevice(device);
        device = nullptr;
    }
    if (sectorBuffer) {
        poolFree(sectorBuffer, kSource, 215);
        sectorBuffer = nullptr;
    }
    if (lastSector) {
        poolFree(lastSector, kSource, 221);
        lastSector = nullptr;
    }
    readPointer = nullptr;
    bytesLeft = 0;
    return result;
}

int CddaFile::getNumTracks(int* count) {
    if (!count || !device) return ZORV_ERR_INVALID_PARAM;
    int tracks = device->toc.entryCount - 1;
    *count = tracks > 0 ? tracks : 0;
    return ZORV_OK;
}

int CddaFile::getTrackLength(unsigned int track, unsigned int* bytes) {
    if (!bytes || !device) return ZORV_ERR_INVALID_PARAM;
    if (device->toc.entryCount < 1 || track >= static_cast<unsigned int>(device->toc.entryCount - 1))
        return ZORV_ERR_INVALID_PARAM;
    *bytes = device->toc.lengthSectors[track] * S;
    return ZORV_OK;
}

int CddaFile::openTrack(unsigned int track) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    if (device->toc.entryCount < 1 || track >= static_cast<unsigned int>(device->toc.entryCount - 1))
        return ZORV_ERR_INVALID_PARAM;
    // The file layer's buffer holds the previous track's bytes under the same
    // positions. A fill still running for it ends first; then the buffer
    // counts as empty, so that the next read fetches the new track.
    while (busy.load()) ZORV_Time_Sleep(10);
    bufferEnd = deviceEnd = 0;
    fillOffset = 0;
    blockFilled = 0;
    bufferHoldsNothing = 0;
    fillResult = ZORV_OK;
    if (bufferSize != 0) bufferPos = position % bufferSize;

    trackStart = nextSector = device->toc.startLba[track];
    sectorsLeft = device->toc.lengthSectors[track];
    File::length = sectorsLeft * S;
    readPointer = nullptr;
    bytesLeft = 0;
    freshStart = 1;
    seekSkip = 0;
    memset(sectorBuffer, 0, sectorsPerRead * S);

    unsigned int now = clockMs();
    if (now - lastReadTime > kIdleBeforeSpinUpMs) {
        spinUp();
        lastReadTime = clockMs();
    }
    return ZORV_OK;
}

// A drive that has been idle needs its speed set and about a second of reading
// before it delivers audio without gaps; what it reads meanwhile is dropped.
void CddaFile::spinUp() {
    ZORV_OS_CDDA_SetSpeed(device, kSpinUpSpeed);
    unsigned int t0 = clockMs();
    while (clockMs() - t0 <= kSpinUpMs) {
        ZORV_OS_CDDA_ReadSectors(device, reinterpret_cast<char*>(sectorBuffer), trackStart, 1);
        ZORV_Time_Sleep(kSpinUpReadIntervalMs);
    }
}

int CddaFile::readRequest(unsigned int sectors) {
    int result = ZORV_ERR_CDDA_READ;
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        result = ZORV_OS_CDDA_ReadSectors(device, reinterpret_cast<char*>(sectorBuffer), nextSector, sectors);
        if (result == ZORV_OK) break;
        ZORV_Time_Sleep(1);
    }
    lastReadTime = clockMs();
    return result == ZORV_OK ? ZORV_OK : ZORV_ERR_CDDA_READ;
}

void CddaFile::takeWholeRequest(unsigned int sectors) {
    nextSector += sectors;
    sectorsLeft -= sectors;
    readPointer = sectorBuffer;
    bytesLeft = sectors * S;
}

int CddaFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    if (!bytesRead || (!destination && size != 0)) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    unsigned char* out = static_cast<unsigned char*>(destination);
    while (size != 0) {
        if (bytesLeft == 0) {
            unsigned int n = sectorsLeft < sectorsPerRead ? sectorsLeft : sectorsPerRead;
            if (n == 0) return ZORV_ERR_FILE_EOF;
            if (readRequest(n) != ZORV_OK) return ZORV_ERR_CDDA_READ;
            if (jitterCorrection) doJitterCorrection(n);
            else takeWholeRequest(n);
            if (seekSkip) {
                unsigned int skip = seekSkip < bytesLeft ? seekSkip : bytesLeft;
                readPointer += skip;
                bytesLeft -= skip;
                seekSkip = 0;
                continue;
            }
        }
        unsigned int c = size < bytesLeft ? size : bytesLeft;
        memcpy(out, readPointer, c);
        readPointer += c;
        out += c;
        bytesLeft -= c;
        size -= c;
        *bytesRead += c;
    }
    return ZORV_OK;
}

int CddaFile::doJitterCorrection(unsigned int n) {
    const unsigned int len = n * S;
    const unsigned int V = overlap;
    if (freshStart) {
        takeWholeRequest(n);
    } else {
        unsigned int m = n < V ? n : V;
        int W = static_cast<int>((m - 1) * S);
        if (W <= 0 || n <= V / 2) {
            // Too short to align. It can only be the end of a track right after
            // a fresh start, whose request had no overlap with this one: the
            // data follows on directly and is handed out as read.
            takeWholeRequest(n);
        } else {
            unsigned int centre = static_cast<unsigned int>(W) / 2;
            unsigned int start = 0;
            for (unsigned int d = 0; d < centre; d += 4) {
                if (memcmp(sectorBuffer + centre + d, lastSector, S) == 0) {
                    start = centre + d + S;
                    break;
                }
                if (memcmp(sectorBuffer + centre - d, lastSector, S) == 0) {
                    start = centre - d + S;
                    break;
                }
            }
            unsigned int reread = V / 2 + 1;
            if (n == sectorsLeft) {
                nextSector += n;
                sectorsLeft = 0;
            } else {
                nextSector += n - reread;
                sectorsLeft -= n - reread;
            }
            readPointer = sectorBuffer + start;
            bytesLeft = len - start;
        }
    }
    memcpy(lastSector, sectorBuffer + len - S, S);
    freshStart = 0;
    return ZORV_OK;
}

int CddaFile::reallySeek(unsigned int devicePosition) {
    unsigned int sector = devicePosition / S;
    unsigned int trackSectors = nextSector - trackStart + sectorsLeft;
    if (sector >= trackSectors) return ZORV_ERR_INVALID_PARAM;
    nextSector = trackStart + sector;
    sectorsLeft = trackSectors - sector;
    if (sectorBuffer) memset(sectorBuffer, 0, sectorsPerRead * S);
    readPointer = nullptr;
    bytesLeft = 0;
    freshStart = 1;
    // Requests start at sector boundaries; the bytes of the first sector that
    // lie before the position are dropped so that reading resumes exactly there.
    seekSkip = static_cast<unsigned short>(devicePosition % S);
    return ZORV_OK;
}

int CddaFile::getMetadata(Metadata** metadata) {
    if (!device || !metadata) return ZORV_ERR_INVALID_PARAM;
    if (metadataGiven) return ZORV_ERR_TAGNOTFOUND;
    // A tag that could not be made is reported, and the host may ask again:
    // handing out the list as given would lose the table for this opening.
    int result =
        tags.addTag(ZORV_TAGTYPE_CDTOC, "CDTOC", &device->cdToc, sizeof(ZORV_CDDA_CDTOC), ZORV_TAGDATATYPE_CDTOC, true);
    if (result != ZORV_OK) {
        *metadata = nullptr;
        return result;
    }
    metadataGiven = 1;
    *metadata = &tags;
    return ZORV_OK;
}

void CddaFile::releaseTags() {
    while (!tags.isLone()) {
        TagNode* tag = static_cast<TagNode*>(tags.next);
        tag->unlink();
        tag->release();
    }
}

}  // namespace ZORV
