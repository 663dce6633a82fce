// TLS client connections over the system's OpenSSL 3 (loaded at run time),
// sitting in a connection's transport above plain TCP: OpenSSL reaches the
// socket only through the TCP transport, so every limit of the socket layer
// (time-outs, deadlines, wake-ups, no SIGPIPE) holds for its traffic too.
#include "os_misc/os_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>

#include <initializer_list>

#include "base/zorv_base.h"
#include "memory/memory.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_calls.h"
#include "os_misc/os_tls_library.h"
#include "os_misc/trust_anchor.h"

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

// OpenSSL's error queue belongs to the calling thread, and so to the host
// as much as to this library: while the library works with OpenSSL, the
// entries the host left there are set aside (so the queue is empty for the
// library's own calls), and afterwards the queue holds them again, as they
// were, and nothing of the library's. Setting aside
// (rather than a mark) is needed because OpenSSL itself empties the whole
// queue while it loads certificates, and because SSL_get_error reads the
// queue's oldest entry. OpenSSL keeps its own copies of an entry's source
// file, function and text, which go with the entry: each is copied (from
// the pool; up to kKeptText characters; left out when the pool has none).
// The queue holds 16 entries at most.
class HostErrorQueue {
public:
    explicit HostErrorQueue(const TlsLibrary& api) : api_(api) {
        if (api_.ERR_peek_error() == 0) return;
        for (;;) {
            const char* file = nullptr;
            const char* function = nullptr;
            const char* text = nullptr;
            int line = 0;
            int flags = 0;
            unsigned long code = api_.ERR_get_error_all(&file, &line, &function, &text, &flags);
            if (code == 0) break;
            if (count_ == kMostEntries) continue;
            Entry& entry = entries_[count_++];
            entry.code = code;
            entry.line = line;
            entry.file = copyText(file);
            entry.function = copyText(function);
            entry.text = (flags & ERR_TXT_STRING) ? copyText(text) : nullptr;
        }
    }
    // The common case, nothing queued on either side, costs one look.
    ~HostErrorQueue() {
        if (count_ == 0 && api_.ERR_peek_error() == 0) return;
        api_.ERR_clear_error();
        for (unsigned int i = 0; i < count_; i++) {
            Entry& entry = entries_[i];
            api_.ERR_new();
            api_.ERR_set_debug(entry.file, entry.line, entry.function);
            if (entry.text) api_.ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), "%s", entry.text);
            else api_.ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
            for (char* copy : {entry.file, entry.function, entry.text}) {
                if (copy) poolFree(copy, kSource, __LINE__);
            }
        }
    }
    HostErrorQueue(const HostErrorQueue&) = delete;
    HostErrorQueue& operator=(const HostErrorQueue&) = delete;

private:
    static const unsigned int kMostEntries = 16;
    static const unsigned int kKeptText = 1024;
    struct Entry {
        unsigned long code;
        int line;
        char* file;
        char* function;
        char* text;
    };

    static char* copyText(const char* text) {
        if (!text) return nullptr;
        unsigned int length = 0;
        while (text[length] && length < kKeptText) length++;
        char* copy = static_cast<char*>(poolAlloc(static_cast<int>(length + 1), kSource, __LINE__));
        if (!copy) return nullptr;
        for (unsigned int i = 0; i < length; i++) copy[i] = text[i];
        copy[length] = '\0';
        return copy;
    }

    const TlsLibrary& api_;
    Entry entries_[kMostEntries];
    unsigned int count_ = 0;
};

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

// Every certificate of the anchor's PEM text goes into the context's store.
// False when the text holds none.
bool addAnchor(const TlsLibrary& api, SSL_CTX* context, const char* text, unsigned int length) {
    BIO* bio = api.BIO_new_mem_buf(text, static_cast<int>(length));
    if (!bio) return false;
    X509_STORE* store = api.SSL_CTX_get_cert_store(context);
    int added = 0;
    while (X509* certificate = api.PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
        if (api.X509_STORE_add_cert(store, certificate) == 1) added++;
        api.X509_free(certificate);
    }
    api.BIO_free(bio);
    return added > 0;
}

// The floor every context keeps, whatever the system's OpenSSL
// configuration asks for (a machine may lower its default for other
// programs): security level 2 or higher, which refuses keys below 2048 RSA
// bits or 224 EC bits, SHA-1 and MD5 signatures, and every suite without
// encryption or authentication; and TLS 1.2 or later. A configuration that
// asks for more keeps it.
const int kMinimumSecurityLevel = 2;

