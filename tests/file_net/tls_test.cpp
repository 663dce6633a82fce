// https streams: verified TLS to a TLS server of the test's own on loopback
// (OpenSSL, with certificates the openssl command makes), in front of the
// scriptable HTTP server. Failures of trust, of the handshake and of the
// connection, mid-stream key updates and renegotiation, redirects across
// schemes and CONNECT tunnels through a proxy.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "clock.h"
#include "icecast.h"
#include "net_fixture.h"
#include "os_calls_swap.h"
#include "program_run.h"
#include "temp_dir.h"
#include "tls_test_server.h"

namespace zorvtest {
namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";
// Generous: a handshake under memcheck takes a good part of a second.
const int kTimeoutMs = 8000;
// For the cases that wait for the time-out to pass.
const int kShortTimeoutMs = 1000;

// Sound compared without printing all of it when it differs.
::testing::AssertionResult sameBytes(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) at++;
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at byte " << at;
}

double secondsSince(zorvtest::Clock::time_point start) { return zorvtest::msSince(start) / 1000.0; }

class TlsTest : public NetFileTest {
protected:
    TlsTest() {
        ZORV_Net_SetTimeout(kTimeoutMs);
        ZORV_Net_SetTrustAnchor(sharedTestCertificates().caFile().c_str());
    }
    ~TlsTest() override { ZORV_Net_SetTrustAnchor(""); }

    // A TLS server in front of `server` with the good certificate unless
    // the options name another.
    TlsFront& front(TlsFrontOptions options = TlsFrontOptions()) {
        if (options.identity.certificate.empty()) options.identity = sharedTestCertificates().good;
        front_.reset(new TlsFront(server.port(), options));
        EXPECT_TRUE(front_->ok());
        return *front_;
    }

    std::unique_ptr<TlsFront> front_;
};

// Every way a certificate can be refused gives 53 before a single byte of the
// request is sent; the backend is never even contacted. The reason tells
// the ways apart. A name is taken from the subjectAltName only: a CN naming
// the host does not make up for its absence, not even one that a CA whose
// names are constrained slips past its constraints.
TEST_F(TlsTest, UnverifiedCertificatesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        TlsIdentity identity;
        const char* host;
        bool anchor;
        int reason;
    };
    const TestCertificates& certificates = sharedTestCertificates();
    const Case cases[] = {
        {"self-signed", certificates.selfSigned, "127.0.0.1", true, ZORV_CERT_REFUSAL_UNTRUSTED},
        {"expired", certificates.expired, "127.0.0.1", true, ZORV_CERT_REFUSAL_NOT_VALID_NOW},
        {"another address", certificates.wrongName, "127.0.0.1", true, ZORV_CERT_REFUSAL_OTHER_HOST},
        {"another name", certificates.wrongName, "localhost", true, ZORV_CERT_REFUSAL_OTHER_HOST},
        {"CA not in the system store", certificates.good, "127.0.0.1", false, ZORV_CERT_REFUSAL_UNTRUSTED},
        {"CN only", certificates.commonNameOnly, "localhost", true, ZORV_CERT_REFUSAL_NAMES_NO_HOST},
        {"CN only, address", certificates.commonNameOnly, "127.0.0.1", true, ZORV_CERT_REFUSAL_NAMES_NO_HOST},
        {"CN only from a constrained CA", certificates.constrainedCommonNameOnly, "localhost", true,
         ZORV_CERT_REFUSAL_NAMES_NO_HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZORV_Net_SetTrustAnchor(c.anchor ? certificates.caFile().c_str() : "");
        TlsFrontOptions options;
        options.identity = c.identity;
        TlsFront& tls = front(options);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZORV_ERR_NET_TLS_CERTIFICATE,
                  openUrl("https://" + std::string(c.host) + ":" + std::to_string(tls.port()) + "/live"));
        int reason = -1;
        EXPECT_EQ(ZORV_OK, ZORV_Net_GetCertificateRefusal(&reason));
        EXPECT_EQ(c.reason, reason);
        EXPECT_LT(secondsSince(start), kTimeoutMs / 1000.0);
        EXPECT_EQ(1, tls.connections());
        EXPECT_EQ(0u, tls.bytesFromClients());
        EXPECT_EQ(0, server.connectionCount());
        file.close();
    }
    // The reason belongs to the last opening: one that succeeds has none.
    ZORV_Net_SetTrustAnchor(certificates.caFile().c_str());
    server.add(ServerScript().send(kOk + "x"));
    TlsFront& good = front();
    ASSERT_EQ(ZORV_OK, openUrl(good.url("/live")));
    int reason = -1;
    EXPECT_EQ(ZORV_OK, ZORV_Net_GetCertificateRefusal(&reason));
    EXPECT_EQ(ZORV_CERT_REFUSAL_NONE, reason);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, ZORV_Net_GetCertificateRefusal(nullptr));
}

