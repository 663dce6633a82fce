// Opening a stream: the request bytes, the status table, redirects, proxies,
// credentials and connection failures, all against a real loopback server.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <atomic>

#include "icecast.h"
#include "net_fixture.h"
#include "os_calls_swap.h"
#include "os_misc/os_net.h"

namespace zorvtest {
namespace {

// Opens streams against scripted servers and compares three things: the result code, the exact
// request text the server recorded, and the number of connections made. Scripts are queued before
// the open that uses them and answer connections in the order added, so request(n) belongs to the
// nth script. A followed redirect makes a connection of its own and therefore uses up a script and
// an index. Tests that open the shared file repeatedly close it between rounds, apart from the
// last one, which checks reopening straight after a failure.
const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";

// Builds the whole request, so a comparison also fixes the order and spacing of the lines.
// Authorization lines belong between Icy-MetaData and Connection, in the order given. Through a
// proxy the target is an absolute URL, while the host stays the stream's own.
std::string expectedRequest(const std::string& target, const std::string& host,
                            const std::vector<std::string>& authLines = {}) {
    std::string out =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: ZORV/4.83\r\nIcy-MetaData:1\r\n";
    for (const std::string& line : authLines) out += line + "\r\n";
    return out + "Connection: close\r\n\r\n";
}

ServerScript okThen(const std::string& body = "") { return ServerScript().send(kOk + body); }

// Takes the full status line, not just a number, and writes the location as given, so callers can
// pass relative, scheme-less or malformed values.
ServerScript redirectTo(const std::string& location, const std::string& status = "HTTP/1.1 302 Found") {
    return ServerScript().send(responseHead(status, {"Server: loop", "Location: " + location}));
}

using OpenTest = NetFileTest;

TEST_F(OpenTest, DirectRequestIsExactAndGoesToTheExplicitPort) {
    server.add(okThen("body"));
    ASSERT_EQ(ZORV_OK, open("/radio/live.mp3?id=7"));
    EXPECT_EQ(expectedRequest("/radio/live.mp3?id=7", server.hostPort()), server.request(0));
    EXPECT_EQ(200, file.httpStatus);
    EXPECT_EQ(1, server.connectionCount());
}

TEST_F(OpenTest, UrlWithoutPathAsksForTheRoot) {
    server.add(okThen());
    // hostPort() has no trailing slash, so the "/" in the request has to be supplied by the
    // opening.
    ASSERT_EQ(ZORV_OK, openUrl("http://" + server.hostPort()));
    EXPECT_EQ(expectedRequest("/", server.hostPort()), server.request(0));
}

TEST_F(OpenTest, CredentialsInTheUrlBecomeAnAuthorizationLine) {
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:s3cret@" + server.hostPort() + "/private"));
    // The user information appears only in Base64 form here: the exact comparison would fail if it
    // were left in the target or the Host line.
    EXPECT_EQ(expectedRequest("/private", server.hostPort(), {"Authorization: Basic " + basicCredentials("alice", "s3cret")}),
              server.request(0));
}

TEST_F(OpenTest, ProxyGetsTheFullUrlWithoutUserInformation) {
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(server.hostPort().c_str()));
    server.add(okThen());
    // The stream's own host is never looked up or contacted: only the proxy is.
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:pw@radio.invalid:8000/live?x=1"));
    // The Host line names the stream's server with its port 8000, not the proxy the connection
    // goes to.
    EXPECT_EQ(expectedRequest("http://radio.invalid:8000/live?x=1", "radio.invalid:8000",
                              {"Authorization: Basic " + basicCredentials("alice", "pw")}),
              server.request(0));
}

TEST_F(OpenTest, ProxyCredentialsPrecedeTheStreamCredentials) {
    // The proxy setting takes user:password@host:port without a scheme.
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(("bob:hunter2@" + server.hostPort()).c_str()));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:pw@radio.invalid/live"));
    // A URL without a port gives a Host line without one; no ":80" is added.
    EXPECT_EQ(expectedRequest("http://radio.invalid/live", "radio.invalid",
                              {"Proxy-Authorization: Basic " + basicCredentials("bob", "hunter2"),
                               "Authorization: Basic " + basicCredentials("alice", "pw")}),
              server.request(0));
}

