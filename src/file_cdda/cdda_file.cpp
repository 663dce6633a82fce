// The CD track file: opening, track selection with spin-up, sector requests
// with retries, jitter correction, seeking and the table-of-contents tag.
#include "file_cdda/cdda_file.h"

#include <cstring>

#include "memory/memory.h"
#include "os_misc/os_misc.h"

namespace ZORV {

namespace {

const char kSource[] = "src/file_cdda";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kSectorBufferTakenLine = 142;
const int kLastSectorTakenLine = 153;
const int kSectorBufferFreedLine = 215;
const int kLastSectorFreedLine = 221;
const unsigned int S = kCddaSectorBytes;

long long sectorByte(unsigned int sector) { return static_cast<long long>(sector) * S; }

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
      metadataGiven(0),
      tailRequests(0),
      drift(0) {}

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
    tailRequests = 0;
    drift = 0;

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

    sectorBuffer = static_cast<unsigned char*>(
        poolAlloc(static_cast<int>(sectorsPerRead * S), kSource, kSectorBufferTakenLine));
    if (sectorBuffer) memset(sectorBuffer, 0, sectorsPerRead * S);
    bool allocated = sectorBuffer != nullptr;
    if (jitterCorrection) {
        lastSector = static_cast<unsigned char*>(poolAlloc(static_cast<int>(S), kSource, kLastSectorTakenLine));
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
        poolFree(sectorBuffer, kSource, kSectorBufferFreedLine);
        sectorBuffer = nullptr;
    }
    if (lastSector) {
        poolFree(lastSector, kSource, kLastSectorFreedLine);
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
    // positions: it is emptied (after a fill still running for it has
    // ended), so that the next read fetches the new track.
    discardBuffer();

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

// Every request of a run after the first re-reads the last sectors of its
// predecessor, so that the predecessor's last sector can be found in it and
// the new data taken from just after it, whatever the drive shifted. The
// bytes handed out are counted against the track: no request hands out more
// than the track has left, and a last request that the drive delivered late,
// short of the track's end, is followed by another for the rest.
int CddaFile::doJitterCorrection(unsigned int n) {
    const unsigned int len = n * S;
    const unsigned int reread = rereadSectors();
    const bool trackEnds = n == sectorsLeft;
    const long long trackEnd = sectorByte(nextSector + sectorsLeft);
    // Where, on the disc as this run counts it, the bytes handed out so far end.
    long long handedOutEnd = sectorByte(nextSector);
    unsigned int start = 0;
    if (!freshStart) {
        handedOutEnd = sectorByte(nextSector + reread) + drift;
        start = alignedStart(len);
    }
    // Never past the track's end, which a drive delivering early can reach
    // before the track's last request.
    long long handOut = len - start;
    long long left = trackEnd > handedOutEnd ? trackEnd - handedOutEnd : 0;
    if (handOut > left) handOut = left;
    // A request for the end of a track exists only to be aligned: where its
    // predecessor's last sector is not found in it, it hands out nothing and
    // is made again.
    if (tailRequests != 0 && start == 0) handOut = 0;
    handedOutEnd += handOut;
    readPointer = sectorBuffer + start;
    bytesLeft = static_cast<unsigned int>(handOut);

    if (handedOutEnd >= trackEnd || (trackEnds && (freshStart || tailRequests >= kReadAttempts))) {
        nextSector += sectorsLeft;
        sectorsLeft = 0;
    } else if (!trackEnds) {
        nextSector += n - reread;
        sectorsLeft -= n - reread;
        tailRequests = 0;
    } else {
        // The drive delivered this request late: the track's last bytes are
        // not in it. One more request re-reads the sectors before them; at
        // most ten are made for one track end.
        unsigned int missingSectors = static_cast<unsigned int>((trackEnd - handedOutEnd + S - 1) / S);
        sectorsLeft = missingSectors + reread;
        nextSector = static_cast<unsigned int>(trackEnd / S) - sectorsLeft;
        tailRequests++;
    }
    long long offGrid = handedOutEnd - sectorByte(nextSector + reread);
    drift = static_cast<short>(offGrid < -32768 ? -32768 : offGrid > 32767 ? 32767 : offGrid);

    // A request that handed out nothing leaves the place to align on as it was.
    if (handOut != 0) memcpy(lastSector, sectorBuffer + len - S, S);
    freshStart = 0;
    return ZORV_OK;
}

// The sectors each request re-reads of its predecessor: half the alignment
// window and one more.
unsigned int CddaFile::rereadSectors() const { return overlap / 2 + 1; }

// Where the new data begins in the request just read: just after the place
// where the previous request's last sector is found. The search starts where
// an exact drive puts it (half the window in) and goes outwards 4 bytes (one
// stereo frame) at a time up to half the window on either side, as far as a
// whole sector lies inside the request; the first exact match ends it. 0 when
// nothing matches: the whole request is handed out.
unsigned int CddaFile::alignedStart(unsigned int len) const {
    const unsigned int centre = overlap > 1 ? (overlap - 1) * S / 2 : 0;
    for (unsigned int d = 0; d < centre; d += 4) {
        unsigned int late = centre + d;
        if (late + S <= len && memcmp(sectorBuffer + late, lastSector, S) == 0) return late + S;
        unsigned int early = centre - d;
        if (d != 0 && early + S <= len && memcmp(sectorBuffer + early, lastSector, S) == 0) return early + S;
    }
    return 0;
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