// The certificate is for localhost, 127.0.0.1 and ::1: the name and the
// address both match it, with the anchor as a file or as a hashed directory.
TEST_F(TlsTest, VerifiedServerGivesTheExactBody) {
    const std::string body = patternBytes(70000, 3);
    for (const std::string& anchor : {sharedTestCertificates().caFile(), sharedTestCertificates().caDirectory()}) {
        for (const char* name : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(anchor + " " + name);
            ZORV_Net_SetTrustAnchor(anchor.c_str());
            server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 70000"}) + body));
            TlsFront& tls = front();
            ASSERT_EQ(ZORV_OK, openUrl("https://" + std::string(name) + ":" + std::to_string(tls.port()) + "/live"));
            EXPECT_EQ(200, file.httpStatus);
            int result = 0;
            EXPECT_TRUE(sameBytes(body, readAll(&result)));
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
            file.close();
        }
    }
}

// An IPv6 literal is checked against the certificate's IPv6 address; the
// backslash form of the scheme is the same https.
TEST_F(TlsTest, Ipv6LiteralAndBackslashSchemeAreVerifiedToo) {
    server.setChooser([](int) { return ServerScript().send(kOk + "secure"); });
    TlsFrontOptions options;
    options.ipv6 = true;
    TlsFront& six = front(options);
    ASSERT_EQ(ZORV_OK, openUrl(six.url("/live")));
    int result = 0;
    EXPECT_EQ("secure", readAll(&result));
    EXPECT_EQ(0u, server.request(0).find("GET /live HTTP/1.1\r\nHost: [::1]:" + std::to_string(six.port()) + "\r\n"))
        << server.request(0);
    file.close();

    options.ipv6 = false;
    options.identity = sharedTestCertificates().wrongName;
    TlsFront& other = front(options);
    EXPECT_EQ(ZORV_ERR_NET_TLS_CERTIFICATE, openUrl("https:\\\\" + other.hostPort() + "/live"));
    file.close();
    TlsFront& good = front();
    ASSERT_EQ(ZORV_OK, openUrl("HTTPS:\\\\" + good.hostPort() + "/live"));
    EXPECT_EQ("secure", readAll(&result));
}

// Every name resolves to 127.0.0.1 (numeric addresses as ever), so that
// names no resolver here knows reach the TLS layer.
int loopbackForEveryName(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    auto real = realCall(&ZORV::OsCalls::getaddrinfo);
    if (hints && (hints->ai_flags & AI_NUMERICHOST)) return real(host, service, hints, result);
    return real("127.0.0.1", service, hints, result);
}

