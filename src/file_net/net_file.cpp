// ZORV::NetFile: the glue that makes the protocol code of src/net a file.
// Opening connects (through the proxy, and a tunnel and TLS for https),
// sends the request, reads the response head and follows redirects;
// reading hands out the body's sound with its framing and metadata taken
// off, the metadata blocks turned into tags.
#include "file_net/net_file.h"

#include <cstdio>
#include <new>

#include "file/file_state.h"
#include "memory/memory.h"
#include "net/body.h"
#include "net/head.h"
#include "net/location.h"
#include "net/media_type.h"
#include "net/net.h"
#include "net/playlist.h"
#include "net/reconnect.h"
#include "net/request.h"
#include "net/url.h"
#include "os_misc/net_connection.h"
#include "os_misc/net_pause.h"
#include "os_misc/os_misc.h"
#include "os_misc/os_net.h"
#include "os_misc/os_tls.h"
#include "os_misc/os_tunnel.h"
#include "string/title_text.h"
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
enum FormatHint { kHintNone = 0, kHintOgg = net::kFormatHintOgg, kHintMp3 = net::kFormatHintMp3 };
// A playlist names at most this many entries to try (nested ones included);
// an entry URL longer than an entry's area is passed over.
const int kMaxPlaylistEntries = 32;
const int kPlaylistEntrySize = 1024;
const int kContentTypeSize = 256;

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
    {"ice-private", ZORV_TAGTYPE_ICE},     {"icy-description", ZORV_TAGTYPE_ICY},
    {"icy-sr", ZORV_TAGTYPE_ICY},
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

// The entries of the playlists met on the way, still to try, the next
// first; and a playlist body as it is read. Taken when the first playlist
// comes.
struct PlaylistWork {
    char entries[kMaxPlaylistEntries][kPlaylistEntrySize];
    bool secure[kMaxPlaylistEntries];  // the entry came from an https playlist
    int count;
    int depth;  // playlists met so far in this opening
    char body[net::kPlaylistLimit + 1];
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
    char contentType[kContentTypeSize];  // of the final response; empty for none
    char contentTypeName[16];            // its header name as the server spelled it
    bool ranged;                         // the request asks for the body from rangeStart on
    unsigned int rangeStart;
    bool acceptsRanges;                  // the response said "Accept-Ranges: bytes"
    bool rangeIgnored;                   // a ranged request was answered with the whole body
    unsigned int rangeAnswered;          // where a 206's Content-Range starts
    PlaylistWork* playlists;             // null until a playlist comes
};

// What a stream keeps beyond one connection, in the file layer's record of
// the open file (a stream without a buffer has no such record and is never
// reconnected): where its last opening ended, and the reconnecting state.
struct StationState {
    net::Target target;  // the final target of the last opening
    char auth[kAuthSize];
    char authHost[net::kHostSize];
    unsigned short authPort;
    char* url;  // the URL given to open (a pool copy)
    net::ReconnectSetting setting;
    os::NetPause pause;
    unsigned int reconnects;
    bool reopening;  // the opening under way is a reconnect: header tags replace the old ones
    bool acceptsRanges;  // a file of known length whose server takes byte ranges
    bool ignoresRanges;  // ... but answered a ranged request with the whole body
    int failedTries;     // tries in a row that brought no sound
    int gaveUp;          // the failure the tries ended with; 0 while none
    // Guards socketHandle's changes against a wake from another thread.
    ZORV_OS_CRITICALSECTION* handleLock;
};

StationState* stationOf(const NetFile& stream) {
    FileState* record = stream.state();
    return record ? static_cast<StationState*>(record->layerState) : nullptr;
}

void releaseStation(File*, void* state) {
    StationState* station = static_cast<StationState*>(state);
    if (!station) return;
    os::closePause(&station->pause);
    if (station->handleLock) ZORV_OS_CriticalSection_Free(station->handleLock);
    if (station->url) poolFree(station->url, kSource, __LINE__);
    station->~StationState();
    poolFree(station, kSource, __LINE__);
}

