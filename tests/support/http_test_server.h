// A scriptable HTTP/ICY peer on loopback, for tests and benchmarks.
//
// The server listens on 127.0.0.1 (or ::1) at a port the kernel picks (the
// loopback listener of loopback.h) and serves its
// connections one after another on its own thread. What it does on each
// connection is a script: read the request, send exact bytes (whole, in
// pieces that reach the client as separate TCP segments, or one byte at a
// time), pause, stall, generate a long body on the fly, close or reset. Every
// byte a client sends is recorded, so that tests can check requests byte for
// byte.
//
// Header-only on purpose: benchmarks link only the stand-in host, not the
// test support library, and include this file directly.
#pragma once

#include "loopback.h"
#include "pattern.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

// Fills `out` (room bytes available) with the body bytes that start at
// `offset`; returns how many it wrote. 0 ends the body.
typedef std::function<size_t(char* out, size_t room, uint64_t offset)> BodyGenerator;

// What the server does on one connection, step by step.
class ServerScript {
public:
    enum class Kind { ReadRequest, Send, Pause, Stall, Generate, Trickle, Drain, Reset, Close };
    struct Step {
        explicit Step(Kind k, std::string b = std::string()) : kind(k), bytes(std::move(b)) {}
        Kind kind;
        std::string bytes;
        size_t pieceSize = 0;   // Send: 0 = one write; else pieces of this size
        int pauseMs = 0;        // Send in pieces and Trickle: pause between pieces; Pause: length
        uint64_t total = 0;     // Generate: bytes at most (UINT64_MAX for no bound)
        BodyGenerator generator;
    };

    // A script starts by reading the request's header block unless told not to.
    ServerScript() { steps_.push_back(Step(Kind::ReadRequest)); }
    static ServerScript withoutRequest() {
        ServerScript s;
        s.steps_.clear();
        return s;
    }

    ServerScript& readRequest() { return add(Step(Kind::ReadRequest)); }
    // One write of all the bytes.
    ServerScript& send(const std::string& bytes) { return add(Step(Kind::Send, bytes)); }
    // Writes the bytes in pieces of `pieceSize`, pausing between them so that
    // each piece travels in its own segment.
    ServerScript& sendInPieces(const std::string& bytes, size_t pieceSize, int pauseMs = 3) {
        Step step(Kind::Send, bytes);
        step.pieceSize = pieceSize ? pieceSize : 1;
        step.pauseMs = pauseMs;
        return add(step);
    }
    // One byte every `intervalMs`.
    ServerScript& trickle(const std::string& bytes, int intervalMs) {
        Step step(Kind::Trickle, bytes);
        step.pauseMs = intervalMs;
        return add(step);
    }
    ServerScript& pause(int ms) {
        Step step(Kind::Pause);
        step.pauseMs = ms;
        return add(step);
    }
    // Sends nothing more and keeps the connection open until the client
    // closes it or the server stops: the client's receive time-out fires.
    ServerScript& stall() { return add(Step(Kind::Stall)); }
    // Sends what `generator` produces, at most `total` bytes, as fast as the
    // client takes them.
    ServerScript& generate(uint64_t total, BodyGenerator generator) {
        Step step(Kind::Generate);
        step.total = total;
        step.generator = std::move(generator);
        return add(step);
    }
    // Reads and records until the client closes its side.
    ServerScript& drain() { return add(Step(Kind::Drain)); }
    // Abortive close: the client sees a reset instead of an orderly end.
    ServerScript& reset() { return add(Step(Kind::Reset)); }
    // Orderly close (also what happens after the last step).
    ServerScript& close() { return add(Step(Kind::Close)); }

    const std::vector<Step>& steps() const { return steps_; }

private:
    ServerScript& add(Step step) {
        steps_.push_back(std::move(step));
        return *this;
    }
    std::vector<Step> steps_;
};