// One trailing dot (the DNS root) is dropped before SNI and the name check;
// a host that is no LDH name is never sent as SNI: nothing of the handshake
// goes out. An A-label is an LDH name and goes out as SNI (this certificate
// does not name it).
TEST_F(TlsTest, ServerNamesAreLdhNamesWithoutTheTrailingDot) {
    auto resolver = swapCall(&ZORV::OsCalls::getaddrinfo, &loopbackForEveryName);
    server.setChooser([](int) { return ServerScript().send(kOk + "secure"); });
    struct Case {
        std::string host;
        int expected;
    };
    const Case cases[] = {
        {"localhost.", ZORV_OK},
        {"LocalHost", ZORV_OK},
        {"xn--bcher-kva.invalid", ZORV_ERR_NET_TLS_CERTIFICATE},
        {"localhost..", ZORV_ERR_INVALID_PARAM},
        {"bad host", ZORV_ERR_INVALID_PARAM},
        {"caf\xc3\xa9.invalid", ZORV_ERR_INVALID_PARAM},
        {"a..invalid", ZORV_ERR_INVALID_PARAM},
        {"-a.invalid", ZORV_ERR_INVALID_PARAM},
        {"a-.invalid", ZORV_ERR_INVALID_PARAM},
        {"under_score.invalid", ZORV_ERR_INVALID_PARAM},
        {"*.invalid", ZORV_ERR_INVALID_PARAM},
        {std::string(64, 'a') + ".invalid", ZORV_ERR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TlsFront& tls = front();
        EXPECT_EQ(c.expected, openUrl("https://" + c.host + ":" + std::to_string(tls.port()) + "/live"));
        if (c.expected == ZORV_OK) {
            int result = 0;
            EXPECT_EQ("secure", readAll(&result));
        }
        file.close();
        tls.stop();
        EXPECT_EQ(c.expected == ZORV_ERR_INVALID_PARAM ? 0 : 1, tls.clientHellos());
    }
    // 63 characters make a label.
    TlsFront& tls = front();
    EXPECT_EQ(ZORV_ERR_NET_TLS_CERTIFICATE,
              openUrl("https://" + std::string(63, 'a') + ".invalid:" + std::to_string(tls.port()) + "/live"));
}

// OpenSSL's error queue is per thread, and the host's thread is the
// library's: what the host left there is there afterwards, entry for entry,
// whatever an https stream did on the thread (a verified stream read and
// closed, a refused certificate, a new trust anchor, whose loading empties
// OpenSSL's queue by itself).
TEST_F(TlsTest, HostsOpenSslErrorQueueIsLeftAsItWas) {
    const TestCertificates& certificates = sharedTestCertificates();
    struct Case {
        const char* name;
        TlsIdentity identity;
        std::string anchor;
        int expected;
    };
    const Case cases[] = {
        {"verified, read and closed", certificates.good, certificates.caFile(), ZORV_OK},
        {"refused", certificates.wrongName, certificates.caFile(), ZORV_ERR_NET_TLS_CERTIFICATE},
        {"a new anchor", certificates.good, certificates.caDirectory(), ZORV_OK},
        {"a new anchor, refused", certificates.selfSigned, certificates.caFile(), ZORV_ERR_NET_TLS_CERTIFICATE},
        {"an anchor that cannot be read", certificates.good, certificates.directory() + "/none.pem",
         ZORV_ERR_NET_TLS_CERTIFICATE},
    };
    server.setChooser([](int) { return ServerScript().send(kOk + "secure"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZORV_Net_SetTrustAnchor(c.anchor.c_str());
        TlsFrontOptions options;
        options.identity = c.identity;
        TlsFront& tls = front(options);
        ERR_clear_error();
        const int firstLine = __LINE__ + 1;
        ERR_raise_data(ERR_LIB_USER, 77, "the host's own entry %d", 7);
        const int secondLine = __LINE__ + 1;
        ERR_raise(ERR_LIB_SYS, ENOENT);

        EXPECT_EQ(c.expected, openUrl(tls.url("/live")));
        if (c.expected == ZORV_OK) {
            int result = 0;
            EXPECT_EQ("secure", readAll(&result));
        }
        file.close();

        const char* path = nullptr;
        const char* text = nullptr;
        int line = 0;
        int flags = 0;
        EXPECT_EQ(ERR_PACK(ERR_LIB_USER, 0, 77), ERR_get_error_all(&path, &line, nullptr, &text, &flags));
        EXPECT_STREQ(__FILE__, path);
        EXPECT_EQ(firstLine, line);
        ASSERT_TRUE(text && (flags & ERR_TXT_STRING));
        EXPECT_STREQ("the host's own entry 7", text);
        unsigned long second = ERR_get_error_all(&path, &line, nullptr, nullptr, nullptr);
        EXPECT_TRUE(ERR_SYSTEM_ERROR(second));
        EXPECT_EQ(ENOENT, ERR_GET_REASON(second));
        EXPECT_EQ(secondLine, line);
        EXPECT_EQ(0ul, ERR_get_error());
    }
}

// A trust anchor that is neither a regular file nor a directory is never
// read: a FIFO no one writes to would hold the opening (and, read under a
// lock, every other https opening of the process) for good. Within a
// directory, a FIFO under a hashed name is passed over.
TEST_F(TlsTest, TrustAnchorThatIsNoFileOrDirectoryIsRefusedAtOnce) {
    TempDir scratch;
    const std::string fifo = scratch.file("anchor.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string withFifo = scratch.file("anchors");
    const std::string copy = "cp -r '" + sharedTestCertificates().caDirectory() + "' '" + withFifo + "'";
    ASSERT_EQ(0, system(copy.c_str()));
    ASSERT_EQ(0, mkfifo((withFifo + "/0123abcd.0").c_str(), 0600));
    std::ofstream(scratch.file("empty.pem")) << "no certificate here\n";
    struct Case {
        std::string anchor;
        int expected;
    };
    const Case cases[] = {
        {fifo, ZORV_ERR_NET_TLS_CERTIFICATE},
        {"/dev/null", ZORV_ERR_NET_TLS_CERTIFICATE},
        {scratch.file("missing.pem"), ZORV_ERR_NET_TLS_CERTIFICATE},
        {scratch.file("empty.pem"), ZORV_ERR_NET_TLS_CERTIFICATE},
        {withFifo, ZORV_OK},
    };
    // The refusals come at once; the time-out only bounds the test.
    const int timeoutMs = 5000;
    server.setChooser([](int) { return ServerScript().send(kOk + "secure"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anchor);
        ZORV_Net_SetTrustAnchor(c.anchor.c_str());
        ZORV_Net_SetTimeout(timeoutMs);
        TlsFront& tls = front();
        auto start = std::chrono::steady_clock::now();
        // On a thread of its own, so that an opening stuck on the FIFO can
        // be freed (by a writer) and the test fails instead of hanging.
        int reason = -1;
        std::future<int> opening = std::async(std::launch::async, [&] {
            int rc = openUrl(tls.url("/live"));
            ZORV_Net_GetCertificateRefusal(&reason);
            return rc;
        });
        if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the opening waits on the FIFO";
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(c.expected, opening.get());
        if (c.expected != ZORV_OK) {
            EXPECT_LT(secondsSince(start), timeoutMs / 1000.0);
            EXPECT_EQ(ZORV_CERT_REFUSAL_ANCHOR, reason);
            EXPECT_EQ(0, tls.clientHellos());
        }
        file.close();
    }
}

// A file system that does not answer (here: the anchor's stat never
// returns until released) costs each opening no more than its time-out,
// two at once no more than one, and no other https opening waits for it.
// The stand-in stays in the OS call table once put there (it passes every
// other path on): a reading thread may still be in the table's calls when
// the test ends, and putting the real call back then would race with it.
class StalledAnchor {
public:
    static StalledAnchor& instance() {
        static StalledAnchor stall;
        static bool installed = (ZORV_OS_Calls()->stat = &StalledAnchor::stat, true);
        (void)installed;
        return stall;
    }
    void stall(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        released_ = false;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    static int stat(const char* path, struct stat* info) {
        StalledAnchor& self = instance();
        {
            std::unique_lock<std::mutex> lock(self.mutex_);
            if (path == self.path_) {
                self.waiting_++;
                self.changed_.wait(lock, [&] { return self.released_; });
                self.waiting_--;
            }
        }
        return realCall(&ZORV::OsCalls::stat)(path, info);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string path_;
    bool released_ = true;
    int waiting_ = 0;
};

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 8, "Threads:") == 0) return atoi(line.c_str() + 8);
    }
    return -1;
}

TEST_F(TlsTest, HungTrustAnchorCostsOnlyTheTimeOutAndHoldsNoOtherOpening) {
    TempDir scratch;
    const std::string hung = scratch.file("hung.pem");
    ASSERT_EQ(0, system(("cp '" + sharedTestCertificates().caFile() + "' '" + hung + "'").c_str()));
    server.setChooser([](int) { return ServerScript().send(kOk + "secure"); });
    TlsFront& tls = front();
    // The context for the CA file is the one cached when the anchor hangs.
    ZORV_Net_SetTrustAnchor(sharedTestCertificates().caFile().c_str());
    ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live")));
    file.close();
    const int threadsBefore = threadsOfThisProcess();
    StalledAnchor& anchor = StalledAnchor::instance();
    anchor.stall(hung);
    {
        const int timeoutMs = 2000;
        ZORV_Net_SetTimeout(timeoutMs);
        ZORV_Net_SetTrustAnchor(hung.c_str());
        auto start = std::chrono::steady_clock::now();
        std::future<int> other = std::async(std::launch::async, [&] {
            ZORV::NetFile stream;
            return stream.open(tls.url("/live").c_str(), 0, false, nullptr);
        });
        EXPECT_EQ(ZORV_ERR_NET_TLS_CERTIFICATE, openUrl(tls.url("/live")));
        EXPECT_EQ(ZORV_ERR_NET_TLS_CERTIFICATE, other.get());
        double waited = secondsSince(start);
        EXPECT_GE(waited, timeoutMs / 1000.0 * 0.9);
        EXPECT_LT(waited, 2 * timeoutMs / 1000.0);
        int reason = -1;
        ZORV_Net_GetCertificateRefusal(&reason);
        EXPECT_EQ(ZORV_CERT_REFUSAL_ANCHOR, reason);
        EXPECT_EQ(2, anchor.waiting());
        file.close();

        // The readings still hang; another anchor opens at once.
        ZORV_Net_SetTrustAnchor(sharedTestCertificates().caFile().c_str());
        start = std::chrono::steady_clock::now();
        ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live")));
        int result = 0;
        EXPECT_EQ("secure", readAll(&result));
        EXPECT_LT(secondsSince(start), timeoutMs / 1000.0);
        file.close();

        // Once the file system answers, the readings end by themselves.
        anchor.release();
        for (int waitedMs = 0; threadsOfThisProcess() > threadsBefore && waitedMs < 10000; waitedMs += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(threadsBefore, threadsOfThisProcess());
    }
}

TEST_F(TlsTest, RequestTravelsInsideTheTunnelExactly) {
    server.add(ServerScript().send(kOk + "x"));
    TlsFront& tls = front();
    ASSERT_EQ(ZORV_OK, openUrl("https://alice:pw@" + tls.hostPort() + "/radio?id=7"));
    EXPECT_EQ("GET /radio?id=7 HTTP/1.1\r\nHost: " + tls.hostPort() + "\r\nUser-Agent: ZORV/4.83\r\nIcy-MetaData:1\r\n"
              "Authorization: Basic " + basicCredentials("alice", "pw") + "\r\nConnection: close\r\n\r\n",
              server.request(0));
}

TEST_F(TlsTest, PlainHttpOnTheTlsPortGives52) {
    server.add(ServerScript::withoutRequest().send(responseHead("HTTP/1.1 400 Bad Request", {"Content-Length: 0"})));
    EXPECT_EQ(ZORV_ERR_NET_TLS_HANDSHAKE, openUrl("https://" + server.hostPort() + "/live"));
}

TEST_F(TlsTest, StalledHandshakeGives48WithinTheTimeOut) {
    TlsFrontOptions options;
    options.stallHandshake = true;
    TlsFront& tls = front(options);
    ZORV_Net_SetTimeout(kShortTimeoutMs);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZORV_ERR_NET_CONNECT, openUrl(tls.url("/live")));
    // An opening as a whole ends within twice the time-out; the margin is for
    // slow machines and memcheck.
    double waited = secondsSince(start);
    EXPECT_GE(waited, kShortTimeoutMs / 1000.0 * 0.9);
    EXPECT_LT(waited, 2 * kShortTimeoutMs / 1000.0 + 3);
}

// A server that closes without close_notify (as most streaming servers do)
// ends the stream as a TCP close does on plain HTTP: all the sound that
// arrived is delivered, then the end. A record that does not verify is a
// failure (below).
TEST_F(TlsTest, CloseWithOrWithoutCloseNotifyDeliversAllTheSoundThenEnds) {
    const std::string sound = patternBytes(50000, 5);
    for (bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
        server.add(ServerScript().send(kOk + sound));
        TlsFrontOptions options;
        options.closeNotify = notify;
        TlsFront& tls = front(options);
        ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live")));
        int result = 0;
        EXPECT_TRUE(sameBytes(sound, readAll(&result)));
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        file.close();
    }
}

TEST_F(TlsTest, KeyUpdateAndRenegotiationMidStreamKeepTheSoundExact) {
    const std::string sound = patternBytes(300000, 9);
    struct Case {
        const char* name;
        TlsFrontOptions::MidStream event;
        int maxVersion;
    };
    for (const Case& c : {Case{"key update", TlsFrontOptions::MidStream::KeyUpdate, 0},
                          Case{"renegotiation", TlsFrontOptions::MidStream::Renegotiate, TLS1_2_VERSION}}) {
        SCOPED_TRACE(c.name);
        server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 300000"}) + sound));
        TlsFrontOptions options;
        options.event = c.event;
        options.eventAfterBytes = 100000;
        options.maxVersion = c.maxVersion;
        TlsFront& tls = front(options);
        ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live")));
        int result = 0;
        EXPECT_TRUE(sameBytes(sound, readAll(&result, 4096)));
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        if (c.event == TlsFrontOptions::MidStream::KeyUpdate) EXPECT_EQ(1, tls.keyUpdatesSent());
        else EXPECT_EQ(1, tls.clientRehandshakes());
        file.close();
    }
}

// Metadata blocks and chunk framing are undone inside TLS as on plain HTTP.
TEST_F(TlsTest, IcyMetadataAndChunkedCodingOverTls) {
    const std::string sound = patternBytes(48000, 11);
    server.add(ServerScript().send("ICY 200 OK\r\nicy-name:Secure Radio\r\nicy-metaint:16000\r\n\r\n" +
                                   interleave(sound, 16000, {metadataBlock("StreamTitle='Band - Song';")})));
    TlsFront& tls = front();
    ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live.mp3")));
    int result = 0;
    EXPECT_TRUE(sameBytes(sound, readAll(&result, 1000)));
    EXPECT_EQ("Secure Radio", tagText(tags(), "icy-name"));
    EXPECT_EQ("Band", tagText(tags(), "ARTIST"));
    EXPECT_EQ("Song", tagText(tags(), "TITLE"));
    file.close();

    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                                   chunkedBody({"hello ", "secure ", "world"})));
    ASSERT_EQ(ZORV_OK, openUrl(tls.url("/chunked")));
    EXPECT_EQ("hello secure world", readAll(&result));
}

TEST_F(TlsTest, ForwardSeekAndDoubleBufferingOverTls) {
    const std::string sound = patternBytes(400000, 13);
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 400000"}) + sound));
    TlsFront& tls = front();
    ASSERT_EQ(ZORV_OK, openUrl(tls.url("/live")));
    // Less than one block ahead of what the buffer holds is within reach.
    ASSERT_EQ(ZORV_OK, file.seek(1900, 0));
    char buffer[300];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.read(buffer, 1, sizeof(buffer), &got));
    EXPECT_TRUE(sameBytes(sound.substr(1900, 300), std::string(buffer, got)));
    // The rest is filled by the stream's own file thread.
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(16384));
    int result = 0;
    EXPECT_TRUE(sameBytes(sound.substr(2200), readAll(&result, 3000)));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
}

