// ZORV::File core: open, close, read, seek and the block fills behind them.
//
// Positions are absolute (start offset included) and wrap modulo 2^32. The
// buffer is a ring of one or two blocks covering [bufferEnd - bufferSize,
// bufferEnd). A realignment puts position p at ring offset p mod bufferSize;
// from there reads and seeks move the ring index as far as the position, so
// the index keeps following the data where positions wrap at 2^32 and the
// ring's size does not divide 2^32.
#include "file/file.h"

#include <cstring>
#include <new>

#include "base/debug_check.h"
#include "file/file_state.h"
#include "file/file_thread.h"
#include "base/thread_checker.h"
#include "memory/memory.h"
#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"
#include "string/zorv_string.h"

namespace ZORV {

unsigned int File::gBufferSize = 2048;
int File::gFileBusy = 0;
ZORV_OS_CRITICALSECTION* File::gFileCrit = nullptr;
unsigned char File::gUsesUserCallbacks = 0;
LinkedListNode File::gFileThreadHead;
std::atomic<unsigned int> gFileLayerGeneration{0};

namespace {

const char kSource[] = "src/file";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kBufferTakenLine = 561;
const int kBufferOfFailedOpenLine = 573;
const int kBufferFreedLine = 659;
const unsigned int kNameCapacity = 256;
const unsigned int kKeyCapacity = 32;
const unsigned int kPollMs = 10;
const int kSpinsBeforeSleep = 2000;
const int kDoubleBufferLine = 1840;

bool isFailure(int result) { return result != ZORV_OK && result != ZORV_ERR_FILE_EOF; }

template <typename Fn>
Fn hostCallback(void* hostSystem, int offset) {
    Fn fn = nullptr;
    if (hostSystem) {
        // The slots lie inside a record the host owns; copying the pointer out
        // avoids assuming anything about the record's alignment or type.
        ZORV_memmove(&fn, static_cast<unsigned char*>(hostSystem) + offset, sizeof(fn));
    }
    return fn;
}

// Reverses the bit order of one byte: bit 0 becomes bit 7 and so on.
unsigned char reverseBits(unsigned char value) {
    value = static_cast<unsigned char>(((value & 0xF0u) >> 4) | ((value & 0x0Fu) << 4));
    value = static_cast<unsigned char>(((value & 0xCCu) >> 2) | ((value & 0x33u) << 2));
    value = static_cast<unsigned char>(((value & 0xAAu) >> 1) | ((value & 0x55u) << 1));
    return value;
}

void swapElements(unsigned char* bytes, unsigned int count, unsigned int size) {
    for (unsigned int i = 0; i + size <= count; i += size) {
        for (unsigned int lo = i, hi = i + size - 1; lo < hi; lo++, hi--) {
            unsigned char t = bytes[lo];
            bytes[lo] = bytes[hi];
            bytes[hi] = t;
        }
    }
}

// The share of the buffer that lies ahead of the position, for the host to
// show, truncated. Integer arithmetic: it runs on every fill, and on this
// target a floating-point truncation switches the x87 rounding mode each time.
int percentAhead(unsigned int deviceEnd, unsigned int position, unsigned int bufferSize) {
    if (bufferSize == 0 || deviceEnd <= position) return 0;
    unsigned long long percent = (deviceEnd - position) * 100ull / bufferSize;
    // Far behind the device (after a seek back) the share exceeds any int.
    return percent >= 2147483647ull ? 2147483647 : static_cast<int>(percent);
}

// The ring index of the byte `distance` bytes (modulo 2^32, so that a move
// back is a distance near 2^32) from the byte at ring index `index`. Only a
// move inside the buffer's reach lands on the same data; any other leaves
// the read to realign the ring, which sets the index anew.
unsigned int ringIndexAfterMove(unsigned int index, unsigned int distance, unsigned int ringSize) {
    unsigned int back = 0u - distance;
    if (back < distance) return (index + ringSize - back % ringSize) % ringSize;
    return (index + distance % ringSize) % ringSize;
}

// The ring buffer's own rules, whatever the position: it holds one block or
// two, the read index lies inside it, fills begin on a block boundary and
// keep at most one block's bytes. Checked only in the sanitizer and fuzz
// builds; the fill's fields are looked at only where the fill is not running.
void checkRing(const File& file, bool fillSide) {
    if (!file.buffer || file.blockSize == 0) return;
    ZORV_DCHECK(file.bufferSize == file.blockSize || file.bufferSize == 2 * file.blockSize);
    if (!fillSide) ZORV_DCHECK(file.bufferPos < file.bufferSize);
    if (fillSide || !file.busy.load()) {
        ZORV_DCHECK(file.fillOffset < file.bufferSize && file.fillOffset % file.blockSize == 0);
        ZORV_DCHECK(file.blockFilled <= file.blockSize);
    }
}

bool lengthUnknown(const File& file) { return __atomic_load_n(&file.length, __ATOMIC_ACQUIRE) == File::kUnknownLength; }

void copyName(char* field, const char* name) {
    unsigned int i = 0;
    for (; i < kNameCapacity - 1 && name[i]; i++) field[i] = name[i];
    for (; i < kNameCapacity; i++) field[i] = 0;
}

}  // namespace

File::File() : openFlag(0), fileKind(0), bufferSize(0), bufferedPercent(0) {
    init(0, static_cast<int>(gBufferSize));
}

// The window, the buffer bookkeeping, the fill flags and the key position, as
// construction and every open start them.
void File::resetReadingState() {
    swapBytes = 0;
    startOffset = 0;
    position = 0;
    bufferEnd = 0;
    deviceEnd = 0;
    fillOffset = 0;
    buffer = nullptr;
    bufferPos = 0;
    blockFilled = 0;
    fillResult = ZORV_OK;
    closing.store(0);
    waiting.store(0);
    keyLength = 0;
    keyIndex = 0;
}

int File::init(unsigned int initialLength, int initialBlockSize) {
    blockSize = static_cast<unsigned int>(initialBlockSize);
    busy.store(0);
    fillRequested.store(0);
    fileThread = nullptr;
    userHandle = nullptr;
    userData = nullptr;
    hostSystem = nullptr;
    resetReadingState();
    keepName = 1;
    seekable = 1;
    length = openLength = reportedLength = initialLength;
    for (unsigned int i = 0; i < kNameCapacity; i++) name[i] = 0;
    return ZORV_OK;
}

// ---------------------------------------------------------------------------
// Host callbacks.

void File::callHostOpen(const char* fileName) {
    FileOpenCallback fn = hostCallback<FileOpenCallback>(hostSystem, kHostOpenCallbackOffset);
    if (fn) fn(fileName, openFlag ? 1 : 0, &reportedLength, &userHandle, &userData);
}

void File::callHostClose() {
    FileCloseCallback fn = hostCallback<FileCloseCallback>(hostSystem, kHostCloseCallbackOffset);
    if (fn) fn(userHandle, userData);
}

void File::callHostRead(void* destination, unsigned int bytes) {
    FileReadCallback fn = hostCallback<FileReadCallback>(hostSystem, kHostReadCallbackOffset);
    if (fn) fn(userHandle, destination, bytes, nullptr, userData);
}

void File::callHostSeek(unsigned int target) {
    FileSeekCallback fn = hostCallback<FileSeekCallback>(hostSystem, kHostSeekCallbackOffset);
    if (fn) fn(userHandle, target, userData);
}

// ---------------------------------------------------------------------------
// Internal pieces.

// The absolute position just after the window. An unknown length (a stream)
// has no end yet, whatever the start offset: adding the offset to all ones
// would wrap to a point before the window.
unsigned int File::endPosition() const {
    unsigned int current = __atomic_load_n(&length, __ATOMIC_ACQUIRE);
    if (current == kUnknownLength) return kUnknownLength;
    return current + startOffset;
}

FileState* File::state() const {
    return buffer ? reinterpret_cast<FileState*>(buffer - kFileStateBytes) : nullptr;
}

namespace {

// Sets up a fresh record in front of a new buffer. Nothing was read yet:
// without bufferHoldsNothing the block before position 0 would pass for
// filled (the buffer covers [bufferEnd - bufferSize, bufferEnd)), and a
// seekable file of unknown length, whose positions wrap there after a seek
// back from 0 or from its end, would hand out bytes never read.
void startState(FileState* record) {
    new (record) FileState();
    record->bufferHoldsNothing = 1;
    record->generation = gFileLayerGeneration.load();
    record->eventReady = os::initSemaphoreIn(&record->fillEnded) ? 1 : 0;
}

void endEvent(FileState* record) {
    if (record->eventReady) os::destroySemaphoreIn(&record->fillEnded);
    record->eventReady = 0;
}

// One sleep until the fill running on `file` ends: on the record's event
// when it has one, else a short nap. The caller checks `busy` again.
void sleepUntilFillEnds(const File& file, FileState* record) {
    if (!record || !record->eventReady) {
        ZORV_Time_Sleep(kPollMs);
        return;
    }
    ZORV_HAPPENS_BEFORE(&record->fillWaiter);
    record->fillWaiter.store(1);
    // A fill that ends between the check and the wait finds the waiter
    // raised and signals, so the wait returns; a signal left over from a
    // waiter that did not sleep only makes one more round of the caller.
    if (file.busy.load()) ZORV_OS_Semaphore_Wait(&record->fillEnded);
    record->fillWaiter.store(0);
}

}  // namespace

// Wakes a thread that sleeps until the fill ends. `record` was taken before
// `busy` was cleared: from then on the reader may resize the buffer.
void signalFillEnded(FileState* record) {
    if (!record || !record->fillWaiter.exchange(0)) return;
    ZORV_HAPPENS_AFTER(&record->fillWaiter);
    ZORV_OS_Semaphore_Signal(&record->fillEnded, false);
}

void File::waitWhileBusy() {
    FileState* record = state();
    // A fill from a fast device ends within microseconds: a short spin saves
    // the reader a sleep and a wake-up per block. Anything slower sleeps.
    for (int spin = 0; spin < kSpinsBeforeSleep && busy.load(); spin++) __builtin_ia32_pause();
    while (busy.load()) sleepUntilFillEnds(*this, record);
    ZORV_HAPPENS_AFTER(&busy);
}

bool File::takeBuffer(unsigned int bytes) {
    if (bytes > 0x7FFFFFFFu - kFileStateBytes) return false;
    void* block = poolCalloc(static_cast<int>(kFileStateBytes + bytes), kSource, kBufferTakenLine);
    if (!block) return false;
    startState(static_cast<FileState*>(block));
    buffer = static_cast<unsigned char*>(block) + kFileStateBytes;
    return true;
}

// Nothing waits on the file's event while the buffer moves: the event is
// set up again in its new place.
bool File::resizeBuffer(unsigned int bytes) {
    if (bytes > 0x7FFFFFFFu - kFileStateBytes) return false;
    FileState* record = state();
    endEvent(record);
    void* resized = poolRealloc(record, static_cast<int>(kFileStateBytes + bytes), kSource, kDoubleBufferLine);
    if (resized) record = static_cast<FileState*>(resized);
    record->eventReady = os::initSemaphoreIn(&record->fillEnded) ? 1 : 0;
    if (!resized) return false;
    buffer = static_cast<unsigned char*>(resized) + kFileStateBytes;
    return true;
}

bool File::shutDownSinceOpen() const {
    FileState* record = state();
    return record && record->generation != gFileLayerGeneration.load();
}

void File::freeBuffer(int line) {
    FileState* record = state();
    if (!record) return;
    if (record->releaseLayerState) record->releaseLayerState(this, record->layerState);
    endEvent(record);
    record->~FileState();
    poolFree(record, kSource, line);
    buffer = nullptr;
}

// A file is readable only in a state the buffer arithmetic can work with:
// an unbuffered file must be seekable (its reads are always direct), and a
// buffered file must have its buffer (it is open).
// Reading on at bufferEnd trusts the device to stand there. After a fill
// that met the end of the data in the last block below 2^32, bufferEnd has
// wrapped to 0 while the device stands at the top: a read at position 0 must
// realign rather than read on.
bool File::devicePastTop() const { return bufferEnd == 0 && deviceEnd != 0; }

// Whether the single block holds the byte at `at` (data of its own, below
// where its fill ended).
bool File::holdsByteAt(unsigned int at) const {
    FileState* record = state();
    if (!record || record->bufferHoldsNothing) return false;
    unsigned int blockStart = bufferEnd - blockSize;
    return at - blockStart < deviceEnd - blockStart;
}

bool File::canRead() const {
    if (blockSize == 0) return seekable && bufferSize == 0;
    return bufferSize != 0 && buffer != nullptr;
}

// ---------------------------------------------------------------------------
// Open and close.

int File::open(const char* fileName, unsigned int openWithLength, bool flag, const char* fileKey) {
    // Opening again without a close must not strand the old buffer; a fill
    // may still be writing into it.
    if (buffer) {
        waitWhileBusy();
        freeBuffer(kBufferFreedLine);
    }
    fillRequested.store(0);
    resetReadingState();
    openFlag = flag ? 1 : 0;
    length = reportedLength = openWithLength;

    if (fileKey) {
        int keyChars = ZORV_strlen(fileKey);
        keyLength = keyChars > static_cast<int>(kKeyCapacity) ? static_cast<int>(kKeyCapacity) : keyChars;
        for (unsigned int i = 0; i < kKeyCapacity; i++) key[i] = 0;
        for (int i = 0; i < keyLength; i++) key[i] = static_cast<unsigned char>(fileKey[i]);
    }

    bufferSize = blockSize;
    if (bufferSize != 0 && !takeBuffer(bufferSize)) return ZORV_ERR_MEMORY;

    int result = reallyOpen(fileName, &reportedLength);
    if (result != ZORV_OK) {
        freeBuffer(kBufferOfFailedOpenLine);
        return result;
    }
    if (fileName && keepName && fileName != name) copyName(name, fileName);
    callHostOpen(fileName);

    if (length == 0) length = reportedLength;
    openLength = length;
    return ZORV_OK;
}

int File::close() {
    closing.store(1);
    wakeDeviceForClose();
    waitWhileBusy();
    detachFromFileThread();
    int result = reallyClose();
    callHostClose();
    freeBuffer(kBufferFreedLine);
    return result;
}

// ---------------------------------------------------------------------------
// Reading.

int File::read(void* destination, unsigned int size, unsigned int count, unsigned int* readCount) {
    if (!destination || size == 0) return ZORV_ERR_INVALID_PARAM;
    // A request of 2 GiB or more is refused, also one whose product wraps.
    unsigned long long requested = static_cast<unsigned long long>(size) * count;
    if (requested > 0x7FFFFFFFu) return ZORV_ERR_INVALID_PARAM;
    unsigned int total = static_cast<unsigned int>(requested);
    if (!canRead()) return ZORV_ERR_INVALID_PARAM;
    if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;

    // A file of unknown length (a stream) has no end: its positions wrap
    // at 2^32 and reading goes on.
    bool reachesEnd = false;
    unsigned int end = endPosition();
    if (!lengthUnknown(*this) && static_cast<unsigned long long>(position) + total > end) {
        if (position > end) return ZORV_ERR_FILE_BAD;
        total = end - position;
        reachesEnd = true;
    }

    unsigned char* out = static_cast<unsigned char*>(destination);
    unsigned int done = 0;
    int result = ZORV_OK;
    while (done < total) {
        unsigned int step = total - done;
        if (seekable && blockSize == bufferSize && (blockSize == 0 || (step >= blockSize && !holdsByteAt(position)))) {
            // A read of a block or more that the buffer cannot serve goes
            // straight into the caller's memory, in whole blocks, from
            // wherever the data starts: the ring's blocks then begin where
            // this read ends, on the data's own phase. A read that began with
            // bytes of the block the buffer held goes straight on to its very
            // end: cut to whole blocks it would leave a tail that costs a
            // refill and a copy, and the next read of the same size would
            // again begin inside that block. Ending where the read ends, the
            // reads of whole blocks that follow go straight from the device.
            if (blockSize != 0) {
                if (deviceEnd != position) {
                    int moved = reallySeek(position);
                    callHostSeek(position);
                    if (moved != ZORV_OK) return moved;
                    bufferEnd = deviceEnd = position;
                }
                if (done == 0) step -= step % blockSize;
            }
            unsigned int got = 0;
            result = reallyRead(out + done, step, &got);
            if (got > step) got = step;
            callHostRead(out + done, got);
            if (isFailure(result)) return result;
            // A background fill reads the position for bufferedPercent.
            __atomic_store_n(&position, position + got, __ATOMIC_RELAXED);
            done += got;
            if (blockSize != 0) {
                // The device stands where the data handed out ends; the ring
                // holds nothing of its own, and its next block starts there.
                bufferEnd = deviceEnd = position;
                fillOffset = 0;
                blockFilled = 0;
                bufferPos = 0;
                state()->bufferHoldsNothing = 1;
            }
            if (got == 0) {
                result = ZORV_ERR_FILE_EOF;
                break;
            }
            if (result == ZORV_ERR_FILE_EOF) break;
            continue;
        }

        result = checkBufferedStatus();
        if (result == ZORV_ERR_FILE_EOF) {
            if (bufferSize == blockSize && __atomic_load_n(&length, __ATOMIC_ACQUIRE) == kUnknownLength) break;
            result = ZORV_OK;
        } else if (result != ZORV_OK) {
            // The bytes read before a fill failed are handed out with 0; the
            // failure comes with the next read.
            if (done != 0 && result == fillResult) result = ZORV_OK;
            else if (result == fillResult) state()->fillFailureShown = 1;
            break;
        }
        // A fill may have found the end of the data before the end this read
        // started with; bytes past it are not data.
        if (!lengthUnknown(*this)) {
            unsigned int currentEnd = endPosition();
            if (position >= currentEnd) {
                reachesEnd = true;
                break;
            }
            if (step > currentEnd - position) step = currentEnd - position;
        }
        // The newest block holds data only up to where its fill met the end;
        // nothing past that is handed out, whatever the window says.
        unsigned int newestStart = bufferEnd - blockSize;
        if (position - newestStart < blockSize) {
            if (!busy.load()) {
                unsigned int filled = deviceEnd - newestStart;
                unsigned int into = position - newestStart;
                if (into >= filled) {
                    reachesEnd = true;
                    break;
                }
                if (step > filled - into) step = filled - into;
            } else {
                // Only the kept bytes while the block's first fill runs.
                FileState* record = state();
                unsigned int kept = record->keptEnd - position;
                if (step > kept) step = kept;
            }
        }
        unsigned int inBlock = blockSize - bufferPos % blockSize;
        if (step > inBlock) step = inBlock;
        // What is handed out is buffered: it lies in the window the buffer
        // covers, at its place in the ring.
        ZORV_DCHECK(position - (bufferEnd - bufferSize) < bufferSize);
        // The ring index lies as far before the ring's end (where the next
        // fill goes, once no fill runs) as the position lies before bufferEnd.
        ZORV_DCHECK(bufferPos + step <= bufferSize);
        ZORV_DCHECK(busy.load() || (bufferPos + (bufferEnd - position)) % bufferSize == fillOffset);
        // The library's own copy routine goes byte by byte; sample data is
        // copied in bulk.
        memcpy(out + done, buffer + bufferPos, step);
        bufferPos += step;
        if (bufferPos == bufferSize) bufferPos = 0;
        __atomic_store_n(&position, position + step, __ATOMIC_RELAXED);
        done += step;
    }

    checkRing(*this, false);
    if (swapBytes && (size == 2 || size == 4)) swapElements(out, done, size);
    if (keyLength != 0) unscramble(out, done);
    if (readCount) *readCount = done / size;
    if (result == ZORV_OK && reachesEnd) result = ZORV_ERR_FILE_EOF;
    return result;
}

void File::unscramble(unsigned char* bytes, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        bytes[i] = reverseBits(static_cast<unsigned char>(bytes[i] ^ key[keyIndex]));
        keyIndex++;
        if (keyIndex >= keyLength) keyIndex = 0;
    }
}