TEST_F(OpenTest, ProxyAuthenticationRequiredGives27) {
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(server.hostPort().c_str()));
    // The result is the same as for a 407 received without a proxy, which the status table below
    // covers.
    server.add(ServerScript().send(responseHead("HTTP/1.1 407 Proxy Authentication Required",
                                                {"Proxy-Authenticate: Basic realm=\"proxy\""})));
    EXPECT_EQ(ZORV_ERR_HTTP_PROXY_AUTH, openUrl("http://radio.invalid/live"));
}

TEST_F(OpenTest, MmsIsRefusedWithoutConnecting) {
    // No script is queued: the scheme alone must decide, before a connection is tried.
    EXPECT_EQ(ZORV_ERR_UNSUPPORTED, openUrl("mms://" + server.hostPort() + "/stream"));
    EXPECT_EQ(0, server.connectionCount());
}

TEST_F(OpenTest, MalformedUrlsAreRefusedWithoutConnecting) {
    const std::string hostPort = server.hostPort();
    // In turn: a foreign scheme, a line break as CR LF, a line break as LF alone, another control
    // byte, and a path that is too long. The second and third would add a header line to the
    // request if they were let through.
    const std::vector<std::string> urls = {
        "ftp://" + hostPort + "/x",
        "http://" + hostPort + "/a\r\nX-Injected: 1",
        "http://" + hostPort + "/a\nX-Injected: 1",
        "http://" + hostPort + "/a\x01",
        "http://" + hostPort + "/" + std::string(300, 'p'),
    };
    for (const std::string& url : urls) {
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, openUrl(url)) << url;
    }
    // Checked once after the loop, so it covers all five URLs.
    EXPECT_EQ(0, server.connectionCount());
}

// The status line is given without its line end, which the test adds; expected is the result of
// open().
struct StatusCase {
    const char* statusLine;
    int expected;
};

class StatusTest : public NetFileTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, StatusLineGivesItsResultAndReleasesTheConnection) {
    // With an empty status line the answer starts with a bare CR LF, so the client meets a blank
    // first line. The script ends in drain(), so it finishes only when the client closes, which is
    // what waitFinished() relies on below.
    server.add(ServerScript().send(std::string(GetParam().statusLine) + "\r\nServer: loop\r\n\r\n").drain());
    EXPECT_EQ(GetParam().expected, open());
    if (GetParam().expected != ZORV_OK) {
        // A failed opening does not keep the connection: the server sees the
        // client close without the file being closed.
        EXPECT_TRUE(server.waitFinished(1, 5000));
    }
    // The status stays readable after the opening, with HTTP's phrase for
    // it (not the server's words).
    int status = -1;
    const char* reason = nullptr;
    ASSERT_EQ(ZORV_OK, file.getHttpStatus(&status, &reason));
    int sent = 0;
    // Skips the protocol word and reads the number after it: "ICY 404 Resource Not Found" gives
    // 404, while "garbage" and the empty line leave sent at 0.
    sscanf(GetParam().statusLine, "%*s %d", &sent);
    // The condition covers both tests before the "?". A refused line reports 0 even if it holds a
    // number: "HTTP/2 200 OK" reads as 200 but expects 0. The interim 100 also expects 0, as it is
    // below 200.
    EXPECT_EQ(GetParam().expected == ZORV_ERR_INVALID_PARAM || sent < 200 ? 0 : sent, status);
    // Only two codes have their phrase compared. The ICY 404 row is the telling one: the server
    // says "Resource Not Found", the file must say "Not Found".
    const char* phrase = status == 404 ? "Not Found" : status == 503 ? "Service Unavailable" : nullptr;
    if (phrase) {
        EXPECT_STREQ(phrase, reason);
    }
    // The status pointer is required, even when a valid reason pointer is passed.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getHttpStatus(nullptr, &reason));
}