// What one connection saw.
struct ConnectionRecord {
    std::string received;      // every byte the client sent, in order
    bool requestComplete = false;  // the header block ended with an empty line
    bool clientWentAway = false;   // a send failed because the client had closed
    bool finished = false;         // the script has run to its end
};

class HttpTestServer {
public:
    enum class Mode {
        Serve,        // accept and run scripts
        NeverAccept,  // listen with a full backlog: connection attempts hang
    };

    // Chooses the script for connection `index` (counted from 0); used when
    // the queue of scripts is empty.
    typedef std::function<ServerScript(int index)> ScriptChooser;

    typedef LoopbackFamily Family;

    explicit HttpTestServer(Mode mode = Mode::Serve, Family family = Family::IPv4)
        : listener_(family, mode == Mode::NeverAccept ? 0 : 64, family == Family::IPv4) {
        if (!listener_.ok()) return;
        if (mode == Mode::NeverAccept) {
            fillBacklog();
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpTestServer() { stop(); }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool ok() const { return listener_.ok(); }
    unsigned short port() const { return listener_.port(); }
    std::string hostPort() const { return listener_.hostPort(); }
    std::string url(const std::string& path = "/") const { return "http://" + hostPort() + path; }

    // Scripts are taken in order, one per connection; once the queue is empty
    // the chooser (if any) decides, else the connection is closed at once
    // after its request has been read.
    void add(ServerScript script) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(script));
    }
    void setChooser(ScriptChooser chooser) {
        std::lock_guard<std::mutex> lock(mutex_);
        chooser_ = std::move(chooser);
    }

    // Long runs (fuzzing, benchmarks) switch off keeping the received bytes,
    // which would otherwise pile up connection after connection.
    void setRecording(bool keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_ = keep;
    }

    int connectionCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(records_.size());
    }
    // A copy of what connection `index` saw so far (empty when there was none).
    ConnectionRecord record(int index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < 0 || index >= static_cast<int>(records_.size())) return ConnectionRecord();
        return records_[index];
    }
    std::string request(int index) const { return record(index).received; }

    // Waits until `count` connections have run their scripts to the end.
    bool waitFinished(int count, int timeoutMs = 10000) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            if (static_cast<int>(records_.size()) < count) return false;
            for (int i = 0; i < count; i++)
                if (!records_[i].finished) return false;
            return true;
        });
    }

    // Ends the serving thread and every open connection. Idempotent.
    void stop() {
        listener_.requestStop();
        if (thread_.joinable()) thread_.join();
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
        listener_.close();
    }

    // The largest request header block the server keeps reading.
    static constexpr size_t kRequestLimit = 1 << 20;

