// The ICY stream the stream benchmarks read: 320 kbit/s worth of sound with a
// metadata block every 16000 bytes, a title in every tenth, served from a
// loopback server in a child process of its own, so that the reading side's
// CPU clock measures the reading alone.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "../tests/support/http_test_server.h"

namespace benchicy {

const unsigned kMetaInterval = 16000;
const double kBytesPerAudioSecond = 320000.0 / 8;
const double kBytesPerAudioHour = kBytesPerAudioSecond * 3600;

// One period of the stream: ten metadata intervals, the first block with
// `titleBlock`, the others empty.
inline std::string streamPattern(const std::string& titleBlock) {
    std::string out;
    for (unsigned i = 0; i < 10; i++) {
        out += zorvtest::patternBytes(kMetaInterval, i);
        out += i == 0 ? zorvtest::metadataBlock(titleBlock) : std::string(1, '\0');
    }
    return out;
}

class LoopbackStream {
public:
    // Whole periods for at least `audioSeconds` of sound.
    LoopbackStream(double audioSeconds, const std::string& titleBlock) : pattern_(streamPattern(titleBlock)) {
        const uint64_t periodSound = kMetaInterval * 10;
        periods_ = (static_cast<uint64_t>(audioSeconds * kBytesPerAudioSecond) + periodSound - 1) / periodSound;
    }
    ~LoopbackStream() { stop(); }
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    uint64_t wireBytes() const { return periods_ * pattern_.size(); }
    double audioBytes() const { return static_cast<double>(periods_ * kMetaInterval * 10); }

    // Forks the server; false when it cannot be started.
    bool start() {
        int portPipe[2], stopPipe[2];
        if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return false;
        child_ = fork();
        if (child_ == 0) {
            close(portPipe[0]);
            close(stopPipe[1]);
            serve(portPipe[1], stopPipe[0]);
        }
        close(portPipe[1]);
        close(stopPipe[0]);
        stopFd_ = stopPipe[1];
        const bool told = read(portPipe[0], &port_, sizeof(port_)) == sizeof(port_);
        close(portPipe[0]);
        return child_ > 0 && told;
    }
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.mp3"; }

    void stop() {
        if (stopFd_ < 0) return;
        close(stopFd_);
        stopFd_ = -1;
        int status;
        waitpid(child_, &status, 0);
    }

private:
    // Serves the stream to every connection until the parent closes the pipe.
    [[noreturn]] void serve(int portPipe, int stopPipe) {
        zorvtest::HttpTestServer server;
        server.setRecording(false);
        server.setChooser([this](int) {
            return zorvtest::ServerScript()
                .send("ICY 200 OK\r\nicy-name:Benchmark\r\nicy-br:320\r\nicy-metaint:16000\r\n\r\n")
                .generate(wireBytes(), [this](char* out, size_t room, uint64_t offset) {
                    for (size_t made = 0; made < room;) {
                        const size_t at = static_cast<size_t>((offset + made) % pattern_.size());
                        const size_t count = std::min(room - made, pattern_.size() - at);
                        memcpy(out + made, pattern_.data() + at, count);
                        made += count;
                    }
                    return room;
                });
        });
        unsigned short port = server.port();
        if (write(portPipe, &port, sizeof(port)) != sizeof(port)) _exit(1);
        char byte;
        while (read(stopPipe, &byte, 1) > 0) {
        }
        server.stop();
        _exit(0);
    }

    std::string pattern_;
    uint64_t periods_ = 0;
    pid_t child_ = -1;
    int stopFd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace benchicy
