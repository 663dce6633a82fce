// The socket layer against real loopback servers: connecting by address and
// by name, time-outs, refused connections, peer-closed writes, sized and
// line-wise receives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "failing_pool.h"
#include "host_global.h"
#include "loopback.h"
#include "net/net.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_net.h"

namespace {

using zorvtest::LoopbackServer;

// The handle value that stands for no connection. It is -1 and not null, so tests can start a
// handle at nullptr or an arbitrary number and see that a failed connect really stored this value.
void* const kNoConnection = reinterpret_cast<void*>(intptr_t{-1});

// Looks inside the opaque handle for tests that query the socket directly. The handle must be
// open: kNoConnection points at no record and must not be passed.
int descriptorOf(void* handle) { return static_cast<ZORV::os::NetConnection*>(handle)->descriptor; }

using zorvtest::msSince;

// Sets up the layer and puts back the global time-out around each test. Handles opened through
// connectTo or connected are closed at the end, so a test may return early from a failed ASSERT
// without leaking them.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the ASSERT, because TearDown also runs after a failed SetUp and would
        // otherwise write back 0.
        savedTimeout_ = ZORV_Net_Timeout;
        ASSERT_EQ(ZORV_OS_Net_Init(), ZORV_OK);
    }
    void TearDown() override {
        // Connections are closed before the layer is shut down. A test that closes a handle itself
        // must take it out of open_, or it would be closed twice.
        for (void* handle : open_) ZORV_OS_Net_Close(handle);
        ZORV_OS_Net_Shutdown();
        ZORV_Net_Timeout = savedTimeout_;
    }
    // Connects and remembers the handle for closing.
    int connectTo(const char* host, unsigned short port, void** handle) {
        int rc = ZORV_OS_Net_Connect(host, port, handle);
        // Anything but kNoConnection is taken for an open connection. Tests that preset the handle
        // to a number such as 777 thus depend on a failed connect overwriting it; otherwise
        // TearDown would close a made-up pointer.
        if (*handle != kNoConnection) open_.push_back(*handle);
        return rc;
    }
    void* connected(unsigned short port) {
        void* handle = kNoConnection;
        // An EXPECT, since gtest's ASSERT macros work only in functions returning void. After a
        // failure the caller goes on with whatever handle the connect stored.
        EXPECT_EQ(connectTo("127.0.0.1", port, &handle), ZORV_OK);
        return handle;
    }

    zorvhost::HostGlobal host_;
    int savedTimeout_ = 0;
    std::vector<void*> open_;
};

TEST_F(SocketTest, DottedAddressCarriesDataBothWays) {
    LoopbackServer server;
    std::string request;
    // The lambda writes request on the serving thread. The test reads it only after join, which
    // orders the two accesses.
    server.serveOne([&](int c) {
        request = zorvtest::receiveExactly(c, 5);
        zorvtest::sendAll(c, "hello, client");
    });
    void* handle = connected(server.port());
    ASSERT_EQ(ZORV_OS_Net_Write(handle, "hello", 5), ZORV_OK);
    char buffer[64] = {};
    unsigned received = 99;
    // Asks for 64 bytes but only 13 come. The read ends when the server closes the connection
    // after serve returns, and received tells how many bytes of the buffer are valid.
    ASSERT_EQ(ZORV_OS_Net_Read(handle, buffer, sizeof(buffer), &received), ZORV_OK);
    server.join();
    EXPECT_EQ(request, "hello");
    EXPECT_EQ(std::string(buffer, received), "hello, client");
}

// The layer holds no shared state: addresses and names connect after a
// shutdown as before it, without a new set-up.
TEST_F(SocketTest, AddressesAndNamesNeedNoSetUp) {
    // Nothing here calls serveOne. The kernel completes the handshakes by itself and keeps both
    // connections waiting in the listener's queue.
    LoopbackServer server(64);
    ZORV_OS_Net_Shutdown();
    void* handle = kNoConnection;
    EXPECT_EQ(connectTo("127.0.0.1", server.port(), &handle), ZORV_OK);
    EXPECT_NE(handle, kNoConnection);
    // An arbitrary preset, so the later comparison does not depend on the handle's starting value.
    void* byName = reinterpret_cast<void*>(intptr_t{12345});
    EXPECT_EQ(connectTo("localhost", server.port(), &byName), ZORV_OK);
    EXPECT_NE(byName, kNoConnection);
}

