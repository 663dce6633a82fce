// Response bodies: framing, chunked transfer coding and ICY metadata blocks
// taken off the bytes of an input.
#include "net/body.h"

#include <cstring>

#include "net/head.h"
#include "string/zorv_string.h"

namespace ZORV {
namespace net {

namespace {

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

bool holdsLine(Input& input) {
    unsigned int count = 0;
    const char* data = input.pending(&count);
    for (unsigned int i = 0; i < count; i++) {
        if (data[i] == '\n') return true;
    }
    return false;
}

enum class Step { Bytes, Waiting, Ended };

// A chunk line is parsed where it stands when it has come whole and is no
// longer than this; others go through the line reader.
const unsigned int kShortLine = 256;

// The line at the start of what the input holds, when it has come whole and
// is short: its text (up to the line feed) and its length without the line
// end. It is taken from the input.
bool takeShortLine(Input& input, const char** text, unsigned int* length) {
    unsigned int count = 0;
    const char* data = input.pending(&count);
    if (count > kShortLine) count = kShortLine;
    for (unsigned int i = 0; i < count; i++) {
        if (data[i] != '\n') continue;
        *text = data;
        *length = i > 0 && data[i - 1] == '\r' ? i - 1 : i;
        input.take(i + 1);
        return true;
    }
    return false;
}

// Reads the line that ends the previous chunk's data (if any) and the next
// chunk-size line. With `mayWait` false it does nothing unless the lines are
// already in (Waiting). Ended: the body ended where a size line was due.
int nextChunk(Input& input, BodyState& state, bool mayWait, Step* step) {
    char line[kHeadLineSize];
    *step = Step::Bytes;
    for (int lines = 0; lines < 2; lines++) {
        // The size's hex digits end at the line's end at the latest, which
        // is no hex digit: the line can be read where it stands.
        const char* text = line;
        unsigned int length = 0;
        Line kind = Line::Text;
        if (!takeShortLine(input, &text, &length)) {
            if (!mayWait && !holdsLine(input)) {
                *step = Step::Waiting;
                return ZORV_OK;
            }
            int result = readLine(input, line, &kind);
            if (result != ZORV_OK) return result;
            if (kind == Line::End) {
                *step = Step::Ended;
                return ZORV_OK;
            }
            text = line;
            length = static_cast<unsigned int>(ZORV_strlen(line));
        }
        if (kind == Line::Text && (length == 0 || text[0] == '\0')) continue;
        unsigned int size = 0;
        if (kind == Line::Overlong || !chunkSize(text, &size)) {
            state.broken = true;
            return ZORV_ERR_NET_SOCKET_ERROR;
        }
        state.chunkRemaining = size;
        if (size == 0) {
            // The trailer's lines are skipped; a close on the way ends them
            // as well.
            const StatusLine none = {0, 0};
            int result = readHeaderLines(input, line, none, nullptr);
            if (result != ZORV_OK && result != ZORV_ERR_INVALID_PARAM) return result;
            state.finished = true;
            *step = Step::Ended;
        }
        return ZORV_OK;
    }
    return ZORV_OK;
}

// Up to `size` body bytes with the framing taken off, from what the input
// holds; with `mayWait` it receives when it holds none. Ended: the body or
// the stream has ended.
int takeBody(Input& input, BodyState& state, char* out, unsigned int size, bool mayWait, unsigned int* got,
             Step* step) {
    *got = 0;
    *step = Step::Bytes;
    if (state.broken) return ZORV_ERR_NET_SOCKET_ERROR;
    if (state.finished) {
        *step = Step::Ended;
        return ZORV_OK;
    }
    if (state.chunked && state.chunkRemaining == 0) {
        int result = nextChunk(input, state, mayWait, step);
        if (result != ZORV_OK || *step != Step::Bytes) return result;
    }
    if (state.chunked && size > state.chunkRemaining) size = state.chunkRemaining;
    unsigned int count = 0;
    input.pending(&count);
    if (count == 0) {
        if (!mayWait) {
            *step = Step::Waiting;
            return ZORV_OK;
        }
        bool ended = false;
        int result = input.receiveMore(&ended);
        if (result != ZORV_OK) return result;
        if (ended) {
            *step = Step::Ended;
            return ZORV_OK;
        }
    }
    const char* data = input.pending(&count);
    if (count > size) count = size;
    // The sound's one copy on its way: the receive buffer and the caller's
    // memory never overlap.
    memcpy(out, data, count);
    input.take(count);
    if (state.chunked) state.chunkRemaining -= count;
    *got = count;
    return ZORV_OK;
}

// Exactly `size` body bytes unless the body ends first.
int takeBodyFully(Input& input, BodyState& state, char* out, unsigned int size, unsigned int* got) {
    *got = 0;
    while (*got < size) {
        unsigned int piece = 0;
        Step step = Step::Bytes;
        int result = takeBody(input, state, out + *got, size - *got, true, &piece, &step);
        if (result != ZORV_OK) return result;
        if (step == Step::Ended) return ZORV_OK;
        *got += piece;
    }
    return ZORV_OK;
}

// How a body that has ended stands: 0 where it should end, 49 when it is
// cut short of its known end.
int endOfBody(const BodyState& state) {
    if (state.chunked) return state.finished ? ZORV_OK : ZORV_ERR_NET_SOCKET_ERROR;
    // With metadata in between, a length need not count the sound alone.
    if (state.length != kUnknownBodyLength && state.metaInterval == 0 && state.position < state.length)
        return ZORV_ERR_NET_SOCKET_ERROR;
    return ZORV_OK;
}

// Takes the metadata block that is due off the body into metaBuffer and
// hands it on. `*ended` when the body ends where the length byte would be.
int takeMetadataBlock(Input& input, BodyState& state, MetadataSink* sink, int cutBlock, bool* ended) {
    *ended = false;
    unsigned char lengthByte = 0;
    unsigned int got = 0;
    Step step = Step::Bytes;
    int result = takeBody(input, state, reinterpret_cast<char*>(&lengthByte), 1, true, &got, &step);
    if (result != ZORV_OK) return result;
    if (step == Step::Ended) {
        *ended = true;
        return ZORV_OK;
    }
    const unsigned int blockLength = lengthByte * 16u;
    state.metaBuffer[0] = '\0';
    if (blockLength != 0) {
        result = takeBodyFully(input, state, state.metaBuffer, blockLength, &got);
        state.metaBuffer[got] = '\0';
        if (result != ZORV_OK) return result;
        if (got < blockLength) {
            // The body ended inside the block: nothing after it can be read.
            state.broken = true;
            return cutBlock != 0 ? cutBlock : ZORV_ERR_NET_SOCKET_ERROR;
        }
    }
    if (sink) sink->block(state.metaBuffer, blockLength);
    state.metaCountdown = state.metaInterval;
    return ZORV_OK;
}

}  // namespace

int readSound(Input& input, BodyState& state, char* out, unsigned int size, unsigned int* got,
              MetadataSink* sink, int cutBlock) {
    *got = 0;
    for (;;) {
        // The blocks are taken out whatever the format: the request asked
        // for them, and the response that announces an interval carries them.
        if (state.metaInterval != 0 && state.metaCountdown == 0) {
            if (*got > 0) return ZORV_OK;
            bool ended = false;
            int result = takeMetadataBlock(input, state, sink, cutBlock, &ended);
            if (result != ZORV_OK) return result;
            // A stream that ends right where a length byte is due ends like
            // any other stream.
            if (ended) return endOfBody(state);
            continue;
        }
        unsigned int want = size - *got;
        if (state.metaInterval != 0 && want > state.metaCountdown) want = state.metaCountdown;
        // A stream of unknown length has no end: its position wraps at 2^32.
        if (state.length != kUnknownBodyLength) {
            if (state.position == state.length) return *got > 0 ? ZORV_OK : ZORV_ERR_FILE_EOF;
            if (want > state.length - state.position) want = state.length - state.position;
        }
        if (want == 0) return ZORV_OK;
        unsigned int piece = 0;
        Step step = Step::Bytes;
        int result = takeBody(input, state, out + *got, want, *got == 0, &piece, &step);
        *got += piece;
        state.position += piece;
        if (state.metaInterval != 0) state.metaCountdown -= piece;
        // Sound that came before a failure is delivered; the failure comes
        // again with the next read, as the input stays failed.
        if (result != ZORV_OK) return *got > 0 ? ZORV_OK : result;
        if (step == Step::Waiting) return ZORV_OK;
        if (step == Step::Ended) return *got > 0 ? ZORV_OK : endOfBody(state);
    }
}

bool metadataValue(const char* block, const char* key, char* value) {
    const char* found = ZORV_strstr(block, key);
    if (!found) return false;
    const char* start = found + ZORV_strlen(key);
    const char* end = ZORV_strstr(start, "';");
    if (!end) {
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

}  // namespace net
}  // namespace ZORV
