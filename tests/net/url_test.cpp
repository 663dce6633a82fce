// Splitting stream URLs into host, port, path and Base64 credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file_net/net_file.h"
#include "net/url.h"

namespace {

const char kUntouched[] = "untouched";

// One row of the grammar table. Rows with result 36 expect the presets of split() in host, port,
// path and credentials, hence their port of 4321.
struct UrlCase {
    const char* label;
    std::string url;
    int expected;
    const char* host;  // expected host, or kUntouched
    unsigned short port;
    const char* path;
    const char* auth;  // expected credentials, or kUntouched
    bool isMms;
};

struct Split {
    int rc;
    char host[256];
    char path[256];
    char auth[4096];
    unsigned short port;
    bool isMms;
};

// Fills each output with a value the tests can recognise before parsing, so a comparison
// afterwards also shows what was not written. The flag starts as true because most rows expect
// false, which then proves that the parser cleared it.
Split split(const std::string& url, int hostLimit = 255, int pathLimit = 255, int authLimit = 4096) {
    Split s;
    strcpy(s.host, kUntouched);
    strcpy(s.path, kUntouched);
    strcpy(s.auth, kUntouched);
    s.port = 4321;
    s.isMms = true;
    s.rc = ZORV::NetFile::parseUrl(url.c_str(), s.host, hostLimit, s.auth, authLimit, &s.port, s.path, pathLimit,
                                   &s.isMms);
    return s;
}

TEST(ParseUrlTest, GrammarTable) {
    // Refused rows still expect isMms to be false, so the flag is written even when nothing else
    // is. A port keeps its low 16 bits: 65616 - 65536 = 80, and 123456789012 modulo 65536 is 6676.
    // A colon without digits gives port 0 and not the default. Text right after the digits becomes
    // the path without a slash put before it, as in "abc/x".
    const UrlCase cases[] = {
        {"plain", "http://example.com/stream", 0, "example.com", 80, "/stream", kUntouched, false},
        {"capital scheme, port, query", "HTTP://Example.com:8000/a/b?c=d", 0, "Example.com", 8000, "/a/b?c=d",
         kUntouched, false},
        {"backslash scheme", "http:\\\\host/x", 0, "host", 80, "/x", kUntouched, false},
        {"https defaults to port 443", "https://h/x", 0, "h", 443, "/x", kUntouched, false},
        {"https with backslashes and port", "HTTPS:\\\\h:443/x", 0, "h", 443, "/x", kUntouched, false},
        {"mms", "mms://media.host/live", 0, "media.host", 80, "/live", kUntouched, true},
        {"mms with backslashes, no path", "MmS:\\\\h", 0, "h", 80, "/", kUntouched, true},
        {"no path", "http://h", 0, "h", 80, "/", kUntouched, false},
        {"port, no path", "http://h:8000", 0, "h", 8000, "/", kUntouched, false},
        {"port followed by a space", "http://h:8000 trailing", 0, "h", 8000, "/", kUntouched, false},
        {"port followed by a tab", "http://h:8000\t", 0, "h", 8000, "/", kUntouched, false},
        {"port followed by a line feed", "http://h:8000\n", 0, "h", 8000, "/", kUntouched, false},
        {"space inside the host is refused", "http://my host/x", 36, kUntouched, 4321, kUntouched, kUntouched,
         false},
        {"colon without digits", "http://h:/x", 0, "h", 0, "/x", kUntouched, false},
        {"port beyond 16 bits", "http://h:65616/x", 0, "h", 80, "/x", kUntouched, false},
        {"very long port", "http://h:123456789012/x", 0, "h", 6676, "/x", kUntouched, false},
        {"text between port and slash", "http://h:80abc/x", 0, "h", 80, "abc/x", kUntouched, false},
        {"credentials", "http://user:pw@h:81/p", 0, "h", 81, "/p", "dXNlcjpwdw==", false},
        {"at sign only in the path", "http://h/a@b", 0, "h", 80, "/a@b", kUntouched, false},
        {"empty credentials", "http://@h/", 0, "h", 80, "/", "", false},
        {"credentials keep their control bytes, encoded", "http://u\r\n@h/", 0, "h", 80, "/", "dQ0K", false},
        {"trailing blanks trimmed", "http://h/path  \t\n", 0, "h", 80, "/path", kUntouched, false},
        {"carriage return is not trimmed and refused", "http://h/path\r\n", 36, kUntouched, 4321, kUntouched,
         kUntouched, false},
        {"high bytes are not control bytes", "http://h/caf\xc3\xa9", 0, "h", 80, "/caf\xc3\xa9", kUntouched, false},
        {"unknown scheme", "ftp://h/x", 36, kUntouched, 4321, kUntouched, kUntouched, false},
        {"scheme with one slash", "http:/h/x", 36, kUntouched, 4321, kUntouched, kUntouched, false},
        {"empty", "", 36, kUntouched, 4321, kUntouched, kUntouched, false},
        {"scheme cut short", "htt", 36, kUntouched, 4321, kUntouched, kUntouched, false},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.label);
        Split s = split(c.url);
        // A wrong result code ends the whole test here, so the rows after it do not run; the trace
        // label names the row.
        ASSERT_EQ(s.rc, c.expected);
        EXPECT_STREQ(s.host, c.host);
        EXPECT_STREQ(s.path, c.path);
        EXPECT_STREQ(s.auth, c.auth);
        EXPECT_EQ(s.isMms, c.isMms);
        EXPECT_EQ(s.port, c.port);
    }
}

