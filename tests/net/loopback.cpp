#include "loopback.h"

#include "lookup_seam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorvnettest {

namespace {

sockaddr_in loopbackAddress(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

unsigned short boundPort(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool readable(int descriptor, int ms) {
    pollfd entry{descriptor, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

// The pinned server only steers the resolver built into the C library. A
// lookup cache daemon or another name-service module would ask servers of its
// own, so with either present the pin is refused.
bool lookupsUseOnlyFilesAndDns() {
    if (access("/var/run/nscd/socket", F_OK) == 0 || access("/run/nscd/socket", F_OK) == 0) return false;
    std::ifstream config("/etc/nsswitch.conf");
    std::string line;
    while (std::getline(config, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "hosts:") continue;
        while (words >> word) {
            if (word[0] == '[') continue;   // an action such as [NOTFOUND=return]
            if (word != "files" && word != "dns" && word != "myhostname") return false;
        }
        return true;
    }
    return true;   // no hosts line: files, then dns
}

}  // namespace

LoopbackServer::LoopbackServer(int backlog) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, backlog) == 0) {
        port_ = boundPort(listener_);
    }
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    join();
    if (listener_ >= 0) close(listener_);
}

void LoopbackServer::serveOne(std::function<void(int connection)> serve) {
    join();
    thread_ = std::thread([this, serve]() {
        while (!stopping_) {
            if (!readable(listener_, 20)) continue;
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            serve(connection);
            close(connection);
            return;
        }
    });
}

void LoopbackServer::join() {
    if (thread_.joinable()) thread_.join();
}

std::string receiveUntilClosed(int connection) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
        if (n <= 0) return bytes;
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

std::string receiveExactly(int connection, size_t count) {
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

void sendAll(int connection, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void waitUntil(const std::function<bool()>& stop) {
    while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

LoopbackNameServer::LoopbackNameServer() {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    port_ = boundPort(socket_);
    thread_ = std::thread([this]() {
        while (!stopping_) {
            if (!readable(socket_, 20)) continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            ssize_t n = recvfrom(socket_, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 12) continue;
            // Same identifier and question; flags: response, recursion
            // desired and available, no such name; no records.
            packet[2] = 0x81;
            packet[3] = 0x83;
            memset(packet + 6, 0, 6);
            // Counted before the answer leaves, so that a client that has its
            // answer always sees the count that includes it.
            queries_++;
            sendto(socket_, packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    });
}

LoopbackNameServer::~LoopbackNameServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
    // Forget the pinned server; the next lookup reads the system configuration again.
    steerLookupsTo(0);
    res_init();
}

bool LoopbackNameServer::pinResolver() {
    if (port_ == 0 || !lookupsUseOnlyFilesAndDns() || res_init() != 0) return false;
    _res.nscount = 1;
    _res.nsaddr_list[0] = loopbackAddress(port_);
    _res.retry = 1;
    _res.retrans = 1;
    _res.options &= ~static_cast<unsigned long>(RES_ROTATE);
    _res.ndots = 1;
    // The library looks names up on threads of its own, each with its own
    // resolver state: they are steered through the lookup seam.
    steerLookupsTo(port_);
    return true;
}

}  // namespace zorvnettest
