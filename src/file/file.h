// ZORV::File: the base class through which every sound's data is read. It owns
// a ring buffer of one block (two when double buffered), keeps the logical read
// position inside a window of the device's data, and refills through the four
// operations every concrete class supplies. The layout is shared with the host.
#pragma once

#include <atomic>

#include "base/zorv_base.h"

struct ZORV_OS_CRITICALSECTION;

namespace ZORV {

class FileThread;
class Metadata;
struct FileState;

// The host's own file callbacks, read from the record File::hostSystem points
// to (only these four slots, at the offsets below; a null slot is skipped).
// Each is called on the thread that ran the operation it follows (the reader,
// or the file thread for a background fill), and its result is not used.
//
// After a successful reallyOpen: the name, open's flag (0 or 1), and the
// length reallyOpen reported, which the callback may change (open takes the
// length from it afterwards); *handle and *userData are stored in the file's
// userHandle and userData and handed to every later callback.
typedef int (*FileOpenCallback)(const char* name, int openFlag, unsigned int* length, void** handle, void** userData);
// After every reallyClose, whatever its result.
typedef int (*FileCloseCallback)(void* handle, void* userData);
// After every reallyRead, with where its bytes went and how many came (0 for
// a failed read); `unused` is null.
typedef int (*FileReadCallback)(void* handle, void* buffer, unsigned int bytes, unsigned int* unused, void* userData);
// After every reallySeek, with the absolute position sought.
typedef int (*FileSeekCallback)(void* handle, unsigned int position, void* userData);

enum {
    kHostOpenCallbackOffset = 22168,
    kHostCloseCallbackOffset = 22172,
    kHostReadCallbackOffset = 22176,
    kHostSeekCallbackOffset = 22180,
};

// What a file's device is; it picks the file thread that fills the file's
// idle block (see enableDoubleBuffer): disk files share one, every network
// stream and every CD file has its own.
enum FileDeviceKind { kDeviceNetwork = 3, kDeviceCdda = 4, kDeviceDisk = 5 };

// Threads: one file is used by one thread at a time (the reader). With double
// buffering its file thread also runs flip on it; the two coordinate through
// the single-byte flags busy, waiting, closing and fillRequested, and no
// other field may be touched by the host while the file is double buffered
// and open, except under the file thread's lock where a subclass says so.
// Different files may be used on different threads at the same time, and
// opened, switched to double buffering and closed there; the file-thread
// list has a lock of its own. shutDown may come from any thread at any time
// (see there). gBufferSize is set before files are made.
//
// Result codes: 0 success; 19 the position lies beyond the end; 20 the
// position cannot be reached (not seekable); 21 end of data, which may arrive
// together with the last bytes; 36 invalid argument; 40 out of memory; 58
// the file layer was shut down since the file was opened; any code a
// subclass's really* operation returns is passed on.
class ZORV_EXPORT File : public LinkedListNode {
public:
    // A length (of a file, a device, a stream) that is not known: a stream
    // until its end has been met, a device whose reallyOpen could not tell.
    enum : unsigned int { kUnknownLength = 0xFFFFFFFFu };

    File();
    virtual ~File();

    // The file's own tag list (not a copy) in *metadata. The base class has
    // none: 67, *metadata left alone.
    virtual int getMetadata(Metadata** metadata);
    // Copies every tag of the file's list (getMetadata's) whose updated mark
    // is set into `into`, a list of the caller's own: each replaces the tag
    // of the same type and name there, or is added at its end, and is marked
    // updated there; its mark in the file's list is cleared. The copy holds
    // a short lock that a fill takes only while it changes the list, never
    // while it reads the device, so a player thread may call this at any
    // time while the file is open, double buffered or not, and waits at most
    // for one change of the list. 0 (also when nothing was new); 36 for a
    // null list or the file's own; 40 without memory (the tags not copied
    // keep their marks); getMetadata's failure (67 for a file without tags).
    int copyTags(Metadata* into);
    // *size = length (kUnknownLength for a stream whose end is not known yet).
    virtual int getSize(unsigned int* size);

