// Response heads: line splitting from an input, status lines, header lines
// handed on, and the status-to-result table.
#include "net/head.h"

#include "net/net.h"
#include "string/zorv_string.h"

namespace ZORV {
namespace net {

namespace {

bool isOptionalWhitespace(char c) { return c == ' ' || c == '\t'; }

// Searches by count, not for a terminator, so a NUL byte among the received bytes does not stop
// it. Null tells readLine that the line has not come whole yet.
const char* findLineFeed(const char* data, unsigned int count) {
    for (unsigned int i = 0; i < count; i++) {
        if (data[i] == '\n') return data + i;
    }
    return nullptr;
}

// `length` leaves out the line feed and must be below kHeadLineSize, so that the NUL still fits.
// One carriage return at most is dropped: "OK\r" with length 3 becomes "OK".
void copyLine(const char* data, unsigned int length, char* line) {
    if (length > 0 && data[length - 1] == '\r') length--;
    ZORV_memmove(line, data, static_cast<int>(length));
    line[length] = '\0';
}

// Cuts the line in place: the colon becomes a NUL, and both results point into `line`, so they
// last only until the next line is read into it. "icy-name: Radio" gives "icy-name" and "Radio".
// Blanks at the end of the value stay, and the value may be empty.
bool splitHeader(char* line, const char** name, char** value) {
    char* colon = ZORV_strchr(line, ':');
    if (!colon || colon == line) return false;
    *colon = '\0';
    char* start = colon + 1;
    while (isOptionalWhitespace(*start)) start++;
    *name = line;
    *value = start;
    return true;
}

struct StatusResult {
    int status;
    int result;
    const char* phrase;
};

// Statuses a stream server answers with, their result and their phrase.
const StatusResult kStatuses[] = {
    {200, ZORV_OK, "OK"},
    {301, ZORV_ERR_HTTP, "Moved Permanently"},
    {302, ZORV_ERR_HTTP, "Found"},
    {303, ZORV_ERR_HTTP, "See Other"},
    {305, ZORV_ERR_HTTP, "Use Proxy"},
    {307, ZORV_ERR_HTTP, "Temporary Redirect"},
    {308, ZORV_ERR_HTTP, "Permanent Redirect"},
    {400, ZORV_ERR_HTTP, "Bad Request"},
    {401, ZORV_ERR_HTTP_ACCESS, "Unauthorized"},
    {403, ZORV_ERR_HTTP_ACCESS, "Forbidden"},
    {404, ZORV_ERR_FILE_NOTFOUND, "Not Found"},
    {405, ZORV_ERR_HTTP, "Method Not Allowed"},
    {407, ZORV_ERR_HTTP_PROXY_AUTH, "Proxy Authentication Required"},
    {408, ZORV_ERR_HTTP_TIMEOUT, "Request Timeout"},
    {410, ZORV_ERR_HTTP, "Gone"},
    {416, ZORV_ERR_HTTP, "Range Not Satisfiable"},
    {429, ZORV_ERR_HTTP, "Too Many Requests"},
    {500, ZORV_ERR_HTTP_SERVER_ERROR, "Internal Server Error"},
    {501, ZORV_ERR_HTTP_SERVER_ERROR, "Not Implemented"},
    {502, ZORV_ERR_HTTP_SERVER_ERROR, "Bad Gateway"},
    {503, ZORV_ERR_HTTP_SERVER_ERROR, "Service Unavailable"},
    {504, ZORV_ERR_HTTP_SERVER_ERROR, "Gateway Timeout"},
    {505, ZORV_ERR_HTTP_SERVER_ERROR, "HTTP Version Not Supported"},
};

// Exact matches only; null leaves the fallback to the caller, which differs for results and
// phrases.
const StatusResult* findStatus(int status) {
    for (const StatusResult& entry : kStatuses) {
        if (entry.status == status) return &entry;
    }
    return nullptr;
}

}  // namespace

int readLine(Input& input, char* line, Line* kind) {
    *kind = Line::Text;
    line[0] = '\0';
    // Stays set once a part of the line has been dropped, so that its tail is not mistaken for a
    // line of its own.
    bool skipping = false;
    for (;;) {
        unsigned int count = 0;
        const char* data = input.pending(&count);
        const char* feed = findLineFeed(data, count);
        if (feed) {
            unsigned int length = static_cast<unsigned int>(feed - data);
            // The length still counts a carriage return here: 8191 bytes before the feed fit with
            // the NUL, 8192 are overlong even if the last one is a carriage return.
            if (skipping || length >= kHeadLineSize) {
                *kind = Line::Overlong;
            } else {
                copyLine(data, length, line);
            }
            // Taken only after the copy, since `data` points at bytes the input holds; the extra
            // one is the line feed.
            input.take(length + 1);
            return ZORV_OK;
        }
        // No line end yet: a line that cannot fit any more is dropped as it
        // comes, so that the input never has to hold it whole.
        if (skipping || count >= kHeadLineSize) {
            skipping = true;
            input.take(count);
            count = 0;
        }
        bool atEnd = false;
        int result = input.receiveMore(&atEnd);
        if (result != ZORV_OK) return result;
        if (atEnd) {
            data = input.pending(&count);
            // Tested before the count: an overlong line whose bytes were all dropped already is
            // still reported as Overlong, not as End.
            if (skipping) *kind = Line::Overlong;
            else if (count == 0) *kind = Line::End;
            else copyLine(data, count, line);
            input.take(count);
            return ZORV_OK;
        }
    }
}

int readHeaderLines(Input& input, char* line, const StatusLine& status, HeaderSink* sink) {
    for (int lines = 0; lines < kMaxHeadLines; lines++) {
        Line kind = Line::Text;
        int result = readLine(input, line, &kind);
        if (result != ZORV_OK) return result;
        // An overlong line leaves `line` empty too, so the kind has to be checked or it would pass
        // for the blank line that ends the head.
        if (kind == Line::End || (kind == Line::Text && !line[0])) return ZORV_OK;
        const char* name = nullptr;
        char* value = nullptr;
        // Name and value lie in `line`, which the next pass overwrites: a sink must copy what it
        // wants to keep.
        if (kind == Line::Text && sink && splitHeader(line, &name, &value)) sink->header(status, name, value);
    }
    return ZORV_ERR_INVALID_PARAM;
}

// `line` serves the status line first and then each header line, so the status is parsed into
// *status before the headers are read.
int readResponseHead(Input& input, char* line, StatusLine* status, HeaderSink* sink) {
    for (int interim = 0;; interim++) {
        if (interim == kMaxInterimResponses) return ZORV_ERR_HTTP;
        Line kind = Line::Text;
        int result = readLine(input, line, &kind);
        if (result != ZORV_OK) return result;
        if (kind == Line::Overlong) return ZORV_ERR_INVALID_PARAM;
        result = ZORV_Net_ParseHTTPStatus(line, ZORV_strlen(line), &status->protocol, &status->status);
        if (result != ZORV_OK) return result;
        const bool isInterim = status->status >= 100 && status->status <= 199;
        // An interim response's headers are still read, as the next status line comes after them,
        // but with no sink they never mix with the final response's.
        result = readHeaderLines(input, line, *status, isInterim ? nullptr : sink);
        if (result != ZORV_OK || !isInterim) return result;
    }
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

int resultForStatus(int status, bool tunnel) {
    // Comes before the table, which knows 200 alone among the 2xx codes: 204 gives 0 for a tunnel
    // and ZORV_ERR_HTTP otherwise.
    if (tunnel && status >= 200 && status <= 299) return ZORV_OK;
    if (tunnel && isRedirect(status)) return ZORV_ERR_HTTP;
    const StatusResult* entry = findStatus(status);
    if (entry) return entry->result;
    return status >= 500 && status <= 505 ? ZORV_ERR_HTTP_SERVER_ERROR : ZORV_ERR_HTTP;
}

// Points at constant text that the caller must not free; it is never null.
const char* reasonPhrase(int status) {
    const StatusResult* entry = findStatus(status);
    return entry ? entry->phrase : "";
}

}  // namespace net
}  // namespace ZORV