// ---------------------------------------------------------------------------
// Seeking.

int File::seek(int offset, int mode) {
    if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;
    unsigned int end = endPosition();
    unsigned int target;
    switch (mode) {
        case 0: target = startOffset + static_cast<unsigned int>(offset); break;
        case 1: target = position + static_cast<unsigned int>(offset); break;
        case 2: target = end + static_cast<unsigned int>(offset); break;
        default: return ZORV_ERR_INVALID_PARAM;
    }
    if (target > end) target = offset < 0 ? 0 : end;

    if (!seekable) {
        // A device that cannot seek is read on from where it stands: only what
        // the buffer holds, or what the next block fill will bring, is reachable.
        if (bufferEnd == 0 && target >= blockSize) return ZORV_ERR_FILE_COULDNOTSEEK;
        // Double buffering does not lift the rule: the device of a double-
        // buffered file stands just as far on, and its buffer reaches back two
        // blocks instead of one. Until a double buffer holds two blocks its
        // first block begins the data, and only the reach forward applies.
        // Distances are taken modulo 2^32, so that the rule holds where the
        // positions of a stream wrap.
        if (bufferEnd != 0) {
            unsigned int ahead = target - bufferEnd;
            unsigned int behind = bufferEnd - target;
            bool inNextBlock = ahead < blockSize;
            bool inBuffer = behind <= bufferSize && behind <= bufferEnd;
            if (!inNextBlock && !inBuffer) return ZORV_ERR_FILE_COULDNOTSEEK;
        }
        FileState* record = state();
        if (target < position && record && record->fillsBeforeWholeRing.load() != 0) return ZORV_ERR_FILE_COULDNOTSEEK;
    }

    const unsigned int from = position;
    __atomic_store_n(&position, target, __ATOMIC_RELAXED);
    if (keyLength != 0) keyIndex = static_cast<int>(target % static_cast<unsigned int>(keyLength));
    if (bufferSize != 0) {
        // The next read decides whether the buffer still holds the data.
        // Inside the ring the index moves as far as the position: once
        // positions have wrapped at 2^32, a remainder modulo a block size
        // that is not a power of two no longer names the byte's place there.
        // Outside it the next read realigns the ring.
        bool targetInRing = bufferEnd - target <= bufferSize;
        if (!targetInRing) {
            bufferPos = position % bufferSize;
        } else if (!busy.load()) {
            // No fill runs: the ring's end, where the next fill goes, holds
            // bufferEnd's place. The last fill's fillOffset is seen through
            // busy, which it cleared after writing it.
            ZORV_HAPPENS_AFTER(&busy);
            bufferPos = ringIndexAfterMove(fillOffset, target - bufferEnd, bufferSize);
        } else if (bufferEnd - from <= bufferSize) {
            bufferPos = ringIndexAfterMove(bufferPos, target - from, bufferSize);
        } else {
            bufferPos = position % bufferSize;
        }
        checkRing(*this, false);
        return ZORV_OK;
    }
    int result = reallySeek(target);
    callHostSeek(target);
    return result;
}

