// No call waits without bound: a server that drips its bytes, each just
// inside the time-out, holds neither an opening nor a read for longer than
// the bounds documented beside ZORV_Net_SetTimeout.
#include <chrono>
#include <string>

#include "clock.h"
#include "net_fixture.h"
#include "os_misc/os_net.h"

namespace {

using zorvtest::patternBytes;
using zorvtest::responseHead;
using zorvtest::ServerScript;
using zorvtest::Clock;
using zorvtest::msSince;

const int kTimeoutMs = 400;
const int kDripMs = 150;  // well inside the time-out: every byte comes in time
// Room for a loaded machine; without the bounds a dripped head or body holds
// the call for many seconds, far beyond it.
const int kSlackMs = 1000;

class TimeBoundTest : public zorvtest::NetFileTest {
protected:
    TimeBoundTest() { ZORV_Net_SetTimeout(kTimeoutMs); }
};

TEST_F(TimeBoundTest, AnOpeningWhoseHeadIsDrippedFailsWith49InBound) {
    const std::string head = responseHead("ICY 200 OK", {"icy-name:" + std::string(100, 'n'), "icy-metaint:8192"});
    server.add(ServerScript().trickle(head, kDripMs));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, open());
    // Twice the time-out for the opening, and at most one more for the
    // receive under way when its time ran out.
    EXPECT_LT(msSince(start), 3 * kTimeoutMs + kSlackMs);
}

TEST_F(TimeBoundTest, AReadOfADrippedBodyReturnsWhatCameThenFailsWith49) {
    const std::string sound = patternBytes(4000, 2);
    server.add(ServerScript().send(responseHead("ICY 200 OK", {"icy-name:Drip"}) + sound.substr(0, 10))
                   .trickle(sound.substr(10), kDripMs));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[2048];
    std::string got;
    Clock::time_point start = Clock::now();
    int result = ZORV_OK;
    while (result == ZORV_OK && msSince(start) < 20 * kTimeoutMs) {
        unsigned int count = 0;
        result = file.read(buffer, 1, sizeof(buffer), &count);
        got.append(buffer, count);
    }
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    // One read of a block: one time-out as a whole, plus at most one more for
    // the receive under way.
    EXPECT_LT(msSince(start), 2 * kTimeoutMs + kSlackMs);
    EXPECT_EQ(sound.substr(0, got.size()), got);
}

TEST_F(TimeBoundTest, ALineReadOfADrippedLineFailsWith49InBound) {
    server.add(ServerScript().send(responseHead("ICY 200 OK")).trickle(std::string(200, 'x') + "\r\n", kDripMs));
    ASSERT_EQ(ZORV_OK, open());
    char line[512];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, ZORV_OS_Net_ReadLine(file.socketHandle, line, sizeof(line)));
    EXPECT_LT(msSince(start), 2 * kTimeoutMs + kSlackMs);
}

}  // namespace
