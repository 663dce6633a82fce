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

// Host record holding optional file callbacks; only these four slots are used.
typedef int (*FileOpenCallback)(const char* name, int openFlag, unsigned int* length, void** handle, void** userData);
typedef int (*FileCloseCallback)(void* handle, void* userData);
typedef int (*FileReadCallback)(void* handle, void* buffer, unsigned int bytes, unsigned int* unused, void* userData);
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

class ZORV_EXPORT File : public LinkedListNode {
public:
    // A length (of a file, a device, a stream) that is not known: a stream
    // until its end has been met, a device whose reallyOpen could not tell.
    enum : unsigned int { kUnknownLength = 0xFFFFFFFFu };

    File();
    virtual ~File();

    virtual int getMetadata(Metadata** metadata);
    virtual int getSize(unsigned int* size);
    virtual int reallyOpen(const char* path, unsigned int* lengthOut) = 0;
    virtual int reallyClose() = 0;
    virtual int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) = 0;
    virtual int reallySeek(unsigned int devicePosition) = 0;

    int init(unsigned int length, int blockSize);
    int open(const char* name, unsigned int length, bool flag, const char* key);
    int close();
    int read(void* buffer, unsigned int size, unsigned int count, unsigned int* read);
    int seek(int offset, int mode);
    int tell(unsigned int* position);
    int seekAndReset();
    int flip();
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

    // Double buffering on a file thread shared per device kind.
    int enableDoubleBuffer(unsigned int size);
    int getFileThread();
    static int shutDown();

    static unsigned int gBufferSize;         // default block size of new files, 2048
    static int gFileBusy;                    // 1 while the disk is marked busy
    static ZORV_OS_CRITICALSECTION* gFileCrit;  // created by the host, freed by shutDown
    static unsigned char gUsesUserCallbacks; // the host's; not read here
    static LinkedListNode gFileThreadHead;   // head of the process-wide file-thread list

    unsigned int length;          // bytes readable from the start offset; kUnknownLength while unknown
    unsigned int openLength;      // the length as settled by open
    unsigned int reportedLength;  // the length reallyOpen reported
    unsigned char keepName;
    void* userData;
    void* userHandle;
    unsigned char openFlag;
    int fileKind;                 // kDeviceNetwork for network files, else 0; not read by the file layer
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
    // Set when part of the range [bufferEnd - bufferSize, bufferEnd) holds no
    // data of its own: with one block after a direct read (the block went to
    // the caller), with two blocks after a realignment filled only the newer
    // one. Lives in padding before `buffer`; not part of the host's layout.
    unsigned char bufferHoldsNothing;
    unsigned char* buffer;

private:
    // Host callbacks, each called only when hostSystem holds it.
    ZORV_LOCAL void callHostOpen(const char* name);
    ZORV_LOCAL void callHostClose();
    ZORV_LOCAL void callHostRead(void* destination, unsigned int bytes);
    ZORV_LOCAL void callHostSeek(unsigned int position);

    ZORV_LOCAL unsigned int endPosition() const;
    ZORV_LOCAL bool canRead() const;
    ZORV_LOCAL bool devicePastTop() const;
    ZORV_LOCAL void resetReadingState();
    ZORV_LOCAL void waitWhileBusy();
    ZORV_LOCAL void freeBuffer(int line);
    void unscramble(unsigned char* bytes, unsigned int count);
    ZORV_LOCAL bool settleEndOfData(unsigned int fillStart, unsigned int dataEnd);
    ZORV_LOCAL int requestBackgroundFill();
    ZORV_LOCAL void detachFromFileThread();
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
// The private flag stays in what would be padding.
ZORV_ASSERT_OFFSET(File, bufferHoldsNothing, 409);

}  // namespace ZORV

extern "C" {
ZORV_EXPORT int ZORV_File_SetDiskBusy(int busy);
ZORV_EXPORT int ZORV_File_GetDiskBusy(int* busy);
}
