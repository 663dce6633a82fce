// Servers that lie, stall or never stop: a real loopback server plays each
// one against a stream file opened through the file layer. Every case must
// end with its result code within the time-outs, deliver no byte that the
// server did not send as sound, and leave the process running.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "loopback.h"
#include "net/net.h"

namespace {

using zorvtest::HttpTestServer;
using zorvtest::ServerScript;
using zorvtest::responseHead;

using zorvtest::Clock;
using zorvtest::msSince;

const std::string kSound = zorvtest::patternBytes(5000, 3);

// Endless bytes: the given text over and over.
zorvtest::BodyGenerator endless(const std::string& text) {
    return [text](char* out, size_t room, uint64_t offset) {
        for (size_t i = 0; i < room; i++) out[i] = text[(offset + i) % text.size()];
        return room;
    };
}

struct HostileCase {
    const char* name;
    std::function<ServerScript()> script;   // what the server does on every connection
    bool viaProxy;
    int openResult;
    int readResult;           // after a successful opening: the result that ends reading
    size_t soundBytes;        // sound bytes delivered before it (a prefix of kSound)
    int connections;          // connections the client makes
    int timeoutMs = 2000;     // the network time-out for the case
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

const std::string kOkHead = responseHead("HTTP/1.1 200 OK");

const HostileCase kCases[] = {
    // 1 MiB of header text on one line is skipped as it comes; the sound
    // after it is untouched.
    {"header_line_of_one_mebibyte",
     [] { return ServerScript().send("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n" + kSound); },
     false, ZORV_OK, ZORV_ERR_FILE_EOF, kSound.size(), 1, 60000},
    // Header lines that never end: the opening gives up after a bounded
    // number of lines instead of reading for ever.
    {"endless_header_section",
     [] { return ServerScript().send("HTTP/1.1 200 OK\r\n").generate(UINT64_MAX, endless("X-More: yes\r\n")); },
     false, ZORV_ERR_INVALID_PARAM, 0, 0, 1},
    {"status_line_without_code", [] { return ServerScript().send("HTTP/1.1\r\n\r\n" + kSound); }, false,
     ZORV_ERR_INVALID_PARAM, 0, 0, 1},
    {"status_line_ending_at_the_code", [] { return ServerScript().send("HTTP/1.1 200\r\n\r\n" + kSound); }, false,
     ZORV_OK, ZORV_ERR_FILE_EOF, kSound.size(), 1},
    {"empty_response", [] { return ServerScript().close(); }, false, ZORV_ERR_INVALID_PARAM, 0, 0, 1},
    // A reset instead of an answer is a failed receive.
    {"reset_instead_of_an_answer", [] { return ServerScript().reset(); }, false, ZORV_ERR_NET_SOCKET_ERROR, 0, 0, 1},
    // A chunk that claims 4 GiB: the server's close cuts it.
    {"chunk_size_ffffffff",
     [] {
         return ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + "ffffffff\r\n" +
                                    kSound);
     },
     false, ZORV_OK, ZORV_ERR_NET_SOCKET_ERROR, kSound.size(), 1},
    // A size of 40 hex digits does not fit: the body cannot be read on.
    {"chunk_size_of_forty_hex_digits",
     [] {
         return ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + "10\r\n" +
                                    kSound.substr(0, 16) + "\r\n" + std::string(40, 'f') + "\r\n" + kSound);
     },
     false, ZORV_OK, ZORV_ERR_NET_SOCKET_ERROR, 16, 1},
    // Without the last chunk the body is cut, not ended.
    {"chunked_body_without_final_chunk",
     [] {
         return ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + "1000\r\n" +
                                    kSound.substr(0, 4096) + "\r\n" + "200\r\n" + kSound.substr(4096, 512) + "\r\n");
     },
     false, ZORV_OK, ZORV_ERR_NET_SOCKET_ERROR, 4096 + 512, 1},
    // The length byte announces 80 bytes of metadata, then the connection
    // closes: a short metadata block is a receive failure. It comes in the
    // fill that also took the 1000 sound bytes before it; those are still
    // delivered, and the failure follows on the next read.
    {"metadata_length_byte_then_close",
     [] {
         return ServerScript().send(responseHead("ICY 200 OK", {"icy-metaint:1000"}) + kSound.substr(0, 1000) + "\x05" +
                                    "StreamTitle='cut");
     },
     false, ZORV_OK, ZORV_ERR_NET_SOCKET_ERROR, 1000, 1},
    // Redirects without end: the 17th gives up.
    {"ten_thousand_redirects",
     [] { return ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Location: /again"})); }, false,
     ZORV_ERR_HTTP, 0, 0, 17},
    {"redirect_without_location", [] { return ServerScript().send(responseHead("HTTP/1.1 301 Moved", {"Server: x"})); },
     false, ZORV_ERR_HTTP, 0, 0, 1},
    {"proxy_asks_for_credentials",
     [] {
         return ServerScript().send(responseHead("HTTP/1.1 407 Proxy Authentication Required",
                                                 {"Proxy-Authenticate: Basic realm=\"loop\""}));
     },
     true, ZORV_ERR_HTTP_PROXY_AUTH, 0, 0, 1},
};

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    HostileServerTest() {
        ZORV::NetFile::init();
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(2000);
    }
    ~HostileServerTest() override {
        file.close();
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(5000);
        ZORV::NetFile::shutDown();
    }

    std::string readAll(int* result) {
        std::string out;
        char buffer[1500];
        for (int calls = 0; calls < 100000; calls++) {
            unsigned int got = 0;
            *result = file.read(buffer, 1, sizeof(buffer), &got);
            out.append(buffer, got);
            if (*result != ZORV_OK) break;
        }
        return out;
    }

    zorvhost::HostGlobal host;
    HttpTestServer server;
    ZORV::NetFile file;
};

