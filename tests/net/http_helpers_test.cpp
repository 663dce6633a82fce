// Status lines, Base64, and the proxy and time-out settings.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "failing_pool.h"
#include "host_global.h"
#include "net/net.h"
#include "plugin_loader.h"

namespace {

// INT_MIN serves as the marker because the table also passes 0 and -3 as real lengths, so neither
// zero nor a small negative number could mean "take the text's size".
const int kOwnLength = INT_MIN;

// The value -1 in protocol or status means the parser must leave that output alone, so a row
// cannot use -1 as a parsed code; the sign row uses -5.
struct StatusCase {
    const char* label;
    std::string line;
    int length;  // kOwnLength: the text's own length
    int expected;
    int protocol;  // -1: not written
    int status;    // -1: not written
};

TEST(StatusLineTest, Table) {
    // A refused line may still have set the protocol: "HTTP/1.1 " returns 36 with protocol 1 and
    // no status. Length 8 on "HTTP/1.1 200 OK" covers just the token, so the space at index 8 is
    // out of reach and nothing is written.
    const StatusCase cases[] = {
        {"ICY", "ICY 200 OK", kOwnLength, 0, 2, 200},
        {"HTTP/1.0", "HTTP/1.0 200 OK", kOwnLength, 0, 0, 200},
        {"HTTP/1.1", "HTTP/1.1 404 Not Found", kOwnLength, 0, 1, 404},
        {"nothing after the code", "HTTP/1.0 200", kOwnLength, 0, 0, 200},
        {"code cut by the length", "HTTP/1.0 2004", 12, 0, 0, 200},
        {"nothing after the code, NUL counted", "HTTP/1.0 200", 13, 0, 0, 200},
        {"protocol in lower case", "http/1.1 200 OK", kOwnLength, 36, -1, -1},
        {"unknown protocol", "HTTP/2 200 OK", kOwnLength, 36, -1, -1},
        {"protocol token alone", "ICY", kOwnLength, 36, -1, -1},
        {"length ends inside the protocol token", "HTTP/1.1 200 OK", 8, 36, -1, -1},
        {"space is the last position", "HTTP/1.1 ", kOwnLength, 36, 1, -1},
        {"two spaces give an empty code", "HTTP/1.1  200 OK", kOwnLength, 0, 1, 0},
        {"sign accepted", "HTTP/1.1 -5 x", kOwnLength, 0, 1, -5},
        {"plus sign", "HTTP/1.1 +7 x", kOwnLength, 0, 1, 7},
        {"digits up to the first other character", "HTTP/1.1 2x0 y", kOwnLength, 0, 1, 2},
        {"leading tab", "HTTP/1.1 \t301 x", kOwnLength, 0, 1, 301},
        {"overlong code held at the int range", "HTTP/1.1 99999999999 x", kOwnLength, 0, 1, INT_MAX},
        {"zero length", "ICY 200 OK", 0, 36, -1, -1},
        {"negative length", "ICY 200 OK", -3, 36, -1, -1},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The parser writes terminators into its input, so each row hands it a copy and leaves the
        // const table as it was.
        std::string line = c.line;
        int protocol = -1, status = -1;
        // size() leaves out the terminating NUL: "HTTP/1.0 200" passes 12 here, while the row that
        // counts the NUL asks for 13 itself.
        int length = c.length == kOwnLength ? static_cast<int>(line.size()) : c.length;
        EXPECT_EQ(ZORV_Net_ParseHTTPStatus(&line[0], length, &protocol, &status), c.expected);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(status, c.status);
    }
}

TEST(StatusLineTest, TokensAreTerminatedInPlace) {
    char line[] = "HTTP/1.1 302 Found";
    int protocol = 0, status = 0;
    ASSERT_EQ(ZORV_Net_ParseHTTPStatus(line, static_cast<int>(strlen(line)), &protocol, &status), 0);
    // The literal is split after "\0" because "\0302" would be read as the octal escape \030
    // followed by '2'. Both sides are 19 bytes, so the comparison takes in the two replaced spaces
    // and the final NUL.
    EXPECT_EQ(memcmp(line, "HTTP/1.1\0" "302\0" "Found", sizeof(line)), 0);
    EXPECT_EQ(ZORV_Net_ParseHTTPStatus(nullptr, 5, &protocol, &status), 36);
    EXPECT_EQ(ZORV_Net_ParseHTTPStatus(line, 5, nullptr, &status), 36);
    EXPECT_EQ(ZORV_Net_ParseHTTPStatus(line, 5, &protocol, nullptr), 36);
}

std::string base64(const std::string& text, int limit, int* rc) {
    // The buffer is four bytes longer than the limit and filled with '#', so a write just past the
    // limit shows up. A negative limit counts as 0 for the size only, since the cast would
    // otherwise wrap to a huge number; the encoder still gets the limit unchanged.
    std::string out(static_cast<size_t>(limit > 0 ? limit : 0) + 4, '#');
    *rc = ZORV_Net_EncodeBase64(text.c_str(), &out[0], limit);
    return out;
}

TEST(Base64Test, KnownValuesAndPadding) {
    // Bytes above 0x7f must go in as unsigned values: ff fe splits into the six-bit groups 63, 63
    // and 56, giving "//4" and one '=' as padding.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
        {"\x80\x7f\x01", "gH8B"}, {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        int rc = -1;
        std::string out = base64(c.first, 64, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(out.c_str(), c.second.c_str());
    }
}

// "foobar" encodes to 8 characters and so needs a limit of 9. With 8 all the characters are
// written but no terminator, and the result is 36; with 5 the output stops after "Zm9vY".
TEST(Base64Test, OutputLimitCountsTheTerminator) {
    struct Case {
        const char* text;
        int limit;
        int expected;
        const char* stored;  // the characters written, in front of untouched '#'
    };
    const Case cases[] = {
        {"foobar", 9, 0, "Zm9vYmFy"},   {"foobar", 8, 36, "Zm9vYmFy#"}, {"foobar", 5, 36, "Zm9vY#"},
        {"f", 5, 0, "Zg=="},            {"f", 4, 36, "Zg==#"},          {"f", 3, 36, "Zg=#"},
        {"", 1, 0, ""},                 {"", 0, 36, "#"},               {"abc", -1, 36, "#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " limit " + std::to_string(c.limit));
        int rc = -1;
        std::string out = base64(c.text, c.limit, &rc);
        EXPECT_EQ(rc, c.expected);
        if (c.expected == 0) {
            EXPECT_STREQ(out.c_str(), c.stored);
        } else {
            // A refused call leaves no terminator, so only the prefix is compared. The '#' that
            // ends each failing row's text proves that the byte at the limit was not touched.
            EXPECT_EQ(out.substr(0, strlen(c.stored)), c.stored);
        }
    }
    char out[8];
    EXPECT_EQ(ZORV_Net_EncodeBase64(nullptr, out, 8), 36);
    EXPECT_EQ(ZORV_Net_EncodeBase64("a", nullptr, 8), 36);
}

// The encoder agrees with the system's base64 tool on random texts.
TEST(Base64Test, AgreesWithTheBase64Tool) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zorv-base64-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/input";
    // The fixed seed produces the same texts on every run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 40; round++) {
        std::string text(random() % 200 + 1, '\0');
        // Values run from 1 to 255. Zero is left out because the encoder takes a C string and
        // would stop there, while the tool would encode the whole file.
        for (char& c : text) c = static_cast<char>(random() % 255 + 1);
        FILE* file = fopen(input.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        // -w0 turns off the tool's line wrapping; longer texts would otherwise come back with
        // newlines that the encoder does not produce.
        FILE* tool = popen(("base64 -w0 " + input).c_str(), "r");
        ASSERT_NE(tool, nullptr);
        std::string expected;
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), tool)) > 0) expected.append(chunk, n);
        // The exit status is checked before the output is used, so a missing or failing tool is
        // reported as such and not as an encoding mismatch.
        ASSERT_EQ(pclose(tool), 0);
        std::string out(expected.size() + 1, '#');
        ASSERT_EQ(ZORV_Net_EncodeBase64(text.c_str(), &out[0], static_cast<int>(out.size())), 0);
        EXPECT_STREQ(out.c_str(), expected.c_str()) << "round " << round;
        // One byte less and the terminator does not fit.
        EXPECT_EQ(ZORV_Net_EncodeBase64(text.c_str(), &out[0], static_cast<int>(expected.size())), 36);
    }
    // The file goes first, as rmdir removes only empty directories.
    unlink(input.c_str());
    rmdir(dir);
}

