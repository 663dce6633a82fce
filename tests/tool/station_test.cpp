// zorv stream on a station that keeps playing: the head's Content-Type and
// bit rate, a playlist the station answers with, and a lost connection the
// library brings back, in text and as JSON events, with every byte that
// reached the stream kept once and in order.
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

std::string sound(size_t bytes, int seed) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; i++) out[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 7) % 251);
    return out;
}

const char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name: Loop Radio\r\nicy-br: 128\r\n\r\n";

TEST(Station, ShowsTypeAndBitRateAndComesBackAfterALostConnection) {
    const std::string first = sound(30000, 1), second = sound(20000, 2);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        zorvtest::HttpTestServer server;
        ASSERT_TRUE(server.ok());
        server.add(zorvtest::ServerScript().send(kHead + first).close());
        server.add(zorvtest::ServerScript().send(kHead + second).stall());
        TempDir dir;
        // The tool brings a station back by default; --reconnect bounds the tries.
        std::vector<std::string> args = {"stream", server.url("/live"), "--seconds", "2", "-o", dir.file("live.mp3")};
        if (json) args.insert(args.end(), {"--json", "--reconnect", "3"});
        const ProgramRun run = runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        // The second connection stalls: what waits in the file layer for the
        // rest of a block (under 4096 bytes) is not handed over by the limit.
        const std::string kept = readAll(dir.file("live.mp3"));
        EXPECT_GT(kept.size(), first.size() + second.size() - 4096);
        EXPECT_TRUE((first + second).compare(0, kept.size(), kept) == 0) << "every byte once and in order";
        if (json) {
            EXPECT_NE(std::string::npos, run.out.find(",\"contentType\":\"audio/mpeg\",\"bitRate\":128000}\n")) << run.out;
            EXPECT_NE(std::string::npos, run.out.find("\n{\"event\":\"reconnect\",\"count\":1,\"cause\":\"closed\"}\n"))
                << run.out;
        } else {
            EXPECT_NE(std::string::npos, run.out.find("  Content-Type: audio/mpeg\n")) << run.out;
            EXPECT_NE(std::string::npos, run.out.find("  bit rate: 128 kbit/s\n")) << run.out;
            EXPECT_NE(std::string::npos, run.out.find("reconnected (1): the server closed the connection\n")) << run.out;
        }
    }
    // With --no-reconnect (or --reconnect 0) the stream ends with its connection.
    for (const std::vector<std::string>& off : {std::vector<std::string>{"--no-reconnect"},
                                                std::vector<std::string>{"--reconnect", "0"}}) {
        SCOPED_TRACE(off[0]);
        zorvtest::HttpTestServer server;
        ASSERT_TRUE(server.ok());
        server.add(zorvtest::ServerScript().send(kHead + first).close());
        TempDir dir;
        std::vector<std::string> args = {"stream", server.url("/live"), "-o", dir.file("a.mp3")};
        args.insert(args.end(), off.begin(), off.end());
        const ProgramRun run = runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ(std::string::npos, run.out.find("reconnected")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("received 30000 bytes in ")) << run.out;
        EXPECT_TRUE(first == readAll(dir.file("a.mp3")));
        EXPECT_EQ(1, server.connectionCount());
    }
}

TEST(Station, FollowsThePlaylistTheStationAnswersWith) {
    const std::string body = sound(40000, 3);
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nContent-Type: audio/x-scpls\r\n\r\n[playlist]\r\n"
                                             "NumberOfEntries=1\r\nFile1=" + server.url("/stream") + "\r\n"));
    server.add(zorvtest::ServerScript().send(kHead + body).close());
    TempDir dir;
    const ProgramRun run =
        runZorv(dir, {"stream", server.url("/listen.pls"), "--no-reconnect", "-o", dir.file("p.mp3")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(body == readAll(dir.file("p.mp3")));
    EXPECT_NE(std::string::npos, run.out.find("  icy-name: Loop Radio\n")) << run.out;
    EXPECT_EQ(0u, server.request(1).find("GET /stream HTTP/1.")) << server.request(1);
}

}  // namespace
}  // namespace tooltest
