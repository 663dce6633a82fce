// ZORV::NetFile: the glue that makes the protocol code of src/net a file.
// Opening connects (through the proxy, and a tunnel and TLS for https),
// sends the request, reads the response head and follows redirects;
// reading hands out the body's sound with its framing and metadata taken
// off, the metadata blocks turned into tags.
#include "file_net/net_file.h"

#include <new>

#include "file/file_state.h"
#include "memory/memory.h"
#include "net/body.h"
#include "net/head.h"
#include "net/location.h"
#include "net/net.h"
#include "net/request.h"
#include "net/url.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_net.h"
#include "os_misc/os_tls.h"
#include "os_misc/os_tunnel.h"
#include "string/zorv_string.h"

namespace ZORV {

namespace {

const char kSource[] = "src/file_net";
// Source-line tags of this file's pool calls; the pool reports them with
// the source path in its diagnostics.
const int kMetaBufferTakenLine = 708;
const int kMetaBufferFreedLine = 819;
const int kScratchTakenLine = 1068;
const int kScratchFreedLine = 1156;

void* const kNoSocket = reinterpret_cast<void*>(-1);

const int kAuthSize = 4096;
const int kRequestSize = 8192;
const int kMaxRedirects = 16;
const unsigned int kLargestSkip = 16384;

enum ServerKind { kServerUnknown = -1, kServerHttp = 1, kServerIcy = 2, kServerIce = 3 };
enum FormatHint { kHintNone = 0, kHintOgg = 3, kHintMp3 = 4 };

struct HeaderTag {
    const char* name;
    ZORV_TAGTYPE type;
};

// Header names the stream turns into tags, matched without regard to case;
// each tag takes the name as the server spelled it.
const HeaderTag kHeaderTags[] = {
    {"icy-br", ZORV_TAGTYPE_ICY},          {"icy-pub", ZORV_TAGTYPE_ICY},
    {"icy-notice1", ZORV_TAGTYPE_ICY},     {"icy-notice2", ZORV_TAGTYPE_ICY},
    {"icy-name", ZORV_TAGTYPE_ICY},        {"icy-genre", ZORV_TAGTYPE_ICY},
    {"icy-url", ZORV_TAGTYPE_ICY},         {"icy-irc", ZORV_TAGTYPE_ICY},
    {"icy-icq", ZORV_TAGTYPE_ICY},         {"icy-aim", ZORV_TAGTYPE_ICY},
    {"ice-bitrate", ZORV_TAGTYPE_ICE},     {"ice-description", ZORV_TAGTYPE_ICE},
    {"ice-public", ZORV_TAGTYPE_ICE},      {"ice-name", ZORV_TAGTYPE_ICE},
    {"ice-genre", ZORV_TAGTYPE_ICE},       {"ice-url", ZORV_TAGTYPE_ICE},
    {"ice-irc", ZORV_TAGTYPE_ICE},         {"ice-icq", ZORV_TAGTYPE_ICE},
    {"ice-aim", ZORV_TAGTYPE_ICE},         {"ice-audio-info", ZORV_TAGTYPE_ICE},
    {"ice-private", ZORV_TAGTYPE_ICE},
};

bool isOptionalWhitespace(char c) { return c == ' ' || c == '\t'; }

bool nameIs(const char* name, const char* wanted) { return ZORV_stricmp(name, wanted) == 0; }

// A Transfer-Encoding value is a list of codings; the body is chunked when
// the last of them is.
bool endsWithChunked(const char* value) {
    const char* last = value;
    for (const char* p = value; *p; p++) {
        if (*p == ',') last = p + 1;
    }
    while (isOptionalWhitespace(*last)) last++;
    int length = ZORV_strlen(last);
    while (length > 0 && isOptionalWhitespace(last[length - 1])) length--;
    return length == 7 && ZORV_strnicmp(last, "chunked", 7) == 0;
}

// Decimal value of a header: leading blanks skipped, an optional "+", digits
// up to the first non-digit (none gives 0). Values beyond 32 bits saturate;
// a negative value is refused.
bool headerNumber(const char* text, unsigned int* value) {
    while (*text == ' ' || *text == '\t') text++;
    if (*text == '-') return false;
    if (*text == '+') text++;
    unsigned long long total = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        total = total * 10 + static_cast<unsigned>(*text - '0');
        if (total > 0xFFFFFFFFull) total = 0xFFFFFFFFull;
    }
    *value = static_cast<unsigned int>(total);
    return true;
}

// The stream's connection as the protocol code's input: its receive
// buffer over the socket layer.
class ConnectionInput : public net::Input {
public:
    explicit ConnectionInput(const void* handle) : handle_(handle) {}
    const char* pending(unsigned int* count) override { return os::netPending(handle_, count); }
    void take(unsigned int count) override { os::netTake(handle_, count); }
    int receiveMore(bool* ended) override { return os::netReceiveMore(handle_, ended); }

private:
    const void* handle_;
};

// What an opening works with; taken from the pool, so that the opening's
// own stack stays small.
struct Opening {
    net::Target target;
    char auth[kAuthSize];
    char authHost[net::kHostSize];
    char request[kRequestSize];
    char line[net::kHeadLineSize];
    char location[net::kHeadLineSize];
};

void noteServerKind(NetFile& stream, int kind) {
    if (stream.serverKind == kServerUnknown) stream.serverKind = kind;
}

int failOpening(NetFile& stream, int result) {
    // A failed opening releases its connection at once: the file layer does
    // not close a file whose open failed, and the descriptor would stay open.
    if (stream.socketHandle != kNoSocket) {
        ZORV_OS_Net_Close(stream.socketHandle);
        stream.socketHandle = kNoSocket;
    }
    return result;
}

void applyHeader(NetFile& stream, const char* name, const char* value, unsigned int* length) {
    unsigned int number = 0;
    if (nameIs(name, "Content-Length")) {
        if (headerNumber(value, &number)) *length = number;
        noteServerKind(stream, kServerHttp);
    } else if (nameIs(name, "Transfer-Encoding")) {
        if (endsWithChunked(value)) stream.chunked = true;
        noteServerKind(stream, kServerHttp);
    } else if (nameIs(name, "icy-metaint")) {
        if (headerNumber(value, &number)) stream.metaInterval = number;
        noteServerKind(stream, kServerIcy);
    } else {
        for (const HeaderTag& tag : kHeaderTags) {
            if (!nameIs(name, tag.name)) continue;
            stream.tagList.addTag(tag.type, name, const_cast<char*>(value), static_cast<unsigned int>(ZORV_strlen(value) + 1),
                                  ZORV_TAGDATATYPE_STRING, false);
            noteServerKind(stream, tag.type == ZORV_TAGTYPE_ICY ? kServerIcy : kServerIce);
            break;
        }
    }
}

// The final response's headers: a 200's become stream settings and tags; a
// redirect's first Location is kept for following.
class ResponseHeaders : public net::HeaderSink {
public:
    ResponseHeaders(NetFile& stream, unsigned int* length, char* location)
        : stream_(stream), length_(length), location_(location), locationTooLong_(false) {
        location_[0] = '\0';
    }
    void header(const net::StatusLine& status, const char* name, char* value) override {
        if (status.status == 200) {
            applyHeader(stream_, name, value, length_);
        } else if (net::isRedirect(status.status) && !location_[0] && !locationTooLong_ && value[0] &&
                   nameIs(name, "Location")) {
            if (ZORV_strlen(value) >= static_cast<int>(net::kHeadLineSize)) locationTooLong_ = true;
            else ZORV_strcpy(location_, value);
        }
    }
    bool locationTooLong() const { return locationTooLong_; }

private:
    NetFile& stream_;
    unsigned int* length_;
    char* location_;
    bool locationTooLong_;
};

// After a 200: the format hint and the metadata buffer.
int finishHead(NetFile& stream, const char* url) {
    if (stream.serverKind == kServerHttp || stream.serverKind == kServerIce) {
        int urlLength = ZORV_strlen(url);
        if (urlLength > 4) {
            const char* suffix = url + urlLength - 4;
            if (ZORV_stricmp(suffix, ".ogg") == 0) stream.formatHint = kHintOgg;
            else if (ZORV_stricmp(suffix, ".mp3") == 0) stream.formatHint = kHintMp3;
        }
    } else {
        stream.formatHint = kHintMp3;
    }
    if (stream.metaInterval != 0) {
        stream.metaCountdown = stream.metaInterval;
        if (!stream.metaBuffer)
            stream.metaBuffer =
                static_cast<char*>(poolAlloc(net::kMetadataBlockSize, kSource, kMetaBufferTakenLine));
        if (!stream.metaBuffer) return ZORV_ERR_MEMORY;
    }
    return ZORV_OK;
}

net::Endpoint endpointOf(const net::Target& target) {
    return net::Endpoint{target.host, target.path, target.port, target.secure};
}

// Asks the proxy for a tunnel to the target's host and port. The proxy's
// credentials go into this request only; what the stream sends later travels
// inside the tunnel, protected from the proxy.
int openTunnel(NetFile& stream, Opening& work) {
    int length = 0;
    int result = net::buildConnectRequest(endpointOf(work.target), ZORV_Net_ProxyAuth, work.request,
                                          kRequestSize, &length);
    if (result != ZORV_OK) return result;
    unsigned int headLength = 0;
    result = os::netOpenTunnel(stream.socketHandle, work.request, static_cast<unsigned int>(length), work.location,
                               net::kHeadLineSize, &headLength);
    if (result != ZORV_OK) return result;
    net::MemoryInput head(work.location, headLength);
    net::StatusLine status = {0, 0};
    result = net::readResponseHead(head, work.line, &status, nullptr);
    if (result != ZORV_OK) return result;
    stream.httpStatus = status.status;
    return net::resultForStatus(status.status, true);
}

// Turns the connection into a verified TLS one to the target's host
// (through a proxy, inside a tunnel to it) before anything of the stream is
// sent.
int openSecureChannel(NetFile& stream, Opening& work, bool viaProxy) {
    if (viaProxy) {
        int result = openTunnel(stream, work);
        if (result != ZORV_OK) return result;
    }
    return os::netStartTls(stream.socketHandle, work.target.host, ZORV_Net_TrustAnchor);
}

bool isSecureUrl(const char* url) {
    ZORV_NET_URL parts;
    return ZORV_Net_SplitUrl(url, &parts) == ZORV_OK && parts.scheme == ZORV_NET_SCHEME_HTTPS;
}

// One request and its response head. `*redirected` when the response sends
// the stream on (the target then points there); the connection is closed
// then.
int exchange(NetFile& stream, Opening& work, const char* url, unsigned int* lengthOut, unsigned short authPort,
             bool* redirected) {
    *redirected = false;
    const bool viaProxy = ZORV_Net_ProxyHostname != nullptr;
    net::Target& target = work.target;
    if (target.secure) {
        int result = openSecureChannel(stream, work, viaProxy);
        if (result != ZORV_OK) return result;
    }
    const bool sendAuth =
        work.auth[0] && target.port == authPort && ZORV_stricmp(target.host, work.authHost) == 0;
    // Inside a tunnel the request is the origin's, as on a direct connection.
    const bool plainProxy = viaProxy && !target.secure;
    net::GetOptions options = {plainProxy, sendAuth ? work.auth : nullptr,
                               plainProxy ? ZORV_Net_ProxyAuth : nullptr};
    int length = 0;
    int result = net::buildGetRequest(endpointOf(target), options, work.request, kRequestSize, &length);
    if (result != ZORV_OK) return result;
    result = ZORV_OS_Net_Write(stream.socketHandle, work.request, static_cast<unsigned int>(length));
    if (result != ZORV_OK) return result;

    ConnectionInput input(stream.socketHandle);
    net::StatusLine status = {0, 0};
    ResponseHeaders headers(stream, lengthOut, work.location);
    result = net::readResponseHead(input, work.line, &status, &headers);
    if (result != ZORV_OK) return result;
    stream.httpStatus = status.status;
    if (status.status == 200) return finishHead(stream, url);
    if (!net::isRedirect(status.status)) return net::resultForStatus(status.status, false);
    if (headers.locationTooLong()) return ZORV_ERR_INVALID_PARAM;
    if (!work.location[0]) return ZORV_ERR_HTTP;
    result = net::applyLocation(work.location, &target);
    if (result != ZORV_OK) return result;
    *redirected = true;
    return ZORV_OK;
}

// The metadata blocks of a stream become tags.
class StreamTags : public net::MetadataSink {
public:
    explicit StreamTags(NetFile& stream) : stream_(stream) {}
    void block(char* text, unsigned int length) override;

private:
    NetFile& stream_;
};

bool hasStreamTag(Metadata& list, const char* name) {
    for (LinkedListNode* node = list.next; node != &list; node = node->next) {
        TagNode* tag = static_cast<TagNode*>(node);
        if (tag->tagType == ZORV_TAGTYPE_ICY && tag->name && ZORV_strcmp(tag->name, name) == 0) return true;
    }
    return false;
}

void addText(Metadata& list, const char* name, const char* text) {
    list.addTag(ZORV_TAGTYPE_ICY, name, const_cast<char*>(text), static_cast<unsigned int>(ZORV_strlen(text) + 1),
                ZORV_TAGDATATYPE_STRING, true);
}

// Turns the stream title and stream URL of a block into tags. The block
// itself is left as it is. A title without " - " is all artist: a TITLE tag
// from an earlier title is emptied rather than left to pair with the new
// artist. An empty block changes no tag.
void StreamTags::block(char* text, unsigned int length) {
    if (length == 0) return;
    char value[net::kMetadataBlockSize];
    if (net::metadataValue(text, "StreamTitle='", value)) {
        char* title = ZORV_strstr(value, " - ");
        if (title) {
            *title = '\0';
            title += 3;
        }
        addText(stream_.tagList, "ARTIST", value);
        if (!title && hasStreamTag(stream_.tagList, "TITLE")) title = value + ZORV_strlen(value);
        if (title) addText(stream_.tagList, "TITLE", title);
    }
    if (net::metadataValue(text, "StreamUrl='", value)) addText(stream_.tagList, "StreamUrl", value);
}

net::BodyState bodyStateOf(const NetFile& stream) {
    net::BodyState state;
    state.length = stream.length;
    state.position = stream.streamPosition;
    state.chunked = stream.chunked;
    state.finished = os::netInputComplete(stream.socketHandle);
    state.broken = os::netInputUnreadable(stream.socketHandle);
    state.chunkRemaining = stream.chunkRemaining;
    state.metaInterval = stream.metaInterval;
    state.metaCountdown = stream.metaCountdown;
    state.metaBuffer = stream.metaBuffer;
    return state;
}

void keepBodyState(NetFile& stream, const net::BodyState& state) {
    stream.streamPosition = state.position;
    stream.chunkRemaining = state.chunkRemaining;
    stream.metaCountdown = state.metaCountdown;
    // After the last chunk, or a framing that cannot be read, nothing more
    // is taken from the connection.
    if (state.finished || state.broken) os::netEndInput(stream.socketHandle, state.finished);
}

}  // namespace