private:
    enum class Wait { Ready, Timeout, Stopped, Hangup };

    // Connects to the listener until a connection attempt no longer completes:
    // then the accept queue is full and further attempts wait for a SYN-ACK
    // that never comes.
    void fillBacklog() {
        for (int attempt = 0; attempt < 8; attempt++) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = loopbackAddress(listener_.port());
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            pollfd p{fd, POLLOUT, 0};
            int ready = ::poll(&p, 1, 200);
            fillers_.push_back(fd);
            if (ready == 0) break;
        }
    }

    // Waits for `events` on fd, the stop signal or the time-out (-1: none).
    Wait waitFor(int fd, short events, int timeoutMs) {
        pollfd p[2] = {{fd, events, 0}, {listener_.stopDescriptor(), POLLIN, 0}};
        for (;;) {
            int ready = ::poll(p, 2, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Wait::Stopped;
            if (p[1].revents) return Wait::Stopped;
            if (ready == 0) return Wait::Timeout;
            if (p[0].revents & (POLLERR | POLLNVAL)) return Wait::Hangup;
            if (p[0].revents & events) return Wait::Ready;
            if (p[0].revents & POLLHUP) return Wait::Hangup;
        }
    }

    void serve() {
        for (int index = 0;; index++) {
            int fd = listener_.acceptConnection();
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.emplace_back();
            }
            runConnection(fd, index);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_[index].finished = true;
            }
            changed_.notify_all();
            if (listener_.stopRequested()) return;
        }
    }

    ServerScript scriptFor(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
            ServerScript script = std::move(queue_.front());
            queue_.pop_front();
            return script;
        }
        if (chooser_) return chooser_(index);
        return ServerScript();
    }

    void recordReceived(int index, const char* bytes, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (recording_) records_[index].received.append(bytes, count);
    }

    void runConnection(int fd, int index) {
        ServerScript script = scriptFor(index);
        bool open = true;
        for (const ServerScript::Step& step : script.steps()) {
            if (!open) break;
            switch (step.kind) {
            case ServerScript::Kind::ReadRequest: open = readRequest(fd, index); break;
            case ServerScript::Kind::Send: open = sendStep(fd, index, step); break;
            case ServerScript::Kind::Trickle: open = trickleStep(fd, index, step); break;
            case ServerScript::Kind::Pause: open = waitFor(listener_.stopDescriptor(), POLLIN, step.pauseMs) == Wait::Timeout; break;
            case ServerScript::Kind::Stall: readUntilClosed(fd, index); open = false; break;
            case ServerScript::Kind::Drain: readUntilClosed(fd, index); break;
            case ServerScript::Kind::Generate: open = generateStep(fd, index, step); break;
            case ServerScript::Kind::Reset: abortiveClose(fd); fd = -1; open = false; break;
            case ServerScript::Kind::Close: open = false; break;
            }
        }
        if (fd >= 0) {
            collectPending(fd, index);
            ::close(fd);
        }
    }

    // Reads until the header block's empty line, the client's close, the
    // size limit or the stop signal. False when the connection is gone.
    bool readRequest(int fd, int index) {
        std::string seen;
        char chunk[4096];
        while (seen.size() < kRequestLimit) {
            if (waitFor(fd, POLLIN, -1) == Wait::Stopped) return false;
            // Take only what belongs to the header block: peek, then consume
            // up to the end marker so that a body that follows stays queued.
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_PEEK);
            if (got <= 0) return false;
            std::string joined = seen + std::string(chunk, got);
            size_t end = joined.find("\r\n\r\n");
            size_t take = static_cast<size_t>(got);
            if (end != std::string::npos) take = end + 4 - seen.size();
            got = ::recv(fd, chunk, take, 0);
            if (got <= 0) return false;
            seen.append(chunk, got);
            recordReceived(index, chunk, got);
            if (end != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                records_[index].requestComplete = true;
                return true;
            }
        }
        return true;
    }

    // Appends what the client sent and nobody read yet (without waiting).
    void collectPending(int fd, int index) {
        char chunk[4096];
        for (;;) {
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got <= 0) return;
            recordReceived(index, chunk, got);
        }
    }

    void readUntilClosed(int fd, int index) {
        char chunk[4096];
        for (;;) {
            Wait wait = waitFor(fd, POLLIN, -1);
            if (wait == Wait::Stopped) return;
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0) return;
            recordReceived(index, chunk, got);
        }
    }

    // Writes all bytes; false when the client has gone or the server stops.
    bool writeAll(int fd, int index, const char* data, size_t count) {
        while (count > 0) {
            if (waitFor(fd, POLLOUT, -1) != Wait::Ready) return clientGone(index);
            ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (sent <= 0) return clientGone(index);
            data += sent;
            count -= static_cast<size_t>(sent);
        }
        return true;
    }

    bool clientGone(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_[index].clientWentAway = true;
        return false;
    }

    bool sendStep(int fd, int index, const ServerScript::Step& step) {
        if (step.pieceSize == 0) return writeAll(fd, index, step.bytes.data(), step.bytes.size());
        for (size_t at = 0; at < step.bytes.size(); at += step.pieceSize) {
            if (at > 0 && waitFor(listener_.stopDescriptor(), POLLIN, step.pauseMs) != Wait::Timeout) return false;
            size_t count = std::min(step.pieceSize, step.bytes.size() - at);
            if (!writeAll(fd, index, step.bytes.data() + at, count)) return false;
        }
        return true;
    }

    bool trickleStep(int fd, int index, const ServerScript::Step& step) {
        for (size_t at = 0; at < step.bytes.size(); at++) {
            if (at > 0 && waitFor(listener_.stopDescriptor(), POLLIN, step.pauseMs) != Wait::Timeout) return false;
            if (!writeAll(fd, index, step.bytes.data() + at, 1)) return false;
        }
        return true;
    }

    bool generateStep(int fd, int index, const ServerScript::Step& step) {
        std::unique_ptr<char[]> block(new char[1 << 16]);
        uint64_t offset = 0;
        while (offset < step.total) {
            size_t room = static_cast<size_t>(std::min<uint64_t>(1 << 16, step.total - offset));
            size_t made = step.generator(block.get(), room, offset);
            if (made == 0) break;
            if (!writeAll(fd, index, block.get(), made)) return false;
            offset += made;
        }
        return true;
    }

    static void abortiveClose(int fd) {
        linger option{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
        ::close(fd);
    }

    LoopbackListener listener_;
    std::vector<int> fillers_;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ServerScript> queue_;
    ScriptChooser chooser_;
    std::vector<ConnectionRecord> records_;
    bool recording_ = true;
};