bool applyFloor(const TlsLibrary& api, SSL_CTX* context) {
    if (api.SSL_CTX_get_security_level(context) < kMinimumSecurityLevel)
        api.SSL_CTX_set_security_level(context, kMinimumSecurityLevel);
    long lowest = api.SSL_CTX_ctrl(context, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr);
    if (lowest != 0 && lowest >= TLS1_2_VERSION) return true;
    return api.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1;
}

// The floor above; the peer's chain verified during the handshake, which
// fails when it is not trusted, against the system's store and the anchor's
// certificates (null for none). Read-ahead lets one receive take in several
// records at once. Null when it cannot be made; `*rc` then says why.
SSL_CTX* makeContext(const TlsLibrary& api, const char* anchorText, unsigned int anchorLength, int* rc) {
    SSL_CTX* context = api.SSL_CTX_new(api.TLS_client_method());
    *rc = ZORV_ERR_MEMORY;
    if (!context) return nullptr;
    if (applyFloor(api, context) && api.SSL_CTX_set_default_verify_paths(context) == 1) {
        api.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
        api.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        if (!anchorText || addAnchor(api, context, anchorText, anchorLength)) {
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
// The lock guards only the cache: the anchor is read and the context made
// without it, so an anchor that cannot be read in time holds up only the
// opening that reads it.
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

bool fitsTheCache(const char* trustAnchor) {
    unsigned int length = 0;
    while (trustAnchor[length]) length++;
    return length < kCachedAnchorSize;
}

void rememberAnchor(const char* trustAnchor) {
    unsigned int i = 0;
    for (; trustAnchor[i]; i++) gContextAnchor[i] = trustAnchor[i];
    gContextAnchor[i] = '\0';
}

// A session of the cached context when it is the one for `trustAnchor`;
// `*cached` tells whether it was (the session may still be null for want
// of memory).
SSL* sessionFromCache(const TlsLibrary& api, const char* trustAnchor, bool* cached) {
    ZORV::os::calls().mutexLock(&gContextLock);
    *cached = gContext && sameAnchor(trustAnchor);
    SSL* ssl = *cached ? api.SSL_new(gContext) : nullptr;
    ZORV::os::calls().mutexUnlock(&gContextLock);
    return ssl;
}

// A session of `made`, which becomes the cached context unless another
// opening cached one for the same anchor meanwhile (that one serves, and
// `made` goes); an anchor path too long to remember keeps its context to
// its own session.
SSL* sessionFromNewContext(const TlsLibrary& api, const char* trustAnchor, SSL_CTX* made) {
    SSL* ssl = nullptr;
    ZORV::os::calls().mutexLock(&gContextLock);
    if (gContext && sameAnchor(trustAnchor)) {
        ssl = api.SSL_new(gContext);
    } else if (fitsTheCache(trustAnchor)) {
        if (gContext) api.SSL_CTX_free(gContext);
        gContext = made;
        rememberAnchor(trustAnchor);
        made = nullptr;
        ssl = api.SSL_new(gContext);
    } else {
        ssl = api.SSL_new(made);
    }
    ZORV::os::calls().mutexUnlock(&gContextLock);
    if (made) api.SSL_CTX_free(made);
    return ssl;
}

// A session from the shared context for `trustAnchor`, made first (the
// anchor read within `deadline`) when the anchor is new; null with the
// reason in `*rc`.
SSL* newSession(const TlsLibrary& api, const char* trustAnchor, unsigned int deadline, bool bounded, int* rc) {
    if (!trustAnchor) trustAnchor = "";
    bool cached = false;
    SSL* ssl = sessionFromCache(api, trustAnchor, &cached);
    *rc = ssl ? ZORV_OK : ZORV_ERR_MEMORY;
    if (cached) return ssl;
    char* anchorText = nullptr;
    unsigned int anchorLength = 0;
    if (*trustAnchor) {
        *rc = readTrustAnchor(trustAnchor, deadline, bounded, &anchorText, &anchorLength);
        if (*rc != ZORV_OK) return nullptr;
    }
    SSL_CTX* made = makeContext(api, anchorText, anchorLength, rc);
    freeTrustAnchor(anchorText);
    if (!made) return nullptr;
    ssl = sessionFromNewContext(api, trustAnchor, made);
    *rc = ssl ? ZORV_OK : ZORV_ERR_MEMORY;
    return ssl;
}

// A host name as SNI and the name check take it: without one trailing dot
// (the root of the DNS, which no certificate names), and only an LDH name:
// labels of letters, digits and hyphens (IDNA A-labels are of this form
// too), each 1 to 63 characters long and neither starting nor ending with a
// hyphen, 253 characters in all. False for anything else: spaces, 8-bit
// bytes, an empty label, a wildcard.
const unsigned int kLongestName = 253;
const unsigned int kLongestLabel = 63;

bool isLdhCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool serverName(const char* host, char (&name)[kLongestName + 1]) {
    unsigned int length = 0;
    for (; host[length]; length++) {
        if (length > kLongestName) return false;
        name[length] = host[length];
    }
    if (length > 0 && name[length - 1] == '.') length--;
    if (length == 0 || length > kLongestName) return false;
    name[length] = '\0';
    unsigned int labelStart = 0;
    for (unsigned int i = 0; i <= length; i++) {
        if (i < length && name[i] != '.') {
            if (!isLdhCharacter(name[i])) return false;
            continue;
        }
        unsigned int labelLength = i - labelStart;
        if (labelLength == 0 || labelLength > kLongestLabel || name[labelStart] == '-' || name[i - 1] == '-')
            return false;
        labelStart = i + 1;
    }
    return true;
}

// The name or address the certificate must carry, and SNI for a name. Names
// are matched against the certificate's subjectAltName only, never its
// subject's common name: a certificate without DNS names names no host, and
// a CA whose names are constrained cannot slip a name past them in a CN.
// Partial wildcards ("w*.example.com") are not accepted. 36 for a host that
// is neither an address nor an LDH name: nothing of it goes out.
int bindHost(TlsConnection* c, const char* host) {
    const TlsLibrary& api = *c->api;
    X509_VERIFY_PARAM* param = api.SSL_get0_param(c->ssl);
    char name[kLongestName + 1];
    const char* address = isIpLiteral(host) ? host : nullptr;
    if (!address && !serverName(host, name)) return ZORV_ERR_INVALID_PARAM;
    if (!address && isIpLiteral(name)) address = name;
    if (address) return api.X509_VERIFY_PARAM_set1_ip_asc(param, address) == 1 ? ZORV_OK : ZORV_ERR_MEMORY;
    api.X509_VERIFY_PARAM_set_hostflags(param,
                                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (api.X509_VERIFY_PARAM_set1_host(param, name, 0) != 1) return ZORV_ERR_MEMORY;
    if (api.SSL_ctrl(c->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) != 1)
        return ZORV_ERR_MEMORY;
    return ZORV_OK;
}

int makeSession(TlsConnection* c, const char* host, const char* trustAnchor) {
    const TlsLibrary& api = *c->api;
    BIO_METHOD* method = socketMethod();
    if (!method) return ZORV_ERR_MEMORY;
    int rc = ZORV_OK;
    // Reading a new anchor is bounded as the handshake's waits are.
    beginCall(c);
    c->ssl = newSession(api, trustAnchor, c->callDeadline, c->callBounded, &rc);
    if (!c->ssl) return rc;
    BIO* bio = api.BIO_new(method);
    if (!bio) return ZORV_ERR_MEMORY;
    api.BIO_set_data(bio, c);
    api.BIO_set_init(bio, 1);
    // The session owns the BIO from here on and frees it with itself.
    api.SSL_set_bio(c->ssl, bio, bio);
    return bindHost(c, host);
}

// Why the last opening on this thread was refused with 53.
thread_local CertificateRefusal tRefusal = CertificateRefusal::None;

// Whether the certificate's subjectAltName holds a DNS name or an IP address.
bool namesAnyHost(const TlsLibrary& api, X509* certificate) {
    void* names = api.X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr);
    if (!names) return false;
    const OPENSSL_STACK* list = static_cast<const OPENSSL_STACK*>(names);
    bool found = false;
    for (int i = 0; i < api.OPENSSL_sk_num(list) && !found; i++) {
        const GENERAL_NAME* entry = static_cast<const GENERAL_NAME*>(api.OPENSSL_sk_value(list, i));
        found = entry && (entry->type == GEN_DNS || entry->type == GEN_IPADD);
    }
    api.GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(names));
    return found;
}

// The server's own certificate, first of the chain it sent (there even when
// the chain was refused); null when it sent none.
X509* serverCertificate(const TlsConnection& c) {
    STACK_OF(X509)* chain = c.api->SSL_get_peer_cert_chain(c.ssl);
    const OPENSSL_STACK* list = reinterpret_cast<const OPENSSL_STACK*>(chain);
    if (!chain || c.api->OPENSSL_sk_num(list) < 1) return nullptr;
    return static_cast<X509*>(c.api->OPENSSL_sk_value(list, 0));
}

CertificateRefusal refusalOf(const TlsConnection& c, long verifyResult) {
    switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        X509* certificate = serverCertificate(c);
        if (certificate && !namesAnyHost(*c.api, certificate)) return CertificateRefusal::NamesNoHost;
        return CertificateRefusal::OtherHost;
    }
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CertificateRefusal::NotValidNow;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CertificateRefusal::Untrusted;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return CertificateRefusal::Weak;
    default:
        return CertificateRefusal::Other;
    }
}