// The rows mark the edges of the mapping: 505 is still a server error but 506 is a general HTTP
// error, and 206, 300 and 304 are errors too, neither played nor followed. After the 100 nothing
// more is sent, and the opening ends with the same code as a server that stalls. The phrase may be
// missing, but the protocol word must match in case and version.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTest,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK", ZORV_OK}, StatusCase{"HTTP/1.0 200 OK", ZORV_OK},
                      StatusCase{"ICY 200 OK", ZORV_OK}, StatusCase{"HTTP/1.1 401 Unauthorized", ZORV_ERR_HTTP_ACCESS},
                      StatusCase{"HTTP/1.1 403 Forbidden", ZORV_ERR_HTTP_ACCESS},
                      StatusCase{"HTTP/1.1 404 Not Found", ZORV_ERR_FILE_NOTFOUND},
                      StatusCase{"ICY 404 Resource Not Found", ZORV_ERR_FILE_NOTFOUND},
                      StatusCase{"HTTP/1.1 407 Proxy Authentication Required", ZORV_ERR_HTTP_PROXY_AUTH},
                      StatusCase{"HTTP/1.1 408 Request Timeout", ZORV_ERR_HTTP_TIMEOUT},
                      StatusCase{"HTTP/1.1 500 Internal Server Error", ZORV_ERR_HTTP_SERVER_ERROR},
                      StatusCase{"HTTP/1.1 503 Service Unavailable", ZORV_ERR_HTTP_SERVER_ERROR},
                      StatusCase{"HTTP/1.1 505 HTTP Version Not Supported", ZORV_ERR_HTTP_SERVER_ERROR},
                      StatusCase{"HTTP/1.1 506 Variant Also Negotiates", ZORV_ERR_HTTP},
                      StatusCase{"HTTP/1.1 304 Not Modified", ZORV_ERR_HTTP},
                      StatusCase{"HTTP/1.1 206 Partial Content", ZORV_ERR_HTTP},
                      StatusCase{"HTTP/1.1 100 Continue", ZORV_ERR_NET_SOCKET_ERROR},
                      StatusCase{"HTTP/1.1 300 Multiple Choices", ZORV_ERR_HTTP},
                      StatusCase{"HTTP/1.1 200", ZORV_OK},
                      StatusCase{"http/1.1 200 OK", ZORV_ERR_INVALID_PARAM},
                      StatusCase{"HTTP/2 200 OK", ZORV_ERR_INVALID_PARAM},
                      StatusCase{"garbage", ZORV_ERR_INVALID_PARAM}, StatusCase{"", ZORV_ERR_INVALID_PARAM}));

TEST_F(OpenTest, ServerClosingBeforeAnyStatusGives36) {
    // An orderly close without a byte counts as a bad status line, like the empty row in the
    // table, and not as a socket error as a stall does.
    server.add(ServerScript().close());
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, open());
}

TEST_F(OpenTest, StatusLineSplitIntoSingleByteSegmentsIsRead) {
    // Arriving a byte at a time, even the CR and LF of one line end come apart. The tag checked
    // below shows that the header lines survive this as well as the status line.
    server.add(ServerScript().sendInPieces("ICY 200 OK\r\nicy-name:Split\r\n\r\nxyz", 1, 2));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("Split", tagText(tags(), "icy-name"));
}

// Redirects.

TEST_F(OpenTest, AbsoluteRedirectIsFollowedWithTheSameRequestLines) {
    server.add(redirectTo(server.url("/second.mp3")));
    server.add(okThen("ok"));
    ASSERT_EQ(ZORV_OK, open("/first.mp3"));
    // Stops the test here if the second connection is missing, before its request is looked up.
    ASSERT_EQ(2, server.connectionCount());
    EXPECT_EQ(expectedRequest("/first.mp3", server.hostPort()), server.request(0));
    EXPECT_EQ(expectedRequest("/second.mp3", server.hostPort()), server.request(1));
}

