#include "loopback.h"

#include "../net/lookup_seam.h"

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

namespace zorvtest {

namespace {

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
    zorvnettest::steerLookupsTo(0);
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
    zorvnettest::steerLookupsTo(port_);
    return true;
}

}  // namespace zorvtest
