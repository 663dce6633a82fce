// The CD track file: opening, track selection with spin-up, sector requests
// with retries, jitter correction, seeking and the table-of-contents tag.
#include "file_cdda/cdda_file.h"

#include <cstring>

#include "file/file_state.h"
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

const unsigned int kNoTrack = 0xFFFFFFFFu;

long long floorSector(long long byte) { return byte >= 0 ? byte / S : -((-byte + S - 1) / S); }

}  // namespace

// The reading state kept behind the sectors of sectorBuffer. Positions are
// bytes on the disc (sector x 2352 + byte) of the audio as this run reckons
// it: the drive's read offset is included, and after an alignment a
// request's bytes are placed where its predecessor's sector was found.
struct CddaFile::ReadState {
    unsigned int track;           // the selected track, from 0; kNoTrack before one is selected
    int offsetBytes;              // the read offset: 4 bytes per sample, positive later on the disc
    int pendingOffsetBytes;       // the offset the next track selection takes up
    unsigned int discEndSector;   // the lead-out: nothing is read from there on
    long long trackBegin;         // the selected track's bytes, offset included
    long long trackEnd;
    long long handedOut;          // the end of what has been handed out
    long long bufferBase;         // the disc byte sectorBuffer[0] holds
    unsigned int bufferSector;    // the request now in sectorBuffer
    unsigned int bufferSectors;   // 0: sectorBuffer holds nothing to align on
    long long anchorStart;        // the disc byte at which the copy in lastSector begins
    unsigned int tailRequests;    // requests made again for the end of the track
    unsigned int retries;         // attempts made again after a failed one
    unsigned int failedRequests;  // requests given up after ten attempts
    unsigned int corrections;     // requests the alignment moved
    unsigned int unmatched;       // requests handed out unaligned: nothing matched
};

CddaFile::ReadState* CddaFile::state() const {
    return reinterpret_cast<ReadState*>(sectorBuffer + sectorsPerRead * S);
}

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
    metadataGiven = 0;

    int result = ZORV_OS_CDDA_OpenDevice(const_cast<char*>(path), &device);
    if (result != ZORV_OK) {
        device = nullptr;
        return result;
    }
    // A drive gets a file thread of its own, so that it never stalls another
    // device's fills.
    if (FileState* record = File::state()) record->deviceKind = kDeviceCdda;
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

    // The reading state that is not part of the shared layout lives behind
    // the sectors, in the same block.
    sectorBuffer = static_cast<unsigned char*>(
        poolAlloc(static_cast<int>(sectorsPerRead * S + sizeof(ReadState)), kSource, kSectorBufferTakenLine));
    if (sectorBuffer) {
        memset(sectorBuffer, 0, sectorsPerRead * S);
        *state() = ReadState();
        state()->track = kNoTrack;
    }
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
    state()->discEndSector = device->toc.startLba[device->toc.entryCount - 1];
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

// The sector after the last one a request of this track reads: the track's
// end (offset included) rounded up to a whole sector, but not past the disc.
unsigned int CddaFile::requestEnd() const {
    const ReadState* st = state();
    long long end = floorSector(st->trackEnd + S - 1);
    if (end > st->discEndSector) end = st->discEndSector;
    return end > 0 ? static_cast<unsigned int>(end) : 0;
}

// A run that does not align its first request: from the disc byte `from`
// (silence first when it lies before the disc's start).
void CddaFile::startFreshRun(long long from) {
    ReadState* st = state();
    st->handedOut = from;
    st->bufferSectors = 0;
    st->tailRequests = 0;
    long long first = from > 0 ? floorSector(from) : 0;
    unsigned int end = requestEnd();
    nextSector = first < end ? static_cast<unsigned int>(first) : end;
    sectorsLeft = end - nextSector;
    freshStart = 1;
    readPointer = nullptr;
    bytesLeft = 0;
    memset(sectorBuffer, 0, sectorsPerRead * S);
}

// A new track follows on from what was handed out when it starts exactly
// there, and the request behind it is still in sectorBuffer to align on.
bool CddaFile::continuesGapless(long long begin) const {
    const ReadState* st = state();
    return jitterCorrection && lastSector && !freshStart && st->bufferSectors != 0 && st->track != kNoTrack &&
           st->handedOut == begin;
}

