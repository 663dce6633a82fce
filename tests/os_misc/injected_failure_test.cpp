// What the system can refuse and the machine never refuses on its own: a
// mutex, a semaphore, a thread, a socket or a name lookup that cannot be
// made, a connect or poll that fails, and a clock that goes backwards,
// injected through the OS layer's table of calls. Each failure
// gives its result code, leaves nothing behind in the pool, and leaves the
// layers above working.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file/file.h"
#include "host_global.h"
#include "memory_file.h"
#include "memory/memory.h"
#include "os_calls_swap.h"
#include "net/net.h"
#include "os_misc/os_misc.h"
#include "os_misc/os_net.h"
#include "thread/thread.h"

namespace {

using zorvtest::swapCall;

int refuseMutexAttributes(pthread_mutexattr_t*) { return ENOMEM; }
int refuseMutex(pthread_mutex_t*, const pthread_mutexattr_t*) { return EAGAIN; }
int refuseSemaphore(sem_t*, int, unsigned int) {
    errno = ENOSPC;
    return -1;
}
int refuseThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class InjectedFailure : public ::testing::Test {
protected:
    int poolBytes() { return host.pool().bytesInUse; }
    zorvhost::HostGlobal host;
};

TEST_F(InjectedFailure, CriticalSectionThatCannotBeMadeGives40AndNoLock) {
    {
        auto refused = swapCall(&ZORV::OsCalls::mutexattrInit, &refuseMutexAttributes);
        ZORV_OS_CRITICALSECTION* lock = reinterpret_cast<ZORV_OS_CRITICALSECTION*>(1);
        EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_CriticalSection_Create(&lock, false));
        EXPECT_EQ(nullptr, lock);
        EXPECT_EQ(0, poolBytes());
    }
    {
        auto refused = swapCall(&ZORV::OsCalls::mutexInit, &refuseMutex);
        ZORV_OS_CRITICALSECTION* lock = reinterpret_cast<ZORV_OS_CRITICALSECTION*>(1);
        EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_CriticalSection_Create(&lock, false));
        EXPECT_EQ(nullptr, lock);
        EXPECT_EQ(0, poolBytes());
    }
    // With the calls back, locks are made again.
    ZORV_OS_CRITICALSECTION* lock = nullptr;
    ASSERT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Create(&lock, false));
    EXPECT_EQ(ZORV_OK, ZORV_OS_CriticalSection_Free(lock));
}

TEST_F(InjectedFailure, SemaphoreThatCannotBeMadeGives40AndNoSemaphore) {
    auto refused = swapCall(&ZORV::OsCalls::semInit, &refuseSemaphore);
    ZORV_OS_SEMAPHORE* sem = reinterpret_cast<ZORV_OS_SEMAPHORE*>(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_Semaphore_Create(&sem));
    EXPECT_EQ(nullptr, sem);
    EXPECT_EQ(0, poolBytes());
}

TEST_F(InjectedFailure, ThreadThatCannotBeStartedGives40AndReleasesItsStartRecord) {
    auto refused = swapCall(&ZORV::OsCalls::threadCreate, &refuseThread);
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(ZORV_ERR_MEMORY, ZORV_OS_Thread_Create("t", [](void*) -> unsigned { return 0; }, nullptr,
                                                     ZORV_THREAD_PRIORITY_NORMAL, nullptr, 0, &handle));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(0, poolBytes());
}

// The thread object gives the failure back and keeps nothing it made for the
// thread: the wake semaphore is freed, and the object may be started again.
TEST_F(InjectedFailure, ThreadObjectWhoseThreadOrSemaphoreIsRefusedCanStartLater) {
    ZORV::Thread thread;
    auto callback = [](void*) {};
    {
        auto refused = swapCall(&ZORV::OsCalls::threadCreate, &refuseThread);
        EXPECT_EQ(ZORV_ERR_MEMORY, thread.initThread("t", callback, nullptr, 0, nullptr, 0, true, 0));
        EXPECT_EQ(0, thread.running.load());
        EXPECT_EQ(0, poolBytes());
    }
    {
        auto refused = swapCall(&ZORV::OsCalls::semInit, &refuseSemaphore);
        EXPECT_EQ(ZORV_ERR_MEMORY, thread.initThread("t", callback, nullptr, 0, nullptr, 0, true, 0));
        EXPECT_EQ(0, thread.running.load());
        EXPECT_EQ(0, poolBytes());
    }
    ASSERT_EQ(ZORV_OK, thread.initThread("t", callback, nullptr, 0, nullptr, 0, true, 0));
    EXPECT_EQ(ZORV_OK, thread.closeThread());
}

