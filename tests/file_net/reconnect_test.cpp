// Stations that keep playing: with reconnecting on, a stream of unknown
// length whose connection a relay closes, resets or stalls goes on with the
// next connection on the same file object, every byte the relay forwarded
// arriving once and in order, the metadata interval starting afresh and the
// new head's tags replacing the old. When the tries run out the read fails
// with the last try's failure; a known length is never reconnected.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cutting_proxy.h"
#include "net_fixture.h"

namespace {

using zorvtest::CuttingProxy;
using zorvtest::soundOfResponse;
using zorvtest::ServerScript;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The sound interleaved with a metadata block after every `interval` bytes,
// each block holding `title` (an empty block when the title is empty).
std::string interleave(const std::string& sound, unsigned interval, const std::string& title) {
    if (interval == 0) return sound;
    std::string text = title.empty() ? "" : "StreamTitle='" + title + "';";
    size_t blocks = (text.size() + 15) / 16;
    text.resize(blocks * 16, '\0');
    std::string out;
    for (size_t at = 0; at < sound.size(); at += interval) {
        out += sound.substr(at, interval);
        if (at + interval <= sound.size()) out += static_cast<char>(blocks) + text;
    }
    return out;
}

std::string stationHead(const std::string& name, unsigned interval) {
    std::vector<std::string> headers = {"icy-name: " + name, "icy-br: 128"};
    if (interval) headers.push_back("icy-metaint: " + std::to_string(interval));
    return zorvtest::responseHead("ICY 200 OK", headers);
}

class ReconnectTest : public zorvtest::NetFileTest {
protected:
    ReconnectTest() : proxy(server.port()) {
        ZORV_Net_SetTimeout(1000);
        ZORV_Net_SetReconnect(2, 500);
    }
    ~ReconnectTest() override { ZORV_Net_SetReconnect(0, 8000); }

    // Reads until `count` bytes came or a read failed.
    std::string readBytes(size_t count, int* result) {
        std::string out;
        char buffer[3000];
        *result = ZORV_OK;
        while (out.size() < count) {
            unsigned int got = 0;
            unsigned int want = static_cast<unsigned int>(std::min(sizeof(buffer), count - out.size()));
            *result = file.read(buffer, 1, want, &got);
            out.append(buffer, got);
            if (*result != ZORV_OK) break;
        }
        return out;
    }

    CuttingProxy proxy;
};

TEST_F(ReconnectTest, EveryCutIsBridgedWithEveryByteOnce) {
    const struct {
        const char* what;
        CuttingProxy::Cut cut;
        unsigned interval;
        const char* cause;
    } cases[] = {
        {"close", CuttingProxy::Cut::Close, 0, "closed"},
        {"close inside a metadata block", CuttingProxy::Cut::Close, 1000, "closed"},
        {"reset", CuttingProxy::Cut::Reset, 0, "reset"},
        {"reset with metadata", CuttingProxy::Cut::Reset, 1000, "reset"},
        {"stall", CuttingProxy::Cut::Stall, 0, "stalled"},
        {"stall with metadata", CuttingProxy::Cut::Stall, 1000, "stalled"},
    };
    int connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = zorvtest::patternBytes(60000, 11);
        const std::string second = zorvtest::patternBytes(40000, 12);
        const std::string response1 = stationHead("First", c.interval) + interleave(first, c.interval, "One - First");
        const std::string response2 = stationHead("Second", c.interval) + interleave(second, c.interval, "Two - Second");
        // The first connection is cut; the second ends with the station's
        // close, and the tries after it find no station (a server that
        // answers nothing).
        server.add(ServerScript().send(response1).stall());
        server.add(ServerScript().send(response2).close());
        // Cut in the middle of the 31st metadata block when there are blocks.
        const size_t cutAt = stationHead("First", c.interval).size() + (c.interval ? 31 * 1000 + 30 * 33 + 10 : 31000);
        proxy.cue(c.cut, static_cast<long long>(cutAt));

        // A file object of its own: the tags of a stream stay with its object.
        ZORV::NetFile station;
        ASSERT_EQ(ZORV_OK, station.open(proxy.url("/live").c_str(), 0, false, nullptr));
        ZORV::Metadata* list = nullptr;
        ASSERT_EQ(ZORV_OK, station.getMetadata(&list));
        const std::string before = soundOfResponse(response1.substr(0, cutAt), c.interval);
        std::string got;
        std::string causeAtFirstReconnect = "<none>";
        int result = ZORV_OK;
        char buffer[3000];
        while (result == ZORV_OK) {
            unsigned int count = 0;
            result = station.read(buffer, 1, sizeof(buffer), &count);
            got.append(buffer, count);
            if (causeAtFirstReconnect == "<none>" && zorvtest::tagText(list, "RECONNECTS") == "1") {
                causeAtFirstReconnect = zorvtest::tagText(list, "RECONNECT_CAUSE");
            }
        }
        EXPECT_NE(ZORV_ERR_FILE_EOF, result);
        EXPECT_EQ(c.cause, causeAtFirstReconnect);
        if (c.cut == CuttingProxy::Cut::Reset) {
            // A reset may take with it what the client had received and not
            // yet read: what came is a part of the first connection's sound,
            // then the second's, each byte once.
            ASSERT_GE(got.size(), second.size());
            size_t firstPart = got.size() - second.size();
            EXPECT_LE(firstPart, before.size());
            EXPECT_EQ(before.substr(0, firstPart), got.substr(0, firstPart));
            EXPECT_EQ(second, got.substr(firstPart));
        } else {
            EXPECT_EQ(before + second, got);
        }
        EXPECT_EQ(before, soundOfResponse(proxy.forwarded(connections), c.interval));
        EXPECT_EQ("1", zorvtest::tagText(list, "RECONNECTS"));
        EXPECT_EQ("Second", zorvtest::tagText(list, "icy-name"));
        EXPECT_EQ("<none>", zorvtest::tagText(list, "icy-name", 1));  // replaced, not piled up
        if (c.interval) {
            EXPECT_EQ("Second", zorvtest::tagText(list, "TITLE"));
        }
        station.close();
        proxy.releaseStalls();
        connections = proxy.connections();
        ASSERT_TRUE(proxy.waitEnded(connections, 10000));
    }
}

