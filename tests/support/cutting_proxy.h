// A TCP relay on 127.0.0.1 between a stream file and a real server (the
// scripted loopback server or Icecast) that cuts connections on cue: after
// a given number of bytes from the server it ends the client's connection
// cleanly (FIN), resets it (RST), or stalls it (forwards nothing more while
// the client's connection stays open; the server's is closed). Each connection the relay
// accepts takes the next cue in line; a connection without one is relayed
// whole. Everything the relay forwarded to the client is kept, connection by
// connection, so that a test can check that every byte arrived once.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace zorvtest {

class CuttingProxy {
public:
    enum class Cut { Close, Reset, Stall };
    struct Cue {
        Cut cut;
        long long afterBytes;  // server-to-client bytes of the connection before the cut
    };

    // Relays to 127.0.0.1 at `targetPort`.
    explicit CuttingProxy(unsigned short targetPort);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    bool ok() const { return listener_.ok(); }
    unsigned short port() const { return listener_.port(); }
    std::string url(const std::string& path = "/") const { return "http://" + listener_.hostPort() + path; }
    // Relays to another port from the next connection on.
    void retarget(unsigned short targetPort);

    // Queues a cue for a connection still to come. A stall queued after
    // releaseStalls() holds until the next release.
    void cue(Cut cut, long long afterBytes);
    // Ends every stall now and lets stalled connections close.
    void releaseStalls();
    // Ends every relay and stops listening: connections to the port are
    // refused from now on, as by a server that went away.
    void refuseNewConnections();

    int connections() const;
    // What was forwarded to the client on connection `index` (from 0).
    std::string forwarded(int index) const;
    long long forwardedTotal() const;
    // Waits until `count` connections were accepted and have ended, at most
    // `limitMs`.
    bool waitEnded(int count, int limitMs) const;

private:
    struct Relay {
        std::string toClient;
        bool ended = false;
    };

    void acceptLoop();
    void relay(int client, int index, bool hasCue, Cue cue);
    int connectTarget() const;
    void append(int index, const char* bytes, size_t count);

    LoopbackListener listener_;
    mutable std::mutex mutex_;
    unsigned short targetPort_;
    std::vector<Cue> cues_;
    std::vector<Relay> relays_;
    std::vector<std::thread> threads_;
    bool stallsReleased_ = false;
    int releasePipe_[2] = {-1, -1};
    std::thread acceptThread_;
};

// The sound of a relayed response as a listener keeps it: the head taken
// off, and with `interval` (the response's icy-metaint, 0 for none) the
// metadata blocks too; a block cut short is dropped with its length byte.
std::string soundOfResponse(const std::string& response, unsigned interval);

}  // namespace zorvtest
