/*
 * Runs a real Icecast daemon as a child process for tests and feeds it a stream. Starting the
 * server writes a configuration and log directory under /tmp, spawns the daemon, adds a watchdog
 * process and polls the status page until this very instance answers; stopping ends the watchdog,
 * then the daemon, then removes the directory. The source connects to a server's port, is admitted
 * with a PUT request and then sends pattern bytes from its own thread, keeping a copy under a
 * mutex for tests to compare with. Failures come back as false with a text in *error, and stop()
 * releases whatever a failed start left behind.
 */
#include "icecast.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http_test_server.h"
#include "read_all.h"

extern char** environ;

namespace zorvtest {

namespace {

// A port nobody listens on right now (the server binds it moments later;
// start() retries with another one if it was taken in between).
// A port the server can bind, taken below the kernel's range of ephemeral
// ports: a port handed out by bind(0) is free again once it is closed, and
// the kernel may give it to another test's listener or outgoing connection
// before the server binds it, so that the test talks to someone else.
unsigned short freePort() {
    // Process id and clock are mixed so that test processes running side by side begin at
    // different places. The seed is static, so later calls carry on through the sequence instead
    // of trying the same ports again.
    static unsigned int seed = static_cast<unsigned int>(getpid()) * 2654435761u ^
                               static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 200; attempt++) {
        seed = seed * 1103515245u + 12345u;
        // Gives 20000 to 29999: a shifted seed of 123456 leaves 3456 and so port 23456. The low 8
        // bits are dropped because in a generator that wraps at a power of two they repeat after
        // short cycles.
        const unsigned short port = static_cast<unsigned short>(20000 + (seed >> 8) % 10000);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        int on = 1;
        // Lets the bind succeed while old connections of an earlier server on this port are still
        // in TIME_WAIT; a port with a live listener is still refused.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (bound) return port;
    }
    // No socket, or 200 ports taken: the caller gets a valid number rather than 0, but one this
    // process keeps bound.
    return refusingPort();
}

// The empty check matters because stop() also runs when no directory was made or it is already
// gone. The quoting holds for paths without a single quote, which is true of the mkdtemp names
// used here.
void removeTree(const std::string& dir) {
    if (dir.empty()) return;
    std::string command = "rm -rf '" + dir + "'";
    int ignored = system(command.c_str());
    (void)ignored;
}

// Reads until the end of the response header block (or close, or time-out).
std::string readHead(int fd, int timeoutMs) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        // The time-out applies to each wait for a byte, not to the whole header block.
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        // Reading single bytes stops exactly behind the empty line, so that readRest() finds the
        // body from its first byte.
        if (::recv(fd, &byte, 1, 0) != 1) break;
        head += byte;
    }
    return head;
}

// Reads the rest of a response until the server closes (or time-out).
std::string readRest(int fd, int timeoutMs) {
    std::string body;
    char block[4096];
    // The size is tested before each read, so the result can exceed 65536 by up to 4095 bytes.
    while (body.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t got = ::recv(fd, block, sizeof(block), 0);
        if (got <= 0) break;
        body.append(block, static_cast<size_t>(got));
    }
    return body;
}

// Takes the number after the first space: "HTTP/1.0 200 OK" gives 200. An empty head, as after a
// time-out, gives -1 and so matches no status a caller expects.
int statusOf(const std::string& head) {
    size_t space = head.find(' ');
    if (space == std::string::npos) return -1;
    return atoi(head.c_str() + space + 1);
}

}  // namespace

std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would be invalid for isalnum and would index
    // outside the digit table. A slash (0x2F) becomes %2F, and a two-byte UTF-8 letter such as C3
    // A9 becomes %C3%A9.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Base64 of "user:password": three bytes form a 24-bit group that is cut into four 6-bit indices.
// "a:b" is 0x613A62, giving 24, 19, 41, 34 and so "YTpi". A last group of one byte ends in "==",
// one of two bytes in "=".
std::string basicCredentials(const std::string& user, const std::string& password) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t group = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) group |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) group |= static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

