// Requests as they go on the wire, and where redirects lead.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/zorv_base.h"
#include "net/location.h"
#include "net/request.h"

namespace {

using ZORV::net::Endpoint;
using ZORV::net::GetOptions;

// Builds into a local 8192-byte buffer and copies out exactly length bytes, so no terminator is
// relied on. Any result but ZORV_OK gives an empty string, and the code itself goes back through
// result, which must not be null.
std::string getRequest(const Endpoint& endpoint, const GetOptions& options, int* result) {
    char out[8192];
    int length = 0;
    *result = ZORV::net::buildGetRequest(endpoint, options, out, sizeof(out), &length);
    return *result == ZORV_OK ? std::string(out, length) : std::string();
}

std::string firstLines(const std::string& request) {
    // The cut falls before the line break, so what remains is the request line and the Host line
    // with no trailing CRLF. If the marker is missing, find gives npos and the whole request comes
    // back, which makes the mismatch easy to see.
    size_t end = request.find("\r\nUser-Agent");
    return request.substr(0, end);
}

TEST(Request, TargetAndHostAreWhatTheWireAllows) {
    struct Case {
        const char* what;
        Endpoint endpoint;
        bool absolute;
        const char* lines;
    };
    // The port is left out of Host only when it is the default for the scheme: 443 with secure set
    // gives "h", 443 without it gives "h:443". A percent sign before two hex digits passes
    // through, any other is encoded, so %20 stays and %zz becomes %25zz. The encoded spaces keep
    // "HTTP/1.0" inside the path from being read as the protocol version.
    const Case cases[] = {
        {"default port", {"radio.example", "/live", 80, false}, false, "GET /live HTTP/1.1\r\nHost: radio.example"},
        {"other port", {"localhost", "/x", 43929, true}, false, "GET /x HTTP/1.1\r\nHost: localhost:43929"},
        {"https default", {"h", "/x", 443, true}, false, "GET /x HTTP/1.1\r\nHost: h"},
        {"http on 443", {"h", "/x", 443, false}, false, "GET /x HTTP/1.1\r\nHost: h:443"},
        {"IPv6", {"::1", "/x", 8000, false}, false, "GET /x HTTP/1.1\r\nHost: [::1]:8000"},
        {"spaces and 8-bit bytes encoded", {"h", "/my station/live HTTP/1.0", 80, false}, false,
         "GET /my%20station/live%20HTTP/1.0 HTTP/1.1\r\nHost: h"},
        {"UTF-8 and odd characters", {"h", "/caf\xc3\xa9/<a>\"b\"{c}|^`\\", 80, false}, false,
         "GET /caf%C3%A9/%3Ca%3E%22b%22%7Bc%7D%7C%5E%60%5C HTTP/1.1\r\nHost: h"},
        {"escapes and query kept, fragment left out", {"h", "/a%20b?x=1&y=%zz#frag", 80, false}, false,
         "GET /a%20b?x=1&y=%25zz HTTP/1.1\r\nHost: h"},
        {"to a proxy", {"radio.example", "/live?x=1", 8000, false}, true,
         "GET http://radio.example:8000/live?x=1 HTTP/1.1\r\nHost: radio.example:8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = -1;
        std::string request = getRequest(c.endpoint, GetOptions{c.absolute, nullptr, nullptr}, &result);
        // This has to be an ASSERT: on an empty string size() - 4 below would wrap round and
        // substr would throw.
        ASSERT_EQ(ZORV_OK, result);
        EXPECT_EQ(c.lines, firstLines(request));
        // The empty line ends the header; without it a server would go on waiting for more fields.
        EXPECT_EQ("\r\n\r\n", request.substr(request.size() - 4));
    }
}

TEST(Request, RangedRequestAsksForTheBodyFromItsStart) {
    const Endpoint endpoint = {"h", "/song.mp3", 80, false};
    GetOptions options{false, "YQ==", nullptr};
    options.ranged = true;
    // The largest 32-bit unsigned value, which a signed conversion would print as -1.
    options.rangeStart = 4294967295u;
    int result = -1;
    std::string request = getRequest(endpoint, options, &result);
    ASSERT_EQ(ZORV_OK, result);
    // One unbroken match also fixes the order of the fields and shows that nothing stands between
    // them or after Connection.
    EXPECT_NE(std::string::npos, request.find("\r\nAuthorization: Basic YQ==\r\nRange: bytes=4294967295-\r\nConnection: close\r\n\r\n"))
        << request;
    // rangeStart keeps its value here, so the flag alone decides whether a Range field is sent.
    options.ranged = false;
    EXPECT_EQ(std::string::npos, getRequest(endpoint, options, &result).find("Range:"));
}

// Spaces and 8-bit bytes in a path are encoded, but control bytes refuse the whole request: a CR
// LF inside a part would otherwise begin a header line of its own.
TEST(Request, ControlBytesAndOverlongPartsRefuseTheRequest) {
    // Longer than the 8192-byte buffer in getRequest, so this request cannot fit. The cases keep
    // only a pointer to the characters, so the string must outlive them.
    const std::string longAuth(9000, 'a');
    struct Case {
        const char* what;
        Endpoint endpoint;
        GetOptions options;
    };
    const Case cases[] = {
        {"path", {"h", "/a\r\nX: 1", 80, false}, {false, nullptr, nullptr}},
        {"host", {"h\n", "/", 80, false}, {false, nullptr, nullptr}},
        {"credentials", {"h", "/", 80, false}, {false, "YQ==\r\nX: 1", nullptr}},
        {"proxy credentials", {"h", "/", 80, false}, {true, nullptr, "\x7f"}},
        {"too long", {"h", "/", 80, false}, {false, longAuth.c_str(), nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = -1;
        getRequest(c.endpoint, c.options, &result);
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, result);
    }
    char out[512];
    int length = 0;
    // The CONNECT builder applies the same check to the host as the GET builder.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM,
              ZORV::net::buildConnectRequest(Endpoint{"h\r", "/", 443, true}, nullptr, out, sizeof(out), &length));
    ASSERT_EQ(ZORV_OK,
              ZORV::net::buildConnectRequest(Endpoint{"::1", "/", 443, true}, "cHc=", out, sizeof(out), &length));
    // CONNECT names the port even when it is the scheme's default, where a GET would leave :443
    // out of Host. An IPv6 address is put in brackets in both places.
    EXPECT_EQ("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nUser-Agent: ZORV/4.83\r\n"
              "Proxy-Authorization: Basic cHc=\r\n\r\n",
              std::string(out, length));
}

// The copies have no bound, so host and path must fit the arrays in Target together with their
// terminators.
ZORV::net::Target targetAt(const char* host, const char* path, unsigned short port, bool secure) {
    ZORV::net::Target target = {};
    strcpy(target.host, host);
    strcpy(target.path, path);
    target.port = port;
    target.secure = secure;
    return target;
}

TEST(Location, EveryFormLeadsWhereRfc3986Says) {
    // The last five cases are refusals, and their expected host, port, path and secure repeat the
    // starting target.
    struct Case {
        const char* location;
        int result;
        const char* host;
        unsigned short port;
        const char* path;
        bool secure;
    };
    // From http://base.example:8000/a/b/c?q
    const Case cases[] = {
        {"/x/./y/../z", ZORV_OK, "base.example", 8000, "/x/z", false},
        {"/../../up", ZORV_OK, "base.example", 8000, "/up", false},
        {"/a/b/..", ZORV_OK, "base.example", 8000, "/a/", false},
        {"/p?x=/../y", ZORV_OK, "base.example", 8000, "/p?x=/../y", false},
        {"/frag#part", ZORV_OK, "base.example", 8000, "/frag", false},
        {"d/../e", ZORV_OK, "base.example", 8000, "/a/b/e", false},
        {"../../../../g", ZORV_OK, "base.example", 8000, "/g", false},
        {"?only", ZORV_OK, "base.example", 8000, "/a/b/c?only", false},
        {"http://other.example/s/./t/../u", ZORV_OK, "other.example", 80, "/s/u", false},
        {"HTTPS://other.example:9443/..", ZORV_OK, "other.example", 9443, "/", true},
        {"//net.example/./n", ZORV_OK, "net.example", 80, "/n", false},
        {"http://other.example", ZORV_OK, "other.example", 80, "/", false},
        {"/with\rcr", ZORV_ERR_INVALID_PARAM, "base.example", 8000, "/a/b/c?q", false},
        {"http://h.example/\x01", ZORV_ERR_INVALID_PARAM, "base.example", 8000, "/a/b/c?q", false},
        {"rel\x7f", ZORV_ERR_INVALID_PARAM, "base.example", 8000, "/a/b/c?q", false},
        {"http://bad host/", ZORV_ERR_INVALID_PARAM, "base.example", 8000, "/a/b/c?q", false},
        {"http://under_score.example/", ZORV_ERR_INVALID_PARAM, "base.example", 8000, "/a/b/c?q", false},
    };
    // applyLocation changes the target in place, so each case starts from a fresh one. A relative
    // form is joined to the directory of the base path: "d/../e" becomes /a/b/d/../e and then
    // /a/b/e. Steps above the root are dropped, and dots after a question mark are left alone. A
    // form that names a host loses port 8000 and takes its own port or the scheme's default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ZORV::net::Target target = targetAt("base.example", "/a/b/c?q", 8000, false);
        EXPECT_EQ(c.result, ZORV::net::applyLocation(c.location, &target));
        EXPECT_STREQ(c.host, target.host);
        EXPECT_EQ(c.port, target.port);
        EXPECT_STREQ(c.path, target.path);
        EXPECT_EQ(c.secure, target.secure);
    }
    // A secure target refuses a plain http location, while a form without a scheme inherits the
    // secure one. The second call uses the same target, so it also relies on the refusal having
    // left that target as it was.
    ZORV::net::Target secure = targetAt("s.example", "/", 443, true);
    EXPECT_EQ(ZORV_ERR_HTTP_DOWNGRADE, ZORV::net::applyLocation("http://s.example/", &secure));
    EXPECT_EQ(ZORV_OK, ZORV::net::applyLocation("//s.example/still-secure", &secure));
    EXPECT_TRUE(secure.secure);
    EXPECT_EQ(443, secure.port);
}

}  // namespace