// Nothing of a URL that holds a line break or another control byte in its
// host, port or path part may reach a request, so such URLs are refused
// before any of it is copied.
TEST(ParseUrlTest, ControlBytesInHostOrPathAreRefused) {
    // Position matters for blanks: the grammar table accepts a tab or line feed that ends the URL
    // after a port, but here text follows the tab, or the line feed stands directly after the
    // host, and both are refused. The bytes 0x01, 0x1f and 0x7f cover both ends of the control
    // range.
    const char* urls[] = {
        "http://h/pa\r\nth",
        "http://h/a\nb",
        "http://h/a\tb",
        "http://h/p\x01",
        "http://h/p\x7f",
        "http://h/p\x1f/q",
        "http://h\r\nX-Injected: 1/p",
        "http://h\n",
        "http://h\r",
        "http://ho\tst/",
        "http://h:80 \r\nX-Injected: 1",
        "http://h:80\rX",
        "http://h:80\tX",
        "http://user:pw@h/x\r\nX-Injected: 1",
    };
    for (const char* url : urls) {
        // PrintToString escapes the control bytes, so the trace of a failing URL stays on one
        // readable line.
        SCOPED_TRACE(testing::PrintToString(std::string(url)));
        Split s = split(url);
        EXPECT_EQ(s.rc, 36);
        EXPECT_STREQ(s.host, kUntouched);
        EXPECT_STREQ(s.path, kUntouched);
        // This matters for the last URL, whose credentials are well formed: the refusal must come
        // before they are encoded.
        EXPECT_STREQ(s.auth, kUntouched);
    }
}

TEST(ParseUrlTest, HostLimitCoversHostPortAndPath) {
    // After the scheme: "h:1/" plus padding; 254 characters fit a limit of 255.
    std::string fits = "http://h:1/" + std::string(250, 'p');
    Split s = split(fits);
    ASSERT_EQ(s.rc, 0);
    // The path is the slash and 250 padding characters.
    EXPECT_EQ(strlen(s.path), 251u);
    // One more character makes 255, which together with a terminator no longer fits the limit of
    // 255.
    EXPECT_EQ(split(fits + "p").rc, 36);
    // This length is checked before the host is copied, unlike the path limit tested further down.
    EXPECT_STREQ(split(fits + "p").host, kUntouched);
    // The credentials do not count.
    EXPECT_EQ(split("http://" + std::string(1000, 'u') + "@h:1/" + std::string(250, 'p')).rc, 0);
    // Trailing blanks count before they are trimmed.
    EXPECT_EQ(split("http://h:1/" + std::string(240, 'p') + std::string(11, ' ')).rc, 36);
}

TEST(ParseUrlTest, PortTakesAtMost255Digits) {
    // 254 zeros and "80": the 255th digit is the "8", the "0" after it opens the path.
    Split s = split("http://h:" + std::string(254, '0') + "80/x", 1024, 255);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.port, 8);
    EXPECT_STREQ(s.path, "0/x");
}

