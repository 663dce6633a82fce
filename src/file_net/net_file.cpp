// ZORV::NetFile: opening an HTTP or ICY stream (request, status, redirects,
// headers as tags and settings) and reading its body (chunked transfer coding
// undone, interleaved stream metadata removed and turned into tags).
#include "file_net/net_file.h"

#include <cstdio>

#include "file/file_state.h"
#include "memory/memory.h"
#include "net/net.h"
#include "os_misc/net_connection.h"
#include "os_misc/os_net.h"
#include "os_misc/os_tls.h"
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
const int kMaxInterimResponses = 16;
const int kChunkLineSize = 256;
const int kChunkLineLimit = kChunkLineSize - 2;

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

// One header line split in place at its colon: the name as sent, and the
// value after the optional whitespace that follows the colon.
struct HeaderField {
    const char* name;
    char* value;
};

bool splitHeader(char* line, HeaderField* field) {
    char* colon = ZORV_strchr(line, ':');
    if (!colon || colon == line) return false;
    *colon = '\0';
    char* value = colon + 1;
    while (isOptionalWhitespace(*value)) value++;
    field->name = line;
    field->value = value;
    return true;
}

bool nameIs(const HeaderField& field, const char* name) { return ZORV_stricmp(field.name, name) == 0; }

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