// A file whose file thread cannot be started is refused double buffering
// and reads on, every byte in its place, with its reader doing the fills.
TEST_F(InjectedFailure, DoubleBufferWithoutItsFileThreadStillReadsEveryByte) {
    std::vector<unsigned char> data(50000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    zorvhost::MemoryFile file(data.data(), static_cast<unsigned int>(data.size()));
    ASSERT_EQ(ZORV_OK, file.open("memory", 0, false, nullptr));
    std::vector<unsigned char> got(data.size());
    unsigned int n = 0;
    ASSERT_EQ(ZORV_OK, file.read(got.data(), 1, 1000, &n));
    {
        auto refused = swapCall(&ZORV::OsCalls::threadCreate, &refuseThread);
        EXPECT_EQ(ZORV_ERR_MEMORY, file.enableDoubleBuffer(4096));
    }
    EXPECT_EQ(nullptr, file.fileThread);
    unsigned int done = n;
    int result = ZORV_OK;
    while (result == ZORV_OK) {
        result = file.read(got.data() + done, 1, 3001, &n);
        done += n;
    }
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(data.size(), done);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(ZORV_OK, file.close());
    ZORV::File::shutDown();
}

// A monotonic clock that a test moves: the real one shifted by gShiftMs.
long long gShiftMs = 0;
int shiftedClock(clockid_t clock, timespec* now) {
    int result = zorvtest::realCall(&ZORV::OsCalls::clockGetTime)(clock, now);
    long long ns = static_cast<long long>(now->tv_sec) * 1000000000LL + now->tv_nsec + gShiftMs * 1000000LL;
    now->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    now->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return result;
}

unsigned int nowMs() {
    unsigned int ms = 0;
    ZORV_Time_Get(&ms);
    return ms;
}

// A clock that steps back makes time stand still, not run backwards: no
// interval measured across the step comes out negative (in unsigned
// arithmetic, some 49 days), and time runs on once the clock has caught up.
TEST_F(InjectedFailure, ClockGoingBackwardsMakesTimeStandStillNotRunBack) {
    gShiftMs = 0;
    auto moved = swapCall(&ZORV::OsCalls::clockGetTime, &shiftedClock);
    unsigned int before = nowMs();
    gShiftMs = -60000;
    unsigned int during = nowMs();
    EXPECT_EQ(before, during);
    EXPECT_EQ(0u, nowMs() - before);
    gShiftMs = 5000;
    unsigned int after = nowMs();
    EXPECT_GE(after - before, 5000u);
    EXPECT_LT(after - before, 6000u);
    gShiftMs = 4000;
    EXPECT_EQ(after, nowMs());
    unsigned int ns = 0;
    EXPECT_EQ(after * 1000u, ZORV_OS_Time_GetNs(&ns));
    EXPECT_EQ(after * 1000u, ns);
}

// A listening socket on 127.0.0.1 that the kernel completes connections to
// (nothing accepts them; the tests never send).
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

int refuseSocket(int, int, int) {
    errno = EMFILE;
    return -1;
}
int failConnect(int, const sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
}
// A connect that the kernel finished at once but that reports it is under
// way, so that the layer waits for it with poll.
int connectInProgress(int descriptor, const sockaddr* address, socklen_t length) {
    zorvtest::realCall(&ZORV::OsCalls::connect)(descriptor, address, length);
    errno = EINPROGRESS;
    return -1;
}
// The state a connect can be found in when it is looked at late: the peer
// has already reset it, or it was refused.
int gAttemptError = 0;
int attemptEndedWith(int descriptor, int level, int name, void* value, socklen_t* length) {
    int result = zorvtest::realCall(&ZORV::OsCalls::getsockopt)(descriptor, level, name, value, length);
    if (result == 0 && level == SOL_SOCKET && name == SO_ERROR) *static_cast<int*>(value) = gAttemptError;
    return result;
}
int failPoll(pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
}
// Interrupted by a signal three times before it waits for real.
int gInterruptions = 0;
int interruptedPoll(pollfd* entries, nfds_t count, int timeoutMs) {
    if (gInterruptions < 3) {
        gInterruptions++;
        errno = EINTR;
        return -1;
    }
    return zorvtest::realCall(&ZORV::OsCalls::poll)(entries, count, timeoutMs);
}
int failLookup(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; }

class InjectedNetFailure : public InjectedFailure {
protected:
    // Connects to the listener; the connection, if one was made, is closed.
    int connect(const char* name = "127.0.0.1", int* firstRead = nullptr) {
        void* handle = nullptr;
        int result = ZORV_OS_Net_Connect(name, listener.port(), &handle);
        if (firstRead) {
            char byte = 0;
            unsigned int got = 0;
            *firstRead = ZORV_OS_Net_Read(handle, &byte, 1, &got);
        }
        ZORV_OS_Net_Close(handle);
        return result;
    }
    void SetUp() override {
        ASSERT_NE(0, listener.port());
        ZORV_Net_GetTimeout(&savedTimeout);
        ZORV_Net_SetTimeout(300);
    }
    void TearDown() override { ZORV_Net_SetTimeout(savedTimeout); }

    Listener listener;
    int savedTimeout = 0;
};

TEST_F(InjectedNetFailure, SocketThatCannotBeMadeGives40) {
    auto refused = swapCall(&ZORV::OsCalls::socket, &refuseSocket);
    EXPECT_EQ(ZORV_ERR_MEMORY, connect());
    EXPECT_EQ(0, poolBytes());
}

// A connect that fails at once (the network cannot be reached) is reported
// at once, as a failure and not as a refusal, and nothing of the connection
// stays behind.
TEST_F(InjectedNetFailure, FailedConnectGives49AtOnce) {
    auto failing = swapCall(&ZORV::OsCalls::connect, &failConnect);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, connect("127.0.0.1"));
    EXPECT_EQ(0, poolBytes());
}