// Gives a buffered stream its record for the opening to come; reading the
// reconnect setting there. Without memory the stream works without it.
void startStation(NetFile& stream, const char* url) {
    FileState* record = stream.state();
    if (!record || record->layerState) return;
    void* memory = poolCalloc(static_cast<int>(sizeof(StationState)), kSource, __LINE__);
    if (!memory) return;
    StationState* station = new (memory) StationState;
    station->url = ZORV_strdup(url);
    station->setting = net::reconnectSetting();
    os::openPause(&station->pause);
    ZORV_OS_CriticalSection_Create(&station->handleLock, false);
    record->layerState = station;
    record->releaseLayerState = &releaseStation;
}

void keepStation(NetFile& stream, const struct Opening& work, unsigned short authPort);

// The connection changes under a reconnecting stream while another thread
// may wake it (a close): the change and the wake take the station's lock.
class HandleGuard {
public:
    explicit HandleGuard(const NetFile& stream) : station_(stationOf(stream)) {
        if (station_ && station_->handleLock) os::enterLock(station_->handleLock);
    }
    ~HandleGuard() {
        if (station_ && station_->handleLock) os::leaveLock(station_->handleLock);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

private:
    StationState* station_;
};

void closeConnection(NetFile& stream) {
    HandleGuard guard(stream);
    if (stream.socketHandle == kNoSocket) return;
    ZORV_OS_Net_Close(stream.socketHandle);
    stream.socketHandle = kNoSocket;
}

// A connection made while the stream is being closed is woken at once.
void useConnection(NetFile& stream, void* connection) {
    HandleGuard guard(stream);
    stream.socketHandle = connection;
    if (connection != kNoSocket && stream.closing.load() != 0) os::netWake(connection);
}

void noteServerKind(NetFile& stream, int kind) {
    if (stream.serverKind == kServerUnknown) stream.serverKind = kind;
}

int failOpening(NetFile& stream, int result) {
    // A failed opening releases its connection at once: the file layer does
    // not close a file whose open failed, and the descriptor would stay open.
    closeConnection(stream);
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
        // A reconnect's head replaces the tags of the one before, so that
        // they do not pile up over a long listening.
        StationState* station = stationOf(stream);
        const bool replace = station && station->reopening;
        for (const HeaderTag& tag : kHeaderTags) {
            if (!nameIs(name, tag.name)) continue;
            {
                TagListGuard guard;
                stream.tagList.addTag(tag.type, name, const_cast<char*>(value),
                                      static_cast<unsigned int>(ZORV_strlen(value) + 1), ZORV_TAGDATATYPE_STRING, replace);
            }
            noteServerKind(stream, tag.type == ZORV_TAGTYPE_ICY ? kServerIcy : kServerIce);
            break;
        }
    }
}