// Plain HTTP may move a stream to https (credentials follow only to the same
// host and port); https never moves to plain HTTP.
TEST_F(TlsTest, RedirectsUpgradeButNeverDowngrade) {
    HttpTestServer plain;
    TlsFront& tls = front();
    plain.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Location: " + tls.url("/secure")})));
    server.add(ServerScript().send(kOk + "upgraded"));
    ASSERT_EQ(ZORV_OK, openUrl("http://alice:pw@" + plain.hostPort() + "/live"));
    int result = 0;
    EXPECT_EQ("upgraded", readAll(&result));
    EXPECT_NE(std::string::npos, plain.request(0).find("Authorization: Basic"));
    EXPECT_EQ(std::string::npos, server.request(0).find("Authorization"));
    EXPECT_EQ(0u, server.request(0).find("GET /secure HTTP/1.1\r\n"));
    file.close();

    server.add(ServerScript().send(responseHead("HTTP/1.1 301 Moved", {"Location: " + plain.url("/cleartext")})));
    EXPECT_EQ(ZORV_ERR_HTTP_DOWNGRADE, openUrl(tls.url("/live")));
    EXPECT_EQ(1, plain.connectionCount());
    file.close();

    // A location without a scheme keeps the secure one.
    server.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Location: //" + tls.hostPort() + "/b"})));
    server.add(ServerScript().send(kOk + "same scheme"));
    ASSERT_EQ(ZORV_OK, openUrl(tls.url("/a")));
    EXPECT_EQ("same scheme", readAll(&result));
}