// The settings are globals that outlive a single test, while their blocks come from the pool of
// this fixture's host, so they must be given back before the host goes away.
class ProxyTest : public ::testing::Test {
protected:
    // Runs while host_ still exists. Only the proxy is cleared here, so a test that sets anything
    // else held in the pool has to clear it itself or the block count fails.
    void TearDown() override {
        EXPECT_EQ(ZORV_Net_SetProxy(""), 0);
        EXPECT_EQ(host_.pool().bytesInUse, 0) << "proxy settings left blocks in the pool";
    }
    // Keeps null apart from empty, and avoids building a std::string from a null pointer: "@h:2"
    // must give "" as its credentials, "proxy.local" must give "(null)".
    static std::string text(const char* value) { return value ? value : "(null)"; }
    zorvhost::HostGlobal host_;
};

TEST_F(ProxyTest, SettingTable) {
    struct Case {
        const char* proxy;
        const char* hostname;
        int port;
        const char* auth;
    };
    const Case cases[] = {
        {"proxy.local:3128", "proxy.local", 3128, nullptr},
        {"proxy.local", "proxy.local", 80, nullptr},
        {"user:pass@proxy:8080", "proxy", 8080, "dXNlcjpwYXNz"},
        {"http://proxy:3128", "http", 0, nullptr},
        {"a@b@c:1", "b@c", 1, "YQ=="},
        {"@h:2", "h", 2, ""},
        {":8080", "", 8080, nullptr},
        {"h:99999", "h", 99999, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        // Each row is set over the one before without clearing, so blocks lost in a replacement
        // are caught by the pool count in TearDown.
        ASSERT_EQ(ZORV_Net_SetProxy(c.proxy), 0);
        EXPECT_EQ(text(ZORV_Net_ProxyString), c.proxy);
        EXPECT_EQ(text(ZORV_Net_ProxyHostname), text(c.hostname));
        EXPECT_EQ(ZORV_Net_ProxyPort, c.port);
        EXPECT_EQ(text(ZORV_Net_ProxyAuth), text(c.auth));
    }
    ASSERT_EQ(ZORV_Net_SetProxy(""), 0);
    EXPECT_EQ(ZORV_Net_ProxyString, nullptr);
    EXPECT_EQ(ZORV_Net_ProxyHostname, nullptr);
    EXPECT_EQ(ZORV_Net_ProxyAuth, nullptr);
    EXPECT_EQ(ZORV_Net_ProxyPort, 0);
    EXPECT_EQ(ZORV_Net_SetProxy(nullptr), 36);
}

// Credentials whose Base64 form needs more than 4094 characters are refused;
// what was stored before stays, and no proxy is in use.
TEST_F(ProxyTest, OverlongCredentialsAreRefused) {
    std::string fits = std::string(3069, 'c') + "@h:1";   // 4092 characters encoded
    ASSERT_EQ(ZORV_Net_SetProxy(fits.c_str()), 0);
    EXPECT_EQ(strlen(ZORV_Net_ProxyAuth), 4092u);
    // Padding rounds up to whole groups of four, so 3070 characters would already encode to 4096;
    // 3069 (1023 groups of three) is the longest that fits.
    std::string tooLong = std::string(3072, 'c') + "@h:1";  // 4096 characters
    EXPECT_EQ(ZORV_Net_SetProxy(tooLong.c_str()), 36);
    // The refused text itself replaces the earlier proxy string, while hostname and credentials
    // become null, so a set ProxyString alone does not mean that a proxy is in use.
    EXPECT_EQ(text(ZORV_Net_ProxyString), tooLong);
    EXPECT_EQ(ZORV_Net_ProxyHostname, nullptr);
    EXPECT_EQ(ZORV_Net_ProxyAuth, nullptr);
}

TEST_F(ProxyTest, GetProxyCopiesCutAndTerminated) {
    ASSERT_EQ(ZORV_Net_SetProxy("user:pw@proxy.example:3128"), 0);
    struct Case {
        int length;
        const char* expected;
    };
    // The text has 26 characters, so 27 is the smallest length that holds it whole; 26 loses the
    // last digit to the terminator, and 1 leaves room for the terminator only.
    for (const Case& c : {Case{64, "user:pw@proxy.example:3128"}, Case{27, "user:pw@proxy.example:3128"},
                          Case{26, "user:pw@proxy.example:312"}, Case{5, "user"}, Case{1, ""}}) {
        SCOPED_TRACE(c.length);
        char buffer[80];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(ZORV_Net_GetProxy(buffer, c.length), 0);
        EXPECT_STREQ(buffer, c.expected);
        // The byte just past the given length must still be the filler, so lengths in this table
        // have to stay below the buffer's 80.
        EXPECT_EQ(buffer[c.length], '#');
    }
    char untouched[4] = "abc";
    // A zero length or a null buffer is not an error: the call returns 0 and writes nothing. With
    // no proxy set, a usable buffer receives the empty string.
    EXPECT_EQ(ZORV_Net_GetProxy(untouched, 0), 0);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(ZORV_Net_GetProxy(nullptr, 10), 0);
    ASSERT_EQ(ZORV_Net_SetProxy(""), 0);
    EXPECT_EQ(ZORV_Net_GetProxy(untouched, 4), 0);
    EXPECT_STREQ(untouched, "");
}

// Out of memory at any step: 40, and nothing that is not held by a setting
// stays allocated (clearing the settings afterwards returns every block).
TEST(ProxyMemoryTest, EveryAllocationFailureGives40) {
    for (const char* proxy : {"user:pass@proxy:8080", "proxy:8080"}) {
        SCOPED_TRACE(proxy);
        zorvtest::SweepResult sweep = zorvtest::sweepAllocationFailures([&](zorvtest::FailingPool& pool, int) {
            int rc = ZORV_Net_SetProxy(proxy);
            // Judged before the clearing call below, which would itself reset the hostname and
            // hide what the failed call left behind.
            bool ok = pool.failed() ? rc == 40 && ZORV_Net_ProxyHostname == nullptr : rc == 0;
            ZORV_Net_SetProxy("");
            return ok;
        });
        // Requires at least three failing runs for each proxy, also the one without credentials,
        // so a sweep in which nothing failed cannot pass.
        EXPECT_GE(sweep.failingRuns, 3);
    }
}

TEST(TimeoutTest, StoredWithoutRangeCheck) {
    // Checks the initial value, so it relies on no earlier test in this process having left
    // another time-out; the saved value is put back at the end for the same reason.
    EXPECT_EQ(ZORV_Net_Timeout, 5000);
    int saved = ZORV_Net_Timeout;
    for (int value : {0, 1, 250, -1, INT_MAX}) {
        EXPECT_EQ(ZORV_Net_SetTimeout(value), 0);
        // 12345 is not among the values set, so a getter that returns 0 without writing is
        // noticed.
        int read = 12345;
        EXPECT_EQ(ZORV_Net_GetTimeout(&read), 0);
        EXPECT_EQ(read, value);
        EXPECT_EQ(ZORV_Net_Timeout, value);
    }
    EXPECT_EQ(ZORV_Net_GetTimeout(nullptr), 36);
    ZORV_Net_SetTimeout(saved);
}

// The trust anchor is kept as given (a copy in the pool) until it is removed;
// reading it back cuts like the proxy text does.
TEST_F(ProxyTest, TrustAnchorIsKeptCopiedAndRemoved) {
    std::string path = "/etc/zorv/private-ca.pem";
    ASSERT_EQ(ZORV_Net_SetTrustAnchor(path.c_str()), 0);
    // Changing the caller's string after the call shows that the setting does not point into it.
    path[0] = 'X';
    EXPECT_STREQ(ZORV_Net_TrustAnchor, "/etc/zorv/private-ca.pem");
    char buffer[64];
    EXPECT_EQ(ZORV_Net_GetTrustAnchor(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "/etc/zorv/private-ca.pem");
    // A length of 5 includes the terminator, which leaves four characters: "/etc".
    EXPECT_EQ(ZORV_Net_GetTrustAnchor(buffer, 5), 0);
    EXPECT_STREQ(buffer, "/etc");
    ASSERT_EQ(ZORV_Net_SetTrustAnchor("/srv/anchors"), 0);
    EXPECT_STREQ(ZORV_Net_TrustAnchor, "/srv/anchors");
    // Null is refused and keeps the current anchor; only the empty string removes it. That removal
    // is also needed before TearDown counts the pool's blocks.
    EXPECT_EQ(ZORV_Net_SetTrustAnchor(nullptr), 36);
    EXPECT_STREQ(ZORV_Net_TrustAnchor, "/srv/anchors");
    ASSERT_EQ(ZORV_Net_SetTrustAnchor(""), 0);
    EXPECT_EQ(ZORV_Net_TrustAnchor, nullptr);
    EXPECT_EQ(ZORV_Net_GetTrustAnchor(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(TrustAnchorMemoryTest, AFailedCopyRemovesTheAnchor) {
    zorvtest::SweepResult sweep = zorvtest::sweepAllocationFailures([&](zorvtest::FailingPool& pool, int) {
        int rc = ZORV_Net_SetTrustAnchor("/srv/anchors/ca.pem");
        bool ok = pool.failed() ? rc == 40 && ZORV_Net_TrustAnchor == nullptr : rc == 0;
        ZORV_Net_SetTrustAnchor("");
        return ok;
    });
    // Exactly one failing run, as setting an anchor asks the pool for a single block; another
    // allocation in the setter would change this number.
    EXPECT_EQ(sweep.failingRuns, 1);
}

// The engine finds the settings and the socket layer under their plain names.
TEST(NetExportsTest, PlainNamesAreVisibleInTheLibrary) {
    // RTLD_NOW resolves every function at load, so an undefined one fails here and not at its
    // first call. RTLD_LOCAL keeps the library's names out of the global scope, and they are
    // looked up through the handle.
    void* library = dlopen(zorvhost::PluginLoader::defaultPath(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // The entries starting with _ZN are mangled C++ names that encode the parameter types, so
    // changing one of those signatures breaks the lookup even if the method keeps its name.
    for (const char* name :
         {"ZORV_Net_ProxyString", "ZORV_Net_ProxyHostname", "ZORV_Net_ProxyPort", "ZORV_Net_ProxyAuth",
          "ZORV_Net_Timeout", "ZORV_Net_ParseHTTPStatus", "ZORV_Net_EncodeBase64", "ZORV_Net_SetProxy",
          "ZORV_Net_GetProxy", "ZORV_Net_SetTimeout", "ZORV_Net_GetTimeout", "ZORV_Net_TrustAnchor",
          "ZORV_Net_SetTrustAnchor", "ZORV_Net_GetTrustAnchor", "ZORV_OS_Net_Init",
          "ZORV_OS_Net_Shutdown", "ZORV_OS_Net_Connect", "ZORV_OS_Net_Close", "ZORV_OS_Net_Write",
          "ZORV_OS_Net_Read", "ZORV_OS_Net_ReadLine", "_ZN4ZORV7NetFile8parseUrlEPKcPciS3_iPtS3_iPb",
          "_ZN4ZORV8Metadata6addTagEiPKcPvji" "b", "_ZN4ZORV8Metadata6getTagEPKciP8ZORV_TAG"}) {
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    }
    dlclose(library);
}

}  // namespace
