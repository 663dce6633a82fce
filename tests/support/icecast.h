// A real streaming server for integration tests: an Icecast 2 process on a
// free loopback port, configured in a temporary directory of its own, with a
// source client that feeds a mount and an admin call that sets the title.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvtest {

// A loopback port below the kernel's range of ephemeral ports that nobody
// listens on right now, for a server program that is given its port (it
// may still be taken before the program binds it: try another then).
unsigned short freeServerPort();

class IcecastServer {
public:
    static constexpr const char* kBinary = "/usr/bin/icecast2";
    static constexpr const char* kSourcePassword = "src-Secret1";
    static constexpr const char* kAdminUser = "admin";
    static constexpr const char* kAdminPassword = "adm-Secret2";

    IcecastServer() = default;
    ~IcecastServer();
    IcecastServer(const IcecastServer&) = delete;
    IcecastServer& operator=(const IcecastServer&) = delete;

    static bool binaryPresent();

    // Adds a second listen socket that speaks TLS, with the certificate and
    // its key from these PEM files. Call before start().
    void enableTls(const std::string& certificateFile, const std::string& keyFile);
    // A file the server is to serve from its web root as /NAME, besides the
    // pages it ships with; before start.
    void addWebFile(const std::string& name, const std::string& bytes);

    // Writes the configuration, starts the server and waits until it answers.
    // False with a reason in `error` when it cannot be brought up.
    bool start(std::string* error);
    // Ends the process (TERM, then KILL) and removes the directory.
    void stop();
    // Stops the server and starts it again on the same ports, as an
    // operator's restart does: every listener and source loses its
    // connection. False with a reason in `error` when it does not come back.
    bool restart(std::string* error);

    unsigned short port() const { return port_; }
    std::string url(const std::string& mount) const;
    // The mount on the TLS listen socket (enableTls).
    std::string secureUrl(const std::string& mount) const;
    // The server's error log, for failure messages.
    std::string errorLog() const;

    // Sets the stream title of `mount` through the admin interface.
    bool updateTitle(const std::string& mount, const std::string& song, std::string* error);

private:
    // Ports of 0 are chosen afresh.
    bool startOnce(std::string* error, unsigned short port = 0, unsigned short tlsPort = 0);
    bool waitUntilAnswering(int timeoutMs);
    std::string serverName() const;
    void startWatchdog();
    void stopWatchdog();

    std::string webRoot(std::string* error);

    std::vector<std::pair<std::string, std::string>> webFiles_;
    std::string dir_;
    pid_t pid_ = -1;
    pid_t watchdogPid_ = -1;
    int watchdogPipe_ = -1;
    unsigned short port_ = 0;
    unsigned short tlsPort_ = 0;
    std::string certificateFile_;
    std::string keyFile_;
};

// A source client: one HTTP PUT with Basic authentication and
// "Content-Type: audio/mpeg", then a steady stream of recognisable bytes from
// its own thread until stopped.
class IcecastSource {
public:
    IcecastSource() = default;
    ~IcecastSource();

    // Connects, authenticates and starts sending; `headers` are extra request
    // lines (such as "Ice-Name: ...") without line ends.
    bool start(unsigned short port, const std::string& mount, const std::vector<std::string>& headers,
               std::string* error);
    void stop();

    // A copy of every byte sent so far (and of the block being sent).
    std::string sent() const;
    size_t sentCount() const { return sentCount_.load(); }
    bool failed() const { return failed_.load(); }

    // Bytes per 10 ms tick; the default is about 200 kB/s, well within what
    // a listener on loopback takes.
    static constexpr size_t kBytesPerTick = 2048;

private:
    void run();

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<size_t> sentCount_{0};
    mutable std::mutex mutex_;
    std::string sent_;
};

// Percent-encodes a query value.
std::string urlEncode(const std::string& text);
// Base64 of "user:password", as test peers compute it independently.
std::string basicCredentials(const std::string& user, const std::string& password);
// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(unsigned short port, int timeoutMs);

}  // namespace zorvtest