TEST_F(OpenTest, EveryRedirectStatusIsFollowed) {
    for (const char* status : {"HTTP/1.1 301 Moved Permanently", "HTTP/1.1 302 Found", "HTTP/1.1 303 See Other",
                               "HTTP/1.1 305 Use Proxy", "HTTP/1.1 307 Temporary Redirect"}) {
        // A new target per status keeps its request at index 0, whatever the loop has done before.
        // The 305 target is asked for "/there" like the others, so it is treated as a plain
        // redirect and not as a proxy.
        HttpTestServer target;
        target.add(okThen());
        server.add(redirectTo(target.url("/there"), status));
        EXPECT_EQ(ZORV_OK, open()) << status;
        EXPECT_EQ(expectedRequest("/there", target.hostPort()), target.request(0)) << status;
        // The same file is opened again in the next round.
        file.close();
    }
}

TEST_F(OpenTest, RelativeRedirectKeepsHostAndPort) {
    server.add(redirectTo("/moved/here?q=1"));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, open("/old"));
    EXPECT_EQ(expectedRequest("/moved/here?q=1", server.hostPort()), server.request(1));
}

// What goes on the wire is what a request may hold: the path
// percent-encoded where it must be, dot segments of a Location removed,
// and a Location holding a bare carriage return refused.
TEST_F(OpenTest, RequestTargetsAndLocationsAreMadeSafe) {
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, open("/my station/live HTTP/1.0"));
    // A position of 0 means the request begins with this text. With the spaces encoded, the
    // "HTTP/1.0" in the path stays part of the target and cannot end it early.
    EXPECT_EQ(0u, server.request(0).find("GET /my%20station/live%20HTTP/1.0 HTTP/1.1\r\n")) << server.request(0);
    file.close();

    // "/a/./b/../../c" loses its "." to become "/a/b/../../c", and the two ".." then remove b and
    // a, leaving "/c". The last letter is two UTF-8 bytes, C3 A9, and each is encoded by itself.
    server.add(redirectTo("http://" + server.hostPort() + "/a/./b/../../c/caf\xc3\xa9"));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, open("/start"));
    // Index 2, because the first opening made request 0 and "/start" was request 1.
    EXPECT_EQ(0u, server.request(2).find("GET /c/caf%C3%A9 HTTP/1.1\r\n")) << server.request(2);
    file.close();
}

TEST_F(OpenTest, RedirectToANetworkPathKeepsTheScheme) {
    HttpTestServer target;
    target.add(okThen());
    // A Location starting with "//" names a new host and port and takes only the scheme from the
    // current URL. Read as a plain path, it would have gone back to the first server.
    server.add(redirectTo("//" + target.hostPort() + "/noscheme"));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ(expectedRequest("/noscheme", target.hostPort()), target.request(0));
}

TEST_F(OpenTest, SixteenRedirectsAreFollowedAndTheSeventeenthFails) {
    for (int chain : {16, 17}) {
        HttpTestServer hops;
        // Script i answers "/hop" i with a redirect to the next number, so the final 200 is
        // reached after exactly chain redirects.
        for (int i = 0; i < chain; i++) hops.add(redirectTo("/hop" + std::to_string(i + 1)));
        hops.add(okThen());
        int result = openUrl(hops.url("/hop0"));
        if (chain == 16) {
            EXPECT_EQ(ZORV_OK, result);
            // The first request and 16 followed redirects make 17 connections.
            EXPECT_EQ(17, hops.connectionCount());
            EXPECT_EQ(expectedRequest("/hop16", hops.hostPort()), hops.request(16));
        } else {
            EXPECT_EQ(ZORV_ERR_HTTP, result);
            // Also 17: the last of these answers carries the seventeenth redirect, which is
            // refused without connecting again.
            EXPECT_EQ(17, hops.connectionCount());
        }
        file.close();
    }
}