// Three rounds of connecting by name, each followed by a double shutdown and a double set-up.
// Repeating either call must be harmless. The handles of earlier rounds stay open across the
// shutdowns and are closed only in TearDown.
TEST_F(SocketTest, NameLookupWorksAgainAfterShutdownAndInit) {
    LoopbackServer server;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        server.serveOne([](int c) { zorvtest::sendAll(c, "x"); });
        void* handle = kNoConnection;
        ASSERT_EQ(connectTo("localhost", server.port(), &handle), ZORV_OK);
        char byte = 0;
        unsigned received = 0;
        EXPECT_EQ(ZORV_OS_Net_Read(handle, &byte, 1, &received), ZORV_OK);
        EXPECT_EQ(received, 1u);
        server.join();
        EXPECT_EQ(ZORV_OS_Net_Shutdown(), ZORV_OK);
        EXPECT_EQ(ZORV_OS_Net_Shutdown(), ZORV_OK);
        EXPECT_EQ(ZORV_OS_Net_Init(), ZORV_OK);
        EXPECT_EQ(ZORV_OS_Net_Init(), ZORV_OK);
    }
}

TEST_F(SocketTest, UnknownHostGives50AndNoHandle) {
    zorvtest::LoopbackNameServer nameServer;
    // Without the pinned resolver the query could go to a real name server, so the test is skipped
    // and not failed.
    if (!nameServer.pinResolver()) GTEST_SKIP() << "name lookups here may leave the machine";
    void* handle = reinterpret_cast<void*>(intptr_t{777});
    EXPECT_EQ(connectTo("no-such-host.invalid", 80, &handle), ZORV_ERR_NET_URL);
    EXPECT_EQ(handle, kNoConnection);
    // The lookup went to the loopback name server, nowhere else.
    EXPECT_GE(nameServer.queriesAnswered(), 1);
}

// Linux drops the handshake of a listener whose accept queue is full, so a
// further connection attempt stays pending until the time-out.
class UnansweredConnectTest : public SocketTest {
protected:
    // Fills the accept queue of a listener that nobody serves. A backlog of 0 can still let a
    // connection in, so up to four attempts are made until one runs into the 200 ms time-out. The
    // connections that did succeed stay in open_ and keep the queue full for the test body. The
    // base SetUp must run first, as it saves the time-out that is overwritten here.
    void SetUp() override {
        SocketTest::SetUp();
        server_.reset(new LoopbackServer(0));
        ZORV_Net_Timeout = 200;
        for (int i = 0; i < 4 && !queueFull_; i++) {
            void* filler = kNoConnection;
            queueFull_ = connectTo("127.0.0.1", server_->port(), &filler) == ZORV_ERR_NET_CONNECT;
        }
        // Fatal on purpose: against a listener that still accepts, the tests below would connect
        // and check nothing about waiting.
        ASSERT_TRUE(queueFull_) << "the listener accepted every connection attempt";
    }
    void TearDown() override {
        SocketTest::TearDown();
        server_.reset();
    }
    std::unique_ptr<LoopbackServer> server_;
    bool queueFull_ = false;
};

// Changes the global between two attempts, so a time-out remembered from set-up or from the first
// attempt would fail the 400 ms round.
TEST_F(UnansweredConnectTest, GivesUpAfterTheTimeoutReadAtEachAttempt) {
    for (int timeout : {100, 400}) {
        SCOPED_TRACE(timeout);
        ZORV_Net_Timeout = timeout;
        void* handle = reinterpret_cast<void*>(intptr_t{555});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connectTo("127.0.0.1", server_->port(), &handle), ZORV_ERR_NET_CONNECT);
        // Allows 5 ms for rounding, so 100 needs at least 95 and 400 at least 395. There is no
        // upper bound, which keeps a slow machine from failing the test.
        EXPECT_GE(msSince(start), timeout - 5);
        EXPECT_EQ(handle, kNoConnection);
    }
}

