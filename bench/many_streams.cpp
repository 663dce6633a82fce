// Benchmark: many double-buffered streams in one 32-bit process, as a host
// that plays or records hundreds of stations at once. Each stream is opened
// from a loopback server (in a child process of its own, one poll loop for
// every connection: a burst of two blocks at the start, then 320 kbit/s),
// switched to double buffering with 64 KiB blocks, and read a little. Printed:
// the switches that succeeded, the threads and the address space the process
// holds with all of them running, and the same per stream.
//
//   bench_many_streams [STREAMS] [BLOCK]   (defaults 500 and 65536)
//
// Goal: every switch succeeds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "file/file.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "net/net.h"

namespace {

// 320000 bits a second is 40000 bytes, so a tick of 50 ms is worth 40000 * 50 / 1000 = 2000 bytes
// to each stream.
const unsigned int kBytesPerSecond = 320000 / 8;
const int kTickMs = 50;

using zorvbench::now;

// The process's figure `name` from /proc/self/status, in kB (VmSize, VmPeak).
long statusKb(const char* name) {
    // Yields -1 when the file cannot be opened or holds no line of that name. The colon must
    // follow the name directly, so a longer name with the same beginning does not match; atol
    // skips the blanks and stops at the unit.
    FILE* file = fopen("/proc/self/status", "r");
    if (!file) return -1;
    char line[256];
    long value = -1;
    size_t length = strlen(name);
    while (fgets(line, sizeof(line), file)) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') value = atol(line + length + 1);
    }
    fclose(file);
    return value;
}

// The Threads line carries no unit, so the same parser yields a plain count.
int threadCount() { return static_cast<int>(statusKb("Threads")); }

// `sent` and `allowed` are running totals of body bytes, the response head not included. `sent`
// never passes `allowed`; what a slow reader leaves unsent stays available to it.
struct Client {
    int fd;
    bool answered = false;
    std::string request;
    unsigned long long sent = 0;
    unsigned long long allowed = 0;
};

// Sends until the allowance is used up or the socket takes no more. The body repeats `sound`, and
// the position follows from `sent` alone: with 65000 sent and 67000 allowed, the first send offers
// the last 536 bytes of the 65536, the next one 1464 from the beginning.
void sendSome(Client& c, const std::vector<char>& sound) {
    while (c.sent < c.allowed) {
        size_t at = static_cast<size_t>(c.sent % sound.size());
        size_t count = static_cast<size_t>(std::min<unsigned long long>(c.allowed - c.sent, sound.size() - at));
        // Without MSG_NOSIGNAL, a stream closed by the reader would raise SIGPIPE and end the
        // server for all the others.
        ssize_t n = send(c.fd, sound.data() + at, count, MSG_NOSIGNAL);
        // A full socket buffer ends up here too; `sent` is unchanged, so a later pass resumes at
        // the same byte.
        if (n <= 0) return;
        c.sent += static_cast<unsigned long long>(n);
    }
}

