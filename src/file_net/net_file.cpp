// ZORV::NetFile: opening an HTTP or ICY stream (request, status, redirects,
// headers as tags and settings) and reading its body (chunked transfer coding
// undone, interleaved stream metadata removed and turned into tags).
#include "file_net/net_file.h"

#include <cstdio>

#include "memory/memory.h"
#include "net/net.h"
#include "os_misc/os_net.h"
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

const int kHostSize = 256;
const int kPathSize = 256;
const int kAuthSize = 4096;
const int kRequestSize = 8192;
const int kLineSize = 8192;
const int kLineLimit = kLineSize - 1;
const int kMaxRedirects = 16;
const unsigned int kMetaBufferSize = 4081;
const unsigned int kLargestRead = 4096;
const unsigned int kLargestSkip = 16384;
// A response whose header block runs on for more line reads than this is not
// one a stream server sends; it would otherwise keep the opening busy forever.
const int kMaxHeaderLines = 1000;
const int kChunkLineSize = 256;
const int kChunkLineLimit = kChunkLineSize - 2;

enum ServerKind { kServerUnknown = -1, kServerHttp = 1, kServerIcy = 2, kServerIce = 3 };
enum FormatHint { kHintNone = 0, kHintOgg = 3, kHintMp3 = 4 };

struct HeaderTag {
    const char* key;
    const char* name;
    ZORV_TAGTYPE type;
};

// "icy-" keys end at the colon; "ice-" keys take the colon and one space.
const HeaderTag kHeaderTags[] = {
    {"icy-br:", "icy-br", ZORV_TAGTYPE_ICY},
    {"icy-pub:", "icy-pub", ZORV_TAGTYPE_ICY},
    {"icy-notice1:", "icy-notice1", ZORV_TAGTYPE_ICY},
    {"icy-notice2:", "icy-notice2", ZORV_TAGTYPE_ICY},
    {"icy-name:", "icy-name", ZORV_TAGTYPE_ICY},
    {"icy-genre:", "icy-genre", ZORV_TAGTYPE_ICY},
    {"icy-url:", "icy-url", ZORV_TAGTYPE_ICY},
    {"icy-irc:", "icy-irc", ZORV_TAGTYPE_ICY},
    {"icy-icq:", "icy-icq", ZORV_TAGTYPE_ICY},
    {"icy-aim:", "icy-aim", ZORV_TAGTYPE_ICY},
    {"ice-bitrate: ", "ice-bitrate", ZORV_TAGTYPE_ICE},
    {"ice-description: ", "ice-description", ZORV_TAGTYPE_ICE},
    {"ice-public: ", "ice-public", ZORV_TAGTYPE_ICE},
    {"ice-name: ", "ice-name", ZORV_TAGTYPE_ICE},
    {"ice-genre: ", "ice-genre", ZORV_TAGTYPE_ICE},
    {"ice-url: ", "ice-url", ZORV_TAGTYPE_ICE},
    {"ice-irc: ", "ice-irc", ZORV_TAGTYPE_ICE},
    {"ice-icq: ", "ice-icq", ZORV_TAGTYPE_ICE},
    {"ice-aim: ", "ice-aim", ZORV_TAGTYPE_ICE},
    {"ice-audio-info: ", "ice-audio-info", ZORV_TAGTYPE_ICE},
    {"ice-private: ", "ice-private", ZORV_TAGTYPE_ICE},
};

bool startsWith(const char* text, const char* prefix) {
    return ZORV_strncmp(text, prefix, ZORV_strlen(prefix)) == 0;
}

bool startsWithNoCase(const char* text, const char* prefix) {
    return ZORV_strnicmp(text, prefix, ZORV_strlen(prefix)) == 0;
}

