/*
 * Relays loopback TCP connections to a target port and breaks them off at cued byte counts. One
 * accept thread takes each connection, pairs it with the oldest waiting cue, if any, and gives it
 * a relay thread, which passes bytes both ways with poll() until a side ends, the cue's byte
 * budget runs out or the listener is told to stop. The cues, the kept output, the target port and
 * the release flag are shared under mutex_. Stalled relays sleep on a release pipe, and shutdown
 * joins the threads before it closes the descriptors they poll.
 */
#include "cutting_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zorvtest {

CuttingProxy::CuttingProxy(unsigned short targetPort) : listener_(LoopbackFamily::IPv4, 16), targetPort_(targetPort) {
    if (pipe2(releasePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy() {
    refuseNewConnections();
    for (int& fd : releasePipe_) {
        if (fd >= 0) ::close(fd);
    }
}

void CuttingProxy::refuseNewConnections() {
    // Relays copying data wake on the stop descriptor, stalled ones on either descriptor. The
    // accept thread is joined first because it alone adds to threads_, so the loop below walks a
    // finished list. mutex_ is not held here, since the relays need it to finish.
    listener_.requestStop();
    releaseStalls();
    if (acceptThread_.joinable()) acceptThread_.join();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    listener_.close();
}

void CuttingProxy::retarget(unsigned short targetPort) {
    std::lock_guard<std::mutex> lock(mutex_);
    targetPort_ = targetPort;
}

void CuttingProxy::cue(Cut cut, long long afterBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    cues_.push_back(Cue{cut, afterBytes});
    if (cut == Cut::Stall && stallsReleased_) {
        // A new stall holds until the next release.
        char byte;
        while (::read(releasePipe_[0], &byte, 1) == 1) {
        }
        stallsReleased_ = false;
    }
}

void CuttingProxy::releaseStalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stallsReleased_ || releasePipe_[1] < 0) return;
    stallsReleased_ = true;
    char byte = 0;
    // No relay reads this byte: it stays in the pipe, so poll() wakes every stalled relay and lets
    // a later stall through at once until cue() drains it.
    ssize_t ignored = ::write(releasePipe_[1], &byte, 1);
    (void)ignored;
}

int CuttingProxy::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(relays_.size());
}

std::string CuttingProxy::forwarded(int index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index >= 0 && index < static_cast<int>(relays_.size()) ? relays_[index].toClient : std::string();
}

long long CuttingProxy::forwardedTotal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    long long total = 0;
    for (const Relay& relay : relays_) total += static_cast<long long>(relay.toClient.size());
    return total;
}

bool CuttingProxy::waitEnded(int count, int limitMs) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int ended = 0;
            for (const Relay& relay : relays_) ended += relay.ended ? 1 : 0;
            if (ended >= count) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CuttingProxy::acceptLoop() {
    for (;;) {
        int client = listener_.acceptConnection();
        if (client < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        int index = static_cast<int>(relays_.size());
        // The slot exists before its thread starts. Relays go by index and not by pointer, because
        // a later emplace_back can move the vector's elements.
        relays_.emplace_back();
        bool hasCue = !cues_.empty();
        Cue cue = hasCue ? cues_.front() : Cue{Cut::Close, 0};
        if (hasCue) cues_.erase(cues_.begin());
        threads_.emplace_back([this, client, index, hasCue, cue] { relay(client, index, hasCue, cue); });
    }
}

int CuttingProxy::connectTarget() const {
    unsigned short port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = targetPort_;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return -1;
    sockaddr_in address = loopbackAddress(port);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(server);
        return -1;
    }
    return server;
}

void CuttingProxy::append(int index, const char* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    relays_[index].toClient.append(bytes, count);
}

namespace {

void resetConnection(int descriptor) {
    // Linger on with zero seconds makes close() drop unsent data and send RST instead of FIN.
    linger hard{1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(descriptor);
}

bool sendAll(int descriptor, const char* bytes, size_t count) {
    while (count) {
        ssize_t sent = ::send(descriptor, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

void CuttingProxy::relay(int client, int index, bool hasCue, Cue cue) {
    int server = connectTarget();
    long long budget = hasCue ? cue.afterBytes : -1;  // server bytes left before the cut; -1 none
    bool cut = false;
    char buffer[16384];
    while (server >= 0 && !cut) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener_.stopDescriptor(), POLLIN, 0}};
        int ready = ::poll(p, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || p[2].revents) break;
        if (p[0].revents) {
            ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0 || !sendAll(server, buffer, static_cast<size_t>(n))) break;
        }
        if (p[1].revents) {
            size_t want = sizeof(buffer);
            // Keeps the read from passing the cut: with afterBytes 20000, a full first read of
            // 16384 leaves a budget of 3616, which caps the next one; at 0 the loop ends.
            if (budget >= 0 && static_cast<long long>(want) > budget) want = static_cast<size_t>(budget);
            ssize_t n = want ? ::recv(server, buffer, want, 0) : 0;
            if (want && n <= 0) break;
            if (n > 0) {
                if (!sendAll(client, buffer, static_cast<size_t>(n))) break;
                append(index, buffer, static_cast<size_t>(n));
                if (budget >= 0) budget -= n;
            }
        }
        if (budget == 0) cut = true;
    }
    // cut is true only when the budget ran out. If the target refused, a side closed or a stop
    // came first, the cue has no effect and the client gets a plain close.
    if (cut && cue.cut == Cut::Stall) {
        // The client sees a silent server; the server itself is let go, so
        // that a server serving one connection at a time takes the next.
        if (server >= 0) ::close(server);
        server = -1;
        pollfd p[2] = {{releasePipe_[0], POLLIN, 0}, {listener_.stopDescriptor(), POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {
        }
    }
    if (cut && cue.cut == Cut::Reset) {
        resetConnection(client);
    } else {
        ::close(client);
    }
    if (server >= 0) ::close(server);
    // Set after the sockets are closed, so that waitEnded() counts a relay only once its client
    // has been let go.
    std::lock_guard<std::mutex> lock(mutex_);
    relays_[index].ended = true;
}

std::string soundOfResponse(const std::string& response, unsigned interval) {
    size_t headEnd = response.find("\r\n\r\n");
    if (headEnd == std::string::npos) return "";
    std::string body = response.substr(headEnd + 4);
    if (interval == 0) return body;
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        size_t take = std::min<size_t>(interval, body.size() - at);
        out += body.substr(at, take);
        at += take;
        if (at >= body.size()) break;
        // The length byte counts units of 16 and is read unsigned, as it may go up to 255. With
        // interval 4, a length byte of 1 at offset 4 moves on to 4 + 1 + 16 = 21. A block that
        // runs past the end puts the position beyond the body, which ends the loop.
        at += 1 + 16 * static_cast<unsigned char>(body[at]);
    }
    return out;
}

}  // namespace zorvtest