TEST_F(OpenTest, EndlessRedirectsStopAtTheLimit) {
    // The chooser makes an answer for whatever connection comes, so the script queue cannot run
    // out and only the client's limit ends the chain.
    server.setChooser([](int index) { return redirectTo("/loop" + std::to_string(index)); });
    EXPECT_EQ(ZORV_ERR_HTTP, open());
    EXPECT_EQ(17, server.connectionCount());
}

TEST_F(OpenTest, RedirectWithoutLocationGives25) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Server: loop", "Content-Length: 0"})));
    EXPECT_EQ(ZORV_ERR_HTTP, open());
    EXPECT_EQ(1, server.connectionCount());
}

TEST_F(OpenTest, LocationIsMatchedWithoutRegardToCase) {
    // There is no space after the colon either; the value must be found all the same.
    server.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"location:/lower"})));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ(expectedRequest("/lower", server.hostPort()), server.request(1));
}

TEST_F(OpenTest, RedirectCutOffBeforeLocationGives25) {
    // The text stops without the blank line that ends a head, and the result is the same as for a
    // complete head without a Location.
    server.add(ServerScript().send("HTTP/1.1 302 Found\r\nServer: loop\r\n"));
    EXPECT_EQ(ZORV_ERR_HTTP, open());
}

TEST_F(OpenTest, LocationWithControlBytesIsRefusedBeforeAnythingMoreIsSent) {
    // These include a tab, DEL (0x7f) and ESC. None is a line break, yet they are refused as well.
    for (const std::string& bad : {std::string("/a\x01b"), std::string("/a\tX-Injected: 1"), std::string("/a\x7f"),
                                   std::string("/a\x1b[2J")}) {
        HttpTestServer one;
        one.add(redirectTo(bad));
        // A Location that is present but malformed gives a different code from one that is
        // missing, which gives ZORV_ERR_HTTP.
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, openUrl(one.url("/start")));
        ASSERT_TRUE(one.waitFinished(1));
        EXPECT_EQ(1, one.connectionCount());
        file.close();
    }
}

TEST_F(OpenTest, CarriageReturnInsideLocationCannotStartANewRequestLine) {
    // A lone carriage return is a control byte like any other: the Location
    // is refused, and nothing of it reaches a request.
    server.add(ServerScript().send("HTTP/1.1 302 Found\r\nLocation: /a\rX-Injected: 1\r\n\r\n"));
    // Ready in case the redirect is followed by mistake: the second request would then be recorded
    // and show up in the checks below.
    server.add(okThen());
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, open());
    EXPECT_EQ(1, server.connectionCount());
    for (int i = 0; i < server.connectionCount(); i++) {
        EXPECT_EQ(std::string::npos, server.request(i).find("\r\nX-Injected")) << server.request(i);
    }
}

TEST_F(OpenTest, CredentialsFollowARedirectOnlyToTheSameHostAndPort) {
    HttpTestServer other;
    other.add(okThen());
    server.add(redirectTo("/same-place"));
    // The second redirect is served to "/same-place", so one opening passes through a move that
    // keeps the credentials and then one that drops them.
    server.add(redirectTo(other.url("/elsewhere")));
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:pw@" + server.hostPort() + "/start"));
    const std::string authLine = "Authorization: Basic " + basicCredentials("alice", "pw");
    EXPECT_EQ(expectedRequest("/start", server.hostPort(), {authLine}), server.request(0));
    EXPECT_EQ(expectedRequest("/same-place", server.hostPort(), {authLine}), server.request(1));
    // The exact comparison without an authorization line is what proves that nothing was passed on
    // to the other server.
    EXPECT_EQ(expectedRequest("/elsewhere", other.hostPort()), other.request(0));
}