int CddaFile::openTrack(unsigned int track) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    if (device->toc.entryCount < 1 || track >= static_cast<unsigned int>(device->toc.entryCount - 1))
        return ZORV_ERR_INVALID_PARAM;
    // The file layer's buffer holds the previous track's bytes under the same
    // positions: the position goes back to the new track's start and the
    // buffer is emptied (after a fill still running for it has ended), so
    // that the next read fetches the new track from its first byte.
    discardBuffer();
    __atomic_store_n(&position, startOffset, __ATOMIC_RELAXED);
    if (bufferSize != 0) bufferPos = position % bufferSize;
    if (keyLength != 0) keyIndex = static_cast<int>(position % static_cast<unsigned int>(keyLength));

    ReadState* st = state();
    st->offsetBytes = st->pendingOffsetBytes;
    long long begin = sectorByte(device->toc.startLba[track]) + st->offsetBytes;
    bool gapless = continuesGapless(begin);
    st->track = track;
    st->trackBegin = begin;
    st->trackEnd = begin + sectorByte(device->toc.lengthSectors[track]);
    trackStart = device->toc.startLba[track];
    File::length = device->toc.lengthSectors[track] * S;
    readPointer = nullptr;
    bytesLeft = 0;
    if (gapless) {
        // The end of the previous request is kept to align the first request
        // of this track on: only what lies after it is handed out.
        st->tailRequests = 0;
        planNextRequest();
    } else {
        startFreshRun(begin);
    }

    unsigned int now = clockMs();
    if (now - lastReadTime > kIdleBeforeSpinUpMs) {
        spinUp();
        st->bufferSectors = 0;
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
    ReadState* st = state();
    int result = ZORV_ERR_CDDA_READ;
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if (attempt != 0) st->retries++;
        result = ZORV_OS_CDDA_ReadSectors(device, reinterpret_cast<char*>(sectorBuffer), nextSector, sectors);
        if (result == ZORV_OK) break;
        ZORV_Time_Sleep(1);
    }
    lastReadTime = clockMs();
    if (result != ZORV_OK) {
        st->failedRequests++;
        // What the failed request left in sectorBuffer is nothing to align on.
        st->bufferSectors = 0;
        return ZORV_ERR_CDDA_READ;
    }
    return ZORV_OK;
}

// Hands out the request just read, whose first byte holds disc byte `base`,
// from the end of what was handed out up to the end of the track (and of the
// disc, past which lies silence).
void CddaFile::handOutFrom(long long base, unsigned int sectors) {
    ReadState* st = state();
    long long len = sectorByte(sectors);
    long long start = st->handedOut - base;
    long long readableEnd = st->trackEnd < sectorByte(st->discEndSector) ? st->trackEnd : sectorByte(st->discEndSector);
    long long count = len - start;
    if (readableEnd - st->handedOut < count) count = readableEnd - st->handedOut;
    if (start < 0 || count < 0) count = 0;
    readPointer = sectorBuffer + (count != 0 ? start : 0);
    bytesLeft = static_cast<unsigned int>(count);
    st->handedOut += count;
    st->bufferBase = base;
    st->bufferSector = nextSector;
    st->bufferSectors = sectors;
}

void CddaFile::takeWholeRequest(unsigned int sectors) {
    handOutFrom(sectorByte(nextSector), sectors);
    nextSector += sectors;
    sectorsLeft -= sectors;
}

int CddaFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!device) return ZORV_ERR_INVALID_PARAM;
    if (!bytesRead || (!destination && size != 0)) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    ReadState* st = state();
    unsigned char* out = static_cast<unsigned char*>(destination);
    while (size != 0) {
        if (bytesLeft == 0) {
            if (st->handedOut >= st->trackEnd) return ZORV_ERR_FILE_EOF;
            // Outside the disc a read offset reaches silence.
            long long silenceEnd = -1;
            if (st->handedOut < 0) silenceEnd = st->trackEnd < 0 ? st->trackEnd : 0;
            else if (st->handedOut >= sectorByte(st->discEndSector)) silenceEnd = st->trackEnd;
            if (silenceEnd >= 0 || st->handedOut < 0) {
                long long span = silenceEnd - st->handedOut;
                unsigned int c = span < size ? static_cast<unsigned int>(span) : size;
                memset(out, 0, c);
                st->handedOut += c;
                out += c;
                size -= c;
                *bytesRead += c;
                if (st->handedOut == 0) startFreshRun(0);
                continue;
            }
            unsigned int n = sectorsLeft < sectorsPerRead ? sectorsLeft : sectorsPerRead;
            if (n == 0) return ZORV_ERR_FILE_EOF;
            if (readRequest(n) != ZORV_OK) return ZORV_ERR_CDDA_READ;
            if (jitterCorrection) doJitterCorrection(n);
            else takeWholeRequest(n);
            continue;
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

// Every request of a run after the first re-reads sectors of its predecessor,
// so that one of them (kept in lastSector) can be found in it and the new
// data taken from just after what was handed out, whatever the drive
// shifted. The bytes handed out are counted against the track: no request
// hands out past its end, and a last request that the drive delivered late,
// short of the track's end, is followed by another for the rest.
int CddaFile::doJitterCorrection(unsigned int n) {
    ReadState* st = state();
    const unsigned int len = n * S;
    long long base = sectorByte(nextSector);
    bool aligned = true;
    if (!freshStart) {
        long long expected = st->anchorStart - sectorByte(nextSector);
        unsigned int found = 0;
        if (findAnchor(expected, len, &found)) {
            base = st->anchorStart - found;
            if (found != expected) st->corrections++;
        } else if (st->tailRequests != 0) {
            // A request for the end of a track exists only to be aligned.
            aligned = false;
        } else {
            // Nothing matched: the request is taken as shifted like its
            // predecessor, rather than whole, which would repeat the re-read
            // sectors every time.
            if (st->bufferSectors != 0) base += st->bufferBase - sectorByte(st->bufferSector);
            st->unmatched++;
        }
    }
    const unsigned int end = requestEnd();
    const bool lastOfTrack = nextSector + n >= end;
    if (aligned) handOutFrom(base, n);
    if (!aligned || bytesLeft == 0) {
        // Nothing came of it: the same request is made again, at most ten
        // times for one track end; the place to align on stays.
        bytesLeft = 0;
        readPointer = sectorBuffer;
        if (++st->tailRequests >= static_cast<unsigned int>(kReadAttempts)) sectorsLeft = 0;
        return ZORV_OK;
    }
    freshStart = 0;
    long long readableEnd = st->trackEnd < sectorByte(st->discEndSector) ? st->trackEnd : sectorByte(st->discEndSector);
    if (st->handedOut >= readableEnd) {
        nextSector = end;
        sectorsLeft = 0;
        st->tailRequests = 0;
        return ZORV_OK;
    }
    if (lastOfTrack) {
        // The drive delivered the track's last request late: its last bytes
        // are not in it. One more request re-reads the sectors before them.
        if (++st->tailRequests >= static_cast<unsigned int>(kReadAttempts)) {
            nextSector = end;
            sectorsLeft = 0;
            return ZORV_OK;
        }
    } else {
        st->tailRequests = 0;
    }
    planNextRequest();
    return ZORV_OK;
}

// Chooses the next request and the sector of the one in sectorBuffer to align
// it on. It re-reads the last sectors of its predecessor: an exact drive puts
// the sector to align on half the window in, with half the window after it,
// so that a shift of up to half the window either way is found. A track's
// last request is started earlier when it would be too short for that; it
// then aligns on an earlier sector of its predecessor, and the bytes after
// that sector that were handed out already are skipped.
void CddaFile::planNextRequest() {
    ReadState* st = state();
    const unsigned int half = overlap / 2;
    const long long window = overlap;
    const long long end = requestEnd();
    long long following = static_cast<long long>(st->bufferSector) + st->bufferSectors - (half + 1);
    if (end - following < window) following = end - window;
    long long anchor = following + half;
    if (st->bufferSectors == 0 || following < 0 || anchor < st->bufferSector) {
        startFreshRun(st->handedOut);
        return;
    }
    unsigned int slot = static_cast<unsigned int>(anchor - st->bufferSector);
    memcpy(lastSector, sectorBuffer + slot * S, S);
    st->anchorStart = st->bufferBase + sectorByte(slot);
    nextSector = static_cast<unsigned int>(following);
    sectorsLeft = static_cast<unsigned int>(end - following);
    freshStart = 0;
}

// Where the sector kept in lastSector lies in the request just read. The
// search starts where the kept sector is expected and goes outwards 4 bytes
// (one stereo frame) at a time, up to half the window on either side, as far
// as a whole sector lies inside the request; the first exact match ends it.
bool CddaFile::findAnchor(long long expected, unsigned int len, unsigned int* found) const {
    const long long reach = static_cast<long long>(overlap / 2) * S;
    for (long long d = 0; d < reach; d += 4) {
        long long late = expected + d;
        if (late >= 0 && late + S <= len && memcmp(sectorBuffer + late, lastSector, S) == 0) {
            *found = static_cast<unsigned int>(late);
            return true;
        }
        long long early = expected - d;
        if (d != 0 && early >= 0 && early + S <= len && memcmp(sectorBuffer + early, lastSector, S) == 0) {
            *found = static_cast<unsigned int>(early);
            return true;
        }
    }
    return false;
}

int CddaFile::reallySeek(unsigned int devicePosition) {
    if (!device || !sectorBuffer) return ZORV_ERR_INVALID_PARAM;
    ReadState* st = state();
    if (st->track == kNoTrack || devicePosition >= st->trackEnd - st->trackBegin) return ZORV_ERR_INVALID_PARAM;
    // Requests start at sector boundaries; the bytes of the first request
    // that lie before the position are not handed out.
    startFreshRun(st->trackBegin + devicePosition);
    return ZORV_OK;
}

int CddaFile::getReadCounts(ZORV_CDDA_READ_COUNTS* counts) {
    if (!counts || !device || !sectorBuffer) return ZORV_ERR_INVALID_PARAM;
    ReadState* st = state();
    counts->retries = st->retries;
    counts->failedRequests = st->failedRequests;
    counts->corrections = st->corrections;
    counts->unmatched = st->unmatched;
    return ZORV_OK;
}

int CddaFile::setReadOffset(int samples) {
    if (!device || !sectorBuffer) return ZORV_ERR_INVALID_PARAM;
    if (samples < -kMaxReadOffsetSamples || samples > kMaxReadOffsetSamples) return ZORV_ERR_INVALID_PARAM;
    state()->pendingOffsetBytes = samples * 4;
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
