// AIFF-C sample codings that the host cannot take as they are stored:
// G.711 mu-law and A-law, Apple IMA4 ADPCM, 32- and 64-bit floating point
// and unsigned 8-bit. Each is decoded to the integer PCM the host plays, in
// the host's buffer, with at most the small work area that open reserves
// behind the wave-format record.
#pragma once

#include <cstdint>

namespace ZORV {

class File;

enum class Coding : uint32_t { MuLaw = 1, ALaw, Ima4, Float32, Float64, Unsigned8 };

// How one coding maps onto the host's PCM: a unit is the smallest piece of
// sound data that decodes on its own (a frame, or for IMA4 one 34-byte packet
// per channel holding 64 frames).
struct CodingLayout {
    int outputFormat;            // wave-format code of the decoded samples
    unsigned int unitBytes;      // stored bytes of one unit
    unsigned int unitFrames;     // frames one unit decodes to
    unsigned int workBytes;      // work area the decoder needs
};

// The coding named by an AIFF-C compression type (case-insensitive, as the
// writers of these types differ in case); false for types handed over as stored
// or not known.
bool codingOfCompression(const unsigned char* type, Coding* coding);
CodingLayout layoutOf(Coding coding, int channels);

// The widest vector instructions the processor has (each level implies the
// ones below it); the bulk of a large read is converted with them, the rest
// by scalar loops that also serve older processors.
enum class VectorLevel { Scalar, Sse2, Ssse3, Avx2 };
VectorLevel vectorLevel();

// Seeks to `offset` from the file's start offset; offsets beyond the end go
// to the end, where the next read reports it.
int seekFromStart(File* file, uint64_t offset);

// One channel's running IMA4 state: the predictor and step index as the last
// packet left them.
struct ImaRun {
    int predictor;
    int index;
};

// Decoder state, kept in the sound's own record (see SoundState), followed by
// its work area.
struct Decoder {
    Coding coding;
    int channels;
    CodingLayout layout;
    unsigned int outputFrameBytes;
    uint64_t dataEnd;            // end of the whole units of sound data, from the file's start offset
    unsigned int heldFrames;     // IMA4: decoded frames of the current packet not yet handed out
    unsigned int heldFrom;       // IMA4: first of them
    // IMA4: set once a packet group was decoded since open or the last seek;
    // the next group may then carry each channel's running state on.
    bool imaRunning;
    bool lengthKnown;            // false for data that runs to the end of a stream of unknown length
    // Frame codings on a seekable file: stored bytes read ahead in one piece
    // for the reads of less than this area, so that a host's small reads do
    // not each cost the device a read; whole units, not yet decoded.
    unsigned int aheadCapacity;
    unsigned int aheadFrom;
    unsigned int aheadBytes;
    unsigned char* workArea;     // layout.workBytes, then one ImaRun per channel for IMA4 or the read-ahead area

    unsigned char* work() { return workArea; }
    // Aligned for its words behind a work area of any size.
    unsigned char* behindWork() { return workArea + ((layout.workBytes + 7u) & ~7u); }
    ImaRun* imaRuns() { return reinterpret_cast<ImaRun*>(behindWork()); }
    unsigned char* ahead() { return behindWork(); }

    // Reads whole output frames (as many as `sizeBytes` holds) from the file's
    // position into `buffer`; 0, 21 at the end of the data, 36 when not one
    // frame fits, or the file's result.
    int read(File* file, unsigned char* buffer, unsigned int sizeBytes, unsigned int* bytesRead);
    // Goes to sample frame `frame` counted from `dataStart`: 0, 19 beyond the
    // last frame (nothing changes), or the seek's result (a refused seek
    // changes nothing either).
    int setPosition(File* file, unsigned int dataStart, unsigned int frame);
    uint64_t totalFrames(unsigned int dataStart) const {
        return (dataEnd - dataStart) / layout.unitBytes * layout.unitFrames;
    }
};

// Extra bytes the decoder of `coding` needs behind its work area.
unsigned int decoderStateBytes(Coding coding, int channels);
// Of them, the read-ahead area's (0 for none).
unsigned int readAheadBytes(Coding coding, int channels);

}  // namespace ZORV
