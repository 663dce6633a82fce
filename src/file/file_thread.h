// ZORV::FileThread: a background thread that fills the idle block of every
// double-buffered file it serves. Disk files share one; every network stream
// and every CD file has its own.
#pragma once

#include "base/zorv_base.h"
#include "thread/thread.h"

struct ZORV_OS_CRITICALSECTION;

namespace ZORV {

class ZORV_EXPORT FileThread : public LinkedListNode {
public:
    FileThread();
    virtual ~FileThread();

    int init(int deviceKind, bool exclusive);
    int release();
    int threadFunc();

    Thread thread;
    std::atomic<unsigned char> active;
    LinkedListNode files;
    ZORV_OS_CRITICALSECTION* lock;
    int deviceKind;
    unsigned char exclusive;
};
ZORV_ASSERT_SIZE(FileThread, 348);
ZORV_ASSERT_OFFSET(FileThread, thread, 20);
ZORV_ASSERT_OFFSET(FileThread, active, 312);
ZORV_ASSERT_OFFSET(FileThread, files, 316);
ZORV_ASSERT_OFFSET(FileThread, lock, 336);
ZORV_ASSERT_OFFSET(FileThread, deviceKind, 340);
ZORV_ASSERT_OFFSET(FileThread, exclusive, 344);

// The callback given to a file thread's Thread: one pass over its files.
ZORV_EXPORT void fileThreadFunc(void* fileThread);

}  // namespace ZORV