// Interrupts the given thread with SIGUSR1 (whose handler does not restart
// system calls) after a delay, for the lifetime of the object.
class Interrupter {
public:
    // Must be constructed on the thread that is to be interrupted, since pthread_self() picks the
    // target.
    explicit Interrupter(int delayMs) : target_(pthread_self()) {
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        // Without SA_RESTART a blocking call ends with EINTR, which is the condition the tests
        // want to provoke.
        quiet.sa_flags = 0;
        // Installed before the thread starts: SIGUSR1 ends the process by default, so the signal
        // must not arrive without a handler.
        sigaction(SIGUSR1, &quiet, &previous_);
        thread_ = std::thread([this, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            pthread_kill(target_, SIGUSR1);
        });
    }
    ~Interrupter() {
        // Waits until the signal has been sent before the old handler comes back, for the same
        // reason. The destructor can therefore block for what is left of the delay.
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::thread thread_;
};

// The signal lands about 50 ms into a wait of 300 ms. Taking the interruption for a failure would
// return at about 50 ms, far below the 295 ms demanded.
TEST_F(UnansweredConnectTest, SignalDoesNotCutTheWaitShort) {
    ZORV_Net_Timeout = 300;
    Interrupter interrupter(50);
    void* handle = kNoConnection;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connectTo("127.0.0.1", server_->port(), &handle), ZORV_ERR_NET_CONNECT);
    EXPECT_GE(msSince(start), 295);
}

// The signal comes at about 30 ms, while the server sends only after 150 ms, so it meets a read
// that is still waiting. The read must resume and deliver all four bytes.
TEST_F(SocketTest, SignalDuringAReceiveDoesNotFailIt) {
    LoopbackServer server;
    server.serveOne([](int c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        zorvtest::sendAll(c, "late");
    });
    void* handle = connected(server.port());
    Interrupter interrupter(30);
    char buffer[4];
    unsigned received = 0;
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 4, &received), ZORV_OK);
    EXPECT_EQ(std::string(buffer, received), "late");
}

// With no descriptor left for the process, no socket can be made: 40.
TEST_F(SocketTest, NoSocketGives40) {
    // open returns the lowest free descriptor number, which is all that is wanted from it; the
    // descriptor is closed again at once.
    int lowestFree = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If the lowest free descriptor is 7, a
    // limit of 7 permits 0 to 6, which are all taken, so the next socket call must fail.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    void* handle = reinterpret_cast<void*>(intptr_t{99});
    int rc = ZORV_OS_Net_Connect("127.0.0.1", 80, &handle);
    // Restored directly after the call and before the checks, because later code, including
    // gtest's failure reporting, may need descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, ZORV_ERR_MEMORY);
    EXPECT_EQ(handle, kNoConnection);
}

// For connecting, 0 means giving up at once and not waiting without limit. For transfers on a
// connected socket the same 0 switches the time-outs off, as the next test shows.
TEST_F(UnansweredConnectTest, ZeroTimeoutDoesNotWait) {
    ZORV_Net_Timeout = 0;
    void* handle = kNoConnection;
    EXPECT_EQ(connectTo("127.0.0.1", server_->port(), &handle), ZORV_ERR_NET_CONNECT);
    EXPECT_EQ(handle, kNoConnection);
}

TEST_F(SocketTest, ConnectedSocketCarriesTheTimeoutForTransfers) {
    // The milliseconds split into the two fields of a timeval: 1500 gives 1 second and 500000
    // microseconds, 200 gives 0 and 200000.
    struct Case {
        int timeoutMs;
        long seconds;
        long microseconds;
    };
    // Values the kernel holds exactly at any tick rate; 0 switches the time-outs off.
    const Case cases[] = {{1500, 1, 500000}, {5000, 5, 0}, {200, 0, 200000}, {0, 0, 0}};
    LoopbackServer server(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        // Set before the connect, because this test expects the socket to take its transfer
        // time-outs from the value in force at that moment.
        ZORV_Net_Timeout = c.timeoutMs;
        void* handle = connected(server.port());
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            timeval value{};
            socklen_t length = sizeof(value);
            ASSERT_EQ(getsockopt(descriptorOf(handle), SOL_SOCKET, option, &value, &length), 0);
            EXPECT_EQ(value.tv_sec, c.seconds);
            EXPECT_EQ(value.tv_usec, c.microseconds);
        }
        // Blocking again after the non-blocking connect.
        EXPECT_EQ(fcntl(descriptorOf(handle), F_GETFL) & O_NONBLOCK, 0);
    }
}

// Nothing listens on a port that a socket holds bound without listening, so
// the connection is refused: the connect says so, and hands out no handle.
TEST_F(SocketTest, RefusedConnectionGives55AtConnect) {
    // Binding with port 0 lets the kernel choose a free port, and getsockname reads back which
    // one. The holder stays open until after the connect, so no other program can start listening
    // on that port meanwhile.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    unsigned short port = ntohs(address.sin_port);

    void* handle = nullptr;
    EXPECT_EQ(ZORV_OS_Net_Connect("127.0.0.1", port, &handle), ZORV_ERR_NET_REFUSED);
    EXPECT_EQ(handle, kNoConnection);
    close(holder);
}

