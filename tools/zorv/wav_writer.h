// A standard RIFF/WAVE writer for the decoded samples: integer PCM, with the
// extensible format header where the format calls for it (more than two
// channels or more than 16 bits), and the sizes filled in when it is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorvtool {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // `bytesPerSample` is the container width the codec delivers (1 to 4).
    bool open(const std::string& path, int channels, int sampleRate, int bytesPerSample);
    // Samples in the codec's order (little-endian, 8-bit signed); 8-bit data
    // is stored unsigned as WAV wants it.
    bool write(unsigned char* samples, size_t bytes);
    // Writes the pad byte and the final sizes; false when any write failed.
    bool close();
    // The system's error number of the first failure (0 when none was given).
    int error() const { return error_; }

private:
    bool writeHeader(uint32_t dataBytes);
    void fail();

    FILE* out_ = nullptr;
    int channels_ = 0;
    int sampleRate_ = 0;
    int bytesPerSample_ = 0;
    uint64_t dataBytes_ = 0;
    bool ok_ = true;
    int error_ = 0;
};

// Writes bytes exactly as given (the --raw output).
class RawWriter {
public:
    ~RawWriter();
    bool open(const std::string& path);
    bool write(const unsigned char* bytes, size_t count);
    bool close();
    int error() const { return error_; }

private:
    void fail();

    FILE* out_ = nullptr;
    bool ok_ = true;
    int error_ = 0;
};

}  // namespace zorvtool
