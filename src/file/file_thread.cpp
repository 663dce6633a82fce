// Double buffering: a file's buffer grows to two blocks and a file thread
// fills the idle one while the reader consumes the other. Disk files share
// one thread; every network stream and every CD file has its own.
#include "file/file_thread.h"

#include <new>

#include "file/file.h"
#include "file/file_state.h"
#include "base/thread_checker.h"
#include "memory/memory.h"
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

const int kMaxShutdownHooks = 8;

// The shutdowns of the layers built on the file layer, registered as each is
// loaded; run by File::shutDown after the file threads have ended.
int (*gShutdownHooks[kMaxShutdownHooks])();
int gShutdownHookCount = 0;

// Guards the process-wide file-thread list and every file's link to its
// thread: finding or starting a thread and linking a file into it, asking a
// thread for a fill, unlinking a file (and ending its exclusive thread), and
// shutdown. Taken before a thread's own lock, never inside it.
ZORV_OS_CRITICALSECTION gFileThreadListLock = ZORV_OS_STATIC_CRITICALSECTION;

// One shutdown at a time: the layers' own shutdowns and the disk lock's
// release run under it. Never taken by anything but shutDown, so a shutdown
// that waits for a thread to end holds up only another shutdown.
ZORV_OS_CRITICALSECTION gShutdownLock = ZORV_OS_STATIC_CRITICALSECTION;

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

namespace {

// Ends a wait inside the device of every file the thread serves: a fill
// stuck on a silent station returns, so that the thread can be joined.
// Under the list's lock, which keeps every linked file open meanwhile.
void wakeDevicesOf(FileThread* served) {
    for (LinkedListNode* node = served->files.next; node != &served->files; node = node->next) {
        File* file = static_cast<File*>(node);
        FileState* record = file->state();
        if (record && record->wakeDevice) record->wakeDevice(file);
    }
}

// Takes a thread out of service: out of the process-wide list, no further
// passes, no further requests. Under the list's lock.
void retire(FileThread* served) {
    served->unlink();
    served->active.store(0);
}

// Joins a retired thread (outside the list's lock: its pass may still run a
// fill that waits on its device), unlinks the files it still serves and
// frees it. A fill such a file asked for and that no pass ran fails, so that
// a reader waiting for it wakes and nobody takes the block for filled.
int finishRetired(FileThread* served) {
    int closed = served->thread.closeThread();
    FileThreadListGuard guard;
    if (served->lock) ZORV_OS_CriticalSection_Enter(served->lock);
    while (!served->files.isLone()) {
        File* file = static_cast<File*>(served->files.next);
        file->unlink();
        file->fileThread = nullptr;
        if (file->fillRequested.load()) {
            file->fillResult = ZORV_ERR_FILE_SHUTDOWN;
            file->fillRequested.store(0);
            ZORV_HAPPENS_BEFORE(&file->busy);
            file->busy.store(0);
            signalFillEnded(file->state());
        }
    }
    if (served->lock) ZORV_OS_CriticalSection_Leave(served->lock);
    // A thread that could not be stopped may still wake: its object and lock
    // stay, inactive, rather than be freed under it.
    if (closed != ZORV_OK) return closed;
    if (served->lock) {
        ZORV_OS_CriticalSection_Free(served->lock);
        served->lock = nullptr;
    }
    served->~FileThread();
    poolFree(served, kSource, kThreadRecordFreedLine);
    return ZORV_OK;
}

}  // namespace

int FileThread::release() {
    {
        FileThreadListGuard guard;
        retire(this);
        wakeDevicesOf(this);
    }
    return finishRetired(this);
}

void fileThreadFunc(void* fileThread) { static_cast<FileThread*>(fileThread)->threadFunc(); }

int addFileLayerShutdownHook(int (*hook)()) {
    for (int i = 0; i < gShutdownHookCount; i++) {
        if (gShutdownHooks[i] == hook) return ZORV_OK;
    }
    if (gShutdownHookCount == kMaxShutdownHooks) return ZORV_ERR_MEMORY;
    gShutdownHooks[gShutdownHookCount++] = hook;
    return ZORV_OK;
}

// ---------------------------------------------------------------------------
// File side.

int File::setWakeHook(void (*wake)(File* file)) {
    FileState* record = state();
    if (!record) return ZORV_ERR_INVALID_PARAM;
    FileThreadListGuard guard;
    record->wakeDevice = wake;
    return ZORV_OK;
}

int File::enableDoubleBuffer(unsigned int size) {
    if (blockSize == 0) return ZORV_OK;
    if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;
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

    // A device that cannot seek may be a live station that delivers a block
    // only as fast as it plays: its first fill goes to the file thread, and
    // the reader reads on from the bytes kept meanwhile.
    if (!seekable) return startFirstFillInBackground();
    result = checkBufferedStatus();
    return result == ZORV_ERR_FILE_EOF ? ZORV_OK : result;
}

// The state keepBufferedBlock left is that of a block whose fill is about to
// begin at bufferEnd - blockSize: the fill is handed to the file thread at
// once. The kept bytes [keptFrom, keptEnd) stay readable while it runs.
int File::startFirstFillInBackground() {
    state()->bufferHoldsNothing = 0;
    return requestBackgroundFill();
}