TEST_P(HostileServerTest, EndsWithItsCodeAndOnlyTheSoundThatWasSent) {
    const HostileCase& c = GetParam();
    ASSERT_TRUE(server.ok());
    ZORV_Net_SetTimeout(c.timeoutMs);
    server.setChooser([&](int) { return c.script(); });
    if (c.viaProxy) {
        ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(server.hostPort().c_str()));
    }
    const std::string url = c.viaProxy ? "http://radio.invalid/live" : server.url("/live");

    Clock::time_point start = Clock::now();
    int rc = file.open(url.c_str(), 0, false, nullptr);
    EXPECT_EQ(c.openResult, rc);
    if (rc == ZORV_OK) {
        int last = ZORV_OK;
        std::string sound = readAll(&last);
        EXPECT_EQ(c.readResult, last);
        ASSERT_EQ(c.soundBytes, sound.size());
        EXPECT_TRUE(sound == kSound.substr(0, c.soundBytes)) << "bytes that were not sent as sound";
    }
    EXPECT_EQ(c.connections, server.connectionCount());
    // Nothing here waits for a time-out: a generous bound shows that no
    // case hangs on until the test's own limit (twice the opening's bound
    // where a case needs a long time-out under valgrind).
    EXPECT_LT(msSince(start), c.timeoutMs > 30000 ? 4 * c.timeoutMs : 60000);
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& p) { return p.param.name; });

// One byte a second: every receive ends at the time-out, during the status
// line (the opening fails) and during the sound.
TEST(SlowServerTest, EveryReceiveEndsAtTheTimeout) {
    zorvhost::HostGlobal host;
    ZORV::NetFile::init();
    ZORV_Net_SetProxy("");
    ZORV_Net_SetTimeout(200);
    {
        HttpTestServer server;
        server.add(ServerScript().trickle("HTTP/1.1 200 OK\r\n\r\n", 1000));
        ZORV::NetFile file;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.open(server.url("/slow").c_str(), 0, false, nullptr));
        // The status line was cut after its first byte by the time-out.
        EXPECT_LT(msSince(start), 900);
        file.close();
    }
    {
        HttpTestServer server;
        server.add(ServerScript().send(kOkHead + kSound.substr(0, 100)).trickle(kSound.substr(100, 20), 1000));
        ZORV::NetFile file;
        ASSERT_EQ(ZORV_OK, file.open(server.url("/slow").c_str(), 0, false, nullptr));
        char buffer[4096];
        unsigned int got = 0;
        Clock::time_point start = Clock::now();
        // What came before the time-out is delivered; the failure follows.
        EXPECT_EQ(ZORV_OK, file.read(buffer, 1, sizeof(buffer), &got));
        EXPECT_GE(got, 100u);
        EXPECT_TRUE(std::string(buffer, got) == kSound.substr(0, got));
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.read(buffer, 1, sizeof(buffer), &got));
        EXPECT_LT(msSince(start), 900);
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.read(buffer, 1, sizeof(buffer), &got))
            << "a failed fill stays the file's result";
        file.close();
    }
    ZORV_Net_SetTimeout(5000);
    ZORV::NetFile::shutDown();
}

// A redirect to a name that cannot exist: the lookup stays on this machine
// (a loopback name server answers "no such name") and the opening gives 50.
TEST(RedirectTest, ToAHostThatDoesNotResolveGives50) {
    zorvtest::LoopbackNameServer nameServer;
    if (!nameServer.pinResolver()) GTEST_SKIP() << "name lookups here may leave the machine";
    zorvhost::HostGlobal host;
    ZORV::NetFile::init();
    ZORV_Net_SetProxy("");
    HttpTestServer server;
    server.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Location: http://nowhere.invalid/live"})));
    ZORV::NetFile file;
    EXPECT_EQ(ZORV_ERR_NET_URL, file.open(server.url("/live").c_str(), 0, false, nullptr));
    EXPECT_EQ(1, server.connectionCount());
    EXPECT_GE(nameServer.queriesAnswered(), 1);
    file.close();
    ZORV::NetFile::shutDown();
}

}  // namespace
