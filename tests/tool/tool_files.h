// What the tool tests check in the files the tool writes: a WAV file's
// header against the bytes it holds, and pipes the tests feed and hold open.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_all.h"
#include "text.h"

namespace tooltest {

using zorvtest::asText;

inline std::string readAll(const std::string& path) { return zorvtest::readFile(path); }

inline uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

inline uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// A WAV file taken apart by its header; `error` says what does not add up
// (empty when the sizes match the bytes the file holds).
struct WavFile {
    std::string error;
    uint32_t riffSize = 0, dataSize = 0;
    uint16_t channels = 0, blockAlign = 0, bits = 0;
    uint32_t channelMask = 0;   // extensible headers only
    std::string data;
};

inline WavFile parseWav(const std::string& bytes, bool streaming = false) {
    WavFile wav;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0) {
        wav.error = "no RIFF/WAVE header";
        return wav;
    }
    wav.riffSize = le32(bytes, 4);
    const uint32_t fmtSize = le32(bytes, 16);
    wav.channels = le16(bytes, 22);
    wav.blockAlign = le16(bytes, 32);
    wav.bits = le16(bytes, 34);
    if (fmtSize == 40) wav.channelMask = le32(bytes, 40);
    const size_t dataHeader = 20 + fmtSize;
    if (bytes.size() < dataHeader + 8 || bytes.compare(dataHeader, 4, "data") != 0) {
        wav.error = "no data chunk after fmt";
        return wav;
    }
    wav.dataSize = le32(bytes, dataHeader + 4);
    const size_t dataStart = dataHeader + 8;
    const size_t held = bytes.size() - dataStart;
    if (streaming) {
        if (wav.riffSize != 0xFFFFFFFFu || wav.dataSize != 0xFFFFFFFFu) wav.error = "sizes are not all ones";
        wav.data = bytes.substr(dataStart);
        return wav;
    }
    const size_t pad = wav.dataSize & 1;
    if (wav.dataSize + pad != held)
        wav.error = "data size " + std::to_string(wav.dataSize) + " but " + std::to_string(held) + " bytes follow";
    else if (wav.riffSize != bytes.size() - 8)
        wav.error = "RIFF size " + std::to_string(wav.riffSize) + " for a file of " + std::to_string(bytes.size());
    else if (wav.blockAlign && wav.dataSize % wav.blockAlign)
        wav.error = "data size " + std::to_string(wav.dataSize) + " is not whole frames";
    wav.data = bytes.substr(dataStart, wav.dataSize);
    return wav;
}

// A pipe that gets `bytes` and is then held open (a writer that falls
// silent) until the feeder is destroyed.
class HeldPipe {
public:
    explicit HeldPipe(const std::string& bytes) {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
        writer_ = std::thread([this, bytes] {
            // A reader that went away gives EPIPE, not the signal that would
            // end the test program.
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(write_, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        });
    }
    ~HeldPipe() {
        if (read_ >= 0) ::close(read_);   // a writer still blocked gets EPIPE
        if (writer_.joinable()) writer_.join();
        if (write_ >= 0) ::close(write_);
    }
    HeldPipe(const HeldPipe&) = delete;
    HeldPipe& operator=(const HeldPipe&) = delete;
    int readFd() const { return read_; }
    void closeReadEnd() {
        ::close(read_);
        read_ = -1;
    }

private:
    int read_ = -1, write_ = -1;
    std::thread writer_;
};

}  // namespace tooltest
