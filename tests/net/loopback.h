// Small real servers on 127.0.0.1 for the socket-layer tests: a TCP listener
// on a free port whose connections a test function serves on its own thread,
// and a name server that answers every query with "no such name", so that
// host-name lookups in a test never leave the machine.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zorvnettest {

class LoopbackServer {
public:
    // Listens on 127.0.0.1 with a free port. The backlog bounds the
    // connections that wait unaccepted.
    explicit LoopbackServer(int backlog = 16);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    int listeningDescriptor() const { return listener_; }

    // Accepts one connection on a thread and runs serve on it; the connection
    // is closed when serve returns. The thread gives up when the server is
    // destroyed before a client came.
    void serveOne(std::function<void(int connection)> serve);
    // Waits for the serving thread to finish.
    void join();
    // Set by the destructor; serve functions that wait poll it.
    bool stopping() const { return stopping_.load(); }

private:
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Helpers for serve functions.
std::string receiveUntilClosed(int connection);
std::string receiveExactly(int connection, size_t count);
void sendAll(int connection, const std::string& bytes);
// Blocks until stop() returns true (checked every few milliseconds).
void waitUntil(const std::function<bool()>& stop);

// A UDP name server on 127.0.0.1 answering NXDOMAIN, and the resolvers of
// the calling thread and of every lookup made through the lookup seam
// pointed at it (glibc keeps the resolver state per thread).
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

}  // namespace zorvnettest