    // The device operations every subclass supplies. The file layer calls
    // them one at a time per file, on the reader's thread or (a fill of a
    // double-buffered file) on its file thread, never both at once.
    //
    // Opens the device at `path` and stores its length in bytes in
    // *lengthOut, kUnknownLength when it cannot tell. On failure returns the
    // code (22 not found, 19 unreadable, ...) and the file stays closed:
    // neither reallyClose nor the host's callbacks follow.
    virtual int reallyOpen(const char* path, unsigned int* lengthOut) = 0;
    // Closes the device; called once per successful open.
    virtual int reallyClose() = 0;
    // Reads up to `bytes` at the device's position into destination and
    // stores the count delivered in *bytesRead. Returns 0, or 21 at the end of
    // the data with or without bytes (the bytes that came with it count), or
    // another code for a failure (*bytesRead then says what did arrive). A
    // device with no data yet waits here; returning 0 with no byte ends the
    // fill as the end of the data.
    virtual int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) = 0;
    // Moves the device to the absolute position (start offset included).
    // 0, or 20 when it cannot get there.
    virtual int reallySeek(unsigned int devicePosition) = 0;

    // Resets the reading state for a file about to be opened: blockSize =
    // blockSize (0 = unbuffered), length = openLength = reportedLength =
    // length, name cleared, keepName and seekable set. Always 0.
    int init(unsigned int length, int blockSize);
    // Takes a zero-filled buffer of one block from the pool (40 without it;
    // the device is then not touched), opens the device through reallyOpen
    // (its failure is returned, the buffer given back) and calls the host's
    // open callback. `length` 0 takes the device's length; `key` (may be
    // null) scrambles the data, its first 32 characters used.
    int open(const char* name, unsigned int length, bool flag, const char* key);
    // Waits for a running fill, leaves the file thread (which ends with the
    // file when it served only this one), closes the device and gives the
    // buffer back. Returns reallyClose's result.
    int close();
    // Reads `count` elements of `size` bytes at the position into buffer and
    // stores the number of whole elements read in *read (may be null).
    // Returns 0 when all came, 21 when the data ended first (the elements
    // before the end are in buffer and counted: 21 often comes with the last
    // bytes), 19 when the position lies beyond the end, 36 for a null buffer,
    // size 0, a size x count that overflows 31 bits, or a file that is not
    // open (in these three cases and for 19, *read is not written). A device
    // failure is returned; from a direct read *read is then not written, from
    // a buffered one it counts what came before the failure. A background
    // fill's failure is returned by every later read until the file is
    // opened again. Swapping (swapBytes, element sizes 2 and 4) and
    // unscrambling (a key) apply to what was read.
    int read(void* buffer, unsigned int size, unsigned int count, unsigned int* read);
    // Moves the position: mode 0 from the start offset, 1 from the current
    // position, 2 from the end; 36 for another mode. A target past the end
    // stops at the end (at the start for a negative offset). A file that is
    // not seekable reaches only what its buffer holds and the block after it
    // (20 otherwise, the position unchanged). A buffered file's device is not
    // touched here; the next read decides.
    int seek(int offset, int mode);
    // *position = the position relative to the start offset; 36 for null.
    int tell(unsigned int* position);
    // Waits for a running fill, realigns the buffer on the position (the
    // buffer is empty afterwards) and seeks the device there; reallySeek's
    // result. For the read path and double buffering.
    int seekAndReset();
    // Forgets what the buffer holds, for a subclass whose device now serves
    // other data under the same positions (a CD file's new track): waits for
    // a running fill, then the next read fills from the device as right
    // after open, from where the device stands; a stored fill failure is
    // forgotten too. The position is kept. Reader's thread. Always 0.
    int discardBuffer();
    // Fills the block at fillOffset from the device: the reader runs it, or
    // the file thread for a background fill. Returns 0, 21 when the device
    // ended (a stream of unknown length then learns its length, and 0 is
    // returned), the device's failure (also kept in fillResult), or 36 for a
    // file without buffer. Sets busy for its duration.
    int flip();
    // Before a buffered read step: makes sure the position's block is in the
    // buffer, waiting for a background fill of it, asking the file thread for
    // the next one (double buffered), or filling on the caller's thread.
    // Returns 0 when the block is there, 21 when the data ends there, a
    // background fill's stored failure, the device's failure, or 36 for a
    // file without buffer. Reader's thread only.
    int checkBufferedStatus();