NetFile::NetFile()
    : socketHandle(kNoSocket), serverKind(kServerUnknown), streamPosition(0), httpStatus(0), metaInterval(0),
      metaCountdown(0), metaBuffer(nullptr), formatHint(kHintNone), chunked(false), chunkRemaining(0) {
    seekable = 0;
    fileKind = kDeviceNetwork;
}

// The host may destroy a stream it never closed; the connection, the
// metadata buffer and the tags the stream collected go with the object so
// that nothing stays behind in the pool or among the descriptors.
NetFile::~NetFile() {
    reallyClose();
    while (tagList.next != &tagList) {
        TagNode* tag = static_cast<TagNode*>(tagList.next);
        tag->unlink();
        tag->release();
    }
}

void NetFile::wakeTransfers() { os::netWake(socketHandle); }

namespace {

// Close and shutdown end a fill's wait for a silent station through this.
void wakeStream(File* file) { static_cast<NetFile*>(file)->wakeTransfers(); }

[[maybe_unused]] const int kShutdownRegistered = addFileLayerShutdownHook(&NetFile::shutDown);

}  // namespace

int NetFile::init() { return ZORV_OS_Net_Init(); }

int NetFile::shutDown() { return ZORV_OS_Net_Shutdown(); }

int NetFile::getMetadata(Metadata** metadata) {
    if (!metadata) return ZORV_ERR_INVALID_PARAM;
    *metadata = &tagList;
    return ZORV_OK;
}

