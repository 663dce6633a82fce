// What the file layer keeps for each open buffered file beyond the shared
// record: private flags, the event a fill signals, the wake hook of the
// device, and one slot for the state of the layer built on the base (a
// stream's or a CD file's own). It lives in a header in front of the block
// buffer, in the same pool block, so the shared layout never changes when
// this record does. Not part of the host interface, and not installed.
//
// The record exists from open to close of a file with a block size (an
// unbuffered file has no buffer and needs none of it). It moves with the
// buffer when double buffering resizes it, so nothing may keep its address
// across that resize; nothing runs on the file then.
#pragma once

#include <atomic>

#include "base/zorv_base.h"
#include "os_misc/os_lock.h"

namespace ZORV {

class File;

struct FileState {
    // Set when part of the range [bufferEnd - bufferSize, bufferEnd) holds no
    // data of its own: with one block after a direct read (the block went to
    // the caller), with two blocks after a realignment filled only the newer
    // one, and before the first fill.
    unsigned char bufferHoldsNothing;
    // Block fills still to come before the ring of a file that cannot seek,
    // switched to double buffering after it had read, holds nothing but data
    // of its own. Until then the ring may never have held what lies behind
    // the position, so seeks back are refused. Counted down by the fills.
    std::atomic<unsigned char> fillsBeforeWholeRing;
    // Set once a read has reported a failed fill: from then on every read
    // fails with it at once. Until then the bytes the fill delivered before
    // it failed are still handed out.
    unsigned char fillFailureShown;
    // Raised by a thread about to sleep on fillEnded; the fill that clears
    // `busy` takes it down and signals.
    std::atomic<unsigned char> fillWaiter;
    // Whether fillEnded is set up (else waits fall back to short naps).
    unsigned char eventReady;
    // Signalled when a fill ends and someone waits for it.
    ZORV_OS_SEMAPHORE fillEnded;
    // The file layer's generation when the file was opened: a shutdown since
    // then ends the file's use (every call but close fails).
    unsigned int generation;
    // Ends a wait inside the device (a stream that receives nothing) so that
    // close and shutdown need not wait for the device's time-out; null for a
    // device that never waits long. Set through File::setWakeHook; called
    // under the file-thread list's lock, from the closing reader's thread or
    // a shutdown's.
    void (*wakeDevice)(File* file);
    // The device kind a layer declares for the file (kDeviceCdda, ...), which
    // picks its file thread; 0 leaves it to fileKind (see getFileThread).
    int deviceKind;
    // While the first fill after double buffering was switched on runs, the
    // bytes [keptFrom, keptEnd) kept from the single block stay readable.
    // Reader's own; forgotten once it finds the fill ended.
    unsigned int keptFrom;
    unsigned int keptEnd;
    // The state of the layer built on the base, and how to release it: the
    // base releases it after the device is closed.
    void* layerState;
    void (*releaseLayerState)(File* file, void* state);
};

// Raised by every shutdown of the file layer; a file opened before it is
// done with (see FileState::generation).
extern std::atomic<unsigned int> gFileLayerGeneration;

// Wakes whoever sleeps until the fill of the file owning `record` ends; the
// fill calls it right after clearing `busy`. Null does nothing.
ZORV_LOCAL void signalFillEnded(FileState* record);

// Registers the shutdown of a layer built on the file layer (streams, CD
// files); File::shutDown runs each once the file threads have ended. 0, or
// 40 when the table is full. While the library loads (from a layer's
// initialiser), before any other thread uses it.
ZORV_LOCAL int addFileLayerShutdownHook(int (*hook)());

// Holds the one lock of every file's tag list for its lifetime. A layer
// that changes a file's list while the file is open (a stream's fill adding
// a title) holds it only around the change, never while it reads the
// device; File::copyTags holds it while it copies. Any thread; not to be
// held across anything that waits.
class TagListGuard {
public:
    TagListGuard();
    ~TagListGuard();
    TagListGuard(const TagListGuard&) = delete;
    TagListGuard& operator=(const TagListGuard&) = delete;
};

// The header's size: a multiple of 16, so that the buffer behind it keeps
// the pool block's alignment.
enum { kFileStateBytes = (sizeof(FileState) + 15u) & ~15u };

}  // namespace ZORV
