// Hosts with several addresses of which the first ones never answer: the
// attempts overlap (the next one starts a quarter second after the previous
// one while that still runs), the families take turns, the first connection
// made is kept and the attempts still under way are closed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "file/file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "lookup_seam.h"
#include "net/net.h"
#include "os_calls_swap.h"
#include "os_misc/os_net.h"

namespace {

using zorvtest::HttpTestServer;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int openDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (directory && readdir(directory)) count++;
    if (directory) closedir(directory);
    return count;
}

struct ConnectCall {
    int family;
    long long atMs;
};

std::mutex gCallsMutex;
std::vector<ConnectCall> gConnectCalls;
Clock::time_point gStart;

int recordingConnect(int descriptor, const sockaddr* address, socklen_t length) {
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gConnectCalls.push_back({address->sa_family, msSince(gStart)});
    }
    return zorvtest::realCall(&ZORV::OsCalls::connect)(descriptor, address, length);
}

class AddressRaceTest : public ::testing::Test {
protected:
    AddressRaceTest() {
        ZORV_Net_SetProxy("");
        // Long enough that sharing it out among the addresses, one after
        // another, would show far beyond the bounds below.
        ZORV_Net_SetTimeout(20000);
        server4.setChooser([](int) { return zorvtest::ServerScript().send("x"); });
        server6.setChooser([](int) { return zorvtest::ServerScript().send("x"); });
    }
    ~AddressRaceTest() override {
        zorvnettest::resetLookupSeam();
        ZORV_Net_SetTimeout(5000);
        ZORV::File::shutDown();
    }

    std::vector<zorvnettest::SeamAddress> addressesFor(const char* kinds) {
        std::vector<zorvnettest::SeamAddress> addresses;
        for (const char* kind = kinds; *kind; kind++) {
            switch (*kind) {
            case 'b': addresses.push_back({"127.0.0.1", blackHole.port()}); break;
            case 'r': addresses.push_back({"127.0.0.1", zorvtest::refusingPort()}); break;
            case '4': addresses.push_back({"127.0.0.1", server4.port()}); break;
            case '6': addresses.push_back({"::1", server6.port()}); break;
            }
        }
        return addresses;
    }

    zorvhost::HostGlobal host;
    HttpTestServer server4;
    HttpTestServer server6{HttpTestServer::Mode::Serve, HttpTestServer::Family::IPv6};
    HttpTestServer blackHole{HttpTestServer::Mode::NeverAccept};
};

TEST_F(AddressRaceTest, SilentAddressesCostAQuarterSecondEachNotAShareOfTheTimeOut) {
    const struct {
        const char* kinds;  // 'b' never answers, 'r' refuses, '4' / '6' the server
        bool onSix;
    } cases[] = {
        {"b4", false}, {"bb4", false}, {"bbb4", false}, {"rb4", false}, {"bbb6", true},
    };
    ASSERT_TRUE(server4.ok() && server6.ok() && blackHole.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kinds);
        zorvnettest::answerLookupsOf("several.test", addressesFor(c.kinds));
        int descriptorsBefore = openDescriptors();
        int before4 = server4.connectionCount();
        int before6 = server6.connectionCount();
        void* handle = nullptr;
        Clock::time_point start = Clock::now();
        ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("several.test", 80, &handle));
        // One after another with equal shares, the first silent address
        // alone would hold the opening for 20 s / (number of addresses).
        EXPECT_LT(msSince(start), 4000);
        char byte = 0;
        unsigned int got = 0;
        ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Write(handle, "GET / HTTP/1.0\r\n\r\n", 18));
        EXPECT_EQ(ZORV_OK, ZORV_OS_Net_Read(handle, &byte, 1, &got));
        EXPECT_EQ('x', byte);
        ZORV_OS_Net_Close(handle);
        EXPECT_TRUE(server4.waitFinished(before4 + (c.onSix ? 0 : 1)));
        EXPECT_TRUE(server6.waitFinished(before6 + (c.onSix ? 1 : 0)));
        EXPECT_EQ(before4 + (c.onSix ? 0 : 1), server4.connectionCount());
        EXPECT_EQ(before6 + (c.onSix ? 1 : 0), server6.connectionCount());
        // The attempts still under way were closed with the winner's choice.
        // Counted once the in-process server has closed its side too, whose
        // socket is a descriptor of this process as well.
        EXPECT_EQ(descriptorsBefore, openDescriptors());
    }
}

TEST_F(AddressRaceTest, FamiliesTakeTurnsAndTheNextAttemptWaitsAQuarterSecond) {
    ASSERT_TRUE(server6.ok() && blackHole.ok());
    // Three silent IPv4 addresses first, then the server on IPv6: the IPv6
    // address is tried second, a quarter second after the first, and wins.
    zorvnettest::answerLookupsOf("mixed.test", addressesFor("bbb6"));
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gConnectCalls.clear();
    }
    gStart = Clock::now();
    void* handle = nullptr;
    {
        auto swapped = zorvtest::swapCall(&ZORV::OsCalls::connect, &recordingConnect);
        ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("mixed.test", 80, &handle));
    }
    ZORV_OS_Net_Close(handle);
    std::lock_guard<std::mutex> lock(gCallsMutex);
    ASSERT_EQ(2u, gConnectCalls.size());
    EXPECT_EQ(AF_INET, gConnectCalls[0].family);
    EXPECT_EQ(AF_INET6, gConnectCalls[1].family);
    EXPECT_GE(gConnectCalls[1].atMs - gConnectCalls[0].atMs, 240);
}

TEST_F(AddressRaceTest, RefusedAddressesAreFollowedAtOnce) {
    ASSERT_TRUE(server4.ok());
    zorvnettest::answerLookupsOf("refusing.test", addressesFor("rrr4"));
    {
        std::lock_guard<std::mutex> lock(gCallsMutex);
        gConnectCalls.clear();
    }
    gStart = Clock::now();
    void* handle = nullptr;
    {
        auto swapped = zorvtest::swapCall(&ZORV::OsCalls::connect, &recordingConnect);
        ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("refusing.test", 80, &handle));
    }
    ZORV_OS_Net_Close(handle);
    std::lock_guard<std::mutex> lock(gCallsMutex);
    ASSERT_EQ(4u, gConnectCalls.size());
    // No quarter-second waits between them: a refusal is known at once.
    EXPECT_LT(gConnectCalls[3].atMs - gConnectCalls[0].atMs, 240);
}

}  // namespace