TEST_F(ReconnectTest, OffByDefaultTheStationEndsWithItsConnection) {
    ZORV_Net_SetReconnect(0, 8000);
    int tries = -1, pause = -1;
    EXPECT_EQ(ZORV_OK, ZORV_Net_GetReconnect(&tries, &pause));
    EXPECT_EQ(0, tries);
    EXPECT_EQ(8000, pause);
    const std::string sound = zorvtest::patternBytes(50000, 4);
    server.add(ServerScript().send(stationHead("Only", 0) + sound).close());
    proxy.cue(CuttingProxy::Cut::Close, static_cast<long long>(stationHead("Only", 0).size()) + 20000);
    ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/live")));
    int result = -1;
    EXPECT_EQ(sound.substr(0, 20000), readAll(&result));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(1, proxy.connections());
    EXPECT_EQ("<none>", zorvtest::tagText(tags(), "RECONNECTS"));
}

TEST_F(ReconnectTest, TriesRunOutWithTheLastFailure) {
    const std::string sound = zorvtest::patternBytes(30000, 5);
    server.add(ServerScript().send(stationHead("Gone", 0) + sound).close());
    ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/live")));
    ASSERT_TRUE(proxy.waitEnded(1, 10000));
    proxy.refuseNewConnections();
    int result = -1;
    std::string got = readAll(&result);
    EXPECT_EQ(sound, got);
    EXPECT_EQ(ZORV_ERR_NET_REFUSED, result);
    EXPECT_EQ("<none>", zorvtest::tagText(tags(), "RECONNECTS"));
    EXPECT_EQ("closed", zorvtest::tagText(tags(), "RECONNECT_CAUSE"));
}

TEST_F(ReconnectTest, SettingRefusesNegativeValues) {
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_SetReconnect(-1, 100));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_SetReconnect(1, -100));
    int tries = -1;
    EXPECT_EQ(ZORV_OK, ZORV_Net_GetReconnect(&tries, nullptr));
    EXPECT_EQ(2, tries);
    EXPECT_EQ(ZORV_OK, ZORV_Net_GetReconnect(nullptr, nullptr));
}

TEST_F(ReconnectTest, KnownLengthIsNotReconnected) {
    const std::string sound = zorvtest::patternBytes(50000, 6);
    server.add(ServerScript().send(zorvtest::responseHead("HTTP/1.1 200 OK", {"Content-Length: 80000"}) + sound).close());
    ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/file.mp3")));
    int result = -1;
    EXPECT_EQ(sound, readAll(&result));
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    EXPECT_EQ(1, proxy.connections());
}

TEST_F(ReconnectTest, ClosingEndsAPauseAtOnce) {
    // Double buffered in 4 KiB blocks: once the reader is into the fourth
    // block, the file thread fills the fifth, meets the station's end after
    // its first 100 bytes and pauses before a try, while the host closes the
    // stream.
    ZORV_Net_SetReconnect(5, 60000);
    const std::string sound = zorvtest::patternBytes(4 * 4096 + 100, 7);
    server.add(ServerScript().send(stationHead("Pause", 0) + sound).close());
    ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/live")));
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(4096));
    proxy.refuseNewConnections();
    int result = -1;
    std::string got = readBytes(3 * 4096 + 1, &result);
    EXPECT_EQ(sound.substr(0, got.size()), got);
    // The pauses grow 0.5, 1, 2, 4 s...: 3.7 s after the loss the file
    // thread is in the fourth, which would last until 7.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(3700));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_OK, file.close());
    EXPECT_LT(msSince(start), 2000);
    ZORV::File::shutDown();
}

}  // namespace