// The server's loop: accepts, answers each request with an endless body.
[[noreturn]] void serve(int listener, unsigned int burst) {
    std::vector<char> sound(1 << 16);
    for (size_t i = 0; i < sound.size(); i++) sound[i] = static_cast<char>((i * 2654435761u) >> 24);
    const char head[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
    std::vector<Client> clients;
    double nextTick = now();
    for (;;) {
        // Rebuilt on each pass: entry 0 is the listener and entry i + 1 belongs to clients[i].
        // Clients are only ever appended, so the indexes stay matched.
        std::vector<pollfd> fds(1 + clients.size());
        fds[0] = {listener, POLLIN, 0};
        for (size_t i = 0; i < clients.size(); i++)
            fds[i + 1] = {clients[i].fd, static_cast<short>(clients[i].answered ? POLLOUT : POLLIN), 0};
        // Clamped at 0 because a negative timeout would make poll wait without limit once a tick
        // is overdue.
        int wait = static_cast<int>((nextTick - now()) * 1000);
        poll(fds.data(), fds.size(), wait > 0 ? wait : 0);
        if (fds[0].revents & POLLIN) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                // Non-blocking, so that one reader with a full buffer cannot hold up the single
                // loop that feeds every stream.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                Client c;
                c.fd = fd;
                clients.push_back(c);
            }
        }
        bool tick = now() >= nextTick;
        // Advances by a fixed step rather than from the present time, so late ticks are made up
        // one per pass and the average rate holds.
        if (tick) nextTick += kTickMs / 1000.0;
        for (size_t i = 0; i < clients.size(); i++) {
            Client& c = clients[i];
            // A client accepted in this pass has no poll entry yet; the size check keeps it from
            // reading past `fds`, and it is looked at in the next pass.
            if (!c.answered && (fds.size() > i + 1) && (fds[i + 1].revents & POLLIN)) {
                char buffer[1024];
                ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
                // The request may arrive in pieces, so it is gathered until the blank line that
                // ends its head.
                if (n > 0) c.request.append(buffer, static_cast<size_t>(n));
                if (c.request.find("\r\n\r\n") != std::string::npos) {
                    c.answered = send(c.fd, head, sizeof(head) - 1, MSG_NOSIGNAL) == sizeof(head) - 1;
                    c.allowed = burst;
                }
            }
            if (c.answered) {
                if (tick) c.allowed += kBytesPerSecond * kTickMs / 1000;
                sendSome(c, sound);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? atoi(argv[1]) : 500;
    const unsigned int block = argc > 2 ? static_cast<unsigned int>(atoi(argv[2])) : 65536;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then
    // writes back for the URL.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1024) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    // The socket already listens before the fork, so connections queue until the child accepts
    // them and no ready signal is needed.
    pid_t server = fork();
    if (server == 0) serve(listener, 2 * block + 4096);
    close(listener);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/live";

    int result = 0;
    {
        zorvhost::HostGlobal host;
        // Taken once the host exists, so its own threads and memory are not charged to the
        // streams.
        const long spaceBefore = statusKb("VmSize");
        const int threadsBefore = threadCount();
        std::vector<std::unique_ptr<ZORV::NetFile>> files;
        int opened = 0, switched = 0, readOk = 0;
        int firstFailure = 0;
        double start = now();
        for (int i = 0; i < streams; i++) {
            std::unique_ptr<ZORV::NetFile> file(new ZORV::NetFile());
            int opening = file->open(url.c_str(), 0, false, nullptr);
            if (opening != ZORV_OK) {
                if (!firstFailure) firstFailure = opening;
                continue;
            }
            opened++;
            int switching = file->enableDoubleBuffer(block);
            if (switching == ZORV_OK) switched++;
            else if (!firstFailure) firstFailure = switching;
            files.push_back(std::move(file));
        }
        double switchSeconds = now() - start;
        std::vector<char> buffer(4096);
        for (auto& file : files) {
            unsigned int got = 0;
            if (file->read(buffer.data(), 1, static_cast<unsigned int>(buffer.size()), &got) == ZORV_OK &&
                got == buffer.size())
                readOk++;
        }
        // Measured while all the opened files are still held, before any is closed.
        const long space = statusKb("VmSize");
        const int threads = threadCount();
        std::printf("%d streams, blocks of %u bytes, library thread stacks as the OS layer sizes them\n", streams,
                    block);
        std::printf("opened %d, switched to double buffering %d, first failure %d, read after the switch %d\n",
                    opened, switched, firstFailure, readOk);
        std::printf("opening and switching took %.1f s\n", switchSeconds);
        std::printf("threads %d more than before; address space %.0f MiB more (%.0f KiB a stream), peak %.0f MiB\n",
                    threads - threadsBefore, (space - spaceBefore) / 1024.0,
                    opened ? static_cast<double>(space - spaceBefore) / opened : 0.0, statusKb("VmPeak") / 1024.0);
        std::printf("goal: every switch succeeds: %s\n", switched == streams ? "yes" : "no");
        result = switched == streams ? 0 : 1;
        // Every file is closed and destroyed before the file layer shuts down, and `host` outlives
        // both until the block ends.
        for (auto& file : files) file->close();
        files.clear();
        ZORV::File::shutDown();
    }
    // The server loop never returns, so it has to be killed; waitpid then reaps it.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return result;
}