// Through a proxy an https stream opens a CONNECT tunnel: the proxy sees the
// proxy credentials and nothing of the stream's, the origin the reverse.
TEST_F(TlsTest, ProxyTunnelKeepsEachCredentialWithItsPeer) {
    server.add(ServerScript().send(kOk + "tunnelled"));
    TlsFront& tls = front();
    ConnectProxy proxy;
    ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(("bob:hunter2@" + proxy.hostPort()).c_str()));
    ASSERT_EQ(ZORV_OK, openUrl("https://alice:pw@" + tls.hostPort() + "/live"));
    int result = 0;
    EXPECT_EQ("tunnelled", readAll(&result));

    const std::string connect = proxy.requests();
    EXPECT_EQ(0u, connect.find("CONNECT " + tls.hostPort() + " HTTP/1.1\r\n")) << connect;
    EXPECT_NE(std::string::npos, connect.find("Proxy-Authorization: Basic " + basicCredentials("bob", "hunter2")));
    EXPECT_EQ(std::string::npos, connect.find("\r\nAuthorization:"));
    EXPECT_EQ(std::string::npos, connect.find("alice"));

    const std::string origin = server.request(0);
    EXPECT_EQ(0u, origin.find("GET /live HTTP/1.1\r\n")) << origin;
    EXPECT_NE(std::string::npos, origin.find("Authorization: Basic " + basicCredentials("alice", "pw")));
    EXPECT_EQ(std::string::npos, origin.find("Proxy-Authorization"));
}

