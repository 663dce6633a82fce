// The ICY stream the stream benchmarks read: 320 kbit/s worth of sound with a
// metadata block every 16000 bytes, a title in every tenth, served from a
// loopback server in a child process of its own, so that the reading side's
// CPU clock measures the reading alone; plain, or in chunked transfer coding
// (chunks of 4096 bytes, as servers that chunk a live stream send them).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

// `bytes` in chunks of at most `chunkSize` bytes each, without the last chunk.
inline std::string inChunks(const std::string& bytes, size_t chunkSize) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += chunkSize) {
        const size_t size = std::min(chunkSize, bytes.size() - at);
        char line[16];
        snprintf(line, sizeof(line), "%zx\r\n", size);
        out += line + bytes.substr(at, size) + "\r\n";
    }
    return out;
}

// A server in a child process of its own. `run` sets the server up in the
// child and calls `ready` with its port; `ready` returns once the parent
// stops the process, and the child then ends.
class ServerProcess {
public:
    typedef std::function<void(unsigned short port)> Ready;

    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Forks the server; false when it cannot be started.
    bool start(const std::function<void(const Ready& ready)>& run) {
        int portPipe[2], stopPipe[2];
        if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return false;
        child_ = fork();
        if (child_ == 0) {
            close(portPipe[0]);
            close(stopPipe[1]);
            run([&](unsigned short port) {
                if (write(portPipe[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
                char byte;
                while (read(stopPipe[0], &byte, 1) > 0) {
                }
            });
            _exit(0);
        }
        close(portPipe[1]);
        close(stopPipe[0]);
        stopFd_ = stopPipe[1];
        const bool told = read(portPipe[0], &port_, sizeof(port_)) == sizeof(port_);
        close(portPipe[0]);
        return child_ > 0 && told;
    }
    unsigned short port() const { return port_; }

    void stop() {
        if (stopFd_ < 0) return;
        close(stopFd_);
        stopFd_ = -1;
        int status;
        waitpid(child_, &status, 0);
    }

private:
    pid_t child_ = -1;
    int stopFd_ = -1;
    unsigned short port_ = 0;
};

class LoopbackStream {
public:
    // Whole periods for at least `audioSeconds` of sound.
    LoopbackStream(double audioSeconds, const std::string& titleBlock, bool chunked = false)
        : pattern_(chunked ? inChunks(streamPattern(titleBlock), 4096) : streamPattern(titleBlock)),
          chunked_(chunked) {
        const uint64_t periodSound = kMetaInterval * 10;
        periods_ = (static_cast<uint64_t>(audioSeconds * kBytesPerAudioSecond) + periodSound - 1) / periodSound;
    }
    ~LoopbackStream() { stop(); }
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;

    // The body's bytes on the wire (the framing of chunks included).
    uint64_t wireBytes() const { return periods_ * pattern_.size() + (chunked_ ? 5 : 0); }
    double audioBytes() const { return static_cast<double>(periods_ * kMetaInterval * 10); }

    // Forks the server; false when it cannot be started.
    bool start() {
        return process_.start([this](const ServerProcess::Ready& ready) { serve(ready); });
    }
    unsigned short port() const { return process_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/live.mp3"; }

    void stop() { process_.stop(); }

private:
    // Serves the stream to every connection until the process is stopped.
    void serve(const ServerProcess::Ready& ready) {
        zorvtest::HttpTestServer server;
        server.setRecording(false);
        server.setChooser([this](int) {
            const std::string head = chunked_ ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nicy-name:Benchmark\r\n"
                                                "icy-br:320\r\nicy-metaint:16000\r\n\r\n"
                                              : "ICY 200 OK\r\nicy-name:Benchmark\r\nicy-br:320\r\nicy-metaint:16000\r\n\r\n";
            zorvtest::ServerScript script;
            script.send(head).generate(periods_ * pattern_.size(), [this](char* out, size_t room, uint64_t offset) {
                for (size_t made = 0; made < room;) {
                    const size_t at = static_cast<size_t>((offset + made) % pattern_.size());
                    const size_t count = std::min(room - made, pattern_.size() - at);
                    memcpy(out + made, pattern_.data() + at, count);
                    made += count;
                }
                return room;
            });
            if (chunked_) script.send("0\r\n\r\n");
            return script;
        });
        ready(server.port());
        server.stop();
    }

    std::string pattern_;
    bool chunked_;
    uint64_t periods_ = 0;
    ServerProcess process_;
};

}  // namespace benchicy