// Global, because a signal handler is a plain function without captures, and atomic, because the
// handler may interrupt code anywhere.
std::atomic<int> gSigpipes{0};
void countSigpipe(int) { gSigpipes++; }

// Without protection, writing to a dead connection raises SIGPIPE, which by default ends the
// process. The counting handler turns that into a number that can be checked.
TEST_F(SocketTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    struct sigaction counting {}, previous{};
    counting.sa_handler = countSigpipe;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &previous), 0);
    gSigpipes = 0;

    LoopbackServer server;
    server.serveOne([](int c) {
        // Reset on close, once the client holds the connection (a reset
        // that wins the race with the connect's completion fails the
        // connect instead): the client's next send meets a dead connection.
        zorvtest::receiveExactly(c, 1);
        // Lingering switched on with a time of 0 makes close send a reset and discard unsent data,
        // in place of the usual orderly end.
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    });
    void* handle = connected(server.port());
    ASSERT_EQ(ZORV_OS_Net_Write(handle, "g", 1), ZORV_OK);
    // The connection is closed when serve returns, so after this the reset is on its way before
    // the writes start.
    server.join();
    std::string block(65536, 'x');
    int rc = ZORV_OK;
    // Repeats because a send may still be accepted before the error shows up. The loop stops at
    // the first failure, and 100 rounds keep it finite.
    for (int i = 0; i < 100 && rc == ZORV_OK; i++)
        rc = ZORV_OS_Net_Write(handle, block.data(), static_cast<unsigned>(block.size()));
    EXPECT_EQ(rc, ZORV_ERR_NET_SOCKET_ERROR);
    // The failure must last: a later write on the same handle reports it again.
    EXPECT_EQ(ZORV_OS_Net_Write(handle, "again", 5), ZORV_ERR_NET_SOCKET_ERROR);
    EXPECT_EQ(gSigpipes.load(), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SocketTest, LargeWriteArrivesWhole) {
    // Over 3 MiB, more than a socket is likely to take in one send, so the write has to continue
    // after partial sends. The extra 17 bytes avoid a round block size.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The byte pattern shifts with i / 7, so lost, repeated or swapped stretches show up in the
    // comparison.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 + i / 7);
    LoopbackServer server;
    std::string arrived;
    server.serveOne([&](int c) { arrived = zorvtest::receiveUntilClosed(c); });
    void* handle = connected(server.port());
    EXPECT_EQ(ZORV_OS_Net_Write(handle, payload.data(), static_cast<unsigned>(payload.size())), ZORV_OK);
    EXPECT_EQ(ZORV_OS_Net_Write(handle, nullptr, 0), ZORV_OK);
    // receiveUntilClosed returns only once this side closes, so the close must come before the
    // join or both sides would wait for each other.
    ZORV_OS_Net_Close(handle);
    // The handle is already closed; forgetting it keeps TearDown from closing it a second time.
    open_.clear();
    server.join();
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of payload on failure.
    EXPECT_TRUE(arrived == payload) << "arrived " << arrived.size() << " of " << payload.size() << " bytes";
}

// A peer's close is not an error. The first read returns OK with the 10 bytes that came, and the
// next returns OK with 0, which is how a caller recognises the end of the stream.
TEST_F(SocketTest, ReadStopsShortWhenThePeerCloses) {
    LoopbackServer server;
    server.serveOne([](int c) { zorvtest::sendAll(c, "0123456789"); });
    void* handle = connected(server.port());
    char buffer[100];
    unsigned received = 0;
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 100, &received), ZORV_OK);
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 100, &received), ZORV_OK);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 0, &received), ZORV_OK);
    EXPECT_EQ(received, 0u);
}

