// Responses as real servers and proxies vary them: header names in any
// case, headers in any order, whitespace after the colon, coding lists,
// interim responses, redirects of every kind and reason-less status lines.
// Each case is served by the loopback server and the bytes the stream
// delivers are compared exactly.
#include <string>
#include <vector>

#include "net_fixture.h"

namespace {

using zorvtest::chunkedBody;
using zorvtest::interleave;
using zorvtest::metadataBlock;
using zorvtest::patternBytes;
using zorvtest::responseHead;
using zorvtest::ServerScript;

// A table of scripted responses drives one parameterised test. Each row made by variants() holds
// the scripts to serve, the path to open and the results expected. The test queues the scripts and
// opens once; after a successful opening it reads to the end and compares the sound and, where a
// row asks for it, the last request line. kTitled is kSound with title blocks mixed in, so rows
// that send it still expect kSound alone. A second fixture checks how header names reach the tags.
const std::string kSound = patternBytes(100, 11);
const std::string kTitled = interleave(kSound, 16, {metadataBlock("StreamTitle='Band - Song';")});

// Content-Length counts the title blocks too, so a row that sends kTitled has to measure kTitled
// and not the sound it expects.
std::string lengthOf(const std::string& body) { return std::to_string(body.size()); }

struct Variant {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* label;
    std::vector<ServerScript> scripts;  // one per connection, in order
    const char* path;                   // what the stream opens
    // Anything but ZORV_OK ends the test after the opening, and the two fields below are then not
    // looked at.
    int openResult;
    std::string sound;                  // delivered exactly, after a successful opening
    const char* lastRequestLine;        // the last request's first line, or null
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.label; }

ServerScript sending(const std::string& bytes) { return ServerScript().send(bytes); }

// Takes the whole header line, not just the target, so that a row can vary the name's case and the
// space after the colon, as in location:/moved.
ServerScript redirect(const std::string& status, const std::string& locationHeader) {
    return sending(responseHead(status, {locationHeader, "Content-Length: 0"}));
}

// A redirect that is followed needs two scripts, because the one opening makes two connections. A
// relative target replaces what follows the last slash of the old path: with ../up/./here from
// /a/b/c, c is dropped, .. takes away b and . vanishes, leaving /a/up/here. A target of only a
// query keeps the path, so /dir/x?q=1 becomes /dir/x?q=2.
std::vector<Variant> variants() {
    const std::string ok = "HTTP/1.1 200 OK";
    // Some rows send bytes that must not count. length_in_lower_case declares 40 bytes and sends
    // 100, so just the first 40 are expected. The early hints row puts a metadata interval of 5 in
    // the interim response; carried over to the final one, it would make sound bytes pass for
    // metadata.
    return {
        // The metadata interval counts wherever it stands among the headers.
        {"length_before_metaint",
         {sending(responseHead(ok, {"Content-Length: " + lengthOf(kTitled), "icy-metaint:16"}) + kTitled)},
         "/live", ZORV_OK, kSound, nullptr},
        {"chunked_before_metaint",
         {sending(responseHead(ok, {"Transfer-Encoding: chunked", "icy-metaint: 16"}) +
                  chunkedBody({kTitled.substr(0, 50), kTitled.substr(50)}))},
         "/live", ZORV_OK, kSound, nullptr},
        {"ice_header_before_metaint",
         {sending(responseHead(ok, {"ice-name: Loop", "icy-metaint:16"}) + kTitled)}, "/live.ogg", ZORV_OK, kSound,
         nullptr},
        // Names in any case, optional whitespace after the colon.
        {"metaint_in_mixed_case", {sending(responseHead("ICY 200 OK", {"ICY-MetaInt:16"}) + kTitled)}, "/live", ZORV_OK,
         kSound, nullptr},
        {"metaint_after_a_tab", {sending(responseHead(ok, {"icy-metaint:\t 16"}) + kTitled)}, "/live", ZORV_OK, kSound,
         nullptr},
        {"length_in_lower_case", {sending(responseHead(ok, {"content-length:40"}) + kSound)}, "/live", ZORV_OK,
         kSound.substr(0, 40), nullptr},
        {"chunked_in_lower_case",
         {sending(responseHead(ok, {"transfer-encoding: chunked"}) + chunkedBody({kSound.substr(0, 30), kSound.substr(30)}))},
         "/live", ZORV_OK, kSound, nullptr},
        {"chunked_last_in_a_list",
         {sending(responseHead(ok, {"Transfer-Encoding: identity, Chunked"}) + chunkedBody({kSound}))}, "/live",
         ZORV_OK, kSound, nullptr},
        // Status lines and interim responses.
        {"status_without_reason", {sending("HTTP/1.1 200\r\nContent-Length: 100\r\n\r\n" + kSound)}, "/live", ZORV_OK,
         kSound, nullptr},
        {"continue_before_the_answer",
         {sending("HTTP/1.1 100 Continue\r\n\r\n" + responseHead(ok, {"Content-Length: 100"}) + kSound)}, "/live",
         ZORV_OK, kSound, nullptr},
        {"early_hints_with_headers_before_the_answer",
         {sending("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\nicy-metaint: 5\r\n\r\n" +
                  responseHead(ok, {"Content-Length: 100"}) + kSound)},
         "/live", ZORV_OK, kSound, nullptr},
        // Redirects.
        {"permanent_redirect_308",
         {redirect("HTTP/1.1 308 Permanent Redirect", "Location: /moved"), sending(responseHead(ok) + kSound)},
         "/live", ZORV_OK, kSound, "GET /moved HTTP/1.1"},
        {"location_in_lower_case_without_space",
         {redirect("HTTP/1.1 302 Found", "location:/moved"), sending(responseHead(ok) + kSound)}, "/live", ZORV_OK,
         kSound, "GET /moved HTTP/1.1"},
        {"relative_location_beside_the_old_path",
         {redirect("HTTP/1.1 302 Found", "Location: next/live.mp3"), sending(responseHead(ok) + kSound)},
         "/radio/old/stream", ZORV_OK, kSound, "GET /radio/old/next/live.mp3 HTTP/1.1"},
        {"relative_location_with_dot_segments",
         {redirect("HTTP/1.1 301 Moved Permanently", "Location: ../up/./here"), sending(responseHead(ok) + kSound)},
         "/a/b/c", ZORV_OK, kSound, "GET /a/up/here HTTP/1.1"},
        {"relative_location_of_a_query",
         {redirect("HTTP/1.1 307 Temporary Redirect", "Location: ?q=2"), sending(responseHead(ok) + kSound)},
         "/dir/x?q=1", ZORV_OK, kSound, "GET /dir/x?q=2 HTTP/1.1"},
        {"relative_location_that_looks_like_a_host",
         {redirect("HTTP/1.1 302 Found", "Location: example.invalid/live"), sending(responseHead(ok) + kSound)},
         "/dir/old", ZORV_OK, kSound, "GET /dir/example.invalid/live HTTP/1.1"},
        // A connection that breaks while the head is read fails the opening.
        {"reset_after_the_status_line", {ServerScript().send("HTTP/1.1 200 OK\r\n").pause(20).reset()}, "/live",
         ZORV_ERR_NET_SOCKET_ERROR, "", nullptr},
        {"reset_in_the_headers",
         {ServerScript().send("HTTP/1.1 200 OK\r\nicy-name: Loop\r\nicy-gen").pause(20).reset()}, "/live",
         ZORV_ERR_NET_SOCKET_ERROR, "", nullptr},
        {"reset_in_a_redirect",
         {ServerScript().send("HTTP/1.1 302 Found\r\nServer: x\r\n").pause(20).reset()}, "/live",
         ZORV_ERR_NET_SOCKET_ERROR, "", nullptr},
    };
}

class ServerVariantTest : public zorvtest::NetFileTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(ServerVariantTest, DeliversExactlyTheSound) {
    const Variant& v = GetParam();
    for (const ServerScript& script : v.scripts) server.add(script);
    ASSERT_EQ(v.openResult, open(v.path));
    if (v.openResult != ZORV_OK) return;
    int result = 0;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the sound's bytes.
    EXPECT_TRUE(readAll(&result) == v.sound);
    // The right bytes are not enough: the stream must also finish with the end of file and not
    // with a network error.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    if (v.lastRequestLine) {
        // Requests are numbered from zero: after one redirect the count is 2, and index 1 is the
        // request that followed it.
        const std::string request = server.request(server.connectionCount() - 1);
        EXPECT_EQ(v.lastRequestLine, request.substr(0, request.find("\r\n")));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerVariantTest, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<Variant>& param) { return std::string(param.param.label); });

class HeaderSpellingTest : public zorvtest::NetFileTest {};

// Header tags keep the server's spelling of the name.
TEST_F(HeaderSpellingTest, TagsTakeTheNameAsTheServerSpeltIt) {
    // One name has no space after its colon and the other has one; both values are expected
    // without a leading blank.
    server.add(sending(responseHead("ICY 200 OK", {"Icy-Name:Loop Radio", "ICE-GENRE: Jazz"})));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("Loop Radio", zorvtest::tagText(tags(), "Icy-Name"));
    EXPECT_EQ("Jazz", zorvtest::tagText(tags(), "ICE-GENRE"));
}

}  // namespace
