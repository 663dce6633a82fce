// Double buffering: a file's buffer grows to two blocks and a file thread
// fills the idle one while the reader consumes the other. Disk files share
// one thread; every network stream and every CD file has its own.
#include "file/file_thread.h"

#include <new>

#include "file/file.h"
#include "file/file_state.h"
#include "thread/thread_checker.h"
#include "file_cdda/cdda_file.h"
#include "file_net/net_file.h"
#include "memory/memory.h"
#include "os_cdda/os_cdda.h"
#include "os_misc/os_lock.h"
#include "os_misc/os_misc.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

const char kSource[] = "src/file";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kThreadRecordFreedLine = 287;
const int kThreadRecordTakenLine = 359;
const char kThreadName[] = "ZORV file thread";
const unsigned int kMinimumDoubleBlock = 2048;
const unsigned char kFillsAroundTheRing = 3;
const int kFileThreadStack = 4096;

bool isCddaName(char* name) { return ZORV_OS_CDDA_IsDeviceName(name); }

// Guards the process-wide file-thread list and every file's link to its
// thread: finding or starting a thread and linking a file into it, asking a
// thread for a fill, unlinking a file (and ending its exclusive thread), and
// shutdown. Taken before a thread's own lock, never inside it.
ZORV_OS_CRITICALSECTION gFileThreadListLock = ZORV_OS_STATIC_CRITICALSECTION;