int connectLoopback(unsigned short port, int timeoutMs) {
    // Non-blocking, so that connect returns at once and the poll below can bound the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    // A failed attempt also makes the socket writable, so poll alone proves nothing; SO_ERROR
    // tells whether the connection was made.
    if (::poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    // Callers get a blocking socket; the time-out covered connecting only.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

IcecastServer::~IcecastServer() { stop(); }

bool IcecastServer::binaryPresent() { return access(kBinary, X_OK) == 0; }

std::string IcecastServer::url(const std::string& mount) const {
    return "http://127.0.0.1:" + std::to_string(port_) + mount;
}

std::string IcecastServer::secureUrl(const std::string& mount) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + mount;
}

// Only stores the paths. The files are read at each start, so call this before start(); an empty
// certificate path means no TLS listener.
void IcecastServer::enableTls(const std::string& certificateFile, const std::string& keyFile) {
    certificateFile_ = certificateFile;
    keyFile_ = keyFile;
}

// The log lives in the directory that stop() deletes, so read it while the server is still up;
// afterwards the result is empty.
std::string IcecastServer::errorLog() const { return dir_.empty() ? std::string() : readFile(dir_ + "/log/error.log"); }

// Kept in memory and written out by webRoot() at each start, so a file added to a running server
// appears after a restart.
void IcecastServer::addWebFile(const std::string& name, const std::string& bytes) {
    webFiles_.push_back({name, bytes});
}

// The shipped web root, or, when files were added, a directory of the
// server's own with links to every shipped page and the added files.
std::string IcecastServer::webRoot(std::string* error) {
    const std::string shipped = "/usr/share/icecast2/web";
    if (webFiles_.empty()) return shipped;
    const std::string root = dir_ + "/web";
    mkdir(root.c_str(), 0755);
    // mkdir's mode is reduced by the umask, and the daemon may run as another user that must read
    // this directory.
    chmod(root.c_str(), 0755);
    if (DIR* pages = opendir(shipped.c_str())) {
        while (dirent* entry = readdir(pages)) {
            if (entry->d_name[0] == '.') continue;
            const std::string name = entry->d_name;
            if (symlink((shipped + "/" + name).c_str(), (root + "/" + name).c_str()) != 0) *error = "cannot link " + name;
        }
        closedir(pages);
    }
    for (const auto& file : webFiles_) {
        const std::string path = root + "/" + file.first;
        std::ofstream(path, std::ios::binary) << file.second;
        chmod(path.c_str(), 0644);
    }
    return root;
}

bool IcecastServer::start(std::string* error) {
    if (!binaryPresent()) {
        *error = std::string(kBinary) + " is not installed";
        return false;
    }
    // Each attempt gets a new directory and newly picked ports, which covers a port lost between
    // picking and binding. stop() deletes the logs of a failed attempt, which is why startOnce()
    // copies them into *error first.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (startOnce(error)) return true;
        stop();
    }
    return false;
}

// Keeps the ports so that URLs handed out earlier stay valid. The directory, and with it the
// server's name and logs, is new, and connected sources and listeners are lost.
bool IcecastServer::restart(std::string* error) {
    const unsigned short port = port_;
    const unsigned short tlsPort = tlsPort_;
    stop();
    for (int attempt = 0; attempt < 5; attempt++) {
        if (startOnce(error, port, tlsPort)) return true;
        stop();
        // The port cannot be swapped for another here, so wait for it to come free.
        usleep(200000);
    }
    return false;
}

