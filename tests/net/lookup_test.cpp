// Host-name lookups and connections as a real engine meets them: many
// threads opening their first streams at once, host code using the system
// resolver on other threads, a name server that never answers, hosts with
// several addresses (IPv6 and IPv4) of which only some work, and IPv6
// addresses in URLs and proxies. Lookups that must not leave the machine go
// through the lookup seam (lookup_seam.h).
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "loopback.h"
#include "lookup_seam.h"
#include "net/net.h"
#include "os_misc/os_net.h"

namespace {

using zorvtest::HttpTestServer;
using zorvtest::ServerScript;
using zorvtest::Clock;
using zorvtest::msSince;

void* const kNoConnection = reinterpret_cast<void*>(intptr_t{-1});
const std::string kSound = zorvtest::patternBytes(3000, 7);

ServerScript station() {
    return ServerScript().send(zorvtest::responseHead("HTTP/1.1 200 OK", {"Content-Length: 3000"}) + kSound);
}

// Opens the URL, reads it to its end and closes it: 0 when the sound came
// whole, else the first failing result (or -1 for wrong bytes).
int playWhole(const std::string& url) {
    ZORV::NetFile file;
    int rc = file.open(url.c_str(), 0, false, nullptr);
    if (rc != ZORV_OK) return rc;
    std::string sound;
    char buffer[1024];
    for (;;) {
        unsigned int got = 0;
        rc = file.read(buffer, 1, sizeof(buffer), &got);
        sound.append(buffer, got);
        if (rc != ZORV_OK || got == 0) break;
    }
    file.close();
    if (rc != ZORV_OK && rc != ZORV_ERR_FILE_EOF) return rc;
    return sound == kSound ? ZORV_OK : -1;
}

// Runs `work` on `count` threads released together and waits for them at
// most `limitMs`. A thread that is still busy then is stuck for good (a
// deadlock): the program ends at once with a message, as no later test could
// run beside it.
void runTogether(int count, int limitMs, const std::function<void(int)>& work) {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<int> ready{0};
    int finished = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++) {
        threads.emplace_back([&, i] {
            // Spinning rather than sleeping: all start within a few microseconds.
            ready++;
            while (ready.load() < count) std::this_thread::yield();
            work(i);
            std::lock_guard<std::mutex> lock(mutex);
            finished++;
            changed.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return finished == count; })) {
        fprintf(stderr, "%d of %d threads still busy after %d ms: stuck\n", count - finished, count, limitMs);
        fflush(stderr);
        _exit(3);
    }
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
}

class LookupTest : public ::testing::Test {
protected:
    LookupTest() {
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(3000);
    }
    ~LookupTest() override {
        zorvnettest::resetLookupSeam();
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(5000);
        ZORV::File::shutDown();
    }
    zorvhost::HostGlobal host;
};

// Eight threads whose first network use is an opening by name, again and
// again after the file layer was shut down: none hangs, every stream plays.
TEST_F(LookupTest, ThreadsOpeningTheirFirstStreamsByNameAtOnceNeverHang) {
    HttpTestServer server;
    server.setRecording(false);
    server.setChooser([](int) { return station(); });
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/live";
    const int kThreads = 8;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        ZORV::File::shutDown();
        std::atomic<int> played{0};
        runTogether(kThreads, 30000, [&](int) {
            if (playWhole(url) == ZORV_OK) played++;
        });
        EXPECT_EQ(kThreads, played.load());
    }
}

// The host's own use of the system resolver (gethostbyname, whose answer
// lives in storage shared by the process) never sends a stream elsewhere.
TEST_F(LookupTest, HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream) {
    HttpTestServer server;
    server.setRecording(false);
    server.setChooser([](int) { return station(); });
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/live";
    std::atomic<bool> stop{false};
    std::vector<std::thread> hostCode;
    for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
        hostCode.emplace_back([&stop, other] {
            while (!stop.load()) gethostbyname(other);
        });
    }
    int failures = 0;
    const int kOpenings = 400;
    for (int i = 0; i < kOpenings; i++) {
        if (playWhole(url) != ZORV_OK) failures++;
    }
    stop = true;
    for (std::thread& thread : hostCode) thread.join();
    EXPECT_EQ(0, failures);
    EXPECT_EQ(kOpenings, server.connectionCount());
}