// The server sends in small pieces; the read collects until the size is met.
TEST_F(SocketTest, ReadCollectsPiecesUpToTheSize) {
    LoopbackServer server;
    std::atomic<bool> done{false};
    server.serveOne([&](int c) {
        // The first four pieces have 2, 3, 1 and 4 bytes, exactly the 10 of the first read. "TAIL"
        // must stay in the socket for the second read.
        for (const char* piece : {"ab", "cde", "f", "ghij", "TAIL"}) {
            zorvtest::sendAll(c, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Keeps the connection open during both reads, so they can end only by reaching their size
        // and not through a close.
        zorvtest::waitUntil([&] { return done.load(); });
    });
    void* handle = connected(server.port());
    char buffer[10];
    unsigned received = 0;
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 10, &received), ZORV_OK);
    EXPECT_EQ(std::string(buffer, received), "abcdefghij");
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, 4, &received), ZORV_OK);
    EXPECT_EQ(std::string(buffer, received), "TAIL");
    done = true;
}

// A server that falls silent must be told apart from one that closed: the time-out gives a socket
// error, while a close gives OK with 0 bytes.
TEST_F(SocketTest, StalledServerEndsReadsWithTheReceiveTimeout) {
    ZORV_Net_Timeout = 150;
    LoopbackServer server;
    std::atomic<bool> done{false};
    server.serveOne([&](int c) {
        zorvtest::sendAll(c, "partial\r\n");
        zorvtest::waitUntil([&] { return done.load() || server.stopping(); });
    });
    void* handle = connected(server.port());

    char line[64];
    // Takes the whole line including its end, so the sized read below finds nothing waiting and
    // runs into the 150 ms time-out.
    EXPECT_EQ(ZORV_OS_Net_ReadLine(handle, line, sizeof(line)), ZORV_OK);
    EXPECT_STREQ(line, "partial");

    char buffer[16];
    unsigned received = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZORV_OS_Net_Read(handle, buffer, sizeof(buffer), &received), ZORV_ERR_NET_SOCKET_ERROR);
    EXPECT_GE(msSince(start), 140);
    // The preset 99 is overwritten with 0, so a timed-out read still reports its byte count.
    EXPECT_EQ(received, 0u);
    done = true;
}

// With no connection, a read leaves the caller's count untouched, unlike a timed-out read, but a
// line read still stores an empty string, so the buffer is safe to use as text. Closing
// kNoConnection succeeds and does nothing visible.
TEST_F(SocketTest, NoConnectionHandleIsRefused) {
    char buffer[8];
    memset(buffer, 'Z', sizeof(buffer));
    unsigned received = 1234;
    EXPECT_EQ(ZORV_OS_Net_Read(kNoConnection, buffer, 8, &received), ZORV_ERR_NET_SOCKET_ERROR);
    EXPECT_EQ(received, 1234u);
    EXPECT_EQ(ZORV_OS_Net_Write(kNoConnection, "x", 1), ZORV_ERR_NET_SOCKET_ERROR);
    EXPECT_EQ(ZORV_OS_Net_ReadLine(kNoConnection, buffer, 8), ZORV_ERR_NET_SOCKET_ERROR);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(ZORV_OS_Net_Close(kNoConnection), ZORV_OK);
}

// A buffer of size 0 has no room even for the terminating NUL, so the call must be refused before
// it stores a byte or takes one from the socket.
TEST_F(SocketTest, ZeroLengthLineBufferIsRefusedUntouched) {
    LoopbackServer server;
    server.serveOne([](int c) { zorvtest::sendAll(c, "line\n"); });
    void* handle = connected(server.port());
    char sentinel = 'S';
    EXPECT_EQ(ZORV_OS_Net_ReadLine(handle, &sentinel, 0), ZORV_ERR_INVALID_PARAM);
    EXPECT_EQ(sentinel, 'S');
    char line[16];
    EXPECT_EQ(ZORV_OS_Net_ReadLine(handle, line, sizeof(line)), ZORV_OK);
    EXPECT_STREQ(line, "line");   // nothing was consumed by the refused call
}

struct LineCase {
    const char* label;
    std::string sent;  // the server sends this and closes
    std::vector<std::pair<unsigned, std::string>> reads;  // limit, expected line
    std::string body;  // what a sized read returns after the lines
};