bool IcecastServer::startOnce(std::string* error, unsigned short port, unsigned short tlsPort) {
    char pattern[] = "/tmp/zorv-icecast-XXXXXX";
    if (!mkdtemp(pattern)) {
        *error = "cannot make a temporary directory";
        return false;
    }
    // Stored before anything else can fail, so that stop() removes the directory in every later
    // case.
    dir_ = pattern;
    std::string logDir = dir_ + "/log";
    mkdir(logDir.c_str(), 0777);
    // The server refuses to run as root and switches to an unprivileged
    // user, which must still be able to read its configuration and write
    // its logs.
    chmod(dir_.c_str(), 0755);
    // mkdir(0777) under a umask of 022 yields 0755, which would keep the unprivileged user from
    // creating logs; chmod is not subject to the umask.
    chmod(logDir.c_str(), 0777);
    bool root = geteuid() == 0;

    port_ = port ? port : freePort();
    const bool tls = !certificateFile_.empty();
    // The server takes the certificate and its key from one file.
    const std::string tlsPem = dir_ + "/server.pem";
    if (tls) {
        std::ofstream pem(tlsPem);
        pem << readFile(certificateFile_) << readFile(keyFile_);
        pem.close();
        chmod(tlsPem.c_str(), 0644);
        tlsPort_ = tlsPort ? tlsPort : freePort();
    }
    const std::string web = webRoot(error);
    std::ostringstream config;
    // The location element carries serverName(), which waitUntilAnswering() looks for in the
    // status page; without it no start would ever count as successful.
    config << "<icecast>\n"
           << "  <location>" << serverName() << "</location><admin>test@localhost</admin>\n"
           << "  <limits><clients>20</clients><sources>4</sources><queue-size>1048576</queue-size>\n"
           << "    <client-timeout>10</client-timeout><header-timeout>5</header-timeout>\n"
           << "    <source-timeout>5</source-timeout><burst-on-connect>1</burst-on-connect>\n"
           << "    <burst-size>16384</burst-size></limits>\n"
           << "  <authentication><source-password>" << kSourcePassword << "</source-password>\n"
           << "    <admin-user>" << kAdminUser << "</admin-user><admin-password>" << kAdminPassword
           << "</admin-password></authentication>\n"
           << "  <hostname>127.0.0.1</hostname>\n"
           << "  <listen-socket><port>" << port_ << "</port><bind-address>127.0.0.1</bind-address></listen-socket>\n";
    if (tls)
        config << "  <listen-socket><port>" << tlsPort_
               << "</port><bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>\n";
    config
           << "  <fileserve>1</fileserve>\n"
           << "  <paths><basedir>" << dir_ << "</basedir><logdir>" << logDir << "</logdir>\n"
           << "    <webroot>" << web << "</webroot><adminroot>/usr/share/icecast2/admin</adminroot>\n"
           << "    <pidfile>" << logDir << "/icecast.pid</pidfile>"
           << (tls ? "<ssl-certificate>" + tlsPem + "</ssl-certificate>" : std::string()) << "</paths>\n"
           << "  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>\n"
           << "    <loglevel>3</loglevel><logsize>10000</logsize></logging>\n"
           << "  <security><chroot>0</chroot>";
    // Only a process started as root can change its user, so the element is left out otherwise.
    if (root) config << "<changeowner><user>nobody</user><group>nogroup</group></changeowner>";
    config << "</security>\n</icecast>\n";
    std::string configPath = dir_ + "/icecast.xml";
    {
        // The block closes the stream, so the whole text is in the file before the daemon reads
        // it.
        std::ofstream out(configPath);
        out << config.str();
    }
    chmod(configPath.c_str(), 0644);

    std::string stdoutPath = logDir + "/stdout.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1, so that error output lands in the same file, which is
    // quoted if the start fails.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {kBinary, "-c", configPath.c_str(), nullptr};
    int spawned = posix_spawn(&pid_, kBinary, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The pid is undefined after a failure, so it is
    // reset to keep stop() from signalling a stranger.
    if (spawned != 0) {
        pid_ = -1;
        *error = std::string("cannot start ") + kBinary + ": " + strerror(spawned);
        return false;
    }
    // Started before the wait, so that a test dying during the wait leaves no daemon either.
    startWatchdog();
    if (!waitUntilAnswering(10000)) {
        *error = "the server did not answer on port " + std::to_string(port_) + "; output: " +
                 readFile(stdoutPath) + " log: " + errorLog();
        return false;
    }
    return true;
}

// Unique to this run of the server: the name of its own directory.
std::string IcecastServer::serverName() const { return dir_.substr(dir_.rfind('/') + 1); }

bool IcecastServer::waitUntilAnswering(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        // The daemon has exited and is now reaped, so its number may be reused and must be
        // forgotten. Returning early lets start() try another port without sitting out the
        // time-out.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // Another test's server may hold the port (it was free when picked,
        // but someone bound it before this server did, which then fails and
        // exits): only an answer naming this server's own directory counts.
        int fd = connectLoopback(port_, 200);
        if (fd >= 0) {
            // HTTP/1.0 without keep-alive makes the server close after its answer, which is how
            // readRest() knows the end.
            bool answered = sendAll(fd, "GET /status-json.xsl HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") &&
                            statusOf(readHead(fd, 2000)) == 200 &&
                            readRest(fd, 2000).find("\"location\":\"" + serverName() + "\"") != std::string::npos;
            ::close(fd);
            if (answered) return true;
        }
        usleep(20000);
    }
    return false;
}