// Bytes below 32 and DEL would let a value end a request line early and
// smuggle lines of its own into the request.
bool hasControlBytes(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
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

// Hex digits at the start of a chunk-size line; anything after them (an
// extension) is ignored and a line without any gives 0. False when the size
// does not fit 32 bits.
bool chunkSize(const char* line, unsigned int* size) {
    unsigned int value = 0;
    for (;; line++) {
        char c = *line;
        unsigned int digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        if (value > 0x0FFFFFFFu) return false;
        value = value << 4 | digit;
    }
    *size = value;
    return true;
}

// Appends one formatted line to the request; false when it does not fit.
bool appendLine(char* request, int* used, const char* format, const char* value) {
    int room = kRequestSize - *used;
    int written = value ? snprintf(request + *used, room, format, value)
                        : snprintf(request + *used, room, "%s", format);
    if (written < 0 || written >= room) return false;
    *used += written;
    return true;
}

// Start of the text after the user information of `url` (the scheme skipped).
// The "@" that ends it must come before the first "/".
const char* afterUserInfo(const char* url, int schemeLength) {
    const char* rest = url + schemeLength;
    for (const char* p = rest; *p && *p != '/'; p++) {
        if (*p == '@') return p + 1;
    }
    return rest;
}

int schemeLength(const char* url) {
    if (startsWithNoCase(url, "https://") || startsWithNoCase(url, "https:\\\\")) return 8;
    if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "http:\\\\")) return 7;
    return 0;
}

