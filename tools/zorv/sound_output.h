// The decoded sound on its way out, shared by decode and cd rip: a WAV file
// (or the raw bytes) on a file or standard output, the progress line, and
// the stop that leaves both in order: the output closed with sizes that match
// what was written, the progress line ended, one line naming the signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    // `total` is the number of bytes expected (0: unknown), for the progress.
    SoundOutput(const SoundShape& shape, bool raw, uint64_t total, bool quiet);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Creates `path` ("-": standard output); prints the failure and returns
    // false when it cannot. From here on a stop finishes this output.
    bool open(const std::string& path);
    // Writes, counts and shows progress; prints the failure and returns
    // false when the output cannot take the bytes.
    bool write(unsigned char* bytes, size_t count);
    // Ends the progress line and closes the output; prints and returns
    // false on failure.
    bool close();
    // Closes after a stop signal and names it; returns the exit code.
    int closeStopped();

    uint64_t bytes() const { return written_; }
    int finishNow(int signalNumber, bool timeLimit) override;

private:
    void printFailedWrite();

    bool raw_;
    std::unique_ptr<WavWriter> wav_;
    OutputFile rawOutput_;
    Progress progress_;
    std::string shownPath_;
    uint64_t written_ = 0;
};

}  // namespace zorvtool