TEST_F(InjectedNetFailure, PollThatFailsWhileConnectingGives48) {
    auto inProgress = swapCall(&ZORV::OsCalls::connect, &connectInProgress);
    auto failing = swapCall(&ZORV::OsCalls::poll, &failPoll);
    EXPECT_EQ(ZORV_ERR_NET_CONNECT, connect());
    EXPECT_EQ(0, poolBytes());
}

TEST_F(InjectedNetFailure, SignalsDoNotCutTheConnectWaitShort) {
    gInterruptions = 0;
    auto inProgress = swapCall(&ZORV::OsCalls::connect, &connectInProgress);
    auto interrupted = swapCall(&ZORV::OsCalls::poll, &interruptedPoll);
    EXPECT_EQ(ZORV_OK, connect());
    EXPECT_EQ(3, gInterruptions);
}

// A connection the peer reset before the layer looked at it was made: it is
// no refusal, and the break shows on the first transfer. A refusal is one.
TEST_F(InjectedNetFailure, ResetBeforeTheConnectIsSeenIsAConnectionNotARefusal) {
    const struct {
        int error;
        int expected;
    } cases[] = {
        {0, ZORV_OK},
        {ECONNRESET, ZORV_OK},
        {EPIPE, ZORV_OK},
        {ECONNREFUSED, ZORV_ERR_NET_REFUSED},
    };
    auto inProgress = swapCall(&ZORV::OsCalls::connect, &connectInProgress);
    auto late = swapCall(&ZORV::OsCalls::getsockopt, &attemptEndedWith);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        gAttemptError = c.error;
        EXPECT_EQ(c.expected, connect());
        EXPECT_EQ(0, poolBytes());
    }
}

TEST_F(InjectedNetFailure, NameThatCannotBeLookedUpGives50) {
    auto failing = swapCall(&ZORV::OsCalls::getaddrinfo, &failLookup);
    EXPECT_EQ(ZORV_ERR_NET_URL, connect("localhost"));
    EXPECT_EQ(0, poolBytes());
}

// A name (not a number) is looked up on a thread of its own; without one
// the connection cannot be made.
TEST_F(InjectedNetFailure, LookupThreadThatCannotBeStartedGives40) {
    auto refused = swapCall(&ZORV::OsCalls::threadCreate, &refuseThread);
    EXPECT_EQ(ZORV_ERR_MEMORY, connect("localhost"));
    EXPECT_EQ(ZORV_OK, connect("127.0.0.1"));
}

}  // namespace