// The first byte a Content-Range value ("bytes 100-199/1000") names, or all
// ones when it names none.
unsigned int contentRangeStart(const char* value) {
    while (*value == ' ' || *value == '\t') value++;
    if (ZORV_strnicmp(value, "bytes", 5) != 0) return 0xFFFFFFFFu;
    value += 5;
    while (*value == ' ' || *value == '\t') value++;
    if (*value < '0' || *value > '9') return 0xFFFFFFFFu;
    unsigned long long start = 0;
    for (; *value >= '0' && *value <= '9'; value++) {
        start = start * 10 + static_cast<unsigned>(*value - '0');
        if (start >= 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return *value == '-' ? static_cast<unsigned int>(start) : 0xFFFFFFFFu;
}

// The final response's headers: a 200's become stream settings and tags; a
// redirect's first Location is kept for following.
class ResponseHeaders : public net::HeaderSink {
public:
    ResponseHeaders(NetFile& stream, unsigned int* length, char* location, char* contentType, char* contentTypeName,
                    bool* acceptsRanges, unsigned int* rangeAnswered)
        : stream_(stream), length_(length), location_(location), contentType_(contentType),
          contentTypeName_(contentTypeName), acceptsRanges_(acceptsRanges), rangeAnswered_(rangeAnswered),
          locationTooLong_(false) {
        *acceptsRanges_ = false;
        *rangeAnswered_ = 0xFFFFFFFFu;
        location_[0] = '\0';
        contentType_[0] = '\0';
    }
    void header(const net::StatusLine& status, const char* name, char* value) override {
        if (status.status == 200 || status.status == 206) {
            if (nameIs(name, "Accept-Ranges")) *acceptsRanges_ = ZORV_stricmp(value, "bytes") == 0;
            if (status.status == 206) {
                if (nameIs(name, "Content-Range")) *rangeAnswered_ = contentRangeStart(value);
                return;
            }
            if (nameIs(name, "Content-Type") && !contentType_[0]) {
                ZORV_strncpy(contentType_, value, kContentTypeSize - 1);
                contentType_[kContentTypeSize - 1] = '\0';
                ZORV_strcpy(contentTypeName_, name);
            }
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
    char* contentType_;
    char* contentTypeName_;
    bool* acceptsRanges_;
    unsigned int* rangeAnswered_;
    bool locationTooLong_;
};

// After a 200 that carries sound: the Content-Type tag, the format hint and
// the metadata buffer. A Content-Type that names a format decides the hint.
int finishHead(NetFile& stream, const char* url, const char* contentType, const char* contentTypeName) {
    if (contentType[0]) {
        StationState* station = stationOf(stream);
        stream.tagList.addTag(ZORV_TAGTYPE_HTTP, contentTypeName, const_cast<char*>(contentType),
                              static_cast<unsigned int>(ZORV_strlen(contentType) + 1), ZORV_TAGDATATYPE_STRING,
                              station && station->reopening);
    }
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
    int named = net::formatHintOfMediaType(contentType, static_cast<size_t>(ZORV_strlen(contentType)));
    if (named != net::kFormatHintNone) stream.formatHint = named;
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

// A 200 is a playlist when its Content-Type names one, or, when the type
// says nothing and the server is no station (no "icy-" headers, no
// metadata), when its body starts like one. The bytes that came with the
// head are looked at; when none came, one receive waits for them only for a
// body of known length (a stream of unknown length may send its first bytes
// late, and its opening must not wait for them).
bool isPlaylistResponse(const NetFile& stream, net::Input& input, const char* contentType, unsigned int length) {
    const size_t typeLength = static_cast<size_t>(ZORV_strlen(contentType));
    if (net::isPlaylistMediaType(contentType, typeLength)) return true;
    if (!net::isVagueMediaType(contentType, typeLength)) return false;
    if (stream.serverKind == kServerIcy || stream.metaInterval != 0) return false;
    unsigned int count = 0;
    input.pending(&count);
    if (count == 0) {
        if (length == File::kUnknownLength || length == 0) return false;
        bool ended = false;
        if (input.receiveMore(&ended) != ZORV_OK) return false;
    }
    const char* bytes = input.pending(&count);
    return net::startsLikePlaylist(bytes, count);
}

struct EntryCopy {
    PlaylistWork* work;
    int at;       // the next slot to write
    int limit;    // slots to write at most
    int counted;  // entries that fit, on the counting pass (work null)
};

bool copyEntry(void* context, const char* url, size_t length) {
    EntryCopy* copy = static_cast<EntryCopy*>(context);
    if (length >= static_cast<size_t>(kPlaylistEntrySize)) return true;
    if (!copy->work) {
        copy->counted++;
        return true;
    }
    if (copy->at >= copy->limit) return false;
    char* entry = copy->work->entries[copy->at++];
    for (size_t i = 0; i < length; i++) entry[i] = url[i];
    entry[length] = '\0';
    return true;
}

// Reads a playlist body (at most kPlaylistLimit bytes of it, within the
// opening's time) and puts its entries before those still to try, so that
// a nested playlist is tried through before the entries after it. The
// stream settings its head made are undone: they were the playlist's. 0;
// 57 for a segment playlist, one without entries or one nested too deep.
int takePlaylist(NetFile& stream, Opening& work, net::Input& input, unsigned int* lengthOut) {
    if (!work.playlists) {
        work.playlists = static_cast<PlaylistWork*>(poolAlloc(static_cast<int>(sizeof(PlaylistWork)), kSource, __LINE__));
        if (!work.playlists) return ZORV_ERR_MEMORY;
        work.playlists->count = 0;
        work.playlists->depth = 0;
    }
    PlaylistWork& lists = *work.playlists;
    net::BodyState body = {};
    body.length = *lengthOut;
    body.chunked = stream.chunked;
    unsigned int size = 0;
    bool complete = false;
    while (size <= net::kPlaylistLimit) {
        unsigned int got = 0;
        int result = net::readSound(input, body, lists.body + size,
                                    static_cast<unsigned int>(net::kPlaylistLimit + 1 - size), &got, nullptr);
        size += got;
        if (result == ZORV_ERR_FILE_EOF || (result == ZORV_OK && got == 0)) {
            complete = true;
            break;
        }
        if (result != ZORV_OK) break;
    }
    *lengthOut = File::kUnknownLength;
    stream.chunked = false;
    stream.chunkRemaining = 0;
    stream.metaInterval = 0;
    stream.serverKind = kServerUnknown;
    if (++lists.depth > kMaxRedirects) return ZORV_ERR_NET_PLAYLIST;

    EntryCopy count = {nullptr, 0, 0, 0};
    int result = net::parsePlaylist(lists.body, size, complete, &copyEntry, &count, nullptr);
    if (result != ZORV_OK) return result;
    int room = kMaxPlaylistEntries - lists.count;
    int added = count.counted < room ? count.counted : room;
    if (added == 0) return lists.count ? ZORV_OK : ZORV_ERR_NET_PLAYLIST;
    for (int i = lists.count - 1; i >= 0; i--) {
        ZORV_memmove(lists.entries[i + added], lists.entries[i], kPlaylistEntrySize);
        lists.secure[i + added] = lists.secure[i];
    }
    for (int i = 0; i < added; i++) lists.secure[i] = work.target.secure;
    EntryCopy copy = {&lists, 0, added, 0};
    net::parsePlaylist(lists.body, size, complete, &copyEntry, &copy, nullptr);
    lists.count += added;
    return ZORV_OK;
}

// Points the target at the next playlist entry still to try; entries that
// cannot be followed (from https to http, or malformed) are passed over,
// the reason kept in `*failure`. False when none is left.
bool takeNextEntry(Opening& work, int* failure) {
    PlaylistWork* lists = work.playlists;
    while (lists && lists->count > 0) {
        char entry[kPlaylistEntrySize];
        ZORV_strcpy(entry, lists->entries[0]);
        bool fromSecure = lists->secure[0];
        lists->count--;
        for (int i = 0; i < lists->count; i++) {
            ZORV_memmove(lists->entries[i], lists->entries[i + 1], kPlaylistEntrySize);
            lists->secure[i] = lists->secure[i + 1];
        }
        // The way from the playlist to the entry is judged as a redirect.
        work.target.secure = fromSecure;
        int result = net::applyLocation(entry, &work.target);
        if (result == ZORV_OK) return true;
        *failure = result;
    }
    return false;
}

// One request and its response head. `*redirected` when the response sends
// the stream on (the target then points there); the connection is closed
// then.
int exchange(NetFile& stream, Opening& work, const char* url, unsigned int* lengthOut, unsigned short authPort,
             bool* redirected, bool* playlist) {
    *redirected = false;
    *playlist = false;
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
                               plainProxy ? ZORV_Net_ProxyAuth : nullptr, work.ranged, work.rangeStart};
    int length = 0;
    int result = net::buildGetRequest(endpointOf(target), options, work.request, kRequestSize, &length);
    if (result != ZORV_OK) return result;
    result = ZORV_OS_Net_Write(stream.socketHandle, work.request, static_cast<unsigned int>(length));
    if (result != ZORV_OK) return result;

    ConnectionInput input(stream.socketHandle);
    net::StatusLine status = {0, 0};
    ResponseHeaders headers(stream, lengthOut, work.location, work.contentType, work.contentTypeName,
                            &work.acceptsRanges, &work.rangeAnswered);
    result = net::readResponseHead(input, work.line, &status, &headers);
    if (result != ZORV_OK) return result;
    stream.httpStatus = status.status;
    if (work.ranged && status.status == 206) {
        // The body from the asked byte on, or nothing of it.
        if (work.rangeAnswered != work.rangeStart) return ZORV_ERR_HTTP;
        return finishHead(stream, url, work.contentType, work.contentTypeName);
    }
    if (work.ranged && status.status == 416) return ZORV_ERR_FILE_COULDNOTSEEK;
    if (work.ranged && status.status == 200) {
        // The server ignores ranges: the whole body comes again.
        work.rangeIgnored = true;
        return finishHead(stream, url, work.contentType, work.contentTypeName);
    }
    if (status.status == 200) {
        if (!isPlaylistResponse(stream, input, work.contentType, *lengthOut)) return finishHead(stream, url, work.contentType, work.contentTypeName);
        *playlist = true;
        return takePlaylist(stream, work, input, lengthOut);
    }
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
    // The list changes while a host may copy it (File::copyTags).
    TagListGuard guard;
    char value[net::kMetadataBlockSize];
    if (net::metadataValue(text, "StreamTitle='", value)) {
        // ARTIST and TITLE are UTF-8; a title that was not keeps its own
        // bytes in a tag of their own.
        const size_t bytes = static_cast<size_t>(ZORV_strlen(value));
        char* utf8 = value;
        if (!isValidUtf8(reinterpret_cast<const unsigned char*>(value), bytes)) {
            const size_t capacity = titleTextCapacity(bytes);
            utf8 = static_cast<char*>(poolAlloc(static_cast<int>(capacity), kSource, __LINE__));
            if (utf8) titleTextToUtf8(value, bytes, utf8, capacity);
        }
        if (utf8) {
            char* title = ZORV_strstr(utf8, " - ");
            if (title) {
                *title = '\0';
                title += 3;
            }
            addText(stream_.tagList, "ARTIST", utf8);
            if (!title && hasStreamTag(stream_.tagList, "TITLE")) title = utf8 + ZORV_strlen(utf8);
            if (title) addText(stream_.tagList, "TITLE", title);
            if (utf8 != value) {
                poolFree(utf8, kSource, __LINE__);
                addText(stream_.tagList, "StreamTitle", value);
            }
        }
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

void NetFile::wakeTransfers() {
    HandleGuard guard(*this);
    os::netWake(socketHandle);
    if (StationState* station = stationOf(*this)) os::endPauses(&station->pause);
}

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
    seekable = 0;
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

namespace {

// The requests of one opening, from the target the work holds: redirects
// followed, playlists read and their entries tried in order, each entry
// with a time of its own. On success the connection stands at the first
// byte of the sound and the work's target is where it ended.
int runOpening(NetFile& stream, Opening& work, const char* url, unsigned short authPort, unsigned int* lengthOut) {
    // An opening (an entry of a playlist likewise) ends within twice the
    // time-out (see ZORV_Net_SetTimeout); a time-out of 0 bounds nothing.
    const unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    const bool bounded = timeoutMs != 0;
    unsigned int openingDeadline = os::monotonicMs() + 2 * timeoutMs;
    net::Target& target = work.target;
    int entryFailure = ZORV_OK;
    int result = ZORV_OK;
    for (int redirects = 0;;) {
        const bool viaProxy = ZORV_Net_ProxyHostname != nullptr;
        const char* connectHost = viaProxy ? ZORV_Net_ProxyHostname : target.host;
        const unsigned short connectPort =
            viaProxy ? static_cast<unsigned short>(ZORV_Net_ProxyPort & 0xFFFF) : target.port;
        unsigned int connectDeadline = os::monotonicMs() + timeoutMs;
        if (bounded && os::msUntil(openingDeadline) < os::msUntil(connectDeadline)) connectDeadline = openingDeadline;
        void* connection = kNoSocket;
        result = os::netConnect(connectHost, connectPort, timeoutMs, connectDeadline, &connection);
        useConnection(stream, connection);
        bool redirected = false;
        bool playlist = false;
        if (result == ZORV_OK) {
            if (bounded) os::netSetDeadline(stream.socketHandle, openingDeadline);
            result = exchange(stream, work, url, lengthOut, authPort, &redirected, &playlist);
        }
        if (result == ZORV_OK && !redirected && !playlist) break;
        if (result == ZORV_OK && redirected) {
            if (redirects++ == kMaxRedirects) {
                result = ZORV_ERR_HTTP;
            } else if (bounded && os::msUntil(openingDeadline) == 0) {
                result = ZORV_ERR_NET_SOCKET_ERROR;
            }
        }
        closeConnection(stream);
        if (result == ZORV_OK && redirected) continue;
        // A playlist taken, or a failure: without playlists the failure is
        // the opening's; with them the next entry is tried.
        if (!work.playlists) break;
        if (result != ZORV_OK) entryFailure = result;
        if (!takeNextEntry(work, &entryFailure)) {
            result = ZORV_ERR_NET_PLAYLIST;
            break;
        }
        *lengthOut = File::kUnknownLength;
        stream.serverKind = kServerUnknown;
        stream.metaInterval = 0;
        stream.chunked = false;
        openingDeadline = os::monotonicMs() + 2 * timeoutMs;
    }
    (void)entryFailure;
    if (result != ZORV_OK) return result;
    os::netClearDeadline(stream.socketHandle);
    return ZORV_OK;
}

Opening* newOpening() {
    Opening* work = static_cast<Opening*>(poolAlloc(static_cast<int>(sizeof(Opening)), kSource, __LINE__));
    if (!work) return nullptr;
    new (work) Opening;
    work->contentType[0] = '\0';
    work->playlists = nullptr;
    work->ranged = false;
    work->rangeStart = 0;
    work->acceptsRanges = false;
    work->rangeIgnored = false;
    work->rangeAnswered = 0xFFFFFFFFu;
    return work;
}

void freeOpening(Opening* work) {
    if (work->playlists) poolFree(work->playlists, kSource, __LINE__);
    work->~Opening();
    poolFree(work, kSource, __LINE__);
}

void keepStation(NetFile& stream, const Opening& work, unsigned short authPort) {
    StationState* station = stationOf(stream);
    if (!station) return;
    station->target = work.target;
    ZORV_strcpy(station->auth, work.auth);
    ZORV_strcpy(station->authHost, work.authHost);
    station->authPort = authPort;
}

}  // namespace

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
    Opening* work = newOpening();
    if (!work) return ZORV_ERR_MEMORY;
    net::Target& target = work->target;
    ZORV_strcpy(target.host, host);
    ZORV_strcpy(target.path, path);
    target.port = port;
    target.redirected = false;
    target.secure = secure;
    // Credentials go only to the host and port they were given for.
    ZORV_strcpy(work->auth, auth ? auth : "");
    ZORV_strcpy(work->authHost, host);

    startStation(*this, url);
    int result = runOpening(*this, *work, url, port, lengthOut);
    if (result == ZORV_OK) keepStation(*this, *work, port);
    // A file of known length whose server takes byte ranges can seek: a seek
    // away from what the buffer holds asks for the body from there on.
    StationState* station = stationOf(*this);
    if (result == ZORV_OK && station && work->acceptsRanges && *lengthOut != kUnknownLength && !chunked) {
        station->acceptsRanges = true;
        seekable = 1;
    }
    freeOpening(work);
    if (result != ZORV_OK) return failOpening(*this, result);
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

namespace {

// One read of sound from the stream's connection.
int readFromConnection(NetFile& stream, void* destination, unsigned int size, unsigned int* got) {
    *got = 0;
    if (stream.socketHandle == kNoSocket) return ZORV_ERR_NET_SOCKET_ERROR;
    ReadBound bound(stream.socketHandle);
    ConnectionInput input(stream.socketHandle);
    net::BodyState state = bodyStateOf(stream);
    StreamTags tags(stream);
    int result = net::readSound(input, state, static_cast<char*>(destination), size, got, &tags);
    keepBodyState(stream, state);
    return result;
}

void setTextTag(NetFile& stream, const char* name, const char* text) {
    stream.tagList.addTag(ZORV_TAGTYPE_ICY, name, const_cast<char*>(text), static_cast<unsigned int>(ZORV_strlen(text) + 1),
                          ZORV_TAGDATATYPE_STRING, true);
}

// Opens the stream again where its last opening ended. The reading state
// starts afresh with the new head (metadata interval, chunked coding); the
// position in the stream goes on.
int reopen(NetFile& stream, StationState& station, bool ranged, unsigned int rangeStart, bool* rangeIgnored) {
    *rangeIgnored = false;
    closeConnection(stream);
    stream.serverKind = kServerUnknown;
    stream.httpStatus = 0;
    stream.metaInterval = 0;
    stream.metaCountdown = 0;
    stream.chunked = false;
    stream.chunkRemaining = 0;
    Opening* work = newOpening();
    if (!work) return ZORV_ERR_MEMORY;
    work->target = station.target;
    ZORV_strcpy(work->auth, station.auth);
    ZORV_strcpy(work->authHost, station.authHost);
    work->ranged = ranged;
    work->rangeStart = rangeStart;
    unsigned int length = File::kUnknownLength;
    station.reopening = true;
    int result = runOpening(stream, *work, station.url ? station.url : "", station.authPort, &length);
    station.reopening = false;
    if (result == ZORV_OK) keepStation(stream, *work, station.authPort);
    if (result == ZORV_OK && ranged) {
        *rangeIgnored = work->rangeIgnored;
        stream.streamPosition = work->rangeIgnored ? 0 : rangeStart;
        if (work->rangeIgnored) station.ignoresRanges = true;
    }
    freeOpening(work);
    if (result != ZORV_OK) return failOpening(stream, result);
    return ZORV_OK;
}

// Why a connection was lost, as the RECONNECT_CAUSE tag tells it: the
// server's close (also when it cut a metadata block), a failed receive, or
// one that waited out the time-out.
const char* causeOf(const NetFile& stream, int result, unsigned int readStartMs) {
    if (result == ZORV_OK || !os::netBroken(stream.socketHandle)) return "closed";
    const unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    if (timeoutMs != 0 && os::monotonicMs() - readStartMs >= timeoutMs) return "stalled";
    return "reset";
}

bool resumes(const NetFile& stream, const StationState* station) {
    return stream.length != File::kUnknownLength && station->acceptsRanges && !station->ignoresRanges;
}

// A station is reconnected; a file whose server takes ranges resumes where
// its download was cut.
bool mayReconnect(const NetFile& stream, const StationState* station) {
    return station && station->setting.tries > 0 && stream.closing.load() == 0 &&
           (stream.length == File::kUnknownLength || resumes(stream, station));
}

// Reads and drops the body's bytes up to `target` on the connection.
int skipTo(NetFile& stream, unsigned int target) {
    unsigned int distance = target - stream.streamPosition;
    if (distance == 0) return ZORV_OK;
    unsigned int scratchSize = distance < kLargestSkip ? distance : kLargestSkip;
    char* scratch = static_cast<char*>(poolAlloc(static_cast<int>(scratchSize), kSource, kScratchTakenLine));
    if (!scratch) return ZORV_ERR_MEMORY;
    ConnectionInput input(stream.socketHandle);
    net::BodyState state = bodyStateOf(stream);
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
    keepBodyState(stream, state);
    poolFree(scratch, kSource, kScratchFreedLine);
    return result;
}

// Opens the file again from `position` on by a ranged request. A server
// that answers with the whole body instead is read forward to the position
// (and is not asked for ranges again).
int reopenAt(NetFile& stream, StationState& station, unsigned int position) {
    bool ignored = false;
    int result = reopen(stream, station, true, position, &ignored);
    if (result == ZORV_OK && ignored) result = skipTo(stream, position);
    return result;
}

}  // namespace

namespace {

// Opens the stream again after a lost connection, pausing longer before
// each try; the tries in a row that bring no sound are counted across calls
// (a try that connects but delivers nothing counts too). 0 when a new
// connection stands; else the last try's failure, which the stream keeps
// from then on.
int bridgeLoss(NetFile& stream, StationState& station, int lost, unsigned int readStartMs) {
    if (station.failedTries == 0) setTextTag(stream, "RECONNECT_CAUSE", causeOf(stream, lost, readStartMs));
    int failure = lost == ZORV_OK ? ZORV_ERR_NET_SOCKET_ERROR : lost;
    while (station.failedTries < station.setting.tries) {
        const int attempt = ++station.failedTries;
        closeConnection(stream);
        if (os::pauseFor(&station.pause, net::reconnectPauseMs(attempt, station.setting.longestPauseMs)) ||
            stream.closing.load() != 0)
            return ZORV_ERR_NET_SOCKET_ERROR;
        if (resumes(stream, &station)) {
            failure = reopenAt(stream, station, stream.streamPosition);
        } else {
            bool ignored = false;
            failure = reopen(stream, station, false, 0, &ignored);
        }
        if (failure != ZORV_OK) continue;
        char count[16];
        snprintf(count, sizeof(count), "%u", ++station.reconnects);
        setTextTag(stream, "RECONNECTS", count);
        return ZORV_OK;
    }
    station.gaveUp = failure;
    return failure;
}

}  // namespace

int NetFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!bytesRead) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    if (!destination) return ZORV_ERR_INVALID_PARAM;
    if (chunked && size == 0) return ZORV_ERR_FILE_EOF;
    StationState* station = stationOf(*this);
    if (station && station->gaveUp != ZORV_OK) return station->gaveUp;
    // A file that seeks gets whole requests, as from a disk: a short read
    // would make the file layer realign, which costs a request here.
    const bool whole = station && station->acceptsRanges;
    char* out = static_cast<char*>(destination);
    unsigned int got = 0;
    int result = ZORV_OK;
    for (;;) {
        const unsigned int readStartMs = os::monotonicMs();
        unsigned int more = 0;
        result = readFromConnection(*this, out + got, size - got, &more);
        got += more;
        if (more != 0 && station) station->failedTries = 0;
        if (result == ZORV_OK && more != 0) {
            if (!whole || got == size) break;
            continue;
        }
        // Nothing more from this connection: the server's close (0), a
        // failed, cut or silent one (49), or the end of a known length.
        if (result != ZORV_OK && result != ZORV_ERR_NET_SOCKET_ERROR) break;
        if (got != 0 && !whole) break;
        if (length != kUnknownLength && streamPosition >= length) break;
        if (!mayReconnect(*this, station)) break;
        int bridged = bridgeLoss(*this, *station, result, readStartMs);
        if (bridged != ZORV_OK) {
            result = bridged;
            break;
        }
    }
    *bytesRead = got;
    // Bytes that came are handed out; a failure after them shows on the
    // next read.
    if (got != 0 && result != ZORV_ERR_FILE_EOF) return ZORV_OK;
    return result;
}

int NetFile::reallySeek(unsigned int devicePosition) {
    // Positions wrap at 2^32: a target within 2 GiB behind lies backwards.
    const bool backwards = devicePosition - streamPosition > 0x7FFFFFFFu;
    if (!backwards && devicePosition == streamPosition && socketHandle != kNoSocket) return ZORV_OK;
    // Bytes past a known length are not part of the body.
    if (length != kUnknownLength && devicePosition > length) return ZORV_ERR_FILE_COULDNOTSEEK;
    // A file whose server takes ranges is asked for the body from the target
    // on, unless the target lies a few reads ahead on the connection.
    StationState* station = stationOf(*this);
    if (station && station->acceptsRanges && !station->ignoresRanges &&
        (backwards || socketHandle == kNoSocket || devicePosition - streamPosition > 4 * kLargestSkip)) {
        return reopenAt(*this, *station, devicePosition);
    }
    if (backwards || socketHandle == kNoSocket) return ZORV_ERR_FILE_COULDNOTSEEK;
    return skipTo(*this, devicePosition);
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