int NetFile::getHttpStatus(int* status, const char** reason) {
    if (!status || !reason) return ZORV_ERR_INVALID_PARAM;
    *status = httpStatus;
    *reason = net::reasonPhrase(httpStatus);
    return ZORV_OK;
}

int NetFile::reallyOpen(const char* url, unsigned int* lengthOut) {
    int started = init();
    if (started != ZORV_OK) return started;
    if (!url || !lengthOut) return ZORV_ERR_INVALID_PARAM;
    *lengthOut = kUnknownLength;
    setWakeHook(&wakeStream);

    // A stream object may be opened again after a close: the reading state
    // starts afresh with every opening (the tags stay).
    reallyClose();
    serverKind = kServerUnknown;
    streamPosition = 0;
    httpStatus = 0;
    metaInterval = 0;
    metaCountdown = 0;
    formatHint = kHintNone;
    chunked = false;
    chunkRemaining = 0;

    char host[net::kHostSize];
    char path[net::kPathSize];
    char auth[kAuthSize] = {0};
    unsigned short port = 0;
    bool isMms = false;
    int result =
        parseUrl(url, host, net::kHostSize - 1, auth, kAuthSize, &port, path, net::kPathSize - 1, &isMms);
    if (result != ZORV_OK) return result;
    if (isMms) return openAsMMS(url, host, path, auth, port, lengthOut);
    return openAsHTTP(url, host, path, auth, port, lengthOut);
}