// A loopback port on which nothing listens: connection attempts are refused.
// Its socket stays bound (never listening) for the life of the process: a
// port merely closed again is free, and the kernel may hand it to another
// test's listener or outgoing connection, which would then answer.
inline unsigned short refusingPort() {
    static const unsigned short port = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return boundPort(fd);
    }();
    return port;
}
// Taken when the program starts, so that tests counting open descriptors
// never see it appear.
inline const unsigned short gRefusingPortAtStart = refusingPort();

// Builders for response bytes.

// "HTTP/1.1 200 OK\r\n" + header lines + "\r\n"; each header given without its line end.
inline std::string responseHead(const std::string& statusLine, const std::vector<std::string>& headers = {}) {
    std::string out = statusLine + "\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    return out + "\r\n";
}

// A body in chunked transfer coding, one chunk per piece, then the final chunk.
inline std::string chunkedBody(const std::vector<std::string>& pieces, const std::string& extension = "") {
    std::string out;
    char size[32];
    for (const std::string& piece : pieces) {
        snprintf(size, sizeof(size), "%zx", piece.size());
        out += size + extension + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// One metadata block as it travels: the length byte (text length / 16,
// rounded up) and the text padded with NULs to that length. Text of more than
// 4080 bytes is cut.
inline std::string metadataBlock(const std::string& text) {
    std::string body = text.substr(0, 4080);
    size_t units = (body.size() + 15) / 16;
    body.resize(units * 16, '\0');
    return std::string(1, static_cast<char>(units)) + body;
}

// Interleaves `sound` with metadata: after every `metaInterval` sound bytes
// comes the block blocks[i] (the last one repeats; an empty list means
// length byte 0 every time). A trailing partial interval gets no block.
inline std::string interleave(const std::string& sound, size_t metaInterval, const std::vector<std::string>& blocks) {
    std::string out;
    size_t index = 0;
    for (size_t at = 0; at < sound.size(); at += metaInterval) {
        size_t count = std::min(metaInterval, sound.size() - at);
        out.append(sound, at, count);
        if (count < metaInterval) break;
        if (blocks.empty()) {
            out += std::string(1, '\0');
        } else {
            out += blocks[std::min(index, blocks.size() - 1)];
        }
        index++;
    }
    return out;
}

// The pattern (pattern.h) as the bytes a server sends.
inline std::string patternBytes(size_t count, unsigned seed = 0, uint64_t start = 0) {
    return patternOf<std::string>(count, seed, start);
}

}  // namespace zorvtest