// Finds or starts the file's thread and links the file into it, in one step
// under the list's lock: callers switching at once find the same disk thread,
// and no shutdown ends it between the finding and the linking.
int File::linkToFileThread() {
    FileThreadListGuard guard;
    if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;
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

// A fill on a file thread may wait inside the device for data that does not
// come (a station gone silent); a closing file's device hook ends that wait
// at once instead of after the device's time-out. Under the list's lock, like
// shutdown's calls of the hook, so that the two never overlap.
void File::wakeDeviceForClose() {
    FileState* record = state();
    if (!record || !record->wakeDevice) return;
    FileThreadListGuard guard;
    record->wakeDevice(this);
}

int File::getFileThread() {
    FileThreadListGuard guard;
    // A file already served keeps its thread; taking another would strand it.
    if (fileThread) return ZORV_OK;
    int kind = kDeviceDisk;
    bool isExclusive = false;
    // A stream is known by its kind, whatever its URL looks like; a layer
    // may declare its device's kind (a CD file does) in the file's record.
    FileState* record = state();
    int declared = record ? record->deviceKind : 0;
    if (fileKind == kDeviceNetwork || declared == kDeviceNetwork) {
        kind = kDeviceNetwork;
        isExclusive = true;
    }
    if (declared == kDeviceCdda) {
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
    FileState* record = state();
    if (oldEnd == 0) {
        bufferEnd = blockSize;
        deviceEnd = 0;
        blockFilled = 0;
        fillOffset = 0;
        record->keptFrom = record->keptEnd = 0;
        return;
    }
    unsigned int oldStart = oldEnd - oldBlock;
    unsigned int blockStart = oldStart - oldStart % blockSize;
    unsigned int place = oldStart % bufferSize;
    if (place != 0) ZORV_memmove(buffer + place, buffer, static_cast<int>(oldBlock));
    fillOffset = blockStart % bufferSize;
    blockFilled = oldEnd - blockStart;
    bufferEnd = blockStart + blockSize;
    deviceEnd = blockStart;
    // Neither the new block's bytes before the kept ones nor the other half
    // of the ring were ever read: the fills must complete this block, fill
    // the other half and then this block's place again before the ring holds
    // only data. Until then the file is read on only (see seek).
    record->keptFrom = oldStart;
    record->keptEnd = oldEnd;
    ZORV_SHARED_ATOMIC(&record->fillsBeforeWholeRing);
    record->fillsBeforeWholeRing.store(kFillsAroundTheRing);
}

// Asks the file thread to fill the block the reader has finished with.
int File::requestBackgroundFill() {
    int result = ZORV_OK;
    if (!askFileThreadToFill(&result)) {
        // No thread serves the file (it was released): the reader fills.
        if (shutDownSinceOpen()) return ZORV_ERR_FILE_SHUTDOWN;
        result = flip();
    }
    return result == ZORV_ERR_FILE_EOF ? ZORV_OK : result;
}

// Hands the fill to the file's thread; false when no thread serves the file
// (none was linked, or a shutdown is ending it). Under the list's lock, so
// that a shutdown does not end the thread while it is being asked.
bool File::askFileThreadToFill(int* result) {
    FileThreadListGuard guard;
    if (!fileThread || !fileThread->active.load()) return false;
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

// Unlinks the file from its thread. An exclusive thread ends with it, joined
// outside the list's lock; a thread that a shutdown is ending (no longer
// active) is left to the shutdown.
void File::detachFromFileThread() {
    FileThread* ending = nullptr;
    {
        FileThreadListGuard guard;
        FileThread* served = fileThread;
        if (!served) return;
        ZORV_OS_CriticalSection_Enter(served->lock);
        unlink();
        ZORV_OS_CriticalSection_Leave(served->lock);
        fileThread = nullptr;
        if (served->exclusive && served->active.load()) {
            retire(served);
            ending = served;
        }
    }
    if (ending) finishRetired(ending);
}

int File::shutDown() {
    // Every file open now is done with; every thread is taken out of service
    // and its devices woken, all in one step under the list's lock. The
    // threads are then joined outside it, so that a close or a switch on
    // another thread never waits for a stuck fill meanwhile.
    os::enterLock(&gShutdownLock);
    LinkedListNode ending;
    {
        FileThreadListGuard guard;
        gFileLayerGeneration.fetch_add(1);
        while (gFileThreadHead.next != &gFileThreadHead) {
            FileThread* served = static_cast<FileThread*>(gFileThreadHead.next);
            retire(served);
            wakeDevicesOf(served);
            served->insertAfter(&ending);
        }
    }
    while (!ending.isLone()) {
        FileThread* served = static_cast<FileThread*>(ending.next);
        {
            FileThreadListGuard guard;
            served->unlink();
        }
        finishRetired(served);
    }
    // The layers start again by themselves: the next stream opening starts
    // the socket layer, the host's next CD init (or device query) the drives.
    int hooks = 0;
    int (*run[kMaxShutdownHooks])();
    {
        FileThreadListGuard guard;
        hooks = gShutdownHookCount;
        for (int i = 0; i < hooks; i++) run[i] = gShutdownHooks[i];
    }
    for (int i = 0; i < hooks; i++) run[i]();
    if (gFileCrit) {
        ZORV_OS_CriticalSection_Free(gFileCrit);
        gFileCrit = nullptr;
    }
    os::leaveLock(&gShutdownLock);
    return ZORV_OK;
}

}  // namespace ZORV