class FileThreadListGuard {
public:
    FileThreadListGuard() { os::enterLock(&gFileThreadListLock); }
    ~FileThreadListGuard() { os::leaveLock(&gFileThreadListLock); }
    FileThreadListGuard(const FileThreadListGuard&) = delete;
    FileThreadListGuard& operator=(const FileThreadListGuard&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// FileThread.

FileThread::FileThread() : lock(nullptr), deviceKind(0), exclusive(0) { active.store(0); }

FileThread::~FileThread() {}

int FileThread::init(int kind, bool isExclusive) {
    deviceKind = kind;
    exclusive = isExclusive ? 1 : 0;
    int result = ZORV_OS_CriticalSection_Create(&lock, false);
    if (result != ZORV_OK) {
        lock = nullptr;
        return result;
    }
    result = thread.initThread(kThreadName, &fileThreadFunc, this, 1, nullptr, kFileThreadStack, true, 0);
    if (result != ZORV_OK) {
        ZORV_OS_CriticalSection_Free(lock);
        lock = nullptr;
        return result;
    }
    FileThreadListGuard guard;
    insertAfter(&File::gFileThreadHead);
    active.store(1);
    return ZORV_OK;
}

int FileThread::threadFunc() {
    if (!active.load()) return ZORV_OK;
    ZORV_OS_CriticalSection_Enter(lock);
    LinkedListNode* node = files.next;
    while (node != &files) {
        LinkedListNode* following = node->next;
        File* file = static_cast<File*>(node);
        if (file->fillRequested.load()) {
            ZORV_HAPPENS_AFTER(&file->fillRequested);
            file->flip();
        }
        node = following;
    }
    ZORV_OS_CriticalSection_Leave(lock);
    return ZORV_OK;
}

int FileThread::release() {
    FileThreadListGuard guard;
    unlink();
    active.store(0);
    int closed = thread.closeThread();
    // Files still served (shutdown before they were closed) go on without a
    // thread: a fill they asked for and that no pass will run now is left to
    // their next read, and nobody waits for it meanwhile.
    if (lock) ZORV_OS_CriticalSection_Enter(lock);
    while (!files.isLone()) {
        File* file = static_cast<File*>(files.next);
        file->unlink();
        file->fileThread = nullptr;
        if (file->fillRequested.load()) file->busy.store(0);
    }
    if (lock) ZORV_OS_CriticalSection_Leave(lock);
    // A thread that could not be stopped (closing needs a semaphore) may
    // still wake: its object and lock stay, inactive, rather than be freed
    // under it.
    if (closed != ZORV_OK) return closed;
    if (lock) {
        ZORV_OS_CriticalSection_Free(lock);
        lock = nullptr;
    }
    this->~FileThread();
    poolFree(this, kSource, kThreadRecordFreedLine);
    return ZORV_OK;
}

void fileThreadFunc(void* fileThread) { static_cast<FileThread*>(fileThread)->threadFunc(); }

// ---------------------------------------------------------------------------
// File side.

int File::enableDoubleBuffer(unsigned int size) {
    if (blockSize == 0) return ZORV_OK;
    // Switching twice would link the file into its thread's list again. A
    // file served by a thread always has two blocks.
    if (bufferSize > blockSize) return ZORV_OK;
    if (!buffer) return ZORV_ERR_INVALID_PARAM;
    waitWhileBusy();

    unsigned int oldBlock = blockSize;
    if (size < kMinimumDoubleBlock) size = kMinimumDoubleBlock;
    if (size < oldBlock) size = oldBlock;
    unsigned int newBlock = oldBlock * (size / oldBlock);
    if (newBlock > 0x3FFFFFFFu) return ZORV_ERR_MEMORY;

    // The buffer is resized before any field changes, so that a refusal
    // leaves a working single-buffered file.
    if (!resizeBuffer(2 * newBlock)) return ZORV_ERR_MEMORY;
    unsigned int oldEnd = bufferEnd;
    blockSize = newBlock;
    bufferSize = 2 * newBlock;
    if (seekable) {
        // The first buffer check realigns and reads the block again.
        bufferEnd = deviceEnd = newBlock;
        blockFilled = oldBlock;
        fillOffset = 0;
    } else {
        keepBufferedBlock(oldEnd, oldBlock);
    }
    bufferPos = position % bufferSize;

    int result = linkToFileThread();
    if (result != ZORV_OK) return result;

    result = checkBufferedStatus();
    return result == ZORV_ERR_FILE_EOF ? ZORV_OK : result;
}

// Finds or starts the file's thread and links the file into it, in one step
// under the list's lock: callers switching at once find the same disk thread,
// and no shutdown ends it between the finding and the linking.
int File::linkToFileThread() {
    FileThreadListGuard guard;
    int result = getFileThread();
    if (result != ZORV_OK) return result;
    // From here on a background fill reads the position and may set the
    // length while the reader works; both are accessed as atomics.
    ZORV_SHARED_ATOMIC(&position);
    ZORV_SHARED_ATOMIC(&length);
    ZORV_OS_CriticalSection_Enter(fileThread->lock);
    insertAfter(&fileThread->files);
    ZORV_OS_CriticalSection_Leave(fileThread->lock);
    return ZORV_OK;
}

namespace {

const int kStreamTagListOffset = 448;
ZORV_ASSERT_OFFSET(NetFile, tagList, kStreamTagListOffset);

// Whether the file is a stream object (NetFile or a class built on it), told
// without run-time type information: a stream hands out its own tag list,
// which lies at a fixed place in the object. A file that only says it is a
// network file (its kind) is not taken for one.
bool isStreamObject(File* file) {
    Metadata* tags = nullptr;
    if (file->fileKind != kDeviceNetwork || file->getMetadata(&tags) != ZORV_OK) return false;
    return reinterpret_cast<unsigned char*>(tags) == reinterpret_cast<unsigned char*>(file) + kStreamTagListOffset;
}

}  // namespace

// A fill on a file thread may wait inside the device for data that does not
// come (a station gone silent); a closing stream ends that wait at once
// instead of after the network time-out.
void File::wakeDeviceForClose() {
    if (isStreamObject(this)) static_cast<NetFile*>(this)->wakeTransfers();
}

int File::getFileThread() {
    FileThreadListGuard guard;
    // A file already served keeps its thread; taking another would strand it.
    if (fileThread) return ZORV_OK;
    int kind = kDeviceDisk;
    bool isExclusive = false;
    // A stream is known by its kind, whatever its URL looks like.
    if (fileKind == kDeviceNetwork) {
        kind = kDeviceNetwork;
        isExclusive = true;
    }
    if (isCddaName(name)) {
        kind = kDeviceCdda;
        isExclusive = true;
    }

    if (kind == kDeviceDisk) {
        for (LinkedListNode* node = gFileThreadHead.next; node != &gFileThreadHead; node = node->next) {
            FileThread* candidate = static_cast<FileThread*>(node);
            if (candidate->deviceKind == kDeviceDisk) {
                fileThread = candidate;
                return ZORV_OK;
            }
        }
    }

    void* memory = poolAlloc(sizeof(FileThread), kSource, kThreadRecordTakenLine);
    if (!memory) return ZORV_ERR_MEMORY;
    FileThread* created = new (memory) FileThread();
    int result = created->init(kind, isExclusive);
    if (result != ZORV_OK) {
        created->~FileThread();
        poolFree(memory, kSource, kThreadRecordFreedLine);
        return result;
    }
    fileThread = created;
    return ZORV_OK;
}

// A file that cannot seek cannot read its buffered block again: the block
// [oldEnd - oldBlock, oldEnd) moves to its place in the new ring, and the
// first fill completes the new block around it from where the device stands.
// A file that has read nothing yet simply starts at block 0.
void File::keepBufferedBlock(unsigned int oldEnd, unsigned int oldBlock) {
    if (oldEnd == 0) {
        bufferEnd = deviceEnd = 0;
        blockFilled = 0;
        fillOffset = 0;
        return;
    }
    unsigned int oldStart = oldEnd - oldBlock;
    unsigned int blockStart = oldStart - oldStart % blockSize;
    unsigned int place = oldStart % bufferSize;
    if (place != 0) ZORV_memmove(buffer + place, buffer, static_cast<int>(oldBlock));
    fillOffset = blockStart % bufferSize;
    blockFilled = oldEnd - blockStart;
    bufferEnd = deviceEnd = blockStart + blockSize;
    // Neither the new block's bytes before the kept ones nor the other half
    // of the ring were ever read: the fills must complete this block, fill
    // the other half and then this block's place again before the ring holds
    // only data. Until then the file is read on only (see seek).
    FileState* record = state();
    ZORV_SHARED_ATOMIC(&record->fillsBeforeWholeRing);
    record->fillsBeforeWholeRing.store(kFillsAroundTheRing);
}

// Asks the file thread to fill the block the reader has finished with.
int File::requestBackgroundFill() {
    int result = ZORV_OK;
    if (!askFileThreadToFill(&result)) {
        // No thread serves the file (it was released): the reader fills.
        result = flip();
    }
    return result == ZORV_ERR_FILE_EOF ? ZORV_OK : result;
}

// Hands the fill to the file's thread; false when no thread serves the file.
// Under the list's lock, so that a shutdown does not end the thread while it
// is being asked.
bool File::askFileThreadToFill(int* result) {
    FileThreadListGuard guard;
    if (!fileThread) return false;
    busy.store(1);
    ZORV_HAPPENS_BEFORE(&fillRequested);
    fillRequested.store(1);
    *result = fileThread->thread.wakeupThread(false);
    if (*result == ZORV_OK) return true;
    // The thread was not woken. Inside its lock no pass is running, so a
    // request still standing there has not been taken up: fill it here
    // rather than leave the flags for a pass that may never come.
    ZORV_OS_CriticalSection_Enter(fileThread->lock);
    *result = fillRequested.load() ? flip() : ZORV_OK;
    ZORV_OS_CriticalSection_Leave(fileThread->lock);
    return true;
}

bool File::servedByFileThread() {
    FileThreadListGuard guard;
    return fileThread != nullptr;
}

void File::detachFromFileThread() {
    FileThreadListGuard guard;
    FileThread* served = fileThread;
    if (!served) return;
    ZORV_OS_CriticalSection_Enter(served->lock);
    unlink();
    ZORV_OS_CriticalSection_Leave(served->lock);
    if (served->exclusive) served->release();
    fileThread = nullptr;
}

int File::shutDown() {
    // One shutdown at a time, and none while a file is linked or unlinked.
    FileThreadListGuard guard;
    LinkedListNode* node = gFileThreadHead.next;
    while (node != &gFileThreadHead) {
        LinkedListNode* following = node->next;
        static_cast<FileThread*>(node)->release();
        node = following;
    }
    // Both layers start again by themselves: the next stream opening starts
    // the socket layer, the host's next CD init (or device query) the drives.
    NetFile::shutDown();
    CddaFile::shutDown();
    if (gFileCrit) {
        ZORV_OS_CriticalSection_Free(gFileCrit);
        gFileCrit = nullptr;
    }
    return ZORV_OK;
}

}  // namespace ZORV