// The limit counts the terminating NUL, so limit 5 holds four characters. When a fifth arrives
// that is not a line end, it is consumed and lost: "abcdefghij" gives "abcd", loses e, gives
// "fghi", loses j, and the line end left over gives an empty line. After the peer has closed, a
// line read returns OK with an empty string.
TEST_F(SocketTest, LineReadingTable) {
    const LineCase cases[] = {
        {"status line", "HTTP/1.0 200 OK\r\n", {{8191, "HTTP/1.0 200 OK"}, {8191, ""}}, ""},
        {"carriage returns dropped anywhere", "a\rb\r\r\nnext\n", {{64, "ab"}, {64, "next"}}, ""},
        {"empty line", "\r\n\n", {{64, ""}, {64, ""}}, ""},
        {"long line split, one character lost", "abcdefghij\n", {{5, "abcd"}, {5, "fghi"}, {5, ""}}, ""},
        {"limit minus one characters fit", "abcd\nxy\n", {{5, "abcd"}, {5, "xy"}}, ""},
        {"exactly limit characters leave the line end", "abcde\nz\n", {{5, "abcd"}, {5, ""}, {5, "z"}}, ""},
        {"limit one gives empty lines", "ab\n", {{1, ""}, {1, ""}, {1, ""}, {1, ""}}, ""},
        {"last line without line end", "one\ntail", {{64, "one"}, {64, "tail"}, {64, ""}}, ""},
        {"body stays in the socket", "Header: v\r\n\r\nBODY\nMORE", {{64, "Header: v"}, {64, ""}}, "BODY\nMORE"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server;
        server.serveOne([&](int conn) { zorvtest::sendAll(conn, c.sent); });
        void* handle = connected(server.port());
        for (const auto& read : c.reads) {
            // Eight bytes longer than the limit passed on and filled with a marker, so a write
            // just past the limit is seen without damaging other memory.
            std::vector<char> buffer(read.first + 8, 'Q');
            ASSERT_EQ(ZORV_OS_Net_ReadLine(handle, buffer.data(), read.first), ZORV_OK);
            EXPECT_EQ(std::string(buffer.data()), read.second);
            EXPECT_EQ(buffer[read.first], 'Q') << "wrote past the limit";
        }
        char body[64];
        unsigned received = 0;
        // Reads what the line reads left over, up to the server's close. A line reader that
        // fetched ahead into a buffer of its own would leave part of "BODY\nMORE" missing here.
        EXPECT_EQ(ZORV_OS_Net_Read(handle, body, sizeof(body), &received), ZORV_OK);
        EXPECT_EQ(std::string(body, received), c.body);
        server.join();
    }
}

// Setting up takes nothing that could fail; a connection's record comes
// from the pool, and a refused record refuses the connection with 40.
TEST(SocketInitTest, SetUpTakesNothingAndAConnectionOneRecord) {
    zorvtest::FailingPool pool;
    ZORV_OS_Net_Shutdown();
    pool.failAt(1, true);
    EXPECT_EQ(ZORV_OS_Net_Init(), ZORV_OK);
    EXPECT_EQ(pool.bytesInUse(), 0);
    LoopbackServer server;
    void* handle = reinterpret_cast<void*>(intptr_t{7});
    // Calls the layer directly, as this test has no fixture to close handles for it.
    EXPECT_EQ(ZORV_OS_Net_Connect("127.0.0.1", server.port(), &handle), ZORV_ERR_MEMORY);
    EXPECT_EQ(handle, kNoConnection);
    pool.failAt(0);
    ASSERT_EQ(ZORV_OS_Net_Connect("127.0.0.1", server.port(), &handle), ZORV_OK);
    EXPECT_GT(pool.bytesInUse(), 0);
    EXPECT_EQ(ZORV_OS_Net_Close(handle), ZORV_OK);
    EXPECT_EQ(pool.bytesInUse(), 0);
    EXPECT_EQ(ZORV_OS_Net_Shutdown(), ZORV_OK);
}

TEST(SocketInitTest, BadArgumentsAreRefused) {
    zorvhost::HostGlobal host;
    ASSERT_EQ(ZORV_OS_Net_Init(), ZORV_OK);
    void* handle = nullptr;
    EXPECT_EQ(ZORV_OS_Net_Connect(nullptr, 80, &handle), ZORV_ERR_INVALID_PARAM);
    // The handle is set to kNoConnection even when the host is refused, so a caller that looks
    // only at the handle is not misled.
    EXPECT_EQ(handle, kNoConnection);
    EXPECT_EQ(ZORV_OS_Net_Connect("127.0.0.1", 80, nullptr), ZORV_ERR_INVALID_PARAM);
    // The missing buffer is noticed before the missing connection, which by itself would give a
    // socket error.
    EXPECT_EQ(ZORV_OS_Net_ReadLine(kNoConnection, nullptr, 4), ZORV_ERR_INVALID_PARAM);
    ZORV_OS_Net_Shutdown();
}

}  // namespace
