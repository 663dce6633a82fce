/*
 * Gives the tests a TLS server, an HTTP CONNECT proxy and the certificates for them, all on the
 * loopback interface. TestCertificates makes its keys and certificates with the openssl command in
 * a temporary directory. AcceptLoop runs a thread that hands over one connection at a time:
 * TlsFront finishes the handshake and relays the decrypted bytes to a plain backend, while
 * ConnectProxy answers a request head and then tunnels bytes unread. Long waits poll in short
 * steps and check stopping(), so that stop() can join the thread soon.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include "file_net/net_file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "net/net.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace zorvtest {

namespace {

const char kServerNames[] = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
// A certificate with these names chains to the same CA but fits no loopback address, so only the
// name check can refuse it.
const char kOtherNames[] = "subjectAltName=DNS:other.invalid,IP:10.255.255.1";
const int kHandshakeLimitMs = 10000;
const int kPollMs = 50;

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the other status flags, which F_SETFL would otherwise clear.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Connects while the socket still blocks, so no half-made connection has to be handled, and only
// then makes it non-blocking. Returns -1 on failure; otherwise the caller closes the descriptor.
int connectBackend(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setNonBlocking(fd);
    return fd;
}

// 127.0.0.1, or ::1 for `ipv6`.
int listenOnLoopback(bool ipv6, unsigned short* port) {
    // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
    // back into `address`.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_loopback;
    } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    sockaddr* named = reinterpret_cast<sockaddr*>(&address);
    if (fd < 0 || ::bind(fd, named, length) != 0 || ::listen(fd, 16) != 0 || getsockname(fd, named, &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// Must directly follow the call that returned `rc`, because SSL_get_error also looks at the
// thread's OpenSSL error queue.
bool wantsRetry(SSL* ssl, int rc) {
    int error = SSL_get_error(ssl, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// OpenSSL calls this for each protocol message. The first byte of a handshake message is its type,
// and `front` is the TlsFront set as the callback argument.
void onMessage(int writing, int, int contentType, const void* bytes, size_t length, SSL*, void* front) {
    if (contentType != SSL3_RT_HANDSHAKE || length == 0) return;
    static_cast<TlsFront*>(front)->noteHandshakeMessage(writing != 0, static_cast<const unsigned char*>(bytes)[0]);
}

}  // namespace

TestCertificates::~TestCertificates() {
    // Without a directory from make() there is nothing to remove.
    if (dir_.empty()) return;
    std::string command = "rm -rf '" + dir_ + "'";
    int ignored = system(command.c_str());
    (void)ignored;
}

// Runs in the directory, so commands can use bare file names. The log grows over all commands, so
// the error text also holds the output of earlier ones.
bool TestCertificates::run(const std::string& command, std::string* error) {
    std::string quiet = "cd '" + dir_ + "' && " + command + " >>openssl.log 2>&1";
    if (system(quiet.c_str()) == 0) return true;
    std::ifstream log(dir_ + "/openssl.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *error = "openssl failed: " + command + "\n" + text;
    return false;
}

// Makes a certificate for the shared server.key, so identities differ only in the certificate.
// With `ownIssuer` it signs itself; otherwise ca.pem signs a request, which needs make() to have
// created the CA first. A `validity` of "-1" puts the end date a day in the past.
bool TestCertificates::makeIdentity(const std::string& name, const std::string& extensions,
                                    const std::string& validity, bool ownIssuer, TlsIdentity* identity,
                                    std::string* error) {
    identity->certificate = dir_ + "/" + name + ".pem";
    identity->key = dir_ + "/server.key";
    if (ownIssuer)
        return run("openssl req -x509 -new -key server.key -subj /CN=localhost -days " + validity + " -addext '" +
                       extensions + "' -out " + name + ".pem",
                   error);
    // The extensions go in a file for the signing step, because `openssl x509 -req` does not take
    // them from the request by default.
    if (!writeText(dir_ + "/" + name + ".ext", extensions + "\nbasicConstraints=CA:FALSE\n" +
                                                   "extendedKeyUsage=serverAuth\n"))
        return false;
    return run("openssl req -new -key server.key -subj /CN=" + name + " -out " + name + ".csr", error) &&
           run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " + validity +
                   " -extfile " + name + ".ext -out " + name + ".pem",
               error);
}

// Certificates for localhost by CN alone: one by the CA, one by an
// intermediate CA that may name only allowed.invalid.
bool TestCertificates::makeCommonNameOnlyIdentities(std::string* error) {
    if (!writeText(dir_ + "/constrained-ca.ext", "basicConstraints=critical,CA:TRUE\n"
                                                  "keyUsage=critical,keyCertSign,cRLSign\n"
                                                  "nameConstraints=critical,permitted;DNS:allowed.invalid\n") ||
        !writeText(dir_ + "/commononly.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
        return false;
    commonNameOnly = {dir_ + "/commononly.pem", dir_ + "/server.key"};
    // This file gets the leaf first and then the intermediate CA, the order in which a chain file
    // is loaded.
    constrainedCommonNameOnly = {dir_ + "/constrained-chain.pem", dir_ + "/server.key"};
    // One request is signed twice, by the CA and by the constrained CA. Its extension file has no
    // subjectAltName, so the name stands in the subject alone.
    const std::string sign = "openssl x509 -req -in commononly.csr -days 2 -extfile commononly.ext -CAcreateserial ";
    return run("openssl req -new -key server.key -subj /CN=localhost -out commononly.csr", error) &&
           run(sign + "-CA ca.pem -CAkey ca.key -out commononly.pem", error) &&
           run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out constrained-ca.key", error) &&
           run("openssl req -new -key constrained-ca.key -subj '/CN=Constrained Test CA' -out constrained-ca.csr",
               error) &&
           run("openssl x509 -req -in constrained-ca.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
               " -extfile constrained-ca.ext -out constrained-ca.pem",
               error) &&
           run(sign + "-CA constrained-ca.pem -CAkey constrained-ca.key -out constrained-leaf.pem", error) &&
           writeText(constrainedCommonNameOnly.certificate,
                     readText(dir_ + "/constrained-leaf.pem") + readText(dir_ + "/constrained-ca.pem"));
}

bool TestCertificates::make(std::string* error) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/zorv-tls-XXXXXX";
    if (!mkdtemp(pattern)) {
        *error = "cannot make a temporary directory";
        return false;
    }
    dir_ = pattern;
    // Readable by the unprivileged user a streaming server may switch to.
    chmod(dir_.c_str(), 0755);
    const std::string rsa = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ";
    // The order matters: the CA key and certificate must exist before any identity is signed, and
    // && stops at the first failure. `openssl rehash` adds the hash-named links by which OpenSSL
    // finds a certificate in a directory.
    bool made = run(rsa + "ca.key", error) && run(rsa + "server.key", error) &&
                run("openssl req -x509 -new -key ca.key -subj '/CN=Loopback Test CA' -days 2"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                    " -out ca.pem",
                    error) &&
                run("mkdir anchors && cp ca.pem anchors/ && openssl rehash anchors", error) &&
                makeIdentity("good", kServerNames, "2", false, &good, error) &&
                makeIdentity("selfsigned", kServerNames, "2", true, &selfSigned, error) &&
                makeIdentity("expired", kServerNames, "-1", false, &expired, error) &&
                makeIdentity("wrongname", kOtherNames, "2", false, &wrongName, error) &&
                makeCommonNameOnlyIdentities(error);
    // Private keys may be written for their owner alone, so the directory's mode would not be
    // enough for another user. A failure here does not change the result.
    if (made) run("chmod a+r *.pem *.key", error);
    return made;
}

// Makes one complete HTTPS request through the library, against a backend scripted with a single
// empty answer, and ignores its outcome. It runs under its own HostGlobal, with a limit of 300000
// ms (five minutes) in place of the current timeout.
void loadTrustStoreOnce(const TestCertificates& certificates) {
    HttpTestServer backend;
    backend.add(ServerScript().send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    TlsFrontOptions options;
    options.identity = certificates.good;
    TlsFront front(backend.port(), options);
    // Kept so that the pointer can be put back before `host` goes; otherwise it would be left
    // pointing at a destroyed object.
    ZORV::Global* outer = ZORV::gGlobal;
    int timeoutMs = 0;
    ZORV_Net_GetTimeout(&timeoutMs);
    {
        zorvhost::HostGlobal host;
        host.bind();
        ZORV_Net_SetTimeout(300000);
        ZORV_Net_SetTrustAnchor(certificates.caFile().c_str());
        ZORV::NetFile stream;
        stream.open(front.url("/").c_str(), 0, false, nullptr);
        stream.close();
        ZORV_Net_SetTrustAnchor("");
        ZORV::gGlobal = outer;
    }
    ZORV_Net_SetTimeout(timeoutMs);
}

// Returns false without starting a thread when the socket or the pipe cannot be made. The port is
// stored before the thread starts, and `serve` is copied into the thread and runs there.
bool AcceptLoop::start(std::function<void(int fd)> serve, bool ipv6) {
    unsigned short port = 0;
    listener_ = listenOnLoopback(ipv6, &port);
    if (listener_ < 0 || pipe2(wakePipe_, O_CLOEXEC) != 0) return false;
    port_ = port;
    thread_ = std::thread([this, serve] { run(serve); });
    return true;
}

// Wakes the thread, joins it and only then closes the descriptors: closed earlier, their numbers
// could be reused while the thread still polls them. The fields go back to -1, so a second call
// does nothing.
void AcceptLoop::stop() {
    if (wakePipe_[1] >= 0) {
        char byte = 0;
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Nothing reads the wake byte, so once stop() has written it the pipe stays readable and this
// stays true for the accept loop and for a running `serve` alike.
bool AcceptLoop::stopping() const {
    pollfd p{wakePipe_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Serves one connection at a time; the next client waits in the listen queue until `serve`
// returns. The loop owns `fd` and closes it afterwards, so `serve` must not.
void AcceptLoop::run(const std::function<void(int fd)>& serve) {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The wake pipe is tested before the listener, so a stop wins over a waiting client.
        if (ready < 0 || p[1].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

// When the context or the identity cannot be loaded, the loop is not started and context_ is null.
TlsFront::TlsFront(unsigned short backendPort, TlsFrontOptions options)
    : options_(std::move(options)), backendPort_(backendPort) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) return;
    if (options_.maxVersion) SSL_CTX_set_max_proto_version(context_, options_.maxVersion);
    // Without these modes a retried write must pass the same buffer address, and a write reports
    // success only when the whole piece is out. relay() counts the bytes after each partial write.
    SSL_CTX_set_mode(context_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_msg_callback(context_, onMessage);
    SSL_CTX_set_msg_callback_arg(context_, this);
    if (SSL_CTX_use_certificate_chain_file(context_, options_.identity.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, options_.identity.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        context_ = nullptr;
        return;
    }
    loop_.start(
        [this](int fd) {
            // Counted before the handshake, so stalled and failed connections are included.
            connections_++;
            runConnection(fd);
        },
        options_.ipv6);
}

TlsFront::~TlsFront() {
    // The loop's thread makes its SSL objects from context_, so it has to end before the context
    // is freed.
    stop();
    if (context_) SSL_CTX_free(context_);
}

// Called from the message callback while OpenSSL works on a connection. allClientHellos_ runs over
// all connections, whereas clientHellos_ starts again at 0 for each one.
void TlsFront::noteHandshakeMessage(bool sent, int type) {
    if (sent && type == SSL3_MT_KEY_UPDATE) keyUpdatesSent_++;
    if (!sent && type == SSL3_MT_CLIENT_HELLO) allClientHellos_++;
    // The first hello finds 0 and only raises the count; a second one on the same connection finds
    // 1 and counts as a new handshake. The tests before it keep other messages from raising the
    // count.
    if (!sent && type == SSL3_MT_CLIENT_HELLO && clientHellos_++ > 0) clientRehandshakes_++;
}

void TlsFront::runConnection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setNonBlocking(fd);
    // Takes and drops what the client sends without ever answering, until the client closes or the
    // loop stops.
    if (options_.stallHandshake) {
        char discard[4096];
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) > 0 && ::recv(fd, discard, sizeof(discard), 0) <= 0) return;
        }
        return;
    }
    clientHellos_ = 0;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (acceptTls(ssl, fd)) {
        handshakes_++;
        // The backend is reached only after a good handshake, so a client that refuses the
        // certificate leaves no connection there.
        int backend = connectBackend(backendPort_);
        if (backend >= 0) {
            relay(ssl, fd, backend);
            ::close(backend);
        }
    } else {
        handshakeFailures_++;
    }
    SSL_free(ssl);
    // Connections share this thread's error queue, and a leftover entry could make SSL_get_error
    // misjudge the next one.
    ERR_clear_error();
}

// Repeats SSL_accept as the socket becomes ready. Each round counts as 50 ms even when poll
// returns sooner, so 10000 ms means at most 200 rounds.
bool TlsFront::acceptTls(SSL* ssl, int fd) {
    for (int waited = 0; waited < kHandshakeLimitMs && !stopping(); waited += kPollMs) {
        int rc = SSL_accept(ssl);
        if (rc == 1) return true;
        if (!wantsRetry(ssl, rc)) return false;
        short events = SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        pollfd p{fd, events, 0};
        ::poll(&p, 1, kPollMs);
    }
    return false;
}

// Moves bytes both ways until the backend has ended and all of its bytes have
// gone out, or either side fails.
void TlsFront::relay(SSL* ssl, int client, int backend) {
    std::string toBackend, toClient;
    bool backendEnded = false;
    uint64_t sentToClient = 0;
    bool eventPending = options_.event != TlsFrontOptions::MidStream::None;
    bool clientFull = false;  // the last write to the client waits for room
    char buffer[16384];
    while (!stopping()) {
        // Reads until OpenSSL wants more input, because bytes it has already taken from the socket
        // would not show up in poll. Any other result, the client's close included, ends the
        // relay.
        for (;;) {
            size_t got = 0;
            int rc = SSL_read_ex(ssl, buffer, sizeof(buffer), &got);
            if (rc == 1) {
                toBackend.append(buffer, got);
                fromClients_ += got;
                continue;
            }
            if (!wantsRetry(ssl, rc)) return;
            break;
        }
        if (!toBackend.empty()) {
            ssize_t sent = ::send(backend, toBackend.data(), toBackend.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN) return;
            // The backend may take only a part; the rest stays for the next round.
            if (sent > 0) toBackend.erase(0, static_cast<size_t>(sent));
        }
        // Reads on only when the last block has gone out, so at most one buffer of 16384 bytes
        // waits for a slow client.
        if (toClient.empty() && !backendEnded) {
            ssize_t got = ::recv(backend, buffer, sizeof(buffer), 0);
            if (got == 0) backendEnded = true;
            if (got < 0 && errno != EAGAIN) backendEnded = true;
            if (got > 0) toClient.assign(buffer, static_cast<size_t>(got));
        }
        clientFull = false;
        // A renegotiation runs to its end before more of the body goes out,
        // so that the client meets it in the middle of the stream.
        bool renegotiating = SSL_renegotiate_pending(ssl) == 1;
        while (!toClient.empty() && !renegotiating) {
            size_t piece = toClient.size();
            // Ends a piece exactly at the event: with eventAfterBytes 20000 and 16384 sent, the
            // next piece is at most 3616 bytes. The comparison also keeps the unsigned difference
            // from wrapping.
            if (eventPending && options_.eventAfterBytes > sentToClient)
                piece = static_cast<size_t>(std::min<uint64_t>(piece, options_.eventAfterBytes - sentToClient));
            size_t written = 0;
            int rc = SSL_write_ex(ssl, toClient.data(), piece, &written);
            if (rc != 1) {
                if (!wantsRetry(ssl, rc)) return;
                // Only a full socket needs POLLOUT below; input from the client is watched in any
                // case.
                clientFull = SSL_get_error(ssl, rc) == SSL_ERROR_WANT_WRITE;
                break;
            }
            toClient.erase(0, written);
            sentToClient += written;
            if (eventPending && sentToClient >= options_.eventAfterBytes) {
                // The event happens once per connection. The calls below only schedule it, and
                // SSL_do_handshake starts sending it.
                eventPending = false;
                if (options_.event == TlsFrontOptions::MidStream::KeyUpdate)
                    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                else SSL_renegotiate(ssl);
                SSL_do_handshake(ssl);
            }
        }
        if (backendEnded && toClient.empty()) {
            // Without closeNotify the client sees the connection end with no TLS closing message,
            // as if it had been cut off.
            if (options_.closeNotify) SSL_shutdown(ssl);
            return;
        }
        // Each side is watched only for what the next round can use. Asking for backend input
        // while toClient is still full would make poll return at once, over and over.
        pollfd p[2] = {{client, static_cast<short>(POLLIN | (clientFull ? POLLOUT : 0)), 0},
                       {backend, static_cast<short>((toClient.empty() && !backendEnded ? POLLIN : 0) |
                                                    (toBackend.empty() ? 0 : POLLOUT)),
                        0}};
        ::poll(p, 2, kPollMs);
    }
}

namespace {

// Reads byte by byte up to the empty line that ends a request head, so that
// nothing of the tunnelled bytes behind it is taken.
std::string readRequestHead(int fd) {
    std::string head;
    char byte;
    // Stops at 65536 bytes, or when one byte takes longer than 10 seconds or the client closes;
    // the caller then gets the incomplete head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kHandshakeLimitMs) <= 0 || ::recv(fd, &byte, 1, 0) != 1) break;
        head += byte;
    }
    return head;
}

// "CONNECT host:port HTTP/1.1" gives the port.
unsigned short connectPort(const std::string& head) {
    // The search starts behind the 8 characters of "CONNECT ". For "CONNECT localhost:8443
    // HTTP/1.1" the space is at 22 and the last colon before it at 17, which gives 8443. Searching
    // backwards also skips the colons inside an address such as [::1]:443.
    size_t end = head.find(' ', 8);
    size_t colon = head.rfind(':', end);
    if (head.compare(0, 8, "CONNECT ") != 0 || end == std::string::npos || colon == std::string::npos) return 0;
    return static_cast<unsigned short>(atoi(head.c_str() + colon + 1));
}

// Needs a blocking socket, since EAGAIN counts as a failure here. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE that would end the test program.
bool sendEverything(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string answer) : answer_(std::move(answer)) {
    loop_.start([this](int fd) { runConnection(fd); });
}

std::string ConnectProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Records the request head, sends the fixed answer whatever was asked, and tunnels only after a
// success status.
void ConnectProxy::runConnection(int fd) {
    std::string head = readRequestHead(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_ += head;
    }
    // Position 9 is the first digit of the status in "HTTP/1.1 200", so answer_ has to begin with
    // such a status line.
    if (!sendEverything(fd, answer_.data(), answer_.size()) || answer_.compare(9, 1, "2") != 0) return;
    int target = connectBackend(connectPort(head));
    if (target < 0) return;
    // connectBackend returns a non-blocking socket, but sendEverything needs one that blocks.
    fcntl(target, F_SETFL, fcntl(target, F_GETFL) & ~O_NONBLOCK);
    char buffer[16384];
    while (!loop_.stopping()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) <= 0) continue;
        if (p[0].revents) {
            // MSG_DONTWAIT keeps a false wake-up from blocking the loop; EAGAIN then just leads to
            // the next poll. The end of either side closes the tunnel both ways.
            ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) break;
            if (got > 0) {
                // Counts the bytes from the client only, not the answers coming back.
                tunnelled_ += static_cast<uint64_t>(got);
                if (!sendEverything(target, buffer, static_cast<size_t>(got))) break;
            }
        }
        if (p[1].revents) {
            ssize_t got = ::recv(target, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) break;
            if (got > 0 && !sendEverything(fd, buffer, static_cast<size_t>(got))) break;
        }
    }
    ::close(target);
}

}  // namespace zorvtest
