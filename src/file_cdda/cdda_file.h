// ZORV::CddaFile: a file on a CD drive's device path. Opening reads the disc's
// table of contents, openTrack selects a track (spinning an idle drive up
// first), and reads deliver the track's raw 16-bit stereo sectors, optionally
// re-aligned across requests to undo the drive's jitter. The layout is shared
// with the host like the File part it extends.
#pragma once

#include "file/file.h"
#include "metadata/metadata.h"
#include "os_cdda/os_cdda.h"

namespace ZORV {

// What the reading of a CD file met since the file was opened (see
// CddaFile::getReadCounts). Counted per request: one request covers up to 26
// sectors.
struct ZORV_CDDA_READ_COUNTS {
    unsigned int retries;         // attempts made again after a failed attempt of a request
    unsigned int failedRequests;  // requests that failed ten times in a row (each read returned 9)
    unsigned int corrections;     // requests the jitter correction moved: the drive had delivered them shifted
    unsigned int unmatched;       // requests it could not align (taken as shifted like the request before)
};
ZORV_ASSERT_SIZE(ZORV_CDDA_READ_COUNTS, 16);
ZORV_ASSERT_OFFSET(ZORV_CDDA_READ_COUNTS, retries, 0);
ZORV_ASSERT_OFFSET(ZORV_CDDA_READ_COUNTS, failedRequests, 4);
ZORV_ASSERT_OFFSET(ZORV_CDDA_READ_COUNTS, corrections, 8);
ZORV_ASSERT_OFFSET(ZORV_CDDA_READ_COUNTS, unmatched, 12);

class ZORV_EXPORT CddaFile : public File {
public:
    enum {
        kSectorsPerRead = 26,   // one request: 61152 bytes, about 0.35 s
        kOverlap = 7,           // the alignment window in sectors
        kSpinUpSpeed = 4,
        kIdleBeforeSpinUpMs = 5000,
        kSpinUpMs = 1000,
        kSpinUpReadIntervalMs = 20,
        kReadAttempts = 10,
        kMaxReadOffsetSamples = 88200,   // two seconds of audio either way
    };

    CddaFile();
    virtual ~CddaFile();

    // Threads: like any file, one reader at a time; with double buffering
    // the really* operations run on the file's own file thread. openTrack and
    // getMetadata change the reading state without a lock: call them on the
    // reader's thread while no read of the file runs (before double
    // buffering is switched on, or between reads).

    // The table of contents as a "CDTOC" tag (a ZORV_CDDA_CDTOC record), the
    // first time after each open; 67 afterwards; 36 for a file that is not
    // open or a null pointer; 40 when the tag cannot be made (*metadata null,
    // and a later call may try again).
    int getMetadata(Metadata** metadata) override;
    // Opens the drive at `path`, reads its table of contents and stores 8 x
    // the first track's bytes as a length guess (openTrack sets the real
    // one). 5 for a drive the device table does not know, 8 without a disc,
    // 9 when the drive fails, 40 without memory; the drive is closed again.
    int reallyOpen(const char* path, unsigned int* lengthOut) override;
    int reallyClose() override;
    int reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) override;
    int reallySeek(unsigned int devicePosition) override;

    // Sets this file's jitter correction, which its next open takes up, and
    // sets up the process's CD device table if that has not been done (the
    // result is the table's). Call it on every CD file before opening it: a
    // file that was never given the setting reads uncorrected, whatever
    // other files were given.
    // The result: 0; 4 when the device directory cannot be listed; 40
    // without memory. Host's control thread, like shutDown, which closes and
    // forgets every drive.
    int init(bool unused, bool jitterCorrection);
    static int shutDown();

