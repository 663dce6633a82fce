// Real servers on loopback for the tests and benchmarks: the listening socket
// every test server builds on (a free port on 127.0.0.1 or ::1, an accept that
// gives up when the server stops), a TCP server whose connections a test
// function serves on its own thread, helpers for such functions, and a name
// server that answers every query with "no such name", so that host-name
// lookups in a test never leave the machine.
//
// The listener and the serve-a-function server are header-only, as is the
// scripted HTTP server built on them (http_test_server.h): benchmarks and
// fuzz targets include them without linking the test support library. The
// name server lives in loopback_name_server.cpp, for the test programs that
// also link the lookup seam (tests/net/lookup_seam.cpp).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace zorvtest {

enum class LoopbackFamily { IPv4, IPv6 };

inline sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port a bound IPv4 or IPv6 socket has.
inline unsigned short boundPort(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listening TCP socket on loopback at a port the kernel picks, and the
// stop signal that wakes whoever waits on it. Not ok() when the socket could
// not be bound; port() is then 0.
class LoopbackListener {
public:
    // `reuseAddress` sets SO_REUSEADDR before binding (IPv4 only).
    LoopbackListener(LoopbackFamily family, int backlog, bool reuseAddress = false) : family_(family) {
        if (!bindToFreePort(reuseAddress) || pipe2(wakePipe_, O_CLOEXEC) != 0) return;
        if (::listen(descriptor_, backlog) == 0) port_ = boundPort(descriptor_);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return port_ != 0 && wakePipe_[0] >= 0; }
    unsigned short port() const { return port_; }
    int descriptor() const { return descriptor_; }
    LoopbackFamily family() const { return family_; }
    // "127.0.0.1:port" or "[::1]:port".
    std::string hostPort() const {
        return (family_ == LoopbackFamily::IPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
    }
    // Readable once requestStop() was called; waits poll it beside their own descriptor.
    int stopDescriptor() const { return wakePipe_[0]; }

    // Waits for a client and accepts it (close-on-exec); -1 once a stop was
    // requested or the listener failed.
    int acceptConnection() {
        pollfd p[2] = {{descriptor_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        for (;;) {
            int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || p[1].revents || (p[0].revents & (POLLERR | POLLNVAL))) return -1;
            if (!(p[0].revents & POLLIN)) {
                if (p[0].revents & POLLHUP) return -1;
                continue;
            }
            int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) return connection;
        }
    }

    // Wakes every wait on the listener and on stopDescriptor(). Idempotent.
    void requestStop() {
        stopping_ = true;
        if (wakePipe_[1] < 0) return;
        char byte = 0;
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
    bool stopRequested() const { return stopping_.load(); }

    // Closes the listening socket and the stop signal; call once nothing
    // waits on them any more. Idempotent.
    void close() {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = -1;
        for (int& fd : wakePipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

private:
    bool bindToFreePort(bool reuseAddress) {
        if (family_ == LoopbackFamily::IPv6) {
            descriptor_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            return descriptor_ >= 0 && ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
        descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor_ < 0) return false;
        int one = 1;
        if (reuseAddress) setsockopt(descriptor_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address = loopbackAddress(0);
        return ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }

    LoopbackFamily family_;
    int descriptor_ = -1;
    int wakePipe_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
};

// A TCP server on 127.0.0.1 whose connections a test function serves.
class LoopbackServer {
public:
    // Listens with a free port. The backlog bounds the connections that wait
    // unaccepted.
    explicit LoopbackServer(int backlog = 16) : listener_(LoopbackFamily::IPv4, backlog) {}
    ~LoopbackServer() {
        listener_.requestStop();
        join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return listener_.port(); }
    int listeningDescriptor() const { return listener_.descriptor(); }

    // Accepts one connection on a thread and runs serve on it; the connection
    // is closed when serve returns. The thread gives up when the server is
    // destroyed before a client came.
    void serveOne(std::function<void(int connection)> serve) {
        join();
        thread_ = std::thread([this, serve]() {
            int connection = listener_.acceptConnection();
            if (connection < 0) return;
            serve(connection);
            ::close(connection);
        });
    }
    // Waits for the serving thread to finish.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Set by the destructor; serve functions that wait poll it.
    bool stopping() const { return listener_.stopRequested(); }

private:
    LoopbackListener listener_;
    std::thread thread_;
};

// Helpers for serve functions.

inline std::string receiveUntilClosed(int connection) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
        if (n <= 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

inline std::string receiveExactly(int connection, size_t count) {
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < count) {
        size_t want = count - bytes.size() < sizeof(chunk) ? count - bytes.size() : sizeof(chunk);
        ssize_t n = recv(connection, chunk, want, 0);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

// True when every byte went out; false once the peer has gone.
inline bool sendAll(int connection, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Blocks until stop() returns true (checked every few milliseconds) or the
// limit has passed (a test that gave up early must not hang its server);
// says whether stop() came true.
inline bool waitUntil(const std::function<bool()>& stop, int limitMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!stop()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A UDP name server on 127.0.0.1 answering NXDOMAIN, and the resolvers of
// the calling thread and of every lookup made through the lookup seam
// pointed at it (glibc keeps the resolver state per thread). Defined in
// loopback_name_server.cpp; the program must link the lookup seam too.
class LoopbackNameServer {
public:
    LoopbackNameServer();
    ~LoopbackNameServer();
    // Points this thread's resolver at the server alone; false if that failed
    // or if lookups on this machine may go elsewhere (a cache daemon, other
    // name-service modules).
    bool pinResolver();
    int queriesAnswered() const { return queries_.load(); }

private:
    int socket_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace zorvtest