TEST_F(TlsTest, ProxyThatRefusesTheTunnelGivesItsCode) {
    struct Case {
        const char* answer;
        int expected;
    };
    for (const Case& c : {Case{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ZORV_ERR_HTTP_PROXY_AUTH},
                          Case{"HTTP/1.1 403 Forbidden\r\n\r\n", ZORV_ERR_HTTP_ACCESS},
                          Case{"HTTP/1.1 502 Bad Gateway\r\n\r\n", ZORV_ERR_HTTP_SERVER_ERROR}}) {
        SCOPED_TRACE(c.answer);
        ConnectProxy proxy(c.answer);
        ASSERT_EQ(ZORV_OK, ZORV_Net_SetProxy(proxy.hostPort().c_str()));
        EXPECT_EQ(c.expected, openUrl("https://radio.invalid/live"));
        // The default port of https, and nothing went into the tunnel.
        EXPECT_EQ(0u, proxy.requests().find("CONNECT radio.invalid:443 HTTP/1.1\r\nHost: radio.invalid:443\r\n"));
        EXPECT_EQ(0u, proxy.tunnelledFromClients());
        file.close();
    }
}

// The tool trusts a private CA only when told to; verification itself has no
// switch.
TEST_F(TlsTest, ToolTakesTheTrustAnchorFromCaFile) {
    server.setChooser(
        [](int) { return ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 3"}) + "abc"); });
    TlsFront& tls = front();
    TempDir scratch;
    ProgramRun trusted = runProgram({ZORV_TOOL_PATH, "stream", "--ca-file", sharedTestCertificates().caFile(), tls.url("/live")},
                                    {}, scratch.path());
    EXPECT_EQ(0, trusted.exitCode) << trusted.err;
    EXPECT_NE(std::string::npos, trusted.out.find("received 3 bytes")) << trusted.out;
    ProgramRun untrusted = runProgram({ZORV_TOOL_PATH, "stream", tls.url("/live")}, {}, scratch.path());
    EXPECT_EQ(1, untrusted.exitCode);
    EXPECT_NE(std::string::npos, untrusted.err.find("error 53")) << untrusted.err;
}

}  // namespace
}  // namespace zorvtest