// The value of `key` in a metadata block: it starts after the key and ends at
// the first "';" after that, else at the last "'" of the block behind the
// start, else at the end of the block's text. Copied, terminated, into
// `value` (which holds at least as much as the block). False without the key.
bool metadataValue(const char* block, const char* key, char* value) {
    const char* found = ZORV_strstr(block, key);
    if (!found) return false;
    const char* start = found + ZORV_strlen(key);
    const char* end = ZORV_strstr(start, "';");
    if (!end) {
        end = nullptr;
        for (const char* p = start; *p; p++) {
            if (*p == '\'') end = p;
        }
        if (!end) end = start + ZORV_strlen(start);
    }
    int length = static_cast<int>(end - start);
    ZORV_memmove(value, start, length);
    value[length] = '\0';
    return true;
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

int NetFile::init() { return ZORV_OS_Net_Init(); }

int NetFile::shutDown() { return ZORV_OS_Net_Shutdown(); }

int NetFile::getMetadata(Metadata** metadata) {
    if (!metadata) return ZORV_ERR_INVALID_PARAM;
    *metadata = &tagList;
    return ZORV_OK;
}

int NetFile::reallyOpen(const char* url, unsigned int* lengthOut) {
    // Without the socket layer's lock (no memory for it) a host-name lookup
    // could not be made and would read as an invalid argument: the stream
    // is refused with the lock's own failure instead.
    int started = init();
    if (started != ZORV_OK) return started;
    if (!url || !lengthOut) return ZORV_ERR_INVALID_PARAM;
    *lengthOut = kUnknownLength;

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

    char host[kHostSize];
    char path[kPathSize];
    char auth[kAuthSize] = {0};
    unsigned short port = 0;
    bool isMms = false;
    int result = parseUrl(url, host, kHostSize - 1, auth, kAuthSize, &port, path, kPathSize - 1, &isMms);
    if (result != ZORV_OK) return result;
    if (isMms) return openAsMMS(url, host, path, auth, port, lengthOut);
    return openAsHTTP(url, host, path, auth, port, lengthOut);
}

int NetFile::openAsMMS(const char*, char*, char*, char*, unsigned short, unsigned int*) {
    return ZORV_ERR_UNSUPPORTED;
}

namespace {

// One opening's request: what to ask for and where; the redirect steps
// rewrite it.
struct Target {
    char* host;
    char* path;
    unsigned short port;
    bool redirected;
};

// The request target sent to a proxy: the URL as given without its user
// information until a redirect moved the stream, then the current location.
bool proxyTarget(const char* url, const Target& target, char* out, int outSize) {
    int written;
    if (!target.redirected) {
        int scheme = schemeLength(url);
        written = snprintf(out, outSize, "%.*s%s", scheme, url, afterUserInfo(url, scheme));
    } else if (target.port == 80) {
        written = snprintf(out, outSize, "http://%s%s", target.host, target.path);
    } else {
        written = snprintf(out, outSize, "http://%s:%u%s", target.host, target.port, target.path);
    }
    return written >= 0 && written < outSize;
}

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

void applyHeader(NetFile& stream, char* line, unsigned int* length) {
    unsigned int value = 0;
    if (startsWith(line, "Content-Length:")) {
        if (headerNumber(line + 15, &value)) *length = value;
        noteServerKind(stream, kServerHttp);
    } else if (startsWith(line, "Transfer-Encoding: chunked")) {
        stream.chunked = true;
        noteServerKind(stream, kServerHttp);
    } else if (startsWith(line, "icy-metaint:")) {
        if (headerNumber(line + 12, &value)) stream.metaInterval = value;
        noteServerKind(stream, kServerIcy);
    } else {
        for (const HeaderTag& tag : kHeaderTags) {
            if (!startsWith(line, tag.key)) continue;
            char* text = ZORV_eatwhite(line + ZORV_strlen(tag.key));
            stream.tagList.addTag(tag.type, tag.name, text, static_cast<unsigned int>(ZORV_strlen(text) + 1),
                           ZORV_TAGDATATYPE_STRING, false);
            noteServerKind(stream, tag.type == ZORV_TAGTYPE_ICY ? kServerIcy : kServerIce);
            break;
        }
    }
}

int readHeaders(NetFile& stream, const char* url, unsigned int* length) {
    char line[kLineSize];
    for (int lines = 0;; lines++) {
        if (lines == kMaxHeaderLines) return failOpening(stream, ZORV_ERR_INVALID_PARAM);
        if (ZORV_OS_Net_ReadLine(stream.socketHandle, line, kLineLimit) != ZORV_OK || !line[0]) break;
        applyHeader(stream, line, length);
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

    if (stream.metaInterval != 0) {
        stream.metaCountdown = stream.metaInterval;
        if (!stream.metaBuffer)
            stream.metaBuffer = static_cast<char*>(poolAlloc(kMetaBufferSize, kSource, kMetaBufferTakenLine));
        if (!stream.metaBuffer) {
            stream.reallyClose();
            return ZORV_ERR_MEMORY;
        }
    }
    return ZORV_OK;
}

// Reads the redirect response's header lines up to its Location and points
// the target there. A relative location keeps host and port.
int followLocation(NetFile& stream, char* line, Target* target) {
    for (int lines = 0;; lines++) {
        if (lines == kMaxHeaderLines) return ZORV_ERR_HTTP;
        if (ZORV_OS_Net_ReadLine(stream.socketHandle, line, kLineLimit) != ZORV_OK || !line[0]) return ZORV_ERR_HTTP;
        if (startsWith(line, "Location: ")) break;
    }
    const char* value = line + 10;
    // "http://" and the longest line fit together.
    char location[kLineSize + 8];
    if (startsWithNoCase(value, "http://") || startsWithNoCase(value, "http:\\\\")) {
        ZORV_strcpy(location, value);
    } else {
        ZORV_strcpy(location, "http://");
        ZORV_strcat(location, value);
    }
    char newHost[kHostSize] = {0};
    char newPath[kPathSize] = {0};
    unsigned short newPort = 0;
    // A location that does not split cleanly (control bytes, overlong parts)
    // is refused rather than followed half-way.
    int result =
        NetFile::parseUrl(location, newHost, kHostSize - 1, nullptr, 0, &newPort, newPath, kPathSize - 1, nullptr);
    if (result != ZORV_OK) return result;
    if (newHost[0]) {
        ZORV_strcpy(target->host, newHost);
        if (newPort != 0) target->port = newPort;
    }
    if (newPath[0]) ZORV_strcpy(target->path, newPath);
    target->redirected = true;
    return ZORV_OK;
}

// Reads the line that ends the previous chunk's data (if any) and the next
// chunk-size line. A zero size (the last chunk) is followed by optional
// trailer lines up to an empty line, which are consumed so that they are
// never taken for chunk sizes; chunkRemaining stays 0 from then on.
int nextChunk(NetFile& stream) {
    char work[kChunkLineSize];
    for (int lines = 0; lines < 2; lines++) {
        int result = ZORV_OS_Net_ReadLine(stream.socketHandle, work, kChunkLineLimit);
        if (result != ZORV_OK) return result;
        if (!work[0]) continue;
        unsigned int size = 0;
        if (!chunkSize(work, &size)) return ZORV_ERR_FILE_EOF;
        stream.chunkRemaining = size;
        if (size == 0) {
            for (int trailer = 0; trailer < kMaxHeaderLines; trailer++) {
                result = ZORV_OS_Net_ReadLine(stream.socketHandle, work, kChunkLineLimit);
                if (result != ZORV_OK || !work[0]) break;
            }
        }
        return ZORV_OK;
    }
    return ZORV_OK;
}

// Body bytes with the chunked transfer coding taken off: at most `size`
// bytes of the current chunk, reading the next chunk-size line first when
// the chunk is used up. `*got` is 0 at the end of the body.
int readBody(NetFile& stream, char* buffer, unsigned int size, unsigned int* got) {
    *got = 0;
    if (stream.chunked) {
        if (stream.chunkRemaining == 0) {
            int result = nextChunk(stream);
            if (result != ZORV_OK) return result;
            if (stream.chunkRemaining == 0) return ZORV_OK;
        }
        if (size > stream.chunkRemaining) size = stream.chunkRemaining;
    }
    unsigned int received = 0;
    int result = ZORV_OS_Net_Read(stream.socketHandle, buffer, size, &received);
    if (result != ZORV_OK) return result;
    if (stream.chunked) stream.chunkRemaining -= received;
    *got = received;
    return ZORV_OK;
}

// Reads exactly `size` body bytes unless the body ends first.
int readBodyFully(NetFile& stream, char* buffer, unsigned int size, unsigned int* got) {
    *got = 0;
    while (*got < size) {
        unsigned int piece = 0;
        int result = readBody(stream, buffer + *got, size - *got, &piece);
        if (result != ZORV_OK) return result;
        if (piece == 0) break;
        *got += piece;
    }
    return ZORV_OK;
}

// Takes the metadata block that is due off the body into metaBuffer, NUL-
// terminated; `*blockBytes` receives its length. `*ended` is set when the
// body ends where the length byte would be.
int readMetadataBlock(NetFile& stream, bool* ended, unsigned int* blockBytes, int shortBlockResult) {
    *ended = false;
    *blockBytes = 0;
    unsigned char lengthByte = 0;
    unsigned int got = 0;
    int result = readBody(stream, reinterpret_cast<char*>(&lengthByte), 1, &got);
    if (result != ZORV_OK) return result;
    if (got == 0) {
        *ended = true;
        return ZORV_OK;
    }
    const unsigned int blockLength = lengthByte * 16u;
    *blockBytes = blockLength;
    if (blockLength == 0) return ZORV_OK;
    // The text is searched only up to its first NUL, so a terminator right
    // behind the block (and behind what a short read left) is all the
    // clearing it needs.
    stream.metaBuffer[0] = '\0';
    result = readBodyFully(stream, stream.metaBuffer, blockLength, &got);
    stream.metaBuffer[got] = '\0';
    if (result != ZORV_OK) return result;
    if (got < blockLength) return shortBlockResult;
    return ZORV_OK;
}

// Turns the stream title and stream URL of the block in metaBuffer into
// tags. The block itself is left as it is.
void extractTags(NetFile& stream) {
    char value[kMetaBufferSize];
    if (metadataValue(stream.metaBuffer, "StreamTitle='", value)) {
        char* title = ZORV_strstr(value, " - ");
        if (title) {
            *title = '\0';
            title += 3;
        }
        stream.tagList.addTag(ZORV_TAGTYPE_ICY, "ARTIST", value, static_cast<unsigned int>(ZORV_strlen(value) + 1),
                       ZORV_TAGDATATYPE_STRING, true);
        if (title)
            stream.tagList.addTag(ZORV_TAGTYPE_ICY, "TITLE", title, static_cast<unsigned int>(ZORV_strlen(title) + 1),
                           ZORV_TAGDATATYPE_STRING, true);
    }
    if (metadataValue(stream.metaBuffer, "StreamUrl='", value)) {
        stream.tagList.addTag(ZORV_TAGTYPE_ICY, "StreamUrl", value, static_cast<unsigned int>(ZORV_strlen(value) + 1),
                       ZORV_TAGDATATYPE_STRING, true);
    }
}

}  // namespace

int NetFile::openAsHTTP(const char* url, char* host, char* path, char* auth, unsigned short port,
                        unsigned int* lengthOut) {
    if (!url || !host || !path || !lengthOut) return ZORV_ERR_INVALID_PARAM;
    // Credentials go only to the host and port they were given for.
    char authHost[kHostSize];
    ZORV_strncpy(authHost, host, kHostSize - 1);
    authHost[kHostSize - 1] = '\0';
    const unsigned short authPort = port;
    const bool haveAuth = auth && auth[0];

    Target target = {host, path, port, false};
    char request[kRequestSize];
    char line[kLineSize];
    char requestTarget[kRequestSize];

    for (int redirects = 0;; redirects++) {
        const bool viaProxy = ZORV_Net_ProxyHostname != nullptr;
        int result = viaProxy ? ZORV_OS_Net_Connect(ZORV_Net_ProxyHostname,
                                                    static_cast<unsigned short>(ZORV_Net_ProxyPort & 0xFFFF),
                                                    &socketHandle)
                              : ZORV_OS_Net_Connect(target.host, target.port, &socketHandle);
        if (result != ZORV_OK) return failOpening(*this, result);

        if (viaProxy) {
            if (!proxyTarget(url, target, requestTarget, kRequestSize))
                return failOpening(*this, ZORV_ERR_INVALID_PARAM);
        } else {
            ZORV_strncpy(requestTarget, target.path, kRequestSize - 1);
            requestTarget[kRequestSize - 1] = '\0';
        }
        const bool sendAuth = haveAuth && target.port == authPort && ZORV_stricmp(target.host, authHost) == 0;
        const char* proxyAuth = viaProxy ? ZORV_Net_ProxyAuth : nullptr;
        if (hasControlBytes(requestTarget) || hasControlBytes(target.host) || (sendAuth && hasControlBytes(auth)) ||
            (proxyAuth && hasControlBytes(proxyAuth)))
            return failOpening(*this, ZORV_ERR_INVALID_PARAM);

        int used = 0;
        request[0] = '\0';
        bool fits = appendLine(request, &used, "GET %s HTTP/1.1\r\n", requestTarget) &&
                    appendLine(request, &used, "Host: %s\r\n", target.host) &&
                    appendLine(request, &used, "User-Agent: ZORV/4.83\r\n", nullptr) &&
                    appendLine(request, &used, "Icy-MetaData:1\r\n", nullptr) &&
                    (!proxyAuth || appendLine(request, &used, "Proxy-Authorization: Basic %s\r\n", proxyAuth)) &&
                    (!sendAuth || appendLine(request, &used, "Authorization: Basic %s\r\n", auth)) &&
                    appendLine(request, &used, "Connection: close\r\n", nullptr) &&
                    appendLine(request, &used, "\r\n", nullptr);
        if (!fits) return failOpening(*this, ZORV_ERR_INVALID_PARAM);

        result = ZORV_OS_Net_Write(socketHandle, request, static_cast<unsigned int>(used));
        if (result != ZORV_OK) return failOpening(*this, result);

        result = ZORV_OS_Net_ReadLine(socketHandle, line, kLineLimit);
        if (result != ZORV_OK) return failOpening(*this, result);
        int protocol = 0;
        int status = 0;
        result = ZORV_Net_ParseHTTPStatus(line, ZORV_strlen(line), &protocol, &status);
        if (result != ZORV_OK) return failOpening(*this, result);
        httpStatus = status;

        switch (status) {
        case 200: return readHeaders(*this, url, lengthOut);
        case 301: case 302: case 303: case 305: case 307: break;
        case 401: case 403: return failOpening(*this, ZORV_ERR_HTTP_ACCESS);
        case 404: return failOpening(*this, ZORV_ERR_FILE_NOTFOUND);
        case 407: return failOpening(*this, ZORV_ERR_HTTP_PROXY_AUTH);
        case 408: return failOpening(*this, ZORV_ERR_HTTP_TIMEOUT);
        default:
            if (status >= 500 && status <= 505) return failOpening(*this, ZORV_ERR_HTTP_SERVER_ERROR);
            return failOpening(*this, ZORV_ERR_HTTP);
        }

        if (redirects == kMaxRedirects) return failOpening(*this, ZORV_ERR_HTTP);
        result = followLocation(*this, line, &target);
        if (result != ZORV_OK) return failOpening(*this, result);
        ZORV_OS_Net_Close(socketHandle);
        socketHandle = kNoSocket;
    }
}

int NetFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!bytesRead) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    if (!destination) return ZORV_ERR_INVALID_PARAM;
    if (chunked && size == 0) return ZORV_ERR_FILE_EOF;

    while (metaInterval != 0 && metaCountdown == 0) {
        if (formatHint == kHintMp3) {
            bool ended = false;
            unsigned int blockBytes = 0;
            int result = readMetadataBlock(*this, &ended, &blockBytes, ZORV_ERR_NET_SOCKET_ERROR);
            if (result != ZORV_OK) return result;
            // A stream that ends right where a length byte is due ends like
            // any other stream.
            if (ended) return ZORV_OK;
            // An empty block changes no tag.
            if (blockBytes != 0) extractTags(*this);
        }
        metaCountdown = metaInterval;
    }
    if (metaInterval != 0 && size > metaCountdown) size = metaCountdown;

    if (streamPosition == length) return ZORV_ERR_FILE_EOF;
    if (size > length - streamPosition) size = length - streamPosition;
    if (size > kLargestRead) size = kLargestRead;

    unsigned int got = 0;
    int result = readBody(*this, static_cast<char*>(destination), size, &got);
    if (result != ZORV_OK) return result;
    streamPosition += got;
    if (metaInterval != 0) metaCountdown -= got;
    *bytesRead = got;
    return ZORV_OK;
}

