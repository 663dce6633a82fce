// The decoded sound on its way out, shared by decode and cd rip: a WAV file
// (or the raw bytes) on a file or standard output, the progress line, and
// the stop that leaves both in order: the output closed with sizes that match
// what was written, the progress line ended, one line naming the signal.
//
// Only whole sample frames are written, whatever pieces the reads deliver:
// a partial frame waits for the rest, and one left at the end is dropped.
// When a write fails (a full disk), a file is cut back to the whole frames
// that reached it and a WAV header states them. A WAV file on a pipe states
// the length it was promised when that is known; a pipe cannot be rewritten,
// so a run that ends short of it says so and fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "progress.h"
#include "stop.h"
#include "wav_writer.h"

namespace zorvtool {

struct SoundShape {
    int channels;
    int sampleRate;
    int bytesPerSample;
};

class SoundOutput : public UrgentFinish {
public:
    static const uint64_t kUnknownLength = WavWriter::kUnknownData;

    // `total` is the number of sound bytes expected (kUnknownLength when
    // unknown), for the progress line and for the header of a WAV file
    // that cannot be rewritten.
    SoundOutput(const SoundShape& shape, bool raw, uint64_t total, bool quiet);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Creates `path` ("-": standard output); prints the failure and returns
    // false when it cannot. From here on a stop finishes this output.
    bool open(const std::string& path);
    // Writes the whole frames, counts and shows progress; false when the
    // output cannot take the bytes (close then says why and what was kept).
    bool write(unsigned char* bytes, size_t count);
    // Hands what is buffered to the system now (for sound that arrives
    // live: a player on the other end of a pipe should not wait for 64 KiB);
    // false when the output cannot take it (close then says why).
    bool flush();
    // Ends the progress line and closes the output; prints and returns
    // false on failure, also when a pipe got less than its header promised.
    bool close();
    // Closes after a stop signal and names it; returns the exit code.
    int closeStopped();

    // Sound bytes written (whole frames).
    uint64_t bytes() const { return written_; }
    uint64_t frames() const { return written_ / frameBytes_; }
    int finishNow(int signalNumber, bool timeLimit) override;

private:
    bool finishOutput();
    void printFailedWrite(uint64_t keptBytes);
    bool promiseBroken() const;
    void printBrokenPromise() const;
    bool writeWhole(unsigned char* bytes, size_t count);
    OutputFile& output();

    bool raw_;
    unsigned int frameBytes_;
    uint64_t total_;
    std::unique_ptr<WavWriter> wav_;
    OutputFile rawOutput_;
    Progress progress_;
    std::string shownPath_;
    volatile uint64_t written_ = 0;
    std::vector<unsigned char> partial_;   // the start of a frame still incomplete
};

}  // namespace zorvtool
