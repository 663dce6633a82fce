// Response heads from an input: lines, the status line, header lines handed
// to a sink, interim responses skipped, and the one table that turns a
// final status into a result code.
#pragma once

#include "net/input.h"

namespace ZORV {
namespace net {

// A head line (with its terminator) holds at most this many bytes; a longer
// one is skipped whole.
const unsigned int kHeadLineSize = 8192;
// More header lines than this in one head are not what a stream server
// sends: the head is refused with 36.
const int kMaxHeadLines = 1000;
// More interim (1xx) responses than this before the final one: 25.
const int kMaxInterimResponses = 16;

// What readLine found.
enum class Line {
    Text,      // a line, in `line`
    Overlong,  // a line that did not fit: consumed, `line` empty
    End,       // the end of the stream, nothing left: `line` empty
};

// One line of `input` without its line feed and the carriage return before
// it, NUL-terminated in `line` (kHeadLineSize bytes); `*kind` says what came.
// At the end of the stream, what came after the last line feed is the last
// line. 0, or the input's failure.
int readLine(Input& input, char* line, Line* kind);

struct StatusLine {
    int protocol;  // ZORV_NET_PROTOCOL_*
    int status;
};

// Receives each header line of the final response with its status, split
// at its colon: the name as sent, and the value after the blanks that follow
// the colon (the sink may change the value's bytes). Lines without a colon,
// or with nothing before it, are not handed on.
class HeaderSink {
public:
    virtual void header(const StatusLine& status, const char* name, char* value) = 0;

protected:
    ~HeaderSink() = default;
};

// Reads header lines up to the empty line that ends them (or the end of the
// stream), handing each to `sink` (null: they are skipped, as a trailer's
// are). 0; 36 for more than kMaxHeadLines lines; or the input's failure.
int readHeaderLines(Input& input, char* line, const StatusLine& status, HeaderSink* sink);

// Reads a response head up to the empty line that ends it (or the end of
// the stream after the status line): interim responses and their header
// lines are skipped, the final response's header lines go to `sink` (null
// for none). `line` is a work area of kHeadLineSize bytes. The body's bytes
// stay in the input. 0; 36 for a first line that is not a status line or
// more than kMaxHeadLines header lines; 25 for more than
// kMaxInterimResponses interim responses; or the input's failure.
int readResponseHead(Input& input, char* line, StatusLine* status, HeaderSink* sink);

// Whether a final status sends the client elsewhere (Location).
bool isRedirect(int status);
// The result of a final status: 0 for 200 (for a tunnel any 2xx), 26 for 401
// and 403, 22 for 404, 27 for 407, 29 for 408, 28 for 500 to 505, else 25
// (redirects included: following them is the caller's).
int resultForStatus(int status, bool tunnel);
// The reason phrase HTTP gives the status ("Not Found"); "" for a code
// without one.
const char* reasonPhrase(int status);

}  // namespace net
}  // namespace ZORV