TEST_F(OpenTest, CredentialsAreNotSentAfterMovingAwayAndBack) {
    HttpTestServer other;
    other.add(redirectTo(server.url("/back")));
    // The path is "/start" here, "/away" on the other server, then "/back" here, so the return is
    // this server's request 1.
    server.add(redirectTo(other.url("/away")));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:pw@" + server.hostPort() + "/start"));
    EXPECT_EQ(std::string::npos, other.request(0).find("Authorization"));
    // Back on the host and port they were given for, they are sent again.
    EXPECT_NE(std::string::npos, server.request(1).find("Authorization: Basic"));
}

TEST_F(OpenTest, ProxiedRedirectAsksTheProxyForTheNewLocation) {
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(server.hostPort().c_str()));
    server.add(redirectTo("http://other.invalid:8123/new?x=2"));
    // Resolved against the location reached last, other.invalid:8123, and not against the
    // radio.invalid URL that was opened. The proxy itself answers all three requests, so the
    // stream hosts need not exist.
    server.add(redirectTo("/relative"));
    server.add(okThen());
    ASSERT_EQ(ZORV_OK, openUrl("http://radio.invalid/old"));
    ASSERT_EQ(3, server.connectionCount());
    EXPECT_EQ(expectedRequest("http://radio.invalid/old", "radio.invalid"), server.request(0));
    EXPECT_EQ(expectedRequest("http://other.invalid:8123/new?x=2", "other.invalid:8123"), server.request(1));
    EXPECT_EQ(expectedRequest("http://other.invalid:8123/relative", "other.invalid:8123"), server.request(2));
}

TEST_F(OpenTest, OverlongRequestIsRefusedBeforeAnythingIsSent) {
    // Proxy and stream credentials of 4080 Base64 characters each do not
    // fit one request together.
    const std::string credentials = std::string(1529, 'u') + ":" + std::string(1530, 'p');
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy((credentials + "@" + server.hostPort()).c_str()));
    server.add(ServerScript().drain());
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, openUrl("http://" + credentials + "@radio.invalid/live"));
    ASSERT_TRUE(server.waitFinished(1));
    // The proxy was connected to but received nothing, so the length is checked before the first
    // byte is written and no partial request goes out.
    EXPECT_EQ("", server.request(0));
}

// The counters are globals because the replacement for recv is a plain function and cannot capture
// the test's variables.
std::atomic<int> gReceives{0};
std::atomic<size_t> gLargestAsk{0};
// Notes the call and the size asked for, then passes it on to the real recv, so the stream behaves
// as usual while it is counted.
ssize_t countedRecv(int descriptor, void* bytes, size_t count, int flags) {
    gReceives++;
    if (count > gLargestAsk) gLargestAsk = count;
    return zorvtest::realCall(&ZORV::OsCalls::recv)(descriptor, bytes, count, flags);
}

// The head comes from the connection's receive buffer: a head and a body
// that arrive together take one receive (and one more to see the end), not
// one per byte.
TEST_F(OpenTest, AHeadAndItsBodyTakeAFewReceivesNotOnePerByte) {
    const std::string head = responseHead("ICY 200 OK", {"icy-name:Receive Count", "icy-genre:Test", "icy-br:128",
                                                         "icy-metaint:64", "Server: loop"});
    // Matches the interval of 64 in the head: 64 sound bytes, a zero byte for an empty metadata
    // block, then 64 more. The zero must be missing from the sound read back.
    const std::string body = patternBytes(64) + std::string(1, '\0') + patternBytes(64, 3);
    server.add(ServerScript().send(head + body).close());
    gReceives = 0;
    gLargestAsk = 0;
    std::string sound;
    int result = 0;
    {
        // The replacement is held by this object, so the braces limit counting to the opening and
        // the reading.
        auto counting = zorvtest::swapCall(&ZORV::OsCalls::recv, &countedRecv);
        ASSERT_EQ(ZORV_OK, open());
        sound = readAll(&result);
    }
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_TRUE(sound == patternBytes(64) + patternBytes(64, 3));
    // Each receive asks for as much as the buffer holds; the head and the
    // body may come in a few pieces from the server, never one per byte.
    EXPECT_LE(gReceives.load(), 4);
    // Guards against a reader that makes few calls only because little data came: a single large
    // request size shows that the buffer is really being filled.
    EXPECT_GE(gLargestAsk.load(), 4096u);
}