int NetFile::openAsMMS(const char*, char*, char*, char*, unsigned short, unsigned int*) {
    return ZORV_ERR_UNSUPPORTED;
}

int NetFile::openAsHTTP(const char* url, char* host, char* path, char* auth, unsigned short port,
                        unsigned int* lengthOut) {
    if (!url || !host || !path || !lengthOut) return ZORV_ERR_INVALID_PARAM;
    if (ZORV_strlen(host) >= net::kHostSize || ZORV_strlen(path) >= net::kPathSize ||
        (auth && ZORV_strlen(auth) >= kAuthSize))
        return ZORV_ERR_INVALID_PARAM;
    const bool secure = isSecureUrl(url);
    // Without TLS an https stream goes nowhere: not even its connection is made.
    if (secure) {
        int available = os::netTlsAvailable();
        if (available != ZORV_OK) return available;
    }
    Opening* work = static_cast<Opening*>(poolAlloc(static_cast<int>(sizeof(Opening)), kSource, __LINE__));
    if (!work) return ZORV_ERR_MEMORY;
    new (work) Opening;
    net::Target& target = work->target;
    ZORV_strcpy(target.host, host);
    ZORV_strcpy(target.path, path);
    target.port = port;
    target.redirected = false;
    target.secure = secure;
    // Credentials go only to the host and port they were given for.
    ZORV_strcpy(work->auth, auth ? auth : "");
    ZORV_strcpy(work->authHost, host);

    // The opening as a whole ends within twice the time-out (see
    // ZORV_Net_SetTimeout); a time-out of 0 bounds nothing.
    const unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    const bool bounded = timeoutMs != 0;
    const unsigned int openingDeadline = os::monotonicMs() + 2 * timeoutMs;
    int result = ZORV_OK;
    for (int redirects = 0;; redirects++) {
        const bool viaProxy = ZORV_Net_ProxyHostname != nullptr;
        const char* connectHost = viaProxy ? ZORV_Net_ProxyHostname : target.host;
        const unsigned short connectPort =
            viaProxy ? static_cast<unsigned short>(ZORV_Net_ProxyPort & 0xFFFF) : target.port;
        unsigned int connectDeadline = os::monotonicMs() + timeoutMs;
        if (bounded && os::msUntil(openingDeadline) < os::msUntil(connectDeadline)) connectDeadline = openingDeadline;
        result = os::netConnect(connectHost, connectPort, timeoutMs, connectDeadline, &socketHandle);
        if (result != ZORV_OK) break;
        if (bounded) os::netSetDeadline(socketHandle, openingDeadline);
        bool redirected = false;
        result = exchange(*this, *work, url, lengthOut, port, &redirected);
        if (result != ZORV_OK || !redirected) break;
        if (redirects == kMaxRedirects) {
            result = ZORV_ERR_HTTP;
            break;
        }
        ZORV_OS_Net_Close(socketHandle);
        socketHandle = kNoSocket;
        if (bounded && os::msUntil(openingDeadline) == 0) {
            result = ZORV_ERR_NET_SOCKET_ERROR;
            break;
        }
    }
    work->~Opening();
    poolFree(work, kSource, __LINE__);
    if (result != ZORV_OK) return failOpening(*this, result);
    os::netClearDeadline(socketHandle);
    return ZORV_OK;
}