// Why a handshake did not succeed: the socket under it (out of time: not
// connected in time; woken: being closed; else broken off), a verification
// result other than OK (the chain or the name refused), or else the
// handshake itself (not TLS, a version below 1.2, an alert).
int handshakeFailure(const TlsConnection& c) {
    if (c.lowerFailed && c.lowerTimedOut) return ZORV_ERR_NET_CONNECT;
    if (c.lowerFailed && c.net->woken.load()) return ZORV_ERR_NET_SOCKET_ERROR;
    if (c.lowerFailed) return ZORV_ERR_NET_TLS_HANDSHAKE;
    long verifyResult = c.api->SSL_get_verify_result(c.ssl);
    if (verifyResult == X509_V_OK) return ZORV_ERR_NET_TLS_HANDSHAKE;
    tRefusal = refusalOf(c, verifyResult);
    return ZORV_ERR_NET_TLS_CERTIFICATE;
}

// A suite that leaves the stream unencrypted or the server unauthenticated
// is below the floor; the security level already keeps such suites out of
// the handshake, and this makes sure of it before anything is sent.
bool protectedSuite(const TlsConnection& c) {
    const SSL_CIPHER* suite = c.api->SSL_get_current_cipher(c.ssl);
    return suite && c.api->SSL_CIPHER_get_cipher_nid(suite) != NID_undef &&
           c.api->SSL_CIPHER_get_auth_nid(suite) != NID_auth_null;
}

