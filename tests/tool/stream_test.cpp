// zorv stream as scripts and terminals meet it: JSON events that an
// independent parser reads, text from the server that cannot reach the
// terminal raw, and time limits that hold while the server is silent.
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

const int kMetaInterval = 8192;

// An ICY body: `interval` sound bytes, then each metadata block (a length
// byte counting 16-byte units, the text padded with NULs), in turn.
struct IcyBody {
    std::string wire, sound;
};

IcyBody icyBody(const std::vector<std::string>& metadata) {
    IcyBody body;
    for (size_t i = 0; i < metadata.size(); i++) {
        std::string sound(kMetaInterval, '\0');
        for (size_t k = 0; k < sound.size(); k++) sound[k] = static_cast<char>((i * 31 + k) % 253);
        body.sound += sound;
        const size_t units = (metadata[i].size() + 15) / 16;
        std::string block(1, static_cast<char>(units));
        block += metadata[i];
        block.resize(1 + units * 16, '\0');
        body.wire += sound + block;
    }
    return body;
}

std::string icyHead(const std::string& extra = "") {
    return "ICY 200 OK\r\nicy-name: Event Radio\r\nicy-metaint: " + std::to_string(kMetaInterval) + "\r\n" + extra +
           "\r\n";
}

// Each line of `text` read by an independent JSON parser and printed back
// compact with sorted keys; "!" for a line it refuses.
std::vector<std::string> parsedJsonLines(const TempDir& dir, const std::string& text) {
    std::ofstream(dir.file("events.jsonl"), std::ios::binary) << text;
    const ProgramRun run = zorvtest::runProgram(
        {"python3", "-c",
         "import json,sys\n"
         "for line in open(sys.argv[1], encoding='utf-8', errors='strict'):\n"
         "    try: print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=True))\n"
         "    except ValueError: print('!')\n",
         dir.file("events.jsonl")},
        {}, dir.path());
    EXPECT_EQ(0, run.exitCode) << run.err;
    return lines(run.out);
}

TEST(Stream, JsonGivesOneEventPerLineForScripts) {
    const IcyBody body = icyBody({"StreamTitle='First Band - Opening';", "",
                                  "StreamTitle='Second Band - Closing';StreamUrl='http://info.invalid/';",
                                  "StreamTitle='Caf\xc3\xa9 \"Quote\" \\ \x1b[31mred - End';"});
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send(icyHead("icy-genre: Bad\x01" "Byte\xff\r\n") + body.wire));
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"stream", "--json", "--no-reconnect", "--out", dir.file("sound"), server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(body.sound == readAll(dir.file("sound")));
    const std::vector<std::string> events = parsedJsonLines(dir, run.out);
    const std::string url = server.url("/live");
    const std::vector<std::string> expected = {
        "{\"bitRate\":null,\"contentType\":null,\"event\":\"headers\",\"status\":200,"
        "\"tags\":{\"icy-genre\":\"Bad\\u0001Byte\\ufffd\","
        "\"icy-name\":\"Event Radio\"},\"url\":\"" + url + "\"}",
        "{\"artist\":\"First Band\",\"event\":\"title\",\"title\":\"Opening\"}",
        "{\"event\":\"url\",\"url\":\"http://info.invalid/\"}",
        "{\"artist\":\"Second Band\",\"event\":\"title\",\"title\":\"Closing\"}",
        "{\"artist\":\"Caf\\u00e9 \\\"Quote\\\" \\\\ \\u001b[31mred\",\"event\":\"title\",\"title\":\"End\"}",
    };
    ASSERT_EQ(expected.size() + 1, events.size()) << run.out;
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(expected[i], events[i]) << run.out;
    EXPECT_EQ(0u, events.back().find("{\"bytes\":" + std::to_string(body.sound.size()) + ",\"event\":\"end\",\"result\":0,"
                                     "\"seconds\":"))
        << events.back();
}

TEST(Stream, JsonEndsWithTheResultCodeWhenTheStreamCannotBeOpened) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 404 Not Found\r\n\r\n"));
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"stream", "--json", server.url("/gone")});
    EXPECT_EQ(1, run.exitCode);
    const std::vector<std::string> events = parsedJsonLines(dir, run.out);
    ASSERT_EQ(1u, events.size()) << run.out;
    EXPECT_EQ(0u, events[0].find("{\"bytes\":0,\"event\":\"end\",\"message\":\"")) << events[0];
    EXPECT_NE(std::string::npos, events[0].find("\"result\":")) << events[0];
    EXPECT_EQ(std::string::npos, events[0].find("\"result\":0")) << events[0];
    EXPECT_EQ(1u, lines(run.err).size()) << run.err;
}

TEST(Stream, TextFromTheServerReachesTheTerminalEscaped) {
    const IcyBody body = icyBody({"StreamTitle='Band - \x1b[31mRed\x1b[0m \xff\xfe ok \xc3\xa9';"});
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send(icyHead("icy-genre: \x1b]0;owned\x07rock\r\n") + body.wire));
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"stream", "--no-reconnect", server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("  icy-genre: \\x1b]0;owned\\x07rock\n")) << run.out;
    // A title that is not UTF-8 as a whole is read as Windows-1252, so the
    // terminal sees only characters, its controls escaped.
    EXPECT_NE(std::string::npos,
              run.out.find("now playing: Band - \\x1b[31mRed\\x1b[0m \xc3\xbf\xc3\xbe ok \xc3\x83\xc2\xa9\n"))
        << run.out;
    for (char c : run.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << run.out;
}

TEST(Stream, SecondsEndAStreamWhoseServerFellSilentKeepingTheBytes) {
    std::string sound(30000, 'a');
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    for (int i = 0; i < 2; i++)
        server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\n\r\n" + sound).stall());
    TempDir dir;
    // The time-out is far longer than the limit: only the limit can end it.
    ProgramRun run = runZorv(dir, {"stream", "--seconds", "0.5", "--timeout", "60000", "-o", dir.file("s"),
                                   server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    // Everything the stream file handed over is kept, also from the read
    // the limit cut short; only what waits in the file layer's block for
    // the rest of it is not.
    const std::string kept = readAll(dir.file("s"));
    EXPECT_TRUE(sound.compare(0, kept.size(), kept) == 0);
    // The tool reads streams in blocks of 4096 bytes.
    EXPECT_GT(kept.size() + 4096, sound.size()) << kept.size() << " bytes kept";
    EXPECT_NE(std::string::npos, run.out.find("received " + std::to_string(kept.size()) + " bytes in 0.")) << run.out;
    // Reading ahead fills in the background: the limit holds the same.
    run = runZorv(dir, {"stream", "--json", "--seconds=0.5", "--timeout=60000", "--read-ahead", "64k", "-o",
                        dir.file("s2"), server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("{\"event\":\"end\",\"bytes\":")) << run.out;
}

TEST(Stream, AServerThatAcceptsAndNeverAnswersIsReportedAsATimeOut) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().stall());
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"stream", "--timeout", "300", server.url("/live")});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(0u, run.err.find("zorv: stream: cannot open '" + server.url("/live") + "': error ")) << run.err;
    const std::string words = "; the server sent nothing within the time-out of 300 ms\n";
    ASSERT_GT(run.err.size(), words.size());
    EXPECT_EQ(words, run.err.substr(run.err.size() - words.size())) << run.err;
    EXPECT_EQ(1u, lines(run.err).size()) << run.err;
}

}  // namespace
}  // namespace tooltest