bool isSecureUrl(const char* url) {
    return startsWithNoCase(url, "https://") || startsWithNoCase(url, "https:\\\\");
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
      metaCountdown(0), metaBuffer(nullptr), formatHint(kHintNone), chunked(false), hasLengthByte(false),
      lengthByte(0), chunkRemaining(0) {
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
    hasLengthByte = false;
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
bool isIpv6Literal(const char* host) { return ZORV_strchr(host, ':') != nullptr; }

struct Target {
    char* host;
    char* path;
    unsigned short port;
    bool redirected;
    bool secure;  // https: TLS to the host, through a proxy inside a CONNECT tunnel
};

// The request target sent to a proxy: the URL as given without its user
// information until a redirect moved the stream, then the current location.
bool proxyTarget(const char* url, const Target& target, char* out, int outSize) {
    int written;
    if (!target.redirected) {
        int scheme = schemeLength(url);
        written = snprintf(out, outSize, "%.*s%s", scheme, url, afterUserInfo(url, scheme));
    } else {
        const char* open = isIpv6Literal(target.host) ? "[" : "";
        const char* close = isIpv6Literal(target.host) ? "]" : "";
        if (target.port == 80)
            written = snprintf(out, outSize, "http://%s%s%s%s", open, target.host, close, target.path);
        else
            written = snprintf(out, outSize, "http://%s%s%s:%u%s", open, target.host, close, target.port,
                               target.path);
    }
    return written >= 0 && written < outSize;
}

// The host as a Host header names it: an IPv6 address in brackets.
bool hostField(const char* host, char* out, int outSize) {
    int written = isIpv6Literal(host) ? snprintf(out, outSize, "[%s]", host) : snprintf(out, outSize, "%s", host);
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
    HeaderField field;
    if (!splitHeader(line, &field)) return;
    unsigned int value = 0;
    if (nameIs(field, "Content-Length")) {
        if (headerNumber(field.value, &value)) *length = value;
        noteServerKind(stream, kServerHttp);
    } else if (nameIs(field, "Transfer-Encoding")) {
        if (endsWithChunked(field.value)) stream.chunked = true;
        noteServerKind(stream, kServerHttp);
    } else if (nameIs(field, "icy-metaint")) {
        if (headerNumber(field.value, &value)) stream.metaInterval = value;
        noteServerKind(stream, kServerIcy);
    } else {
        for (const HeaderTag& tag : kHeaderTags) {
            if (!nameIs(field, tag.name)) continue;
            stream.tagList.addTag(tag.type, field.name, field.value,
                                  static_cast<unsigned int>(ZORV_strlen(field.value) + 1), ZORV_TAGDATATYPE_STRING,
                                  false);
            noteServerKind(stream, tag.type == ZORV_TAGTYPE_ICY ? kServerIcy : kServerIce);
            break;
        }
    }
}

// Reads the header lines up to the empty line that ends them. A receive
// that fails on the way fails the opening: the head is incomplete.
int readHeaderLines(NetFile& stream, char* line, unsigned int* length) {
    for (int lines = 0;; lines++) {
        if (lines == kMaxHeaderLines) return ZORV_ERR_INVALID_PARAM;
        int result = ZORV_OS_Net_ReadLine(stream.socketHandle, line, kLineLimit);
        if (result != ZORV_OK) return result;
        if (!line[0]) return ZORV_OK;
        if (length) applyHeader(stream, line, length);
    }
}

int readHeaders(NetFile& stream, const char* url, unsigned int* length) {
    char line[kLineSize];
    int read = readHeaderLines(stream, line, length);
    if (read != ZORV_OK) return failOpening(stream, read);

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

// Appends the segments of `path` (which starts with "/") to `out` with the
// dot segments taken out ("." dropped, ".." removing the segment before).
// False when the result does not fit `outSize`.
bool removeDotSegments(const char* path, char* out, int outSize) {
    int used = 0;
    const char* cursor = path;
    while (*cursor == '/') {
        const char* segment = cursor + 1;
        const char* end = segment;
        while (*end && *end != '/') end++;
        int length = static_cast<int>(end - segment);
        bool last = *end == '\0';
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            while (used > 0 && out[used - 1] != '/') used--;
            if (used > 0) used--;
            if (last) out[used++] = '/';
        } else if (length == 1 && segment[0] == '.') {
            if (last) out[used++] = '/';
        } else {
            if (used + 1 + length >= outSize) return false;
            out[used++] = '/';
            ZORV_memmove(out + used, segment, length);
            used += length;
        }
        cursor = end;
    }
    if (used == 0) out[used++] = '/';
    out[used] = '\0';
    return true;
}

// The path a relative reference (no scheme, no "//", no leading "/") leads
// to from `basePath`: the reference replaces the last segment of the base,
// or only its query when it starts with "?".
bool resolveRelativePath(const char* basePath, const char* reference, char* out, int outSize) {
    char merged[kLineSize + kPathSize];
    int baseEnd = 0;
    int queryAt = 0;
    while (basePath[queryAt] && basePath[queryAt] != '?') queryAt++;
    if (reference[0] == '?') {
        baseEnd = queryAt;
    } else {
        for (int i = 0; i < queryAt; i++) {
            if (basePath[i] == '/') baseEnd = i + 1;
        }
    }
    int referenceLength = 0;
    while (reference[referenceLength] && reference[referenceLength] != '#') referenceLength++;
    if (baseEnd + referenceLength + 2 > static_cast<int>(sizeof(merged))) return false;
    merged[0] = '/';
    int used = basePath[0] == '/' ? 0 : 1;
    ZORV_memmove(merged + used, basePath, baseEnd);
    used += baseEnd;
    ZORV_memmove(merged + used, reference, referenceLength);
    merged[used + referenceLength] = '\0';
    if (reference[0] == '?') {
        if (used + referenceLength >= outSize) return false;
        ZORV_strcpy(out, merged);
        return true;
    }
    return removeDotSegments(merged, out, outSize);
}

bool hasScheme(const char* location) {
    return startsWithNoCase(location, "http://") || startsWithNoCase(location, "http:\\\\") ||
           startsWithNoCase(location, "https://") || startsWithNoCase(location, "https:\\\\");
}

// Points the target at a Location value. A full URL (or one that starts with
// "//", taking the current scheme) names host, port and path; a path that
// starts with "/" keeps host and port; any other reference is resolved
// against the current path.
int applyLocation(const char* value, Target* target) {
    if (!hasScheme(value) && !(value[0] == '/' && value[1] == '/')) {
        char newPath[kPathSize];
        bool fits = value[0] == '/' ? ZORV_strlen(value) < kPathSize - 1 && (ZORV_strcpy(newPath, value), true)
                                    : resolveRelativePath(target->path, value, newPath, kPathSize - 1);
        if (!fits || hasControlBytes(newPath)) return ZORV_ERR_INVALID_PARAM;
        ZORV_strcpy(target->path, newPath);
        target->redirected = true;
        return ZORV_OK;
    }
    // "http:" and the longest line fit together.
    char location[kLineSize + 8];
    const bool secure = hasScheme(value) ? isSecureUrl(value) : target->secure;
    // A stream that came over TLS never goes on in plain text.
    if (target->secure && !secure) return ZORV_ERR_HTTP_DOWNGRADE;
    if (hasScheme(value)) {
        ZORV_strcpy(location, value);
    } else {
        ZORV_strcpy(location, secure ? "https:" : "http:");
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
    target->secure = secure;
    return ZORV_OK;
}

// Reads the redirect response's header lines up to its Location and points
// the target there.
int followLocation(NetFile& stream, char* line, Target* target) {
    for (int lines = 0;; lines++) {
        if (lines == kMaxHeaderLines) return ZORV_ERR_HTTP;
        int result = ZORV_OS_Net_ReadLine(stream.socketHandle, line, kLineLimit);
        if (result != ZORV_OK) return result;
        if (!line[0]) return ZORV_ERR_HTTP;
        HeaderField field;
        if (splitHeader(line, &field) && nameIs(field, "Location") && field.value[0])
            return applyLocation(field.value, target);
    }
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
    // Bytes that arrived before a failure (a time-out, a TLS stream cut
    // without close_notify, a reset) count: they are delivered, and the
    // connection stays failed, so the next read reports it.
    unsigned int received = 0;
    int result = ZORV_OS_Net_Read(stream.socketHandle, buffer, size, &received);
    if (stream.chunked) stream.chunkRemaining -= received;
    *got = received;
    return result;
}

// The last `size` sound bytes before a metadata block, and the block's
// length byte too when it has already arrived: then the block needs no
// receive of its own. Waits for the sound alone, as readBody does. The
// caller's buffer has room beyond `size`; the byte there is put back.
int readSoundBeforeBlock(NetFile& stream, char* buffer, unsigned int size, unsigned int* got) {
    const char kept = buffer[size];
    unsigned int received = 0;
    int result = os::netReadAtLeast(stream.socketHandle, buffer, size, size + 1, &received);
    if (stream.chunked) stream.chunkRemaining -= received;
    if (received > size) {
        stream.lengthByte = static_cast<unsigned char>(buffer[size]);
        stream.hasLengthByte = true;
        buffer[size] = kept;
        received = size;
    }
    *got = received;
    return result;
}

// Reads exactly `size` body bytes unless the body ends first.
int readBodyFully(NetFile& stream, char* buffer, unsigned int size, unsigned int* got) {
    *got = 0;
    while (*got < size) {
        unsigned int piece = 0;
        int result = readBody(stream, buffer + *got, size - *got, &piece);
        *got += piece;
        if (result != ZORV_OK) return result;
        if (piece == 0) break;
    }
    return ZORV_OK;
}

// Takes the metadata block that is due off the body into metaBuffer, NUL-
// terminated; `*blockBytes` receives its length. `*ended` is set when the
// body ends where the length byte would be.
int readMetadataBlock(NetFile& stream, bool* ended, unsigned int* blockBytes, int shortBlockResult) {
    *ended = false;
    *blockBytes = 0;
    unsigned char lengthByte = stream.lengthByte;
    unsigned int got = 1;
    int result = ZORV_OK;
    if (stream.hasLengthByte) stream.hasLengthByte = false;
    else result = readBody(stream, reinterpret_cast<char*>(&lengthByte), 1, &got);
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

bool hasStreamTag(Metadata& list, const char* name) {
    for (LinkedListNode* node = list.next; node != &list; node = node->next) {
        TagNode* tag = static_cast<TagNode*>(node);
        if (tag->tagType == ZORV_TAGTYPE_ICY && tag->name && ZORV_strcmp(tag->name, name) == 0) return true;
    }
    return false;
}

// Turns the stream title and stream URL of the block in metaBuffer into
// tags. The block itself is left as it is. A title without " - " is all
// artist: a TITLE tag from an earlier title is emptied rather than left to
// pair with the new artist.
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
        if (!title && hasStreamTag(stream.tagList, "TITLE")) title = value + ZORV_strlen(value);
        if (title)
            stream.tagList.addTag(ZORV_TAGTYPE_ICY, "TITLE", title, static_cast<unsigned int>(ZORV_strlen(title) + 1),
                           ZORV_TAGDATATYPE_STRING, true);
    }
    if (metadataValue(stream.metaBuffer, "StreamUrl='", value)) {
        stream.tagList.addTag(ZORV_TAGTYPE_ICY, "StreamUrl", value, static_cast<unsigned int>(ZORV_strlen(value) + 1),
                       ZORV_TAGDATATYPE_STRING, true);
    }
}

// Reads status lines until one that is not an interim (1xx) response,
// skipping the interim responses' header lines.
int readFinalStatus(NetFile& stream, char* line, int* status) {
    for (int interim = 0;; interim++) {
        if (interim == kMaxInterimResponses) return ZORV_ERR_HTTP;
        int result = ZORV_OS_Net_ReadLine(stream.socketHandle, line, kLineLimit);
        if (result != ZORV_OK) return result;
        int protocol = 0;
        result = ZORV_Net_ParseHTTPStatus(line, ZORV_strlen(line), &protocol, status);
        if (result != ZORV_OK) return result;
        if (*status < 100 || *status > 199) return ZORV_OK;
        result = readHeaderLines(stream, line, nullptr);
        if (result != ZORV_OK) return result;
    }
}

// What a proxy's refusal of a tunnel means for the stream.
int tunnelFailure(int status) {
    if (status == 407) return ZORV_ERR_HTTP_PROXY_AUTH;
    if (status == 401 || status == 403) return ZORV_ERR_HTTP_ACCESS;
    if (status >= 500 && status <= 505) return ZORV_ERR_HTTP_SERVER_ERROR;
    return ZORV_ERR_HTTP;
}

// Asks the proxy for a tunnel to the target's host and port. The proxy's
// credentials go into this request only; what the stream sends later travels
// inside the tunnel, protected from the proxy.
int openTunnel(NetFile& stream, const Target& target, char* line) {
    char authority[kHostSize + 8];
    char hostPart[kHostSize + 2];
    const char* proxyAuth = ZORV_Net_ProxyAuth;
    if (hasControlBytes(target.host) || (proxyAuth && hasControlBytes(proxyAuth)) ||
        !hostField(target.host, hostPart, kHostSize + 2))
        return ZORV_ERR_INVALID_PARAM;
    snprintf(authority, sizeof(authority), "%s:%u", hostPart, target.port);
    char request[kRequestSize];
    int used = 0;
    request[0] = '\0';
    bool fits = appendLine(request, &used, "CONNECT %s HTTP/1.1\r\n", authority) &&
                appendLine(request, &used, "Host: %s\r\n", authority) &&
                appendLine(request, &used, "User-Agent: ZORV/4.83\r\n", nullptr) &&
                (!proxyAuth || appendLine(request, &used, "Proxy-Authorization: Basic %s\r\n", proxyAuth)) &&
                appendLine(request, &used, "\r\n", nullptr);
    if (!fits) return ZORV_ERR_INVALID_PARAM;
    int result = ZORV_OS_Net_Write(stream.socketHandle, request, static_cast<unsigned int>(used));
    if (result != ZORV_OK) return result;
    int status = 0;
    result = readFinalStatus(stream, line, &status);
    if (result != ZORV_OK) return result;
    stream.httpStatus = status;
    if (status < 200 || status > 299) return tunnelFailure(status);
    return readHeaderLines(stream, line, nullptr);
}

// Turns the connection into a verified TLS one to the target's host (through
// a proxy, inside a tunnel to it) before anything of the stream is sent.
int openSecureChannel(NetFile& stream, const Target& target, bool viaProxy, char* line) {
    if (viaProxy) {
        int result = openTunnel(stream, target, line);
        if (result != ZORV_OK) return result;
    }
    return os::netStartTls(stream.socketHandle, target.host, ZORV_Net_TrustAnchor);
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

    Target target = {host, path, port, false, isSecureUrl(url)};
    // Without TLS an https stream goes nowhere: not even its connection is made.
    if (target.secure) {
        int available = os::netTlsAvailable();
        if (available != ZORV_OK) return available;
    }
    char request[kRequestSize];
    char line[kLineSize];
    char requestTarget[kRequestSize];

    // The opening as a whole ends within twice the time-out (see
    // ZORV_Net_SetTimeout); a time-out of 0 bounds nothing.
    const unsigned int timeoutMs = static_cast<unsigned int>(ZORV_Net_Timeout);
    const bool bounded = timeoutMs != 0;
    const unsigned int openingDeadline = os::monotonicMs() + 2 * timeoutMs;

    for (int redirects = 0;; redirects++) {
        const bool viaProxy = ZORV_Net_ProxyHostname != nullptr;
        const char* connectHost = viaProxy ? ZORV_Net_ProxyHostname : target.host;
        const unsigned short connectPort =
            viaProxy ? static_cast<unsigned short>(ZORV_Net_ProxyPort & 0xFFFF) : target.port;
        unsigned int connectDeadline = os::monotonicMs() + timeoutMs;
        if (bounded && os::msUntil(openingDeadline) < os::msUntil(connectDeadline)) connectDeadline = openingDeadline;
        int result = os::netConnect(connectHost, connectPort, connectDeadline, &socketHandle);
        if (result != ZORV_OK) return failOpening(*this, result);
        if (bounded) os::netSetDeadline(socketHandle, openingDeadline);
        if (target.secure) {
            result = openSecureChannel(*this, target, viaProxy, line);
            if (result != ZORV_OK) return failOpening(*this, result);
        }

        // Inside a tunnel the request is the origin's, as on a direct connection.
        if (viaProxy && !target.secure) {
            if (!proxyTarget(url, target, requestTarget, kRequestSize))
                return failOpening(*this, ZORV_ERR_INVALID_PARAM);
        } else {
            ZORV_strncpy(requestTarget, target.path, kRequestSize - 1);
            requestTarget[kRequestSize - 1] = '\0';
        }
        const bool sendAuth = haveAuth && target.port == authPort && ZORV_stricmp(target.host, authHost) == 0;
        const char* proxyAuth = viaProxy && !target.secure ? ZORV_Net_ProxyAuth : nullptr;
        char hostHeader[kHostSize + 2];
        if (hasControlBytes(requestTarget) || hasControlBytes(target.host) || (sendAuth && hasControlBytes(auth)) ||
            (proxyAuth && hasControlBytes(proxyAuth)) || !hostField(target.host, hostHeader, kHostSize + 2))
            return failOpening(*this, ZORV_ERR_INVALID_PARAM);

        int used = 0;
        request[0] = '\0';
        bool fits = appendLine(request, &used, "GET %s HTTP/1.1\r\n", requestTarget) &&
                    appendLine(request, &used, "Host: %s\r\n", hostHeader) &&
                    appendLine(request, &used, "User-Agent: ZORV/4.83\r\n", nullptr) &&
                    appendLine(request, &used, "Icy-MetaData:1\r\n", nullptr) &&
                    (!proxyAuth || appendLine(request, &used, "Proxy-Authorization: Basic %s\r\n", proxyAuth)) &&
                    (!sendAuth || appendLine(request, &used, "Authorization: Basic %s\r\n", auth)) &&
                    appendLine(request, &used, "Connection: close\r\n", nullptr) &&
                    appendLine(request, &used, "\r\n", nullptr);
        if (!fits) return failOpening(*this, ZORV_ERR_INVALID_PARAM);

        result = ZORV_OS_Net_Write(socketHandle, request, static_cast<unsigned int>(used));
        if (result != ZORV_OK) return failOpening(*this, result);

        int status = 0;
        result = readFinalStatus(*this, line, &status);
        if (result != ZORV_OK) return failOpening(*this, result);
        httpStatus = status;

        switch (status) {
        case 200:
            result = readHeaders(*this, url, lengthOut);
            if (result == ZORV_OK) os::netClearDeadline(socketHandle);
            return result;
        case 301: case 302: case 303: case 305: case 307: case 308: break;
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
        if (bounded && os::msUntil(openingDeadline) == 0) return failOpening(*this, ZORV_ERR_NET_SOCKET_ERROR);
    }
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

// Whether the `size` sound bytes about to be read end right where a metadata
// block is due, inside the body and the current chunk, with `room` for its
// length byte behind them in the caller's buffer.
bool blockFollows(const NetFile& stream, unsigned int size, unsigned int room) {
    if (stream.metaInterval == 0 || size != stream.metaCountdown || room <= size) return false;
    if (stream.chunked && stream.chunkRemaining <= size) return false;
    return stream.length == File::kUnknownLength || stream.length - stream.streamPosition > size;
}

}  // namespace

int NetFile::reallyRead(void* destination, unsigned int size, unsigned int* bytesRead) {
    if (!bytesRead) return ZORV_ERR_INVALID_PARAM;
    *bytesRead = 0;
    if (!destination) return ZORV_ERR_INVALID_PARAM;
    if (chunked && size == 0) return ZORV_ERR_FILE_EOF;
    const unsigned int room = size;
    ReadBound bound(socketHandle);

    // The blocks are taken out whatever the format: the request asked for
    // them, and the response that announces an interval carries them.
    while (metaInterval != 0 && metaCountdown == 0) {
        bool ended = false;
        unsigned int blockBytes = 0;
        int result = readMetadataBlock(*this, &ended, &blockBytes, ZORV_ERR_NET_SOCKET_ERROR);
        if (result != ZORV_OK) return result;
        // A stream that ends right where a length byte is due ends like
        // any other stream.
        if (ended) return ZORV_OK;
        // An empty block changes no tag.
        if (blockBytes != 0) extractTags(*this);
        metaCountdown = metaInterval;
    }
    if (metaInterval != 0 && size > metaCountdown) size = metaCountdown;

    // A stream of unknown length has no end: its position wraps at 2^32
    // like the file layer's.
    if (length != kUnknownLength) {
        if (streamPosition == length) return ZORV_ERR_FILE_EOF;
        if (size > length - streamPosition) size = length - streamPosition;
    }
    if (size > kLargestRead) size = kLargestRead;

    unsigned int got = 0;
    int result = blockFollows(*this, size, room)
                     ? readSoundBeforeBlock(*this, static_cast<char*>(destination), size, &got)
                     : readBody(*this, static_cast<char*>(destination), size, &got);
    streamPosition += got;
    if (metaInterval != 0) metaCountdown -= got;
    *bytesRead = got;
    // Sound that arrived before a failure is delivered; the failure comes
    // again with the next read, as the connection stays failed.
    if (result != ZORV_OK && got == 0) return result;
    return ZORV_OK;
}

int NetFile::reallySeek(unsigned int devicePosition) {
    // Positions wrap at 2^32: a target within 2 GiB behind lies backwards.
    if (devicePosition - streamPosition > 0x7FFFFFFFu) return ZORV_ERR_FILE_COULDNOTSEEK;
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
                bool ended = false;
                unsigned int blockBytes = 0;
                result = readMetadataBlock(*this, &ended, &blockBytes, ZORV_ERR_FILE_COULDNOTSEEK);
                if (result == ZORV_OK && ended) result = ZORV_ERR_FILE_COULDNOTSEEK;
                if (result != ZORV_OK) break;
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
