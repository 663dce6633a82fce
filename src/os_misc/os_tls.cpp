// TLS client connections over the system's OpenSSL 3 (loaded at run time),
// on a non-blocking socket that this code polls itself, so that every step
// ends by a deadline and a closing stream can wake it.
#include "os_misc/os_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "base/zorv_base.h"
#include "memory/memory.h"
#include "os_misc/os_tls_library.h"

namespace ZORV {
namespace os {

struct TlsConnection {
    const TlsLibrary* api;
    SSL_CTX* context;
    SSL* ssl;
    int descriptor;
    TlsWait wait;       // bounds the socket waits of the call in progress
    bool lowerFailed;   // the socket under TLS failed, timed out or was woken
    bool lowerTimedOut; // ... and it was the deadline that ended it
    bool broken;        // a send or receive failed: no close_notify goes out on it
};

namespace {

const char kSource[] = "src/os_misc/tls";

// The socket under TLS. OpenSSL sees a blocking connection: each of these
// waits until the socket moves at least one byte, the deadline passes or the
// wait is woken.

enum class Waited { Ready, TimedOut, Woken, Failed };

// Milliseconds left until the deadline; 0 once it has passed.
int remainingMs(unsigned int deadlineMs) {
    unsigned int left = deadlineMs - monotonicNowMs();
    if (left > static_cast<unsigned int>(INT_MAX)) return 0;
    return static_cast<int>(left);
}

// Signals do not cut the wait short.
Waited waitForSocket(int descriptor, short events, const TlsWait& wait) {
    for (;;) {
        pollfd entries[2] = {};
        entries[0].fd = descriptor;
        entries[0].events = events;
        entries[1].fd = wait.wakeDescriptor;
        entries[1].events = POLLIN;
        nfds_t count = wait.wakeDescriptor >= 0 ? 2 : 1;
        int ready = poll(entries, count, remainingMs(wait.deadlineMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Waited::Failed;
        if (count == 2 && entries[1].revents != 0) return Waited::Woken;
        if (ready == 0) return Waited::TimedOut;
        return Waited::Ready;
    }
}

bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int lowerFailure(TlsConnection* c, Waited waited) {
    c->lowerFailed = true;
    c->lowerTimedOut = waited == Waited::TimedOut;
    return -1;
}

// MSG_NOSIGNAL: a server that has gone away gives a failure code instead of a
// SIGPIPE that ends the host process.
int lowerSend(TlsConnection* c, const char* data, int length) {
    for (;;) {
        ssize_t sent = send(c->descriptor, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (!isTransient(errno)) return lowerFailure(c, Waited::Failed);
        Waited waited = waitForSocket(c->descriptor, POLLOUT, c->wait);
        if (waited != Waited::Ready) return lowerFailure(c, waited);
    }
}

// 0 is the peer's end of the TCP stream.
int lowerReceive(TlsConnection* c, char* buffer, int size) {
    for (;;) {
        ssize_t got = recv(c->descriptor, buffer, static_cast<size_t>(size), 0);
        if (got >= 0) return static_cast<int>(got);
        if (!isTransient(errno)) return lowerFailure(c, Waited::Failed);
        Waited waited = waitForSocket(c->descriptor, POLLIN, c->wait);
        if (waited != Waited::Ready) return lowerFailure(c, waited);
    }
}

// OpenSSL reaches the socket through a BIO of this library's own, so that
// the waits, the deadline and the wake-up above hold for its traffic too.
BIO_METHOD* gSocketMethod = nullptr;
pthread_once_t gSocketMethodOnce = PTHREAD_ONCE_INIT;
const TlsLibrary* gMethodApi = nullptr;

TlsConnection* connectionOf(BIO* bio) { return static_cast<TlsConnection*>(gMethodApi->BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) { return lowerSend(connectionOf(bio), data, length); }

int bioRead(BIO* bio, char* buffer, int size) { return lowerReceive(connectionOf(bio), buffer, size); }

// Nothing is buffered below OpenSSL, so a flush has nothing to do; every
// other control request is one this BIO does not support.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// One method for the life of the process: each new method would take one of
// OpenSSL's few BIO type indexes.
void makeSocketMethod() {
    const TlsLibrary* api = gMethodApi;
    int index = api->BIO_get_new_index();
    if (index < 0) return;
    BIO_METHOD* method = api->BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "zorv socket");
    if (!method) return;
    if (!api->BIO_meth_set_write(method, bioWrite) || !api->BIO_meth_set_read(method, bioRead) ||
        !api->BIO_meth_set_ctrl(method, bioControl)) {
        api->BIO_meth_free(method);
        return;
    }
    gSocketMethod = method;
}

BIO_METHOD* socketMethod(const TlsLibrary* api) {
    gMethodApi = api;
    pthread_once(&gSocketMethodOnce, makeSocketMethod);
    return gSocketMethod;
}

bool setNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isIpLiteral(const char* host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// The system's store always; the extra anchor too when one is set. A
// directory holds certificates under their hashed names (`openssl rehash`).
bool loadTrust(const TlsLibrary& api, SSL_CTX* context, const char* trustAnchor) {
    if (api.SSL_CTX_set_default_verify_paths(context) != 1) return false;
    if (!trustAnchor || !*trustAnchor) return true;
    struct stat info;
    if (stat(trustAnchor, &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return api.SSL_CTX_load_verify_dir(context, trustAnchor) == 1;
    return api.SSL_CTX_load_verify_file(context, trustAnchor) == 1;
}

// TLS 1.2 at least; the peer's chain verified during the handshake, which
// fails when it is not trusted. Read-ahead lets one receive take in several
// records at once.
int makeContext(TlsConnection* c, const char* trustAnchor) {
    const TlsLibrary& api = *c->api;
    c->context = api.SSL_CTX_new(api.TLS_client_method());
    if (!c->context) return ZORV_ERR_MEMORY;
    if (api.SSL_CTX_ctrl(c->context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
        return ZORV_ERR_MEMORY;
    api.SSL_CTX_ctrl(c->context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    api.SSL_CTX_set_verify(c->context, SSL_VERIFY_PEER, nullptr);
    if (!loadTrust(api, c->context, trustAnchor)) return ZORV_ERR_NET_TLS_CERTIFICATE;
    return ZORV_OK;
}

// The name or address the certificate must carry, and SNI for a name.
// Partial wildcards ("w*.example.com") are not accepted.
int bindHost(TlsConnection* c, const char* host) {
    const TlsLibrary& api = *c->api;
    X509_VERIFY_PARAM* param = api.SSL_get0_param(c->ssl);
    if (isIpLiteral(host)) return api.X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 ? ZORV_OK : ZORV_ERR_MEMORY;
    api.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (api.X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) return ZORV_ERR_MEMORY;
    if (api.SSL_ctrl(c->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host)) != 1)
        return ZORV_ERR_MEMORY;
    return ZORV_OK;
}

int makeSession(TlsConnection* c, const char* host) {
    const TlsLibrary& api = *c->api;
    BIO_METHOD* method = socketMethod(c->api);
    if (!method) return ZORV_ERR_MEMORY;
    c->ssl = api.SSL_new(c->context);
    if (!c->ssl) return ZORV_ERR_MEMORY;
    BIO* bio = api.BIO_new(method);
    if (!bio) return ZORV_ERR_MEMORY;
    api.BIO_set_data(bio, c);
    api.BIO_set_init(bio, 1);
    // The session owns the BIO from here on and frees it with itself.
    api.SSL_set_bio(c->ssl, bio, bio);
    return bindHost(c, host);
}

// Why a handshake did not succeed: the socket under it (time-out or
// wake-up: not connected in time; anything else: broken), a verification
// result other than OK (the chain or the name refused), or else the
// handshake itself (not TLS, a version below 1.2, an alert).
int handshakeFailure(const TlsConnection& c) {
    if (c.lowerFailed) return c.lowerTimedOut ? ZORV_ERR_NET_CONNECT : ZORV_ERR_NET_TLS_HANDSHAKE;
    if (c.api->SSL_get_verify_result(c.ssl) != X509_V_OK) return ZORV_ERR_NET_TLS_CERTIFICATE;
    return ZORV_ERR_NET_TLS_HANDSHAKE;
}

int handshake(TlsConnection* c) {
    const TlsLibrary& api = *c->api;
    api.ERR_clear_error();
    if (api.SSL_connect(c->ssl) != 1) return handshakeFailure(*c);
    // Verification already ran inside the handshake; this only makes sure
    // that the peer did present a certificate and that it passed.
    if (!api.SSL_get0_peer_certificate(c->ssl) || api.SSL_get_verify_result(c->ssl) != X509_V_OK)
        return ZORV_ERR_NET_TLS_CERTIFICATE;
    return ZORV_OK;
}

// Frees what an opening or a connection holds, the record included.
void release(TlsConnection* c) {
    if (c->ssl) c->api->SSL_free(c->ssl);
    if (c->context) c->api->SSL_CTX_free(c->context);
    // OpenSSL's error queue is per thread and may be the host's too: nothing
    // of this connection stays in it.
    c->api->ERR_clear_error();
    poolFree(c, kSource, __LINE__);
}

int failTransfer(TlsConnection* c) {
    c->api->ERR_clear_error();
    c->broken = true;
    return ZORV_ERR_NET_SOCKET_ERROR;
}

}  // namespace

unsigned int monotonicNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned int>(now.tv_sec) * 1000u + static_cast<unsigned int>(now.tv_nsec / 1000000);
}

int tlsOpen(int descriptor, const char* host, const char* trustAnchor, const TlsWait& wait,
            TlsConnection** connection) {
    *connection = nullptr;
    if (!host || !*host || descriptor < 0) return ZORV_ERR_INVALID_PARAM;
    const TlsLibrary* api = nullptr;
    int rc = loadTlsLibrary(&api);
    if (rc != ZORV_OK) return rc;
    if (!setNonBlocking(descriptor)) return ZORV_ERR_NET_TLS_HANDSHAKE;

    TlsConnection* c = static_cast<TlsConnection*>(poolCalloc(static_cast<int>(sizeof(TlsConnection)), kSource, __LINE__));
    if (!c) return ZORV_ERR_MEMORY;
    c->api = api;
    c->descriptor = descriptor;
    c->wait = wait;
    rc = makeContext(c, trustAnchor);
    if (rc == ZORV_OK) rc = makeSession(c, host);
    if (rc == ZORV_OK) rc = handshake(c);
    if (rc != ZORV_OK) {
        release(c);
        return rc;
    }
    api->ERR_clear_error();
    *connection = c;
    return ZORV_OK;
}

int tlsSend(TlsConnection* c, const char* data, unsigned int length, const TlsWait& wait) {
    if (!c || c->broken) return ZORV_ERR_NET_SOCKET_ERROR;
    const TlsLibrary& api = *c->api;
    c->wait = wait;
    unsigned int sent = 0;
    while (sent < length) {
        api.ERR_clear_error();
        size_t written = 0;
        if (api.SSL_write_ex(c->ssl, data + sent, length - sent, &written) != 1) return failTransfer(c);
        sent += static_cast<unsigned int>(written);
    }
    return ZORV_OK;
}

int tlsReceive(TlsConnection* c, char* buffer, unsigned int size, unsigned int* received, const TlsWait& wait) {
    *received = 0;
    if (!c || c->broken) return ZORV_ERR_NET_SOCKET_ERROR;
    if (size == 0) return ZORV_OK;
    const TlsLibrary& api = *c->api;
    c->wait = wait;
    api.ERR_clear_error();
    size_t got = 0;
    int rc = api.SSL_read_ex(c->ssl, buffer, size, &got);
    if (rc == 1) {
        *received = static_cast<unsigned int>(got);
        return ZORV_OK;
    }
    if (api.SSL_get_error(c->ssl, rc) == SSL_ERROR_ZERO_RETURN) {
        api.ERR_clear_error();
        return ZORV_OK;
    }
    // An end without close_notify may be a cut made by someone between the
    // two ends, so it is a failure, not the end of the stream.
    return failTransfer(c);
}

void tlsClose(TlsConnection* c) {
    if (!c) return;
    // One attempt that does not wait: a full socket or a vanished peer must
    // not hold the close up, and the server needs no answer to it.
    c->wait.deadlineMs = monotonicNowMs();
    c->api->ERR_clear_error();
    if (!c->broken) c->api->SSL_shutdown(c->ssl);
    release(c);
}

}  // namespace os
}  // namespace ZORV
