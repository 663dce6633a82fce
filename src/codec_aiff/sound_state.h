// The codec's own state for one sound. It lives in the pool block of the
// wave-format record, directly behind the record, so that the host's release
// of the record frees it too; the shared records keep their layout.
#pragma once

#include <cstdint>

#include "codec_aiff/codec.h"
#include "codec_aiff/decode.h"

namespace ZORV {

// Texts kept in the block behind the work area, one after another: this
// header, then `length` bytes and a NUL, padded to a multiple of 4.
struct StoredText {
    char id[4];
    unsigned int timeStamp;
    int marker;
    unsigned int length;
};

enum : unsigned int {
    kMaxTexts = 256,
    kMaxTextBytes = 16384,        // one text
    kMaxAllTextBytes = 65536,     // all texts of a sound
};

struct SoundState {
    enum : uint32_t { kMarker = 0x534E4453u };   // set once the block carries this record

    uint32_t marker;
    bool decoded;        // the data is decoded to PCM by `decoder`
    bool lengthKnown;    // false for data that runs to the end of a stream of unknown length
    bool codingKnown;    // a COMM chunk was read: `coding` holds what it said
    ZORV_CODEC_CODING coding;
    unsigned int textCount;
    unsigned int textOffset;   // from the block's start
    // PCM on a seekable file: stored bytes read ahead in one piece for host
    // reads smaller than this area, handed out (converted as they leave it)
    // across several reads; whole frames. The area lies `aheadOffset` bytes
    // from the block's start.
    unsigned int aheadCapacity;
    unsigned int aheadOffset;
    unsigned int aheadFrom;
    unsigned int aheadBytes;
    Decoder decoder;
};

// The sound state behind a wave-format record the codec allocated, or null.
inline SoundState* soundStateOf(const CodecAIFF* codec) {
    ZORV_CODEC_WAVEFORMAT* format = codec->state.waveFormat;
    if (!format || format != codec->waveFormatMemory) return nullptr;
    SoundState* sound = reinterpret_cast<SoundState*>(format + 1);
    return sound->marker == SoundState::kMarker ? sound : nullptr;
}

}  // namespace ZORV
