// TLS client connections over the system's OpenSSL 3 (loaded at run time),
// sitting in a connection's transport above plain TCP: OpenSSL reaches the
// socket only through the TCP transport, so every limit of the socket layer
// (time-outs, deadlines, wake-ups, no SIGPIPE) holds for its traffic too.
#include "os_misc/os_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "base/zorv_base.h"
#include "memory/memory.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"
#include "os_misc/os_tls_library.h"

namespace ZORV {
namespace os {

struct TlsConnection {
    const TlsLibrary* api;
    SSL* ssl;
    NetConnection* net;
    unsigned int callDeadline;  // bounds the socket waits of the call in progress...
    bool callBounded;           // ... unless the call has no bound at all
    bool lowerFailed;           // the socket under TLS failed, timed out or was woken
    bool lowerTimedOut;         // ... and it was time that ended it
    bool lowerEnded;            // the server closed the TCP connection
    bool broken;                // a send or receive failed: no close_notify goes out on it
    bool ended;                 // the server ended the stream: every later receive gives 0 bytes
};

namespace {

const char kSource[] = "src/os_misc/tls";

// The instant by which the current call ends: one network time-out from
// now, or the connection's deadline when that comes first; no bound for a
// time-out of 0 without a deadline.
void beginCall(TlsConnection* c) {
    const NetConnection& net = *c->net;
    c->callBounded = net.timeoutMs != 0;
    c->callDeadline = monotonicMs() + net.timeoutMs;
    if (net.hasDeadline && (!c->callBounded || msUntil(net.deadline) < msUntil(c->callDeadline))) {
        c->callDeadline = net.deadline;
        c->callBounded = true;
    }
}

bool callTimeIsUp(const TlsConnection& c) { return c.callBounded && msUntil(c.callDeadline) == 0; }

int lowerFailure(TlsConnection* c, bool timedOut) {
    c->lowerFailed = true;
    c->lowerTimedOut = timedOut;
    return -1;
}

// One TCP send or receive for OpenSSL. Each waits at most the network
// time-out (the TCP transport's own limit); between them the call's time is
// checked, so that a peer that drips a record byte by byte cannot hold a
// call beyond its bound either. 0 from a receive is the end of the TCP
// stream.
int lowerTransfer(TlsConnection* c, char* bytes, int count, bool sending) {
    if (callTimeIsUp(*c)) return lowerFailure(c, true);
    unsigned int started = monotonicMs();
    unsigned int moved = 0;
    const NetTransport& tcp = tcpTransport();
    unsigned int size = static_cast<unsigned int>(count);
    int rc = sending ? tcp.send(c->net, bytes, size, &moved) : tcp.receive(c->net, bytes, size, &moved);
    if (rc != ZORV_OK) {
        bool waitedOut = c->net->timeoutMs != 0 && monotonicMs() - started >= c->net->timeoutMs;
        return lowerFailure(c, (waitedOut || callTimeIsUp(*c)) && !c->net->woken.load());
    }
    if (!sending && moved == 0) c->lowerEnded = true;
    return static_cast<int>(moved);
}

// OpenSSL reaches the socket through a BIO of this library's own, over the
// transfers above.
BIO_METHOD* gSocketMethod = nullptr;
pthread_once_t gSocketMethodOnce = PTHREAD_ONCE_INIT;
const TlsLibrary* gMethodApi = nullptr;

TlsConnection* connectionOf(BIO* bio) { return static_cast<TlsConnection*>(gMethodApi->BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int length) {
    return lowerTransfer(connectionOf(bio), const_cast<char*>(data), length, true);
}

int bioRead(BIO* bio, char* buffer, int size) { return lowerTransfer(connectionOf(bio), buffer, size, false); }

// Nothing is buffered below OpenSSL, so a flush has nothing to do; every
// other control request is one this BIO does not support.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// One method for the life of the process: each new method would take one of
// OpenSSL's few BIO type indexes.
void makeSocketMethod() {
    const TlsLibrary* api = nullptr;
    if (loadTlsLibrary(&api) != ZORV_OK) return;
    gMethodApi = api;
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

BIO_METHOD* socketMethod() {
    ZORV::os::calls().once(&gSocketMethodOnce, makeSocketMethod);
    return gSocketMethod;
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
// records at once. Null when it cannot be made; `*rc` then says why.
SSL_CTX* makeContext(const TlsLibrary& api, const char* trustAnchor, int* rc) {
    SSL_CTX* context = api.SSL_CTX_new(api.TLS_client_method());
    *rc = ZORV_ERR_MEMORY;
    if (!context) return nullptr;
    if (api.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1) {
        api.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
        api.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (loadTrust(api, context, trustAnchor)) {
            *rc = ZORV_OK;
            return context;
        }
        *rc = ZORV_ERR_NET_TLS_CERTIFICATE;
    }
    api.SSL_CTX_free(context);
    return nullptr;
}

// One context serves every connection made with the same trust anchor:
// making one parses every certificate of the system's store, and a context
// serves many connections at once. It is replaced when the anchor changes;
// each session holds a reference to its own, so connections made before
// keep theirs. OpenSSL's memory, not the pool's: it outlives any host pool.
const unsigned int kCachedAnchorSize = 4096;
pthread_mutex_t gContextLock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX* gContext = nullptr;
char gContextAnchor[kCachedAnchorSize];

bool sameAnchor(const char* trustAnchor) {
    const char* cached = gContextAnchor;
    for (; *cached && *cached == *trustAnchor; cached++, trustAnchor++) {
    }
    return *cached == *trustAnchor;
}

bool rememberAnchor(const char* trustAnchor) {
    unsigned int length = 0;
    while (trustAnchor[length]) length++;
    if (length >= kCachedAnchorSize) return false;
    for (unsigned int i = 0; i <= length; i++) gContextAnchor[i] = trustAnchor[i];
    return true;
}

// A session from the shared context for `trustAnchor` (made first when the
// anchor is new); null with the reason in `*rc`.
SSL* newSession(const TlsLibrary& api, const char* trustAnchor, int* rc) {
    if (!trustAnchor) trustAnchor = "";
    ZORV::os::calls().mutexLock(&gContextLock);
    if (!gContext || !sameAnchor(trustAnchor)) {
        SSL_CTX* made = makeContext(api, trustAnchor, rc);
        if (!made) {
            ZORV::os::calls().mutexUnlock(&gContextLock);
            return nullptr;
        }
        if (gContext) api.SSL_CTX_free(gContext);
        gContext = rememberAnchor(trustAnchor) ? made : nullptr;
        if (!gContext) {
            // An anchor path too long to remember gets a context of its own.
            ZORV::os::calls().mutexUnlock(&gContextLock);
            SSL* own = api.SSL_new(made);
            api.SSL_CTX_free(made);
            *rc = own ? ZORV_OK : ZORV_ERR_MEMORY;
            return own;
        }
    }
    SSL* ssl = api.SSL_new(gContext);
    ZORV::os::calls().mutexUnlock(&gContextLock);
    *rc = ssl ? ZORV_OK : ZORV_ERR_MEMORY;
    return ssl;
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

int makeSession(TlsConnection* c, const char* host, const char* trustAnchor) {
    const TlsLibrary& api = *c->api;
    BIO_METHOD* method = socketMethod();
    if (!method) return ZORV_ERR_MEMORY;
    int rc = ZORV_OK;
    c->ssl = newSession(api, trustAnchor, &rc);
    if (!c->ssl) return rc;
    BIO* bio = api.BIO_new(method);
    if (!bio) return ZORV_ERR_MEMORY;
    api.BIO_set_data(bio, c);
    api.BIO_set_init(bio, 1);
    // The session owns the BIO from here on and frees it with itself.
    api.SSL_set_bio(c->ssl, bio, bio);
    return bindHost(c, host);
}

// Why a handshake did not succeed: the socket under it (out of time: not
// connected in time; woken: being closed; else broken off), a verification
// result other than OK (the chain or the name refused), or else the
// handshake itself (not TLS, a version below 1.2, an alert).
int handshakeFailure(const TlsConnection& c) {
    if (c.lowerFailed && c.lowerTimedOut) return ZORV_ERR_NET_CONNECT;
    if (c.lowerFailed && c.net->woken.load()) return ZORV_ERR_NET_SOCKET_ERROR;
    if (c.lowerFailed) return ZORV_ERR_NET_TLS_HANDSHAKE;
    if (c.api->SSL_get_verify_result(c.ssl) != X509_V_OK) return ZORV_ERR_NET_TLS_CERTIFICATE;
    return ZORV_ERR_NET_TLS_HANDSHAKE;
}

int handshake(TlsConnection* c) {
    const TlsLibrary& api = *c->api;
    beginCall(c);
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

TlsConnection* layerOf(NetConnection* connection) { return static_cast<TlsConnection*>(connection->layerState); }

int tlsSend(NetConnection* connection, const char* data, unsigned int length, unsigned int* sent) {
    *sent = 0;
    TlsConnection* c = layerOf(connection);
    if (c->broken) return ZORV_ERR_NET_SOCKET_ERROR;
    beginCall(c);
    c->api->ERR_clear_error();
    size_t written = 0;
    if (c->api->SSL_write_ex(c->ssl, data, length, &written) != 1) return failTransfer(c);
    *sent = static_cast<unsigned int>(written);
    return ZORV_OK;
}

int tlsReceive(NetConnection* connection, char* buffer, unsigned int size, unsigned int* received) {
    *received = 0;
    TlsConnection* c = layerOf(connection);
    if (c->broken) return ZORV_ERR_NET_SOCKET_ERROR;
    if (c->ended) return ZORV_OK;
    const TlsLibrary& api = *c->api;
    beginCall(c);
    api.ERR_clear_error();
    size_t got = 0;
    int rc = api.SSL_read_ex(c->ssl, buffer, size, &got);
    if (rc == 1) {
        *received = static_cast<unsigned int>(got);
        return ZORV_OK;
    }
    // The server's close_notify ends the stream; so does its closing the
    // connection without one, as on plain TCP, once every byte before it has
    // been verified: streaming servers seldom send close_notify, and sound
    // that arrived intact is not thrown away. Anything else is a failure.
    int error = api.SSL_get_error(c->ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN || (c->lowerEnded && !c->lowerFailed)) {
        api.ERR_clear_error();
        c->ended = true;
        return ZORV_OK;
    }
    return failTransfer(c);
}

// One attempt at close_notify that does not wait (the socket closes right
// after): a full socket or a vanished peer must not hold the close up.
void tlsRelease(NetConnection* connection) {
    TlsConnection* c = layerOf(connection);
    connection->layerState = nullptr;
    connection->transport = &tcpTransport();
    if (!c->broken && !connection->woken.load()) {
        int flags = ZORV::os::calls().fcntl(connection->descriptor, F_GETFL, 0);
        if (flags >= 0 && ZORV::os::calls().fcntl(connection->descriptor, F_SETFL, flags | O_NONBLOCK) == 0) {
            beginCall(c);
            c->api->ERR_clear_error();
            c->api->SSL_shutdown(c->ssl);
        }
    }
    release(c);
}

const NetTransport kTlsTransport = {&tlsSend, &tlsReceive, &tlsRelease};

}  // namespace

int netTlsAvailable() {
    const TlsLibrary* api = nullptr;
    return loadTlsLibrary(&api);
}

int netStartTls(const void* handle, const char* host, const char* trustAnchor) {
    if (!handle || handle == reinterpret_cast<const void*>(-1) || !host || !*host) return ZORV_ERR_INVALID_PARAM;
    NetConnection* net = static_cast<NetConnection*>(const_cast<void*>(handle));
    if (net->broken || net->woken.load() || net->layerState) return ZORV_ERR_NET_SOCKET_ERROR;
    const TlsLibrary* api = nullptr;
    int rc = loadTlsLibrary(&api);
    if (rc != ZORV_OK) return rc;

    const int recordSize = static_cast<int>(sizeof(TlsConnection));
    TlsConnection* c = static_cast<TlsConnection*>(poolCalloc(recordSize, kSource, __LINE__));
    if (!c) return ZORV_ERR_MEMORY;
    c->api = api;
    c->net = net;
    rc = makeSession(c, host, trustAnchor);
    if (rc == ZORV_OK) rc = handshake(c);
    if (rc != ZORV_OK) {
        release(c);
        net->broken = 1;
        return rc;
    }
    api->ERR_clear_error();
    net->layerState = c;
    net->transport = &kTlsTransport;
    return ZORV_OK;
}

}  // namespace os
}  // namespace ZORV