int NetFile::reallySeek(unsigned int devicePosition) {
    if (devicePosition < streamPosition) return ZORV_ERR_FILE_COULDNOTSEEK;
    if (devicePosition == streamPosition) return ZORV_OK;
    // Bytes past a known length are not part of the body.
    if (length != kUnknownLength && devicePosition > length) return ZORV_ERR_FILE_COULDNOTSEEK;
    unsigned int distance = devicePosition - streamPosition;
    unsigned int scratchSize = distance < kLargestSkip ? distance : kLargestSkip;
    char* scratch = static_cast<char*>(poolAlloc(static_cast<int>(scratchSize), kSource, kScratchTakenLine));
    if (!scratch) return ZORV_ERR_MEMORY;

    int result = ZORV_OK;
    while (distance > 0) {
        unsigned int piece = distance < scratchSize ? distance : scratchSize;
        if (metaInterval != 0) {
            if (metaCountdown == 0) {
                if (formatHint == kHintMp3) {
                    bool ended = false;
                    unsigned int blockBytes = 0;
                    result = readMetadataBlock(*this, &ended, &blockBytes, ZORV_ERR_FILE_COULDNOTSEEK);
                    if (result == ZORV_OK && ended) result = ZORV_ERR_FILE_COULDNOTSEEK;
                    if (result != ZORV_OK) break;
                }
                metaCountdown = metaInterval;
            }
            if (piece > metaCountdown) piece = metaCountdown;
        }
        unsigned int got = 0;
        result = readBody(*this, scratch, piece, &got);
        if (result != ZORV_OK || got == 0) {
            result = ZORV_ERR_FILE_COULDNOTSEEK;
            break;
        }
        distance -= got;
        streamPosition += got;
        if (metaInterval != 0) metaCountdown -= got;
    }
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
