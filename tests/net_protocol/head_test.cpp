// Response heads parsed from byte strings, split at every receive boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zorv_base.h"
#include "net/head.h"

namespace {

using ZORV::net::MemoryInput;

// Stores the status next to each header, so a header passed on from an interim response would show
// up as "100 X-Interim=no".
struct Collected : ZORV::net::HeaderSink {
    std::vector<std::string> lines;
    void header(const ZORV::net::StatusLine& status, const char* name, char* value) override {
        lines.push_back(std::to_string(status.status) + " " + name + "=" + value);
    }
};

struct Parsed {
    int result = -1;
    int status = 0;
    std::vector<std::string> headers;
    std::string rest;  // what the input still holds after the head
};

// Parses one head from memory, received in pieces of the given size, and gathers all a test
// compares. The rest is worked out from how many bytes the parser took, so reading too far into
// the body shows as missing bytes.
Parsed parse(const std::string& bytes, unsigned int piece) {
    MemoryInput input(bytes.data(), static_cast<unsigned int>(bytes.size()), piece);
    std::vector<char> line(ZORV::net::kHeadLineSize);
    ZORV::net::StatusLine status = {0, 0};
    Collected sink;
    Parsed out;
    out.result = ZORV::net::readResponseHead(input, line.data(), &status, &sink);
    out.status = status.status;
    out.headers = sink.lines;
    out.rest = bytes.substr(input.taken());
    return out;
}

TEST(ResponseHead, EveryReceiveBoundaryGivesTheSameHeadAndLeavesTheBody) {
    // The interim response must vanish together with its header. Of the final head, the line
    // without a colon and the one with an empty name are dropped, while a line ended by a bare
    // line feed counts like the others.
    const std::string head =
        "HTTP/1.1 100 Continue\r\nX-Interim: no\r\n\r\n"
        "ICY 200 OK\r\nicy-name:Radio One\r\nicy-metaint: 16\r\nno colon here\r\n: empty name\r\n"
        "Bare: lf only\n\r\n";
    // Holds a blank line of its own, which must not be mistaken for the end of the head.
    const std::string body = "\x01\x02 body bytes \r\n\r\n";
    // The largest piece is one byte longer than the head, so a receive that already carries the
    // first body byte is covered.
    for (unsigned int piece = 0; piece <= head.size() + 1; piece++) {
        SCOPED_TRACE(piece);
        Parsed p = parse(head + body, piece);
        ASSERT_EQ(ZORV_OK, p.result);
        EXPECT_EQ(200, p.status);
        EXPECT_EQ((std::vector<std::string>{"200 icy-name=Radio One", "200 icy-metaint=16", "200 Bare=lf only"}),
                  p.headers);
        // Whatever the input had received past the head stays there.
        EXPECT_EQ(body, p.rest);
    }
}

// Covers heads that are too long, cut short or not HTTP at all. An overlong header line is
// skipped, but an overlong status line fails the parse. Headers already passed to the sink stay
// there when the parse fails later.
TEST(ResponseHead, OddHeadsGiveClearResults) {
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        int status;
        size_t headers;
    };
    const std::string longLine = "X-Long: " + std::string(3 * ZORV::net::kHeadLineSize, 'x') + "\r\n";
    std::string endless = "HTTP/1.1 200 OK\r\n";
    // One header more than allowed and no blank line: the sink gets the allowed number before the
    // parse gives up.
    for (int i = 0; i < ZORV::net::kMaxHeadLines + 1; i++) endless += "X-More: 1\r\n";
    std::string interims;
    // Exactly the maximum number of interim responses is already too many: the 200 behind them is
    // not reached, and the status stays at 100.
    for (int i = 0; i < ZORV::net::kMaxInterimResponses; i++) interims += "HTTP/1.1 100 Continue\r\n\r\n";
    const Case cases[] = {
        {"overlong line skipped", "HTTP/1.0 200 OK\r\nicy-name:a\r\n" + longLine + "icy-genre:b\r\n\r\n", 0, 200, 2},
        {"head ended by the close", "HTTP/1.0 200 OK\r\nicy-name:cut", 0, 200, 1},
        {"status without reason", "HTTP/1.1 404\r\n\r\n", 0, 404, 0},
        {"nothing at all", "", ZORV_ERR_INVALID_PARAM, 0, 0},
        {"not a status line", "SSH-2.0-x\r\n\r\n", ZORV_ERR_INVALID_PARAM, 0, 0},
        {"overlong status line", "HTTP/1.1 200 " + longLine, ZORV_ERR_INVALID_PARAM, 0, 0},
        {"endless headers", endless, ZORV_ERR_INVALID_PARAM, 200, static_cast<size_t>(ZORV::net::kMaxHeadLines)},
        {"endless interim responses", interims + "HTTP/1.1 200 OK\r\n\r\n", ZORV_ERR_HTTP, 100, 0},
    };
    for (const Case& c : cases) {
        for (unsigned int piece : {0u, 1u, 7u}) {
            SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
            Parsed p = parse(c.bytes, piece);
            EXPECT_EQ(c.result, p.result);
            EXPECT_EQ(c.status, p.status);
            EXPECT_EQ(c.headers, p.headers.size());
        }
    }
}

// Stream and tunnel results differ for 204, which is success for a tunnel but an HTTP error for a
// stream. Codes without an entry of their own, such as 418 and 506, give the general HTTP error,
// and their phrase is an empty string, not null.
TEST(ResponseHead, OneTableTurnsStatusesIntoResults) {
    struct Case {
        int status;
        int stream;
        int tunnel;
        const char* phrase;
    };
    const Case cases[] = {
        {200, ZORV_OK, ZORV_OK, "OK"},
        {204, ZORV_ERR_HTTP, ZORV_OK, ""},
        {302, ZORV_ERR_HTTP, ZORV_ERR_HTTP, "Found"},
        {401, ZORV_ERR_HTTP_ACCESS, ZORV_ERR_HTTP_ACCESS, "Unauthorized"},
        {403, ZORV_ERR_HTTP_ACCESS, ZORV_ERR_HTTP_ACCESS, "Forbidden"},
        {404, ZORV_ERR_FILE_NOTFOUND, ZORV_ERR_FILE_NOTFOUND, "Not Found"},
        {407, ZORV_ERR_HTTP_PROXY_AUTH, ZORV_ERR_HTTP_PROXY_AUTH, "Proxy Authentication Required"},
        {408, ZORV_ERR_HTTP_TIMEOUT, ZORV_ERR_HTTP_TIMEOUT, "Request Timeout"},
        {418, ZORV_ERR_HTTP, ZORV_ERR_HTTP, ""},
        {503, ZORV_ERR_HTTP_SERVER_ERROR, ZORV_ERR_HTTP_SERVER_ERROR, "Service Unavailable"},
        {506, ZORV_ERR_HTTP, ZORV_ERR_HTTP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(c.stream, ZORV::net::resultForStatus(c.status, false));
        EXPECT_EQ(c.tunnel, ZORV::net::resultForStatus(c.status, true));
        EXPECT_STREQ(c.phrase, ZORV::net::reasonPhrase(c.status));
    }
}

}  // namespace
