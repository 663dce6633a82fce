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

// Each read of the stream hands out what came within the time-out; one that
// gets nothing fails in bound. A metadata block that is dripped is one unit:
// its read fails in bound too.
TEST_F(TimeBoundTest, AReadOfADrippedBodyReturnsWhatCameAndADrippedBlockFailsInBound) {
    const std::string sound = patternBytes(40, 2);
    const std::string block = std::string(1, '\x10') + std::string(256, 'm');
    server.add(ServerScript().send(responseHead("ICY 200 OK", {"icy-name:Drip", "icy-metaint:40"}) + sound.substr(0, 10))
                   .trickle(sound.substr(10) + block, kDripMs));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[2048];
    std::string got;
    int result = ZORV_OK;
    while (result == ZORV_OK && got.size() < sound.size()) {
        unsigned int count = 0;
        Clock::time_point start = Clock::now();
        result = file.reallyRead(buffer, sizeof(buffer), &count);
        EXPECT_LT(msSince(start), 2 * kTimeoutMs + kSlackMs);
        got.append(buffer, count);
    }
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(sound, got);
    Clock::time_point start = Clock::now();
    unsigned int count = 0;
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer, sizeof(buffer), &count));
    EXPECT_LT(msSince(start), 2 * kTimeoutMs + kSlackMs);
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
