// The zorv tool's stream command, run as a program against the loopback server.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net_fixture.h"
#include "read_all.h"

namespace zorvtest {
namespace {

// Runs the tool's stream command through the shell against a loopback HTTP server and checks its
// exit code, its captured output and the sound it saves. A test that needs a response queues a
// server script first, then calls run(), which blocks until the command has ended, so the checks
// read finished files. Captures and saved sound share one temporary directory per test, removed
// with the fixture. A second run in the same test overwrites the captures of the one before.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class StreamToolTest : public ::testing::Test {
protected:
    StreamToolTest() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/zorv-stream-tool-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~StreamToolTest() override {
        std::string command = "rm -rf '" + dir_ + "'";
        int ignored = system(command.c_str());
        (void)ignored;
    }

    // The loopback station ends with its script: the tool is told not to
    // bring it back.
    ToolRun run(const std::string& arguments) {
        ToolRun result;
        std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
        // The shell splits `arguments`, so one string can carry several options, and callers must
        // quote URLs and paths themselves.
        std::string command = std::string("'") + ZORV_TOOL_PATH + "' stream --no-reconnect " + arguments + " >'" + outPath +
                              "' 2>'" + errPath + "' </dev/null";
        int status = system(command.c_str());
        // system() gives a wait status, not an exit code. When the shell did not exit normally,
        // exitCode keeps its -1, which no test expects.
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // GoogleTest builds a new fixture for each test, so request(0) is that test's own first
    // request.
    HttpTestServer server;
    std::string dir_;
};

TEST_F(StreamToolTest, PrintsHeadersAndEveryNewTitleAndSavesTheSound) {
    // One block per 8192 bytes, so that no read of the tool meets two; an
    // empty title between songs shows nothing.
    const std::string sound = patternBytes(7 * 8192, 21);
    const std::string body =
        interleave(sound, 8192,
                   {metadataBlock("StreamTitle='First Band - Opening';"), metadataBlock(""),
                    metadataBlock("StreamTitle='First Band - Opening';"), metadataBlock("StreamTitle='';"),
                    metadataBlock("StreamTitle='Second Band - Closing';StreamUrl='http://info.invalid/';"),
                    metadataBlock("StreamTitle='Solo';")});
    // The icy-metaint value must equal the interval given to interleave, or sound bytes would be
    // taken for metadata.
    server.add(ServerScript().send(responseHead("ICY 200 OK", {"icy-name:Tool Radio", "icy-genre:Loop",
                                                                "ice-audio-info: channels=2", "icy-metaint:8192"}) +
                                   body));
    ToolRun r = run("'" + server.url("/live") + "' --out '" + path("sound.mp3") + "'");
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find("  icy-name: Tool Radio\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  icy-genre: Loop\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  ice-audio-info: channels=2\n")) << r.out;
    // Searched for as one piece: the title '' may leave no line before the URL, and a block's URL
    // comes before its title.
    const std::string playing = "now playing: First Band - Opening\n"
                                "stream url: http://info.invalid/\n"
                                "now playing: Second Band - Closing\n"
                                "now playing: Solo\n";
    EXPECT_NE(std::string::npos, r.out.find(playing)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("now playing: \n")) << r.out;
    // 7 * 8192 = 57344: the count covers the sound alone, without the metadata blocks.
    EXPECT_NE(std::string::npos, r.out.find("received 57344 bytes")) << r.out;
    EXPECT_TRUE(readFile(path("sound.mp3")) == sound);
}

TEST_F(StreamToolTest, FailureToOpenNamesTheResultCode) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 404 Not Found")));
    ToolRun r = run("'" + server.url("/missing") + "'");
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 22 (file not found)")) << r.err;
    EXPECT_EQ(1, static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n'))) << r.err;
}

TEST_F(StreamToolTest, ProxyAndTimeOutOptionsReachTheLibrary) {
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + "partial").stall());
    // Names under .invalid never resolve, so the request can reach this server only by way of the
    // proxy.
    ToolRun r = run("http://radio.invalid/live --proxy 'user:pw@" + server.hostPort() + "' --timeout 1000");
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 49")) << r.err;
    const std::string request = server.request(0);
    EXPECT_EQ(0u, request.find("GET http://radio.invalid/live HTTP/1.1\r\n")) << request;
    // Basic credentials are the base64 form of the user:pw given in --proxy.
    EXPECT_NE(std::string::npos, request.find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n")) << request;
}

TEST_F(StreamToolTest, SecondsLimitEndsAnEndlessStream) {
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK")).generate(UINT64_MAX, [](char* out, size_t room,
                                                                                               uint64_t offset) {
        // At most 4096 bytes per 2 ms is about 2 MB a second, which keeps the half-second file
        // near 1 MB.
        usleep(2000);
        size_t count = room < 4096 ? room : 4096;
        // The pattern follows the offset in the whole stream, so the saved bytes compare equal
        // however they were split into chunks.
        for (size_t i = 0; i < count; i++) out[i] = patternByte(offset + i);
        return count;
    }));
    ToolRun r = run("'" + server.url("/endless") + "' --seconds 0.5 --out '" + path("endless") + "'");
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string saved = readFile(path("endless"));
    // An empty file would pass the next check, which compares with a pattern of the file's own
    // length because the cut-off point varies.
    EXPECT_GT(saved.size(), 0u);
    EXPECT_TRUE(saved == patternBytes(saved.size()));
}

TEST_F(StreamToolTest, BadCommandLinesAreRefused) {
    // In turn: no URL, an option without its value, a value that is no number, an unknown option
    // and a negative time-out. Exit code 2 sets these apart from the 1 of a stream that failed.
    for (const char* arguments : {"", "--seconds", "http://127.0.0.1/ --seconds x", "http://127.0.0.1/ --bogus",
                                  "http://127.0.0.1/ --timeout -5"}) {
        ToolRun r = run(arguments);
        EXPECT_EQ(2, r.exitCode) << arguments;
        EXPECT_EQ(0u, r.err.find("zorv: stream: ")) << arguments << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("\nsee 'zorv stream --help'\n")) << arguments << "\n" << r.err;
    }
}

}  // namespace
}  // namespace zorvtest
