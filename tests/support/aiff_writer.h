// Writes AIFF and AIFF-C files byte by byte, well-formed or deliberately not:
// any chunk order, odd bodies with or without their pad byte, SSND offsets,
// any compression type, FORM and chunk sizes that lie, extra chunks, and
// delivery through a pipe for readers that cannot seek.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace zorvtest::aiff {

typedef std::vector<uint8_t> Bytes;

// The 10-byte big-endian IEEE 754 extended form of `value` (rates).
std::array<uint8_t, 10> ieeeExtended(double value);

// Deterministic sample data: frames x channels samples, each (bits + 7) / 8
// bytes, big-endian, left-justified with the unused low bits zero.
Bytes patternSamples(int bits, int channels, uint32_t frames, uint32_t seed = 1);

// The same samples in the host's little-endian order (what the codec hands back).
Bytes reverseEachSample(const Bytes& samples, int containerBytes);

class AiffWriter {
public:
    enum class Form { Aiff, Aifc };

    explicit AiffWriter(Form form = Form::Aiff);

    // COMM with the given fields; in AIFC it carries the compression type and
    // name set by compression() ("NONE" / "not compressed" by default).
    AiffWriter& comm(int channels, uint32_t frames, int bits, double rate);
    AiffWriter& compression(const std::string& type, const std::string& name);
    // SSND holding `offset` filler bytes and then the samples.
    AiffWriter& ssnd(const Bytes& samples, uint32_t offset = 0, uint32_t blockSize = 0);
    AiffWriter& mark(int markers);
    AiffWriter& inst();
    AiffWriter& fver();
    AiffWriter& chunk(const std::string& id, const Bytes& body);

    // Adjustments of the chunk added last.
    AiffWriter& withSize(uint32_t sizeField);   // the size field written, whatever the body holds
    AiffWriter& withoutPad();                   // an odd body without its pad byte

    // Whole-file adjustments.
    AiffWriter& formSize(uint32_t sizeField);
    AiffWriter& formType(const std::string& type);
    AiffWriter& truncate(size_t bytes);        // the file ends after `bytes` bytes

    Bytes bytes() const;
    // Offset of the first sample byte of the first SSND, as laid out by bytes().
    size_t firstSampleOffset() const;
    bool write(const std::string& path) const;

private:
    struct Chunk {
        std::string id;
        Bytes body;
        bool sizeOverridden = false;
        uint32_t sizeField = 0;
        bool pad = true;
        size_t ssndOffset = 0;   // offset field of an SSND chunk, for firstSampleOffset
    };

    Form form_;
    std::string formType_;
    std::string compressionType_ = "NONE";
    std::string compressionName_ = "not compressed";
    std::vector<Chunk> chunks_;
    bool formSizeOverridden_ = false;
    uint32_t formSizeField_ = 0;
    bool truncated_ = false;
    size_t truncateAt_ = 0;
};

// The bundled demonstration sample: half a second of a three-note chord, 16-bit
// stereo at 44100 Hz, with MARK and INST chunks around the sound data. Made
// with integer arithmetic only, so that every machine writes the same bytes.
AiffWriter demoSample();

// Delivers bytes through a pipe from a background thread, so that the reading
// end cannot seek. The writer stops quietly when the reader closes early.
class PipeFeeder {
public:
    explicit PipeFeeder(Bytes data);
    ~PipeFeeder();
    PipeFeeder(const PipeFeeder&) = delete;
    PipeFeeder& operator=(const PipeFeeder&) = delete;

    // The reading end; -1 when the pipe could not be made. The feeder keeps
    // ownership unless release() hands it over.
    int readFd() const { return readFd_; }
    int release();

private:
    Bytes data_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread writer_;
};

using TempDir = zorvtest::TempDir;

Bytes readWholeFile(const std::string& path);
bool writeWholeFile(const std::string& path, const Bytes& data);

}  // namespace zorvtest::aiff