// A path of 21 characters needs 22 bytes with its terminator and fails at a limit of 21, while one
// of 20 characters fits exactly. The host is already filled in when the path is refused, so a
// caller must go by the result code and not by the host.
TEST(ParseUrlTest, PathLimitIsCheckedAfterTheHostIsWritten) {
    Split s = split("http://h/" + std::string(20, 'p'), 255, 21);
    EXPECT_EQ(s.rc, 36);
    EXPECT_STREQ(s.host, "h");
    EXPECT_STREQ(s.path, kUntouched);
    s = split("http://h/" + std::string(19, 'p'), 255, 21);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(std::string(s.path), "/" + std::string(19, 'p'));
    // The default path needs room for "/" and its terminator.
    EXPECT_EQ(split("http://h", 255, 1).rc, 36);
    EXPECT_EQ(split("http://h", 255, 2).rc, 0);
}

TEST(ParseUrlTest, CredentialLimits) {
    // The user information must fit 4096 bytes with its terminator, whether
    // or not it is encoded.
    std::string user4095(4095, 'u');
    char host[256], path[256];
    unsigned short port = 0;
    // Without a credentials buffer nothing is encoded, yet the length is still checked: 4095
    // characters and a terminator fill the 4096 bytes, and the next call adds one character too
    // many.
    EXPECT_EQ(ZORV::NetFile::parseUrl(("http://" + user4095 + "@h/").c_str(), host, 255, nullptr, 0, &port, path,
                                      255, nullptr),
              0);
    EXPECT_EQ(ZORV::NetFile::parseUrl(("http://" + user4095 + "u@h/").c_str(), host, 255, nullptr, 0, &port, path,
                                      255, nullptr),
              36);
    // Base64 turns 3 bytes into 4 characters: 3069 bytes give 4092, which fit the 4096 byte buffer
    // with their terminator.
    Split s = split("http://" + std::string(3069, 'u') + "@h/");
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(strlen(s.auth), 4092u);   // 4 x 1023 groups
    // 3072 bytes give 1024 groups, or 4096 characters, and leave no room for the terminator. The
    // raw text would still have passed its own limit.
    EXPECT_EQ(split("http://" + std::string(3072, 'u') + "@h/").rc, 36);
    // The output limit of the encoding applies: "user:pw" needs 12 + 1.
    EXPECT_EQ(split("http://user:pw@h/", 255, 255, 13).rc, 0);
    Split tight = split("http://user:pw@h/", 255, 255, 12);
    EXPECT_EQ(tight.rc, 36);
    // Host and path are already written when the encoding fails, so filled outputs are no sign of
    // success here either.
    EXPECT_STREQ(tight.host, "h");
    EXPECT_STREQ(tight.path, "/");
}

// Credentials and the MMS flag may be null; host, port and path may not, and a host limit of zero
// or below is refused.
TEST(ParseUrlTest, OptionalOutputsAndBadArguments) {
    char host[64], path[64];
    unsigned short port = 0;
    // The credentials are skipped when there is no buffer for them, and host and port are still
    // found behind the at sign.
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://u:p@h:99/x", host, 64, nullptr, 0, &port, path, 64, nullptr), 0);
    EXPECT_STREQ(host, "h");
    EXPECT_EQ(port, 99);
    // Starts as true so that the false below shows the flag being cleared even for a null URL.
    bool mms = true;
    EXPECT_EQ(ZORV::NetFile::parseUrl(nullptr, host, 64, nullptr, 0, &port, path, 64, &mms), 36);
    EXPECT_FALSE(mms);
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://h/", nullptr, 64, nullptr, 0, &port, path, 64, nullptr), 36);
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://h/", host, 64, nullptr, 0, nullptr, path, 64, nullptr), 36);
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://h/", host, 64, nullptr, 0, &port, nullptr, 64, nullptr), 36);
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://h/", host, 0, nullptr, 0, &port, path, 64, nullptr), 36);
    EXPECT_EQ(ZORV::NetFile::parseUrl("http://h/", host, -5, nullptr, 0, &port, path, 64, nullptr), 36);
}

}  // namespace

