// Where a command's sound goes: a file or standard output ("-"), written in
// large pieces straight to the descriptor, and the standard RIFF/WAVE form
// of it. A WAV file that can be rewritten gets its final sizes when closed
// (or, when a stop cuts the work short, from the signal handler); one on a
// pipe carries the streaming form of the header, its sizes all ones, since
// it cannot be rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvtool {

class OutputFile {
public:
    static const size_t kWriteBytes = 65536;

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "-" is standard output; any other path is created or replaced.
    bool open(const std::string& path);
    bool write(const unsigned char* bytes, size_t count);
    // Room for at least `count` bytes (at most kWriteBytes) at the end of
    // the buffer, for a caller that reads straight into it; commit then
    // counts the bytes put there. Null when an earlier write failed.
    unsigned char* space(size_t count);
    bool commit(size_t count);
    // Replaces bytes already written (the WAV header), for a seekable output.
    bool rewrite(uint64_t offset, const unsigned char* bytes, size_t count);
    bool flush();
    // Flushes and closes; standard output is flushed only. False when any
    // write failed.
    bool close();
    // Cuts a seekable output back to `size` bytes (after a failed write, to
    // whole frames); false when it cannot be cut.
    bool truncate(uint64_t size);
    // False once a write failed.
    bool ok() const { return ok_; }

    bool isOpen() const { return fd_ >= 0; }
    bool seekable() const { return seekable_; }
    bool isStandardOutput() const { return standardOutput_; }
    // Bytes handed to write so far.
    uint64_t bytes() const { return bytes_; }
    // Bytes the system took so far: all of bytes() until a write fails.
    uint64_t reached() const { return reached_; }
    // The system's error number of the first failure (0 when none was given).
    int error() const { return error_; }

    // write is async-signal-safe too, while the command itself is not inside
    // a write. Async-signal-safe: writes what is still buffered. For an
    // urgent finish.
    void flushNow();
    int descriptor() const { return fd_; }

private:
    bool writeAll(const unsigned char* bytes, size_t count);
    void fail(int errorNumber);

    int fd_ = -1;
    bool standardOutput_ = false;
    bool seekable_ = false;
    std::vector<unsigned char> buffer_;
    volatile size_t buffered_ = 0;
    uint64_t bytes_ = 0;
    volatile uint64_t reached_ = 0;
    bool ok_ = true;
    int error_ = 0;
};

// The layout of a WAV header for one format, with its sizes filled in for a
// given number of data bytes. Builds into a fixed array so that an urgent
// finish can use it.
class WavHeader {
public:
    static const size_t kMaxBytes = 68;
    // The largest data size whose RIFF size still fits 32 bits.
    static uint32_t largestData(size_t headerBytes);

    WavHeader(int channels, int sampleRate, int bytesPerSample);
    // `dataBytes` above what 32 bits hold is clamped; kStreaming writes the
    // all-ones sizes of a header that cannot be rewritten.
    static const uint64_t kStreaming = ~0ull;
    void build(uint64_t dataBytes);
    const unsigned char* bytes() const { return bytes_; }
    size_t size() const { return size_; }

private:
    int channels_;
    int sampleRate_;
    int bytesPerSample_;
    unsigned char bytes_[kMaxBytes];
    size_t size_ = 0;
};

class WavWriter {
public:
    WavWriter(int channels, int sampleRate, int bytesPerSample);
    ~WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // `promisedData` is the number of sound bytes to come when it is known
    // (kUnknownData otherwise): an output that cannot be rewritten then
    // states it in its header, and the streaming form (sizes all ones) is
    // used only when it is unknown.
    static const uint64_t kUnknownData = ~0ull;
    bool open(const std::string& path, uint64_t promisedData = kUnknownData);
    // Samples in the codec's order (little-endian, 8-bit signed); 8-bit data
    // is stored unsigned as WAV wants it (in place).
    bool write(unsigned char* samples, size_t bytes);
    // Writes the pad byte and the final sizes; false when any write failed.
    // After a failed write a seekable file is cut back to the whole frames
    // that reached it and its header states them (keptDataBytes).
    bool close();
    int error() const { return output_.error(); }
    uint64_t dataBytes() const { return output_.bytes() - header_.size(); }
    // The sound bytes the file holds after close.
    uint64_t keptDataBytes() const { return kept_; }
    // The sound bytes the header of an output that cannot be rewritten
    // promised (kUnknownData for the streaming form or a seekable output).
    uint64_t promisedData() const { return promised_; }
    OutputFile& output() { return output_; }

    // Async-signal-safe: flushes what is buffered and, on a seekable output,
    // writes the pad byte and the sizes of what was written.
    void finishNow();

private:
    void keepWholeFramesThatReached();

    WavHeader header_;
    int bytesPerSample_;
    unsigned int frameBytes_;
    OutputFile output_;
    uint64_t promised_ = kUnknownData;
    uint64_t kept_ = 0;
};

// The largest number of whole frames of `frameBytes` in `bytes` bytes, in
// bytes.
inline uint64_t wholeFrames(uint64_t bytes, unsigned int frameBytes) {
    return frameBytes ? bytes / frameBytes * frameBytes : bytes;
}

// True for "-" and for any other name of what standard output is (such as
// /dev/stdout): status lines must then keep out of it.
bool namesStandardOutput(const std::string& path);

// The channel mask WAV assigns to the first `channels` speakers: the front
// centre alone for mono, front left and right for stereo, and so on in the
// standard order.
uint32_t defaultChannelMask(int channels);

}  // namespace zorvtool