// Bounds everything one read of the stream does on the connection
// (metadata, chunk lines, sound) by one network time-out as a whole, so
// that a server that drips its bytes cannot hold a read for longer.
class ReadBound {
public:
    explicit ReadBound(void* handle) : handle_(handle) {
        unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
        if (timeoutMs != 0) os::netSetDeadline(handle_, os::coarseMonotonicMs() + timeoutMs);
    }
    ~ReadBound() { os::netClearDeadline(handle_); }
    ReadBound(const ReadBound&) = delete;
    ReadBound& operator=(const ReadBound&) = delete;

private:
    void* handle_;
};

int NetFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!bytesRead) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    if (!destination) return ZORV_ERR_INVALID_PARAM;
    if (chunked && size == 0) return ZORV_ERR_FILE_EOF;
    if (socketHandle == kNoSocket) return ZORV_ERR_NET_SOCKET_ERROR;
    ReadBound bound(socketHandle);
    ConnectionInput input(socketHandle);
    net::BodyState state = bodyStateOf(*this);
    StreamTags tags(*this);
    unsigned int got = 0;
    int result = net::readSound(input, state, static_cast<char*>(destination), size, &got, &tags);
    keepBodyState(*this, state);
    *bytesRead = got;
    return result;
}

int NetFile::reallySeek(unsigned int devicePosition) {
    // Positions wrap at 2^32: a target within 2 GiB behind lies backwards.
    if (devicePosition - streamPosition > 0x7FFFFFFFu) return ZORV_ERR_FILE_COULDNOTSEEK;
    if (devicePosition == streamPosition) return ZORV_OK;
    // Bytes past a known length are not part of the body.
    if (length != kUnknownLength && devicePosition > length) return ZORV_ERR_FILE_COULDNOTSEEK;
    if (socketHandle == kNoSocket) return ZORV_ERR_FILE_COULDNOTSEEK;
    unsigned int distance = devicePosition - streamPosition;
    unsigned int scratchSize = distance < kLargestSkip ? distance : kLargestSkip;
    char* scratch = static_cast<char*>(poolAlloc(static_cast<int>(scratchSize), kSource, kScratchTakenLine));
    if (!scratch) return ZORV_ERR_MEMORY;

    ConnectionInput input(socketHandle);
    net::BodyState state = bodyStateOf(*this);
    int result = ZORV_OK;
    while (distance > 0) {
        unsigned int piece = distance < scratchSize ? distance : scratchSize;
        unsigned int got = 0;
        // Metadata blocks skipped over make no tags.
        result = net::readSound(input, state, scratch, piece, &got, nullptr, ZORV_ERR_FILE_COULDNOTSEEK);
        if (result != ZORV_OK || got == 0) {
            result = ZORV_ERR_FILE_COULDNOTSEEK;
            break;
        }
        distance -= got;
    }
    keepBodyState(*this, state);
    poolFree(scratch, kSource, kScratchFreedLine);
    return result;
}

int NetFile::reallyClose() {
    if (socketHandle != kNoSocket) {
        int result = ZORV_OS_Net_Close(socketHandle);
        socketHandle = kNoSocket;
        if (result != ZORV_OK) return result;
    }
    if (metaBuffer) {
        poolFree(metaBuffer, kSource, kMetaBufferFreedLine);
        metaBuffer = nullptr;
    }
    return ZORV_OK;
}

}  // namespace ZORV