    // Typed reads: the bytes pass through swapping and unscrambling like any read.
    int getByte(unsigned char* value);
    int getByte(unsigned short* value);
    int getByte(unsigned int* value);
    int getByte(signed char* value);
    int getByte(short* value);
    int getByte(int* value);
    int getWord(unsigned short* value);
    int getWord(short* value);
    int getWord(unsigned int* value);
    int getWord(int* value);
    int getDword(unsigned int* value);
    int getDword(int* value);

    int setStartOffset(unsigned int offset);
    int getStartOffset(unsigned int* offset);
    int getName(char** name);
    int setName(char* name);

    // Switches an open file to two blocks of about `size` bytes, filled in
    // turn by a file thread (disk files share one, each stream and CD file
    // has its own). 0 also when nothing changes (unbuffered, already double
    // buffered); 36 for a file that is not open; 40 when the buffer or the
    // thread cannot be had (the file then reads on with one block). Reader's
    // thread, while no fill runs on the file.
    int enableDoubleBuffer(unsigned int size);
    // For a subclass whose reallyRead may wait long for data (a pipe, a
    // station): `wake` is called when close begins and when shutDown ends the
    // file's thread, on their thread and possibly while a fill waits inside
    // reallyRead on the file thread; it must make such a wait return soon
    // (the fill then ends with what it has). Call it in reallyOpen or later
    // while the file is open; null removes the hook. 0, or 36 for a file
    // without a buffer (not open, or unbuffered).
    int setWakeHook(void (*wake)(File* file));
    // Links the file to the file thread of its device kind (a stream by
    // fileKind 3, a CD file by what its layer declares, else the shared disk
    // thread), starting one when needed; 0, or 40. Under the file-thread
    // list's lock: callers on different threads may run it at once.
    int getFileThread();
    // Ends the use of every file open now and shuts the file threads, the
    // network layer and the CD layer down, and frees gFileCrit. It may be
    // called while files are still open or being read on other threads: it
    // wakes every device a file thread serves (see setWakeHook), joins each
    // file thread outside the file-thread list's lock, and fails every fill
    // asked for and not run. From then on every call on a file opened before
    // (read, seek, enableDoubleBuffer, and a read already under way once it
    // needs a fill) returns 58 without touching the device, except close,
    // which closes the device and frees the buffer as always; an unbuffered
    // file is not refused (its reads go to its device). A CD drive's record
    // stays until the last file using it is closed. Calls of shutDown on
    // several threads at once are safe. Always 0.
    static int shutDown();

    static unsigned int gBufferSize;         // default block size of new files, 2048; set before files are made
    static int gFileBusy;                    // 1 while the disk is marked busy (under gFileCrit)
    static ZORV_OS_CRITICALSECTION* gFileCrit;  // created by the host, freed by shutDown; guards gFileBusy
    static unsigned char gUsesUserCallbacks; // the host's; not read here
    static LinkedListNode gFileThreadHead;   // head of the process-wide file-thread list

    unsigned int length;          // bytes readable from the start offset; kUnknownLength while unknown
    unsigned int openLength;      // the length as settled by open
    unsigned int reportedLength;  // the length reallyOpen reported
    unsigned char keepName;
    void* userData;
    void* userHandle;
    unsigned char openFlag;
    int fileKind;                 // kDeviceNetwork for network files (their own file thread, woken on close), else 0
    char name[256];
    unsigned char key[32];
    int keyLength;
    int keyIndex;
    unsigned int bufferPos;
    unsigned int bufferSize;      // blockSize, or twice it when double buffered; 0 = unbuffered
    unsigned int blockFilled;
    unsigned int blockSize;
    unsigned int fillOffset;
    unsigned int position;        // absolute, start offset included
    unsigned int bufferEnd;
    unsigned int deviceEnd;
    unsigned int startOffset;
    unsigned char swapBytes;
    // Flags shared between the reader and a file thread: each is written by one
    // side and read by the other, as atomic single bytes.
    std::atomic<unsigned char> busy;
    std::atomic<unsigned char> waiting;
    std::atomic<unsigned char> closing;
    int bufferedPercent;
    int fillResult;
    std::atomic<unsigned char> fillRequested;
    FileThread* fileThread;
    void* hostSystem;
    unsigned char seekable;
    unsigned char* buffer;        // bufferSize bytes; the library's own record of the file lies in front of them