// A name server that never answers: the opening gives up with 56 (not 50,
// the code of a name without an address) within the time-out and a small
// margin, and openings of other names meanwhile go ahead as if nothing were
// waiting.
TEST_F(LookupTest, LookupThatNeverEndsGives56InTimeAndHoldsUpNoOtherOpening) {
    HttpTestServer server;
    server.setChooser([](int) { return station(); });
    ZORV_Net_SetTimeout(600);
    zorvnettest::stallLookupsOf("silent.invalid");
    std::atomic<int> stalledResult{-1};
    std::atomic<long long> stalledMs{0};
    std::thread stalled([&] {
        Clock::time_point start = Clock::now();
        ZORV::NetFile file;
        stalledResult = file.open("http://silent.invalid/live", 0, false, nullptr);
        stalledMs = msSince(start);
        file.close();
    });
    for (int i = 0; i < 500 && zorvnettest::stalledLookups() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, zorvnettest::stalledLookups());
    // The stall ends by itself long after the time-out, so that a library
    // whose lookups wait for one another shows it by the time it takes.
    std::atomic<bool> finished{false};
    std::thread releaser([&finished] {
        for (int i = 0; i < 300 && !finished.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zorvnettest::releaseStalledLookups();
    });

    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_OK, playWhole("http://localhost:" + std::to_string(server.port()) + "/live"));
    long long otherMs = msSince(start);
    stalled.join();
    finished = true;
    releaser.join();

    EXPECT_LT(otherMs, 600) << "an opening waited behind a lookup of another name";
    EXPECT_EQ(ZORV_ERR_NET_LOOKUP_TIMEOUT, stalledResult.load());
    EXPECT_GE(stalledMs.load(), 590);
    EXPECT_LT(stalledMs.load(), 600 + 400);
}

// A port on `family`'s loopback address on which nothing listens.
unsigned short refusingPort(int family) {
    if (family == AF_INET) return zorvtest::refusingPort();
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin6_port);
}

struct AddressCase {
    const char* label;
    // Which addresses the name has, in order: 'r' refused (IPv4), 'R'
    // refused (IPv6), 'b' never answers (IPv4), '4' the server on IPv4,
    // '6' the server on IPv6.
    const char* addresses;
};

// Every address of a name is tried in the resolver's order until one takes
// the connection, refused and unanswered ones alike, within one time-out.
TEST_F(LookupTest, EveryAddressOfANameIsTriedWithinTheTimeOut) {
    const AddressCase cases[] = {
        {"refused, then IPv4", "r4"},      {"refused IPv6, then IPv4", "R4"}, {"refused IPv4, then IPv6", "r6"},
        {"unanswered, then IPv4", "b4"},   {"IPv6 alone", "6"},               {"two refused, then IPv6", "Rr6"},
        {"unanswered twice, then IPv4", "bb4"},
    };
    // The margins leave room for a loaded machine; an opening that gave each
    // address the whole time-out would still overrun them by far.
    ZORV_Net_SetTimeout(1500);
    HttpTestServer server4;
    HttpTestServer server6(HttpTestServer::Mode::Serve, HttpTestServer::Family::IPv6);
    HttpTestServer blackHole(HttpTestServer::Mode::NeverAccept);
    ASSERT_TRUE(server4.ok() && server6.ok() && blackHole.ok());
    server4.setChooser([](int) { return station(); });
    server6.setChooser([](int) { return station(); });
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<zorvnettest::SeamAddress> addresses;
        for (const char* kind = c.addresses; *kind; kind++) {
            switch (*kind) {
            case 'r': addresses.push_back({"127.0.0.1", refusingPort(AF_INET)}); break;
            case 'R': addresses.push_back({"::1", refusingPort(AF_INET6)}); break;
            case 'b': addresses.push_back({"127.0.0.1", blackHole.port()}); break;
            case '4': addresses.push_back({"127.0.0.1", server4.port()}); break;
            case '6': addresses.push_back({"::1", server6.port()}); break;
            }
        }
        zorvnettest::answerLookupsOf("station.test", addresses);
        int before4 = server4.connectionCount();
        int before6 = server6.connectionCount();
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ZORV_OK, playWhole("http://station.test/live"));
        EXPECT_LT(msSince(start), 1500 + 700);
        bool onSix = c.addresses[strlen(c.addresses) - 1] == '6';
        EXPECT_EQ(before4 + (onSix ? 0 : 1), server4.connectionCount());
        EXPECT_EQ(before6 + (onSix ? 1 : 0), server6.connectionCount());
    }
}