    // The number of tracks of the open disc in *count. 36 for a null pointer
    // or a file that is not open.
    int getNumTracks(int* count);
    // Track `track` (from 0)'s length in bytes; 36 for a track the disc
    // does not have, a null pointer or a file that is not open.
    int getTrackLength(unsigned int track, unsigned int* bytes);
    // Selects track `track` (from 0): the file's length becomes the track's,
    // the buffer counts as empty, the position is 0 and the next read starts
    // at the track's first byte (after a fill still running has ended); any
    // number of tracks may be selected in turn on one open file. With jitter
    // correction, a track that starts where the bytes handed out so far end
    // (the previous track read to its end) continues the run: its first
    // request re-reads the end of the previous one and is aligned on it.
    // Otherwise, as after a seek, a new run starts. 36 as for getTrackLength.
    int openTrack(unsigned int track);
    // The drive's read offset in samples (4-byte stereo frames), for the
    // tracks this opening selects from now on: with offset N each track is
    // read from N samples later on the disc (earlier for a negative N),
    // reaching into the next sector or track, or into the previous one, as
    // needed; only beyond the disc's ends (before its first sector, from its
    // lead-out on) does it read silence. A drive whose offset the common
    // drive-offset lists give as +6 is read exactly with 6. The length of a
    // track stays its own. Takes effect at the next openTrack; every open
    // starts with 0. 36 for a file that is not open or an offset beyond
    // kMaxReadOffsetSamples either way.
    int setReadOffset(int samples);
    // What reading met since the file was opened: retries, given-up
    // requests, jitter corrections and requests the correction could not
    // align (see ZORV_CDDA_READ_COUNTS). 36 for a null pointer or a file
    // that is not open. On the reader's thread, or while no fill runs.
    int getReadCounts(ZORV_CDDA_READ_COUNTS* counts);
    // Aligns the request just read on the sector kept from the previous one
    // and hands out what follows the bytes already handed out; for
    // reallyRead. Always 0.
    int doJitterCorrection(unsigned int sectors);

    // Ends every tag of the embedded list, for an owner that is done with the
    // file (the list itself is part of the object and stays).
    void releaseTags();

    ZORV_CDDA_DEVICE* device;
    unsigned char* sectorBuffer;   // sectorsPerRead x 2352 bytes, one request
    unsigned char* readPointer;    // next byte to hand out inside sectorBuffer
    unsigned int bytesLeft;        // bytes left to hand out from readPointer
    unsigned int trackStart;       // first sector of the selected track
    unsigned int nextSector;       // where the next request starts
    unsigned int sectorsPerRead;
    unsigned int sectorsLeft;      // sectors from nextSector to the end of the track
    unsigned char* lastSector;     // the previous request's last sector (jitter correction only)
    unsigned int overlap;
    unsigned char freshStart;      // the next request starts a run and is taken without alignment
    unsigned char jitterCorrection;
    unsigned int lastReadTime;     // ZORV_Time_Get milliseconds after the last request or spin-up
    unsigned char metadataGiven;
    Metadata tags;

private:
    struct ReadState;
    ZORV_LOCAL ReadState* state() const;
    ZORV_LOCAL int readRequest(unsigned int sectors);
    ZORV_LOCAL void takeWholeRequest(unsigned int sectors);
    ZORV_LOCAL void handOutFrom(long long base, unsigned int sectors);
    ZORV_LOCAL void planNextRequest();
    ZORV_LOCAL void startFreshRun(long long from);
    ZORV_LOCAL bool continuesGapless(long long trackBegin) const;
    ZORV_LOCAL unsigned int requestEnd() const;
    ZORV_LOCAL void spinUp();
    ZORV_LOCAL bool findAnchor(long long expected, unsigned int len, unsigned int* found) const;
};
ZORV_ASSERT_SIZE(CddaFile, 520);
ZORV_ASSERT_OFFSET(CddaFile, device, 416);
ZORV_ASSERT_OFFSET(CddaFile, sectorBuffer, 420);
ZORV_ASSERT_OFFSET(CddaFile, readPointer, 424);
ZORV_ASSERT_OFFSET(CddaFile, bytesLeft, 428);
ZORV_ASSERT_OFFSET(CddaFile, trackStart, 432);
ZORV_ASSERT_OFFSET(CddaFile, nextSector, 436);
ZORV_ASSERT_OFFSET(CddaFile, sectorsPerRead, 440);
ZORV_ASSERT_OFFSET(CddaFile, sectorsLeft, 444);
ZORV_ASSERT_OFFSET(CddaFile, lastSector, 448);
ZORV_ASSERT_OFFSET(CddaFile, overlap, 452);
ZORV_ASSERT_OFFSET(CddaFile, freshStart, 456);
ZORV_ASSERT_OFFSET(CddaFile, jitterCorrection, 457);
ZORV_ASSERT_OFFSET(CddaFile, lastReadTime, 460);
ZORV_ASSERT_OFFSET(CddaFile, metadataGiven, 464);
ZORV_ASSERT_OFFSET(CddaFile, tags, 468);

}  // namespace ZORV
