// Library threads run on stacks the OS layer sizes for them. Each thread here
// starts on a stack painted with a known byte, and when its function returns
// the deepest byte it changed shows how much of the stack it used: the
// deepest use of a fill on every kind of device, and of a whole opening of a
// secure stream on a library thread (what a reconnection does), stays under
// a quarter of the stack each thread has. The short-lived threads that look
// up a name or read a trust anchor (a secure stream's) run on the same
// sized stack.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "file/file_thread.h"
#include "os_calls_swap.h"
#include "loopback.h"
#include "os_misc/os_misc.h"
#include "os_misc/os_net.h"
#include "double_buffer_sources.h"
#include "base/thread_checker.h"

namespace dbtest {
namespace {

const unsigned char kPaint = 0x5A;

struct StackUse {
    size_t size;     // the stack the thread was given
    size_t deepest;  // the bytes from its top down to the deepest one changed
};

struct PaintedStart {
    void* (*start)(void*);
    void* argument;
    unsigned char* low;
    size_t size;
};

std::mutex gUsesMutex;
std::vector<StackUse> gUses;
std::vector<std::pair<void*, size_t>> gRegions;

// Reads the painted stack below the frames that ran on it; the sanitizer
// keeps no state there once those frames have returned.
__attribute__((no_sanitize_address)) size_t deepestUse(const unsigned char* low, size_t size) {
    size_t untouched = 0;
    while (untouched < size && low[untouched] == kPaint) untouched++;
    return size - untouched;
}

void* runOnPaintedStack(void* argument) {
    PaintedStart start = *static_cast<PaintedStart*>(argument);
    delete static_cast<PaintedStart*>(argument);
    void* result = start.start(start.argument);
    size_t deepest = deepestUse(start.low, start.size);
    std::lock_guard<std::mutex> lock(gUsesMutex);
    gUses.push_back(StackUse{start.size, deepest});
    return result;
}

// Starts the thread as asked, on a painted stack of the size the attributes
// ask for (the system's default without attributes).
int createOnPaintedStack(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    pthread_attr_t own;
    size_t size = 0;
    int detached = PTHREAD_CREATE_JOINABLE;
    if (attributes) {
        pthread_attr_getstacksize(attributes, &size);
        pthread_attr_getdetachstate(attributes, &detached);
    } else {
        pthread_attr_t defaults;
        pthread_getattr_default_np(&defaults);
        pthread_attr_getstacksize(&defaults, &size);
        pthread_attr_destroy(&defaults);
    }
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return EAGAIN;
    memset(region, kPaint, size);
    {
        std::lock_guard<std::mutex> lock(gUsesMutex);
        gRegions.push_back({region, size});
    }
    pthread_attr_init(&own);
    pthread_attr_setstack(&own, region, size);
    pthread_attr_setdetachstate(&own, detached);
    PaintedStart* painted = new PaintedStart{start, argument, static_cast<unsigned char*>(region), size};
    int result = zorvtest::realCall(&ZORV::OsCalls::threadCreate)(thread, &own, &runOnPaintedStack, painted);
    pthread_attr_destroy(&own);
    if (result != 0) delete painted;
    return result;
}

// A library thread that opens a secure stream, reads a little of it and
// closes it, as a reconnection on a file thread would.
struct Opening {
    Source* source;
    int openResult = -1;
    size_t bytes = 0;
    std::atomic<bool> done{false};
};

unsigned int openAndRead(void* argument) {
    Opening* opening = static_cast<Opening*>(argument);
    ZORV::File* file = nullptr;
    opening->openResult = opening->source->open(&file);
    if (opening->openResult == ZORV_OK) {
        unsigned char buffer[4096];
        unsigned int got = 0;
        if (file->read(buffer, 1, sizeof(buffer), &got) == ZORV_OK) opening->bytes = got;
    }
    opening->source->finish();
    // What the thread wrote above is seen by the test once it finds `done`.
    ZORV_HAPPENS_BEFORE(&opening->done);
    opening->done.store(true);
    return 0;
}

class ThreadStacks : public DoubleBufferTest {
protected:
    void SetUp() override {
        ZORV::File::shutDown();
        threadsBefore_ = settledProcessThreads();
        std::lock_guard<std::mutex> lock(gUsesMutex);
        gUses.clear();
    }
    void TearDown() override {
        ZORV::File::shutDown();
        EXPECT_TRUE(waitForThreads(threadsBefore_));
        std::lock_guard<std::mutex> lock(gUsesMutex);
        for (auto& region : gRegions) munmap(region.first, region.second);
        gRegions.clear();
    }

