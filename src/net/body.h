// A response body from an input: the framing taken off (a known length,
// chunked transfer coding, or up to the server's close), the interleaved
// ICY metadata blocks taken out, and a body cut short told apart from one
// that ended where it should.
#pragma once

#include "net/input.h"

namespace ZORV {
namespace net {

const unsigned int kUnknownBodyLength = 0xFFFFFFFFu;
// One metadata block (at most 255 x 16 bytes) and its terminator.
const unsigned int kMetadataBlockSize = 4081;

// What the body's reader keeps between reads.
struct BodyState {
    unsigned int length;          // sound bytes the body holds; kUnknownBodyLength while unknown
    unsigned int position;        // sound bytes delivered or skipped
    bool chunked;                 // chunked transfer coding
    bool finished;                // the last (zero) chunk and its trailer have come
    bool broken;                  // the framing could not be read: nothing more is taken
    unsigned int chunkRemaining;  // bytes left in the current chunk
    unsigned int metaInterval;    // sound bytes between two metadata blocks; 0 for none
    unsigned int metaCountdown;   // sound bytes before the next block
    char* metaBuffer;             // kMetadataBlockSize bytes while metaInterval is not 0
};

// Receives each metadata block: its text, NUL-terminated, `length` bytes
// (0 for an empty block).
class MetadataSink {
public:
    virtual void block(char* text, unsigned int length) = 0;

protected:
    ~MetadataSink() = default;
};

// Reads up to `size` sound bytes into `out`, taking the metadata blocks on
// the way (each handed to `sink`, which may be null) and never crossing the
// next block or the body's known length. It waits for more only while it
// has nothing to deliver: once bytes are in `out`, what the input holds
// beyond them stays there for the next call. 0 with `*got` > 0 for sound; 0
// with `*got` 0 at the body's end (a body of unknown length that the server
// closed, or a chunked body after its last chunk); 21 once the known length
// has been delivered; 49 when the body ends before its known end (inside a
// chunk, without the last chunk, or short of a length that carries no
// metadata), its framing cannot be read (a chunk-size line that is too long
// or names more than 32 bits; `broken` is then set and stays), or a metadata
// block is cut (`cutBlock` instead for that, when it
// is not 0); the input's failure when nothing was delivered.
int readSound(Input& input, BodyState& state, char* out, unsigned int size, unsigned int* got,
              MetadataSink* sink, int cutBlock = 0);

// The value of `key` in a metadata block: it starts after the key and ends
// at the first "';" after that, else at the last "'" of the block behind the
// start, else at the end of the block's text. Copied, terminated, into
// `value` (which holds at least as much as the block). False without the key.
bool metadataValue(const char* block, const char* key, char* value);

}  // namespace net
}  // namespace ZORV
