// The stack a thread of the OS layer gets: the library's own size, far below
// the system's default of 8 MiB, or what its creator asked for when that is
// more.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "host_global.h"
#include "os_calls_swap.h"
#include "os_misc/os_misc.h"

namespace {

using zorvtest::realCall;
using zorvtest::swapCall;

std::atomic<size_t> gAskedStack{0};

int recordStackSize(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    size_t size = 0;
    if (attributes) pthread_attr_getstacksize(attributes, &size);
    gAskedStack.store(size);
    return realCall(&ZORV::OsCalls::threadCreate)(thread, attributes, start, argument);
}

std::atomic<int> gRuns{0};
unsigned int countRun(void*) {
    gRuns++;
    return 0;
}

// The stack the OS layer asks for when a thread is created with `stackSize`.
size_t stackFor(int stackSize) {
    gAskedStack.store(0);
    int runsBefore = gRuns.load();
    void* handle = nullptr;
    EXPECT_EQ(ZORV_OK, ZORV_OS_Thread_Create("t", &countRun, nullptr, ZORV_THREAD_PRIORITY_NORMAL, nullptr,
                                             stackSize, &handle));
    for (int i = 0; i < 500 && gRuns.load() == runsBefore; i++) usleep(2000);
    EXPECT_EQ(runsBefore + 1, gRuns.load()) << "the thread ran";
    return gAskedStack.load();
}

TEST(ThreadStack, LibraryThreadsGetTheLibrarysSizeOrMoreWhenAskedFor) {
    zorvhost::HostGlobal host;
    auto recorded = swapCall(&ZORV::OsCalls::threadCreate, &recordStackSize);
    const size_t library = stackFor(0);
    EXPECT_GE(library, 128u * 1024) << "room for the deepest use measured on a library thread";
    EXPECT_LE(library, 1024u * 1024) << "hundreds of streams fit in a 32-bit address space";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case {
        int asked;
        size_t expected;
    } const cases[] = {
        {4096, library},                                  // what the file thread passes: too little
        {-1, library},                                    // nonsense is no request
        {static_cast<int>(library), library},
        {2 * 1024 * 1024, 2u * 1024 * 1024},              // a host asking for more gets it
        {2 * 1024 * 1024 + 1, 2u * 1024 * 1024 + page},   // in whole pages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(c.expected, stackFor(c.asked));
    }
}

}  // namespace