// A small process that ends the server if this one dies without stopping it
// (a crashed or killed test), so that no daemon outlives its test. It waits
// on a pipe: a byte means "stopped properly", end of file means "gone".
void IcecastServer::startWatchdog() {
    int fds[2];
    // Close-on-exec keeps the write end out of programs this process starts; a copy held there
    // would hide its death from the watchdog.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t server = pid_;
    pid_t watchdog = fork();
    // The child first closes its own write end, or it would never see end of file. It then makes
    // only plain system calls, as the forked process may have had other threads holding locks, and
    // leaves through _exit so that the parent's exit handlers and buffered output are not run
    // twice.
    if (watchdog == 0) {
        ::close(fds[1]);
        char byte;
        ssize_t got;
        do {
            got = ::read(fds[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) kill(server, SIGKILL);
        _exit(0);
    }
    ::close(fds[0]);
    // Without a watchdog the server still runs; the members stay unset and stopWatchdog() has
    // nothing to do.
    if (watchdog < 0) {
        ::close(fds[1]);
        return;
    }
    watchdogPid_ = watchdog;
    watchdogPipe_ = fds[1];
}

void IcecastServer::stopWatchdog() {
    if (watchdogPid_ <= 0) return;
    char byte = 'q';
    // The byte must go out before the pipe is closed, or the watchdog would take the close for a
    // crash and kill the server.
    ssize_t ignored = ::write(watchdogPipe_, &byte, 1);
    (void)ignored;
    ::close(watchdogPipe_);
    int status;
    // Once the watchdog is reaped it can no longer signal the server's pid, which stop() is about
    // to release for reuse.
    waitpid(watchdogPid_, &status, 0);
    watchdogPid_ = -1;
    watchdogPipe_ = -1;
}

void IcecastServer::stop() {
    stopWatchdog();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        bool ended = false;
        // Up to 300 checks 10 ms apart give the daemon about 3 seconds to end by itself before
        // SIGKILL.
        for (int i = 0; i < 300 && !ended; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
            else usleep(10000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Comes after the daemon has ended, since it writes its logs there. With the name cleared, a
    // second stop() does nothing.
    removeTree(dir_);
    dir_.clear();
}

bool IcecastServer::updateTitle(const std::string& mount, const std::string& song, std::string* error) {
    int fd = connectLoopback(port_, 2000);
    if (fd < 0) {
        *error = "cannot reach the admin interface";
        return false;
    }
    // Both values are encoded because an "&" or a space in a title would otherwise break the query
    // or the request line.
    std::string request = "GET /admin/metadata?mount=" + urlEncode(mount) + "&mode=updinfo&song=" + urlEncode(song) +
                          " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                          basicCredentials(kAdminUser, kAdminPassword) + "\r\nUser-Agent: zorv-test\r\n\r\n";
    std::string head = sendAll(fd, request) ? readHead(fd, 3000) : std::string();
    ::close(fd);
    // A request that could not be sent leaves the head empty, hence status -1, and is reported
    // here too.
    if (statusOf(head) != 200) {
        *error = "metadata update refused: " + head;
        return false;
    }
    return true;
}

IcecastSource::~IcecastSource() { stop(); }

bool IcecastSource::start(unsigned short port, const std::string& mount, const std::vector<std::string>& headers,
                          std::string* error) {
    fd_ = connectLoopback(port, 2000);
    if (fd_ < 0) {
        *error = "source cannot connect";
        return false;
    }
    std::string request = "PUT " + mount + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Basic " + basicCredentials("source", IcecastServer::kSourcePassword) +
                          "\r\nUser-Agent: zorv-test-source\r\nContent-Type: audio/mpeg\r\n";
    // Extra headers are given without their line ends.
    for (const std::string& header : headers) request += header + "\r\n";
    // Asks the server to answer before any audio flows, so a refusal such as a wrong password is
    // seen here and not in the thread.
    request += "Expect: 100-continue\r\n\r\n";
    if (!sendAll(fd_, request)) {
        *error = "source request not sent";
        return false;
    }
    std::string head = readHead(fd_, 5000);
    int status = statusOf(head);
    if (status != 100 && status != 200) {
        *error = "source refused: " + head;
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void IcecastSource::run() {
    std::string block;
    size_t offset = 0;
    while (!stopping_.load()) {
        // The offset makes the blocks one continuous pattern, so a listener joining anywhere
        // receives a stretch of sent_.
        block = patternBytes(kBytesPerTick, 7, offset);
        // Noted before it goes out: a listener may have it back before
        // this thread is scheduled again.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_ += block;
        }
        if (!sendAll(fd_, block)) {
            failed_ = true;
            return;
        }
        offset += block.size();
        // Counts only blocks sent in full, so it can trail the size of sent_ by one block.
        sentCount_ = offset;
        usleep(10000);
    }
}

// The thread is joined before the descriptor is closed, or it could write to a number already
// reused. stopping_ stays set, so one object feeds one stream.
void IcecastSource::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns a copy, as the thread keeps appending; its last block may not have left yet.
std::string IcecastSource::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

unsigned short freeServerPort() { return freePort(); }

}  // namespace zorvtest