// When no address takes the connection in time, the opening gives 48; when
// every one refuses, 55.
TEST_F(LookupTest, NoAddressThatAnswersGivesTheUsualCodes) {
    ZORV_Net_SetTimeout(1000);
    HttpTestServer blackHole(HttpTestServer::Mode::NeverAccept);
    zorvnettest::answerLookupsOf("dark.test", {{"127.0.0.1", blackHole.port()}, {"127.0.0.1", blackHole.port()}});
    void* handle = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_ERR_NET_CONNECT, ZORV_OS_Net_Connect("dark.test", 80, &handle));
    EXPECT_LT(msSince(start), 1000 + 600);
    EXPECT_EQ(kNoConnection, handle);

    zorvnettest::answerLookupsOf("closed.test", {{"::1", refusingPort(AF_INET6)}, {"127.0.0.1", refusingPort(AF_INET)}});
    EXPECT_EQ(ZORV_ERR_NET_REFUSED, ZORV_OS_Net_Connect("closed.test", 80, &handle));
    EXPECT_EQ(kNoConnection, handle);
}

// IPv6 addresses stand in brackets in URLs, redirects and the proxy setting,
// and the Host header keeps the brackets.
TEST_F(LookupTest, BracketedIpv6AddressesWorkInUrlsRedirectsAndProxies) {
    HttpTestServer server(HttpTestServer::Mode::Serve, HttpTestServer::Family::IPv6);
    ASSERT_TRUE(server.ok());
    const std::string port = std::to_string(server.port());
    server.add(station());
    EXPECT_EQ(ZORV_OK, playWhole("http://[::1]:" + port + "/live"));
    EXPECT_NE(std::string::npos, server.request(0).find("GET /live HTTP/1.1\r\nHost: [::1]:" + port + "\r\n"));

    server.add(ServerScript().send(zorvtest::responseHead("HTTP/1.1 302 Found", {"Location: http://[::1]:" + port + "/moved"})));
    server.add(station());
    EXPECT_EQ(ZORV_OK, playWhole("http://[::1]:" + port + "/old"));
    EXPECT_NE(std::string::npos, server.request(2).find("GET /moved HTTP/1.1\r\n"));

    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(("[::1]:" + port).c_str()));
    EXPECT_STREQ("::1", ZORV_Net_ProxyHostname);
    EXPECT_EQ(server.port(), ZORV_Net_ProxyPort);
    server.add(station());
    EXPECT_EQ(ZORV_OK, playWhole("http://radio.invalid/live"));
    EXPECT_NE(std::string::npos, server.request(3).find("GET http://radio.invalid/live HTTP/1.1\r\n"));
    ZORV_Net_SetProxy("");

    void* handle = nullptr;
    server.add(ServerScript::withoutRequest().send("hi"));
    ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("::1", server.port(), &handle));
    char buffer[2];
    unsigned int got = 0;
    EXPECT_EQ(ZORV_OK, ZORV_OS_Net_Read(handle, buffer, 2, &got));
    EXPECT_EQ("hi", std::string(buffer, got));
    ZORV_OS_Net_Close(handle);
}

}  // namespace
