// The TLS side of the stream tests: throw-away certificates made with the
// openssl command, and a TLS server on loopback (OpenSSL) that relays each
// connection's plain bytes to a backend (the scriptable HTTP server, or a
// real streaming server), with the faults a secure stream meets: a stalled
// handshake, a close without close_notify, a key update or a renegotiation
// in the middle of the body.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorvtest {

// A certificate and its private key, both PEM files.
struct TlsIdentity {
    std::string certificate;
    std::string key;
};

// A CA of the test's own and server identities, in a temporary directory
// removed again by the destructor. Nothing here is trusted by the system.
class TestCertificates {
public:
    TestCertificates() = default;
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Makes everything with the openssl command; false with the reason.
    bool make(std::string* error);

    const std::string& directory() const { return dir_; }
    // The CA certificate as a PEM file, and a directory holding it under its
    // hashed name (the form a trust-anchor directory takes).
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string caDirectory() const { return dir_ + "/anchors"; }

    TlsIdentity good;        // by the CA, for localhost, 127.0.0.1 and ::1
    TlsIdentity selfSigned;  // its own issuer, for the same names
    TlsIdentity expired;     // by the CA, for the same names, no longer valid
    TlsIdentity wrongName;   // by the CA, for other.invalid and 10.255.255.1
    // No subjectAltName, only the subject CN=localhost: by the CA, and by an
    // intermediate CA of the CA's whose names are constrained to
    // allowed.invalid (its certificate file holds the intermediate too).
    TlsIdentity commonNameOnly;
    TlsIdentity constrainedCommonNameOnly;

private:
    bool run(const std::string& command, std::string* error);
    bool makeIdentity(const std::string& name, const std::string& extensions, const std::string& validity,
                      bool ownIssuer, TlsIdentity* identity, std::string* error);
    bool makeCommonNameOnlyIdentities(std::string* error);

    std::string dir_;
};

// The first https connection of a process loads the system's trust store
// into the library's shared TLS context: a moment natively, seconds under
// valgrind. This makes that connection (to a server of its own, with the
// CA file as the trust anchor and a time-out long enough for the loading),
// so that the time-outs tests set afterwards measure the network alone.
// Leaves the network settings and the host's global record as they were.
void loadTrustStoreOnce(const TestCertificates& certificates);

// The certificates of the program, made once and shared by every test that
// needs them, the trust store loaded (loadTrustStoreOnce). Failures to make
// them are reported to the running test.
const TestCertificates& sharedTestCertificates();

// A listener on 127.0.0.1 (or ::1) at a free port whose connections one
// thread serves one after another, until stop().
class AcceptLoop {
public:
    AcceptLoop() = default;
    ~AcceptLoop() { stop(); }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Starts serving; `serve` runs for each connection, which is closed when
    // it returns. False when no listener could be made.
    bool start(std::function<void(int fd)> serve, bool ipv6 = false);
    // Ends the thread and the connection it serves. Idempotent.
    void stop();
    // True once stop() was called; serve functions that wait poll it.
    bool stopping() const;
    unsigned short port() const { return port_; }

private:
    void run(const std::function<void(int fd)>& serve);

    int listener_ = -1;
    int wakePipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
};

// What the TLS server does on its connections.
struct TlsFrontOptions {
    TlsIdentity identity;
    // Listen on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
    // 0 for the library's range (TLS 1.2 and 1.3), else the highest version
    // offered (TLS1_2_VERSION for a renegotiation).
    int maxVersion = 0;
    // Accept TCP connections but never answer the client's hello.
    bool stallHandshake = false;
    // Send close_notify when the backend has ended; false drops the TCP
    // connection without it.
    bool closeNotify = true;
    enum class MidStream { None, KeyUpdate, Renegotiate };
    // Done once, after this many bytes of the backend's answer have gone out.
    MidStream event = MidStream::None;
    uint64_t eventAfterBytes = 0;
};

class TlsFront {
public:
    // Listens on 127.0.0.1 at a free port and relays to 127.0.0.1:backendPort.
    TlsFront(unsigned short backendPort, TlsFrontOptions options);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    bool ok() const { return loop_.port() != 0 && context_ != nullptr; }
    unsigned short port() const { return loop_.port(); }
    std::string hostPort() const {
        return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port());
    }
    std::string url(const std::string& path = "/") const { return "https://" + hostPort() + path; }

    int connections() const { return connections_.load(); }
    int handshakesCompleted() const { return handshakes_.load(); }
    // Connections whose handshake the client broke off or that failed.
    int handshakesFailed() const { return handshakeFailures_.load(); }
    // Client hellos received, over all connections.
    int clientHellos() const { return allClientHellos_.load(); }
    // Application bytes received from clients, over all connections.
    uint64_t bytesFromClients() const { return fromClients_.load(); }
    // Key updates this server sent, and hellos beyond the first that clients
    // sent (a renegotiation the client carried through).
    int keyUpdatesSent() const { return keyUpdatesSent_.load(); }
    int clientRehandshakes() const { return clientRehandshakes_.load(); }
    // Ends the serving thread and the connection it serves. Idempotent.
    void stop() { loop_.stop(); }

    // Used by OpenSSL's message callback.
    void noteHandshakeMessage(bool sent, int type);

private:
    void runConnection(int fd);
    bool acceptTls(SSL* ssl, int fd);
    void relay(SSL* ssl, int client, int backend);
    bool stopping() const { return loop_.stopping(); }

    TlsFrontOptions options_;
    unsigned short backendPort_;
    SSL_CTX* context_ = nullptr;
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> handshakeFailures_{0};
    std::atomic<uint64_t> fromClients_{0};
    std::atomic<int> keyUpdatesSent_{0};
    std::atomic<int> clientHellos_{0};
    std::atomic<int> allClientHellos_{0};
    std::atomic<int> clientRehandshakes_{0};
    AcceptLoop loop_;  // last: its thread stops before the rest goes
};

// An HTTP proxy that serves CONNECT only: it records each request head,
// answers with `answer` (a whole response head), and after a 2xx answer
// relays bytes both ways between the client and 127.0.0.1 at the port the
// request names, until either side closes. One connection at a time.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n");
    ~ConnectProxy() { stop(); }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    unsigned short port() const { return loop_.port(); }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }
    // The request heads received so far, one after another.
    std::string requests() const;
    // Bytes relayed from clients to targets (the tunnelled traffic).
    uint64_t tunnelledFromClients() const { return tunnelled_.load(); }
    void stop() { loop_.stop(); }

private:
    void runConnection(int fd);

    std::string answer_;
    mutable std::mutex mutex_;
    std::string requests_;
    std::atomic<uint64_t> tunnelled_{0};
    AcceptLoop loop_;  // last: its thread stops before the rest goes
};

}  // namespace zorvtest