int File::tell(unsigned int* out) {
    if (!out) return ZORV_ERR_INVALID_PARAM;
    *out = position - startOffset;
    return ZORV_OK;
}

int File::seekAndReset() {
    waitWhileBusy();
    unsigned int aligned = bufferSize != 0 ? position - position % bufferSize : position;
    bufferPos = position - aligned;
    fillOffset = 0;
    bufferEnd = deviceEnd = aligned;
    blockFilled = 0;
    if (FileState* record = state()) record->bufferHoldsNothing = 0;
    int result = reallySeek(aligned);
    callHostSeek(aligned);
    return result;
}

int File::discardBuffer() {
    waitWhileBusy();
    bufferEnd = deviceEnd = 0;
    fillOffset = 0;
    blockFilled = 0;
    fillResult = ZORV_OK;
    if (bufferSize != 0) bufferPos = position % bufferSize;
    if (FileState* record = state()) {
        record->bufferHoldsNothing = 1;
        record->fillFailureShown = 0;
        record->fillsBeforeWholeRing.store(0);
    }
    return ZORV_OK;
}

// ---------------------------------------------------------------------------
// Block fill and buffer check.

int File::flip() {
    if (!buffer || blockSize == 0) return ZORV_ERR_INVALID_PARAM;
    busy.store(1);
    // Taken now: once busy is clear the reader may move the buffer.
    FileState* record = state();
    unsigned char toGo = record->fillsBeforeWholeRing.load();
    if (toGo != 0) record->fillsBeforeWholeRing.store(static_cast<unsigned char>(toGo - 1));
    unsigned char* destination = buffer + fillOffset + blockFilled;
    unsigned int left = blockSize - blockFilled;
    // Bytes kept at the start of the block were read from the device before:
    // the device stands after them.
    deviceEnd += blockFilled;
    const unsigned int fillStart = deviceEnd;
    int result = ZORV_OK;
    // A closing file touches its device no more: close is waiting for this
    // fill to end before it closes the device and frees the buffer.
    while (left != 0 && !closing.load()) {
        unsigned int got = 0;
        result = reallyRead(destination, left, &got);
        if (got > left) got = left;
        if (result == ZORV_OK && got == 0) result = ZORV_ERR_FILE_EOF;
        bool lastCall = result != ZORV_OK;
        if (result == ZORV_ERR_FILE_EOF && settleEndOfData(fillStart, deviceEnd + got)) result = ZORV_OK;
        callHostRead(destination, got);
        deviceEnd += got;
        destination += got;
        left -= got;
        bufferedPercent = percentAhead(deviceEnd, __atomic_load_n(&position, __ATOMIC_RELAXED), bufferSize);
        if (lastCall) break;
    }
    fillOffset += blockSize;
    if (fillOffset >= bufferSize) fillOffset = 0;
    blockFilled = 0;
    if (bufferSize == blockSize) record->bufferHoldsNothing = 0;
    checkRing(*this, true);
    fillResult = result;
    fillRequested.store(0);
    ZORV_HAPPENS_BEFORE(&busy);
    busy.store(0);
    signalFillEnded(record);
    return result;
}