    // Reads the whole source double buffered with `block`-byte blocks.
    void readDoubleBuffered(Source& source, unsigned int block) {
        ZORV::File* file = nullptr;
        ASSERT_EQ(ZORV_OK, source.open(&file));
        ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(block));
        int result = ZORV_OK;
        Bytes all = readAll(*file, 4096, &result);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        EXPECT_EQ("", firstDifference(all, source.truth())) << source.name();
        EXPECT_EQ(ZORV_OK, source.finish());
    }

    // Fills on every kind of device, and an opening of a secure stream on a
    // library thread of its own.
    void runEveryKindOfThread() {
        std::unique_ptr<Source> sources[] = {
            makeDiskSource(300007),
            makePipeSource(300007, 3001),
            makeNetSource(NetVariant::Metadata, 200003),
            makeNetSource(NetVariant::Chunked, 200003),
            makeSecureNetSource(NetVariant::Metadata, 200003),
            makeCdSource(true, 200),
        };
        for (auto& source : sources) {
            for (unsigned int block : {4096u, 65536u}) {
                SCOPED_TRACE(source->name() + " with blocks of " + std::to_string(block));
                readDoubleBuffered(*source, block);
            }
        }
        std::unique_ptr<Source> secure = makeSecureNetSource(NetVariant::Metadata, 200003);
        Opening opening;
        opening.source = secure.get();
        void* handle = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_Create("opening", &openAndRead, &opening, ZORV_THREAD_PRIORITY_NORMAL,
                                                 nullptr, 0, &handle));
        for (int i = 0; i < 2000 && !opening.done.load(); i++) usleep(10000);
        ASSERT_TRUE(opening.done.load());
        ZORV_HAPPENS_AFTER(&opening.done);
        EXPECT_EQ(ZORV_OK, opening.openResult);
        EXPECT_EQ(4096u, opening.bytes);
    }

    int threadsBefore_ = 0;
};

TEST_F(ThreadStacks, EveryLibraryThreadUsesUnderAQuarterOfItsStack) {
    {
        auto painted = zorvtest::swapCall(&ZORV::OsCalls::threadCreate, &createOnPaintedStack);
        runEveryKindOfThread();
        if (HasFatalFailure()) return;
        ZORV::File::shutDown();
        ASSERT_TRUE(waitForThreads(threadsBefore_));
    }
    std::lock_guard<std::mutex> lock(gUsesMutex);
    ASSERT_FALSE(gUses.empty());
    size_t deepest = 0, smallest = SIZE_MAX;
    for (const StackUse& use : gUses) {
        EXPECT_LT(use.deepest, use.size / 4) << use.deepest << " of a stack of " << use.size << " bytes";
        deepest = std::max(deepest, use.deepest);
        smallest = std::min(smallest, use.size);
    }
    std::printf("library threads: %zu, deepest stack use %zu bytes, smallest stack %zu bytes\n", gUses.size(),
                deepest, smallest);
    RecordProperty("deepest_stack_use", static_cast<int>(deepest));
}

// Waits (bounded) until `count` painted threads have recorded their use: a
// lookup thread signals its caller before its function returns.
bool waitForUses(size_t count) {
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> lock(gUsesMutex);
            if (gUses.size() >= count) return true;
        }
        usleep(10000);
    }
    return false;
}

unsigned int doNothing(void*) { return 0; }

// A connection to a host by name looks the name up on a thread of its own;
// that thread runs on the stack of every other library thread.
TEST_F(ThreadStacks, ANameLookupRunsOnTheLibraryStack) {
    zorvtest::LoopbackListener listener(zorvtest::LoopbackFamily::IPv4, 4);
    ASSERT_TRUE(listener.ok());
    {
        auto painted = zorvtest::swapCall(&ZORV::OsCalls::threadCreate, &createOnPaintedStack);
        void* handle = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_Thread_Create("plain", &doNothing, nullptr, ZORV_THREAD_PRIORITY_NORMAL, nullptr,
                                                 0, &handle));
        ASSERT_TRUE(waitForUses(1));
        void* connection = nullptr;
        ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("localhost", listener.port(), &connection));
        ZORV_OS_Net_Close(connection);
        ASSERT_TRUE(waitForUses(2));
    }
    std::lock_guard<std::mutex> lock(gUsesMutex);
    ASSERT_EQ(2u, gUses.size());
    const StackUse& library = gUses[0];
    const StackUse& lookup = gUses[1];
    EXPECT_EQ(library.size, lookup.size);
    EXPECT_LT(lookup.deepest, lookup.size / 4) << lookup.deepest << " of a stack of " << lookup.size << " bytes";
    std::printf("name lookup: deepest stack use %zu bytes of a stack of %zu bytes\n", lookup.deepest, lookup.size);
}

}  // namespace
}  // namespace dbtest