    // The library's own record of an open buffered file (file/file_state.h),
    // in front of the buffer; null for a file without buffer. Not for hosts.
    ZORV_LOCAL FileState* state() const;

private:
    // Host callbacks, each called only when hostSystem holds it.
    ZORV_LOCAL void callHostOpen(const char* name);
    ZORV_LOCAL void callHostClose();
    ZORV_LOCAL void callHostRead(void* destination, unsigned int bytes);
    ZORV_LOCAL void callHostSeek(unsigned int position);

    ZORV_LOCAL unsigned int endPosition() const;
    ZORV_LOCAL bool canRead() const;
    ZORV_LOCAL bool holdsByteAt(unsigned int at) const;
    ZORV_LOCAL bool devicePastTop() const;
    ZORV_LOCAL void resetReadingState();
    ZORV_LOCAL void waitWhileBusy();
    ZORV_LOCAL bool takeBuffer(unsigned int bytes);
    ZORV_LOCAL bool resizeBuffer(unsigned int bytes);
    ZORV_LOCAL bool shutDownSinceOpen() const;
    ZORV_LOCAL void freeBuffer(int line);
    void unscramble(unsigned char* bytes, unsigned int count);
    ZORV_LOCAL bool settleEndOfData(unsigned int fillStart, unsigned int dataEnd);
    ZORV_LOCAL int requestBackgroundFill();
    ZORV_LOCAL bool askFileThreadToFill(int* result);
    ZORV_LOCAL int startFirstFillInBackground();
    ZORV_LOCAL int linkToFileThread();
    ZORV_LOCAL void detachFromFileThread();
    ZORV_LOCAL void wakeDeviceForClose();
    ZORV_LOCAL void keepBufferedBlock(unsigned int oldEnd, unsigned int oldBlock);
    friend class FileThread;
};
static_assert(sizeof(std::atomic<unsigned char>) == 1, "flags must be single bytes");
ZORV_ASSERT_SIZE(File, 416);
ZORV_ASSERT_OFFSET(File, length, 20);
ZORV_ASSERT_OFFSET(File, openLength, 24);
ZORV_ASSERT_OFFSET(File, reportedLength, 28);
ZORV_ASSERT_OFFSET(File, keepName, 32);
ZORV_ASSERT_OFFSET(File, userData, 36);
ZORV_ASSERT_OFFSET(File, userHandle, 40);
ZORV_ASSERT_OFFSET(File, openFlag, 44);
ZORV_ASSERT_OFFSET(File, fileKind, 48);
ZORV_ASSERT_OFFSET(File, name, 52);
ZORV_ASSERT_OFFSET(File, key, 308);
ZORV_ASSERT_OFFSET(File, keyLength, 340);
ZORV_ASSERT_OFFSET(File, keyIndex, 344);
ZORV_ASSERT_OFFSET(File, bufferPos, 348);
ZORV_ASSERT_OFFSET(File, bufferSize, 352);
ZORV_ASSERT_OFFSET(File, blockFilled, 356);
ZORV_ASSERT_OFFSET(File, blockSize, 360);
ZORV_ASSERT_OFFSET(File, fillOffset, 364);
ZORV_ASSERT_OFFSET(File, position, 368);
ZORV_ASSERT_OFFSET(File, bufferEnd, 372);
ZORV_ASSERT_OFFSET(File, deviceEnd, 376);
ZORV_ASSERT_OFFSET(File, startOffset, 380);
ZORV_ASSERT_OFFSET(File, swapBytes, 384);
ZORV_ASSERT_OFFSET(File, busy, 385);
ZORV_ASSERT_OFFSET(File, waiting, 386);
ZORV_ASSERT_OFFSET(File, closing, 387);
ZORV_ASSERT_OFFSET(File, bufferedPercent, 388);
ZORV_ASSERT_OFFSET(File, fillResult, 392);
ZORV_ASSERT_OFFSET(File, fillRequested, 396);
ZORV_ASSERT_OFFSET(File, fileThread, 400);
ZORV_ASSERT_OFFSET(File, hostSystem, 404);
ZORV_ASSERT_OFFSET(File, seekable, 408);
ZORV_ASSERT_OFFSET(File, buffer, 412);

}  // namespace ZORV

extern "C" {
ZORV_EXPORT int ZORV_File_SetDiskBusy(int busy);
ZORV_EXPORT int ZORV_File_GetDiskBusy(int* busy);
}