// The device has no data beyond `dataEnd` (absolute), found by a fill that
// began at `fillStart`. A stream of unknown length learns its length here,
// counting the bytes that came with the end; a device that ends before the
// length it was opened with shrinks the window to what it really holds, so
// that no read hands out bytes it never delivered. Returns true when the end
// was absorbed as the length of a stream.
bool File::settleEndOfData(unsigned int fillStart, unsigned int dataEnd) {
    unsigned int current = __atomic_load_n(&length, __ATOMIC_ACQUIRE);
    bool unknown = current == kUnknownLength;
    if (!unknown) {
        // Positions wrap at 2^32. A fill always lies within two buffers of
        // the read position; one that starts far below it began past the top
        // of the range, and the end it found lies beyond every 32-bit end.
        unsigned long long start = fillStart;
        if (start + 2ull * bufferSize < position) start += 1ull << 32;
        unsigned long long reached = start + (dataEnd - fillStart);
        if (reached >= endPosition()) return false;
    }
    openLength = reportedLength = dataEnd;
    // Data that ends before the window begins leaves it empty.
    __atomic_store_n(&length, dataEnd >= startOffset ? dataEnd - startOffset : 0u, __ATOMIC_RELEASE);
    return unknown;
}

int File::checkBufferedStatus() {
    // While a background fill runs, its own fields (its result, the device
    // end, the kept part of a block) are the fill's: the reader looks at them
    // only after the fill has ended, which it waits for below unless the
    // position lies in the older block.
    if (!buffer || blockSize == 0) return ZORV_ERR_INVALID_PARAM;
    if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;
    FileState* record = state();
    bool fillRunning = busy.load();
    if (!fillRunning) ZORV_HAPPENS_AFTER(&busy);
    if (record->keptEnd != record->keptFrom) {
        // Double buffering was just switched on and the first fill runs on
        // the file thread: the bytes kept from the single block are there.
        if (!fillRunning) record->keptFrom = record->keptEnd = 0;
        else if (position - record->keptFrom < record->keptEnd - record->keptFrom) return ZORV_OK;
    }
    if (!fillRunning && isFailure(fillResult)) {
        // The bytes a failed fill delivered before it failed are data: they
        // are read first, and the failure comes once they are used up. So
        // is the older half of a double buffer, filled before.
        if (record->fillFailureShown) return fillResult;
        unsigned int newestStart = bufferEnd - blockSize;
        if (position - newestStart < deviceEnd - newestStart) return ZORV_OK;
        bool inOlderHalf = bufferSize > blockSize && !record->bufferHoldsNothing && newestStart - position - 1u < blockSize;
        if (!inOlderHalf) return fillResult;
    }
    checkRing(*this, false);

    // No request is ever left standing without a thread to run it: a thread
    // that ends fails the requests it did not run (see FileThread::release).

    // The positions of a stream wrap at 2^32: for it, the buffer end lies
    // ahead of the position when it is less than half the range ahead.
    int blocks = -1;
    bool endAhead = lengthUnknown(*this) ? bufferEnd - position < 0x80000000u : bufferEnd >= position;
    if (endAhead) {
        if (!fillRunning) bufferedPercent = blockFilled != 0 ? 0 : percentAhead(deviceEnd, position, bufferSize);
        unsigned long long ahead = bufferEnd - position;
        blocks = static_cast<int>((ahead + blockSize - 1) / blockSize);
    }
    if (record->bufferHoldsNothing) {
        if (bufferSize == blockSize) {
            // After a direct read nothing buffered is valid; the device stands
            // at bufferEnd, where the next block begins, on or off the grid.
            if (blocks > 0) blocks = -1;
        } else if (blocks == 2) {
            // The older half of a double buffer was not filled since the last
            // realignment.
            blocks = -1;
        }
    }

    if (!fillRunning && blockFilled != 0) {
        // Double buffering was just switched on; see enableDoubleBuffer.
        if (blocks <= 2) {
            // Back to the start of the block the first fill completes: 0 for a
            // file switched within its first block.
            bufferEnd = deviceEnd = bufferEnd - blockSize;
            blocks = -1;
        } else {
            blockFilled = 0;
        }
    }

    if (blocks != 2) {
        if (busy.load()) {
            waiting.store(1);
            waitWhileBusy();
            waiting.store(0);
        }
        ZORV_HAPPENS_AFTER(&busy);
        // The fill just waited for may have failed; its block holds no data.
        if (isFailure(fillResult)) return fillResult;
        // A block whose fill met the end of the data holds nothing from there
        // on. Reads stop at the end of the window before that, unless the
        // window is not where the data is (positions wrapped past the top of
        // the range): then a seekable device reads the block again, and the
        // read stops where the data does.
        if (blocks == 1 && seekable) {
            unsigned int blockStart = bufferEnd - blockSize;
            if (position - blockStart >= deviceEnd - blockStart) blocks = -1;
        }
        if (blocks == 0 && seekable && devicePastTop()) blocks = -1;
    }

    bool doubleBuffered = bufferSize > blockSize;
    if (blocks == 1 && doubleBuffered) {
        // The position is in the newer block: the older one is done with and
        // is filled in the background while the reader goes on.
        deviceEnd = bufferEnd;
        bufferEnd += blockSize;
        record->bufferHoldsNothing = 0;
        return requestBackgroundFill();
    }
    if ((doubleBuffered && blocks == 2) || (!doubleBuffered && blocks == 1)) return ZORV_OK;

    bool realigned = false;
    if (blocks != 0 && seekable) {
        int reset = seekAndReset();
        if (reset != ZORV_OK) return reset;
        realigned = true;
    }
    deviceEnd = bufferEnd;
    const unsigned int fillFrom = bufferEnd;
    int result = flip();
    // A fill that failed after some bytes keeps them readable (see above).
    if (isFailure(result) && deviceEnd == fillFrom) return result;
    if (!doubleBuffered && result == ZORV_ERR_FILE_EOF &&
        __atomic_load_n(&length, __ATOMIC_ACQUIRE) == kUnknownLength) {
        return result;
    }
    bufferEnd += blockSize;
    // Done unless the position lies in the other half of a double buffer
    // (the block after the one just filled), or the fill failed.
    if (isFailure(result) || (bufferPos < blockSize && position - (bufferEnd - blockSize) < blockSize)) {
        // After a realignment the other half of a double buffer holds bytes
        // from anywhere; it must not pass for the block before this one.
        if (doubleBuffered) record->bufferHoldsNothing = realigned ? 1 : 0;
        return isFailure(result) ? ZORV_OK : result;
    }
    deviceEnd = bufferEnd;
    const unsigned int secondFrom = bufferEnd;
    result = flip();
    if (isFailure(result) && deviceEnd == secondFrom) return result;
    bufferEnd += blockSize;
    record->bufferHoldsNothing = 0;
    return isFailure(result) ? ZORV_OK : result;
}

}  // namespace ZORV