int handshake(TlsConnection* c) {
    const TlsLibrary& api = *c->api;
    beginCall(c);
    api.ERR_clear_error();
    if (api.SSL_connect(c->ssl) != 1) return handshakeFailure(*c);
    if (!protectedSuite(*c)) return ZORV_ERR_NET_TLS_HANDSHAKE;
    // Verification already ran inside the handshake; this only makes sure
    // that the peer did present a certificate and that it passed.
    if (!api.SSL_get0_peer_certificate(c->ssl) || api.SSL_get_verify_result(c->ssl) != X509_V_OK) {
        tRefusal = CertificateRefusal::Other;
        return ZORV_ERR_NET_TLS_CERTIFICATE;
    }
    return ZORV_OK;
}

// Frees what an opening or a connection holds, the record included.
void release(TlsConnection* c) {
    if (c->ssl) c->api->SSL_free(c->ssl);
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
    HostErrorQueue hostErrors(*c->api);
    beginCall(c);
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
    HostErrorQueue hostErrors(api);
    beginCall(c);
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
    HostErrorQueue hostErrors(*c->api);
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
    tRefusal = CertificateRefusal::None;
    if (!handle || handle == reinterpret_cast<const void*>(-1) || !host || !*host) return ZORV_ERR_INVALID_PARAM;
    NetConnection* net = static_cast<NetConnection*>(const_cast<void*>(handle));
    if (net->broken || net->woken.load() || net->layerState) return ZORV_ERR_NET_SOCKET_ERROR;
    const TlsLibrary* api = nullptr;
    int rc = loadTlsLibrary(&api);
    if (rc != ZORV_OK) return rc;
    HostErrorQueue hostErrors(*api);

    const int recordSize = static_cast<int>(sizeof(TlsConnection));
    TlsConnection* c = static_cast<TlsConnection*>(poolCalloc(recordSize, kSource, __LINE__));
    if (!c) return ZORV_ERR_MEMORY;
    c->api = api;
    c->net = net;
    rc = makeSession(c, host, trustAnchor);
    // The only certificate failure before the handshake: the anchor.
    if (rc == ZORV_ERR_NET_TLS_CERTIFICATE) tRefusal = CertificateRefusal::AnchorUnreadable;
    if (rc == ZORV_OK) rc = handshake(c);
    if (rc != ZORV_OK) {
        release(c);
        net->broken = 1;
        return rc;
    }
    net->layerState = c;
    net->transport = &kTlsTransport;
    return ZORV_OK;
}

CertificateRefusal netCertificateRefusal() { return tRefusal; }

}  // namespace os
}  // namespace ZORV