namespace {

// Cuts a part out of the URL by its offset and length. A negative start means the part is absent
// and gives "-", which keeps it apart from a part that is present but empty.
std::string part(const std::string& url, int start, int length) {
    return start < 0 ? std::string("-") : url.substr(static_cast<size_t>(start), static_cast<size_t>(length));
}

// The places ZORV_Net_SplitUrl gives, for classifying URLs and for masking
// their passwords.
TEST(SplitUrlTest, PartsStandWhereTheTextHasThem) {
    // For rows with an error the loop compares the result and nothing else, so their remaining
    // columns are fillers.
    struct Case {
        std::string url;
        int result;
        int scheme;
        const char* user;
        const char* password;
        const char* host;
        unsigned short port;
        const char* path;
    };
    const Case cases[] = {
        {"http://h/x", 0, ZORV_NET_SCHEME_HTTP, "-", "-", "h", 80, "/x"},
        {"HTTPS://u:p@w@Radio.Example.:8443/a?b", 0, ZORV_NET_SCHEME_HTTPS, "u:p@w", "p@w", "Radio.Example.", 8443,
         "/a?b"},
        {"https://user@h", 0, ZORV_NET_SCHEME_HTTPS, "user", "-", "h", 443, "-"},
        {"http://:secret@h/", 0, ZORV_NET_SCHEME_HTTP, ":secret", "secret", "h", 80, "/"},
        {"mms://[2001:db8::1]:99/x  ", 0, ZORV_NET_SCHEME_MMS, "-", "-", "2001:db8::1", 99, "/x"},
        {"http://xn--bcher-kva.example/", 0, ZORV_NET_SCHEME_HTTP, "-", "-", "xn--bcher-kva.example", 80, "/"},
        {"http://192.0.2.7:8000", 0, ZORV_NET_SCHEME_HTTP, "-", "-", "192.0.2.7", 8000, "-"},
        {"ftp://h/x", ZORV_ERR_UNSUPPORTED, 0, "-", "-", "-", 0, "-"},
        {"rtsp+tcp://h/x", ZORV_ERR_UNSUPPORTED, 0, "-", "-", "-", 0, "-"},
        {"/local/file.aiff", ZORV_ERR_INVALID_PARAM, 0, "-", "-", "-", 0, "-"},
        {"c:\\file.aiff", ZORV_ERR_INVALID_PARAM, 0, "-", "-", "-", 0, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ZORV_NET_URL parts;
        ASSERT_EQ(c.result, ZORV_Net_SplitUrl(c.url.c_str(), &parts));
        if (c.result != 0) continue;
        EXPECT_EQ(c.scheme, parts.scheme);
        EXPECT_EQ(c.user, part(c.url, parts.userStart, parts.userLength));
        EXPECT_EQ(c.password, part(c.url, parts.passwordStart, parts.passwordLength));
        EXPECT_EQ(c.host, part(c.url, parts.hostStart, parts.hostLength));
        EXPECT_EQ(c.port, parts.port);
        EXPECT_EQ(c.path, part(c.url, parts.pathStart, parts.pathLength));
    }
}

// Only names of letters, digits and hyphens (IDNA A-labels among them),
// dotted IPv4 addresses and bracketed IPv6 addresses are hosts.
TEST(SplitUrlTest, HostsThatAreNotNamesOrAddressesAreRefused) {
    // One dot at the end of a name is accepted in the table above; two are refused here. A label
    // of 64 letters is one over the DNS limit of 63.
    const std::string refused[] = {
        "http:///x", "http://my host/", "http://caf\xc3\xa9.example/", "http://a_b.example/", "http://-a.example/",
        "http://a-.example/", "http://a..b/", "http://a.b../", "http://[::1/", "http://[zz::1]/", "http://[]/",
        "http://" + std::string(64, 'a') + ".example/", "http://" + std::string(254, 'a') + "/",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        ZORV_NET_URL parts;
        EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_SplitUrl(url.c_str(), &parts));
    }
    ZORV_NET_URL parts;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_SplitUrl(nullptr, &parts));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_SplitUrl("http://h/", nullptr));
    // Two labels of exactly 63 letters, the longest a label may be, must pass.
    const std::string longest = "http://" + std::string(63, 'a') + "." + std::string(63, 'b') + "/";
    EXPECT_EQ(ZORV_OK, ZORV_Net_SplitUrl(longest.c_str(), &parts));
}

}  // namespace
