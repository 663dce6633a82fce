/*
 * Recognises station playlists by media type or by their first bytes, and hands the http and https
 * URLs in them to a caller's sink. Nothing is copied: a Span points into the caller's bytes, so
 * what the sink receives is not NUL-terminated and lasts only as long as those bytes.
 * parsePlaylist walks the body twice with Lines, first to turn away segment playlists before the
 * sink has seen anything, then to pass the entries on in their order.
 */
#include "net/playlist.h"

namespace ZORV {
namespace net {

namespace {

struct Span {
    const char* at;
    size_t length;
};

char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// True when `span` begins with the lower-case `word`, compared without case.
bool startsWith(Span span, const char* word) {
    size_t i = 0;
    for (; word[i]; i++) {
        if (i >= span.length || lowerCase(span.at[i]) != word[i]) return false;
    }
    return true;
}

bool equalsWord(Span span, const char* word) {
    size_t i = 0;
    for (; word[i]; i++) {
        if (i >= span.length || lowerCase(span.at[i]) != word[i]) return false;
    }
    // Unlike startsWith, this also refuses a span with text left over after the word.
    return i == span.length;
}

Span trimmed(Span span) {
    while (span.length && isBlank(span.at[0])) {
        span.at++;
        span.length--;
    }
    while (span.length && isBlank(span.at[span.length - 1])) span.length--;
    return span;
}

// The media type of a Content-Type value: up to ";", without blanks.
Span mediaType(const char* value, size_t length) {
    Span span{value ? value : "", value ? length : 0};
    for (size_t i = 0; i < span.length; i++) {
        if (span.at[i] == ';') {
            span.length = i;
            break;
        }
    }
    return trimmed(span);
}

// Left in place, the UTF-8 mark would keep the first line from equalling "[playlist]", and the
// "FileN=" lines would then not be read as entries.
Span withoutByteOrderMark(Span span) {
    if (span.length >= 3 && static_cast<unsigned char>(span.at[0]) == 0xEF &&
        static_cast<unsigned char>(span.at[1]) == 0xBB && static_cast<unsigned char>(span.at[2]) == 0xBF) {
        span.at += 3;
        span.length -= 3;
    }
    return span;
}

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Walks a body line by line; a line end is CR, LF or both.
class Lines {
public:
    Lines(Span body, bool lastLineCut) : body_(body), lastLineCut_(lastLineCut) {}

    bool next(Span* line) {
        while (at_ < body_.length) {
            size_t start = at_;
            while (at_ < body_.length && !isLineEnd(body_.at[at_])) at_++;
            bool ended = at_ < body_.length;
            Span found{body_.at + start, at_ - start};
            while (at_ < body_.length && isLineEnd(body_.at[at_])) at_++;
            if (!ended && lastLineCut_) return false;
            *line = trimmed(found);
            // Blank lines are passed over, so a line handed out has at least one character;
            // parsePlaylist relies on this when it reads line.at[0].
            if (line->length) return true;
        }
        return false;
    }

private:
    Span body_;
    bool lastLineCut_;
    size_t at_ = 0;
};

// An entry is an absolute http or https URL that a request line can carry.
bool isStreamUrl(Span url) {
    if (!startsWith(url, "http://") && !startsWith(url, "https://")) return false;
    for (size_t i = 0; i < url.length; i++) {
        unsigned char c = static_cast<unsigned char>(url.at[i]);
        // A blank or control byte would break up the request line; bytes from 0x80 up are let
        // through.
        if (c <= ' ' || c == 0x7F) return false;
    }
    return true;
}

// The value of a PLS "FileN=" line, or an empty span for any other line.
Span plsEntry(Span line) {
    if (!startsWith(line, "file")) return Span{line.at, 0};
    size_t i = 4;
    size_t digits = 0;
    while (i < line.length && line.at[i] >= '0' && line.at[i] <= '9') {
        i++;
        digits++;
    }
    while (i < line.length && isBlank(line.at[i])) i++;
    if (digits == 0 || i >= line.length || line.at[i] != '=') return Span{line.at, 0};
    return trimmed(Span{line.at + i + 1, line.length - i - 1});
}

bool isSegmentPlaylist(Span body, bool lastLineCut) {
    Lines lines(body, lastLineCut);
    Span line;
    while (lines.next(&line)) {
        // Tags of this form mark an HLS playlist, whose URLs name segments or further playlists
        // and not a continuous stream.
        if (startsWith(line, "#ext-x-")) return true;
    }
    return false;
}

}  // namespace

bool isPlaylistMediaType(const char* value, size_t length) {
    Span type = mediaType(value, length);
    return equalsWord(type, "audio/x-scpls") || equalsWord(type, "audio/x-mpegurl") ||
           equalsWord(type, "audio/mpegurl") || equalsWord(type, "application/x-mpegurl") ||
           equalsWord(type, "application/vnd.apple.mpegurl");
}

bool isVagueMediaType(const char* value, size_t length) {
    Span type = mediaType(value, length);
    // A missing Content-Type gives an empty type and counts as vague too.
    return type.length == 0 || equalsWord(type, "text/plain") || equalsWord(type, "application/octet-stream");
}

bool startsLikePlaylist(const char* bytes, size_t length) {
    if (!bytes) return false;
    Span body = withoutByteOrderMark(Span{bytes, length});
    // Skips what Lines would skip, so that leading empty lines do not hide the first real one.
    while (body.length && (isBlank(body.at[0]) || isLineEnd(body.at[0]))) {
        body.at++;
        body.length--;
    }
    return startsWith(body, "[playlist]") || startsWith(body, "#extm3u") || startsWith(body, "#extinf") ||
           startsWith(body, "http://") || startsWith(body, "https://");
}

int parsePlaylist(const char* bytes, size_t length, bool complete, PlaylistEntrySink sink, void* context,
                  int* entries) {
    if (entries) *entries = 0;
    if ((!bytes && length) || !sink) return ZORV_ERR_INVALID_PARAM;
    // Text beyond kPlaylistLimit is not read, so even a complete body may end in the middle of a
    // line.
    bool lastLineCut = !complete || length > kPlaylistLimit;
    Span body = withoutByteOrderMark(Span{bytes ? bytes : "", length > kPlaylistLimit ? kPlaylistLimit : length});
    if (isSegmentPlaylist(body, lastLineCut)) return ZORV_ERR_NET_PLAYLIST;

    Lines lines(body, lastLineCut);
    Span line;
    bool pls = false;
    bool first = true;
    int handed = 0;
    while (lines.next(&line)) {
        // Only the first line that is not blank can switch to PLS; a "[playlist]" further down is
        // treated like any other line.
        if (first && equalsWord(line, "[playlist]")) {
            pls = true;
            first = false;
            continue;
        }
        first = false;
        Span url = pls ? plsEntry(line) : line;
        if (!pls && line.at[0] == '#') continue;
        if (!isStreamUrl(url)) continue;
        // Counted before the sink is called, so the entry at which the sink stops the walk by
        // returning false is included.
        handed++;
        if (!sink(context, url.at, url.length)) break;
    }
    if (entries) *entries = handed;
    // A body without a single usable URL is a failure, even when its lines were well formed.
    return handed ? ZORV_OK : ZORV_ERR_NET_PLAYLIST;
}

}  // namespace net
}  // namespace ZORV