// Connection failures.

TEST_F(OpenTest, ServerThatNeverAcceptsGives48) {
    // The port exists but connections are not accepted, so the short time-out set next ends the
    // attempt. The code differs from that of a refused connection and from that of a stall after
    // connecting.
    HttpTestServer silent(HttpTestServer::Mode::NeverAccept);
    ZORV_Net_SetTimeout(300);
    EXPECT_EQ(ZORV_ERR_NET_CONNECT, openUrl(silent.url("/stream")));
}

// A refusal is told apart from a connection that failed later.
TEST_F(OpenTest, RefusedConnectionGives55AndNoStatus) {
    EXPECT_EQ(ZORV_ERR_NET_REFUSED, openUrl("http://127.0.0.1:" + std::to_string(refusingPort()) + "/x"));
    int status = -1;
    const char* reason = nullptr;
    // The query itself succeeds after a failed opening; it gives status 0 and an empty string, not
    // a null pointer.
    EXPECT_EQ(ZORV_OK, file.getHttpStatus(&status, &reason));
    EXPECT_EQ(0, status);
    EXPECT_STREQ("", reason);
}

TEST_F(OpenTest, ServerThatStallsBeforeTheStatusGives49AfterTheTimeOut) {
    ZORV_Net_SetTimeout(300);
    // Here the connection is made and only the answer is missing, hence a socket error and not a
    // connect error.
    server.add(ServerScript().stall());
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, open());
}

// Writing to a connection the peer has reset must fail with a code, never
// with a signal that ends the process.
TEST_F(OpenTest, WritingToAResetConnectionFailsWithoutASignal) {
    struct sigaction previous;
    struct sigaction deflt = {};
    // The default action of SIGPIPE ends the process. If the signal were ignored when the test
    // starts, a write that raises it would go unnoticed, so the default is put in place first.
    deflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &deflt, &previous);

    // The server resets without waiting for a request, since the test writes nothing until the
    // reset has been made.
    server.add(ServerScript::withoutRequest().reset());
    void* handle = reinterpret_cast<void*>(-1);
    ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Connect("127.0.0.1", server.port(), &handle));
    ASSERT_TRUE(server.waitFinished(1));
    // The first write reports the reset, the later ones find the connection
    // shut: without suppression those would raise SIGPIPE.
    for (int i = 0; i < 3; i++) {
        // Gives the reset time to arrive, so that the first write already fails.
        usleep(20000);
        EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, ZORV_OS_Net_Write(handle, "data", 4)) << "write " << i;
    }
    ZORV_OS_Net_Close(handle);

    // End to end: streams opened against servers that reset or refuse.
    for (int i = 0; i < 10; i++) {
        HttpTestServer resetting;
        resetting.add(ServerScript::withoutRequest().reset());
        int result = openUrl(resetting.url("/x"));
        // Timing decides which code comes back: the reset may break the exchange, or the stream
        // may simply end before a status line.
        EXPECT_TRUE(result == ZORV_ERR_NET_SOCKET_ERROR || result == ZORV_ERR_INVALID_PARAM) << result;
        file.close();
        EXPECT_EQ(ZORV_ERR_NET_REFUSED, openUrl("http://127.0.0.1:" + std::to_string(refusingPort()) + "/x"));
        file.close();
    }
    // Puts back the handling found at the start, so the other tests in this process do not run
    // with the default action.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(OpenTest, OpeningAgainAfterAFailureWorks) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 404 Not Found")));
    server.add(okThen("abc"));
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, open());
    // There is no close() after the failed opening: open() must cope with what the 404 left
    // behind, and the body read below must be that of the second answer only.
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ("abc", readAll(&result));
}

}  // namespace
}  // namespace zorvtest
