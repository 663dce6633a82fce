// The progress line as a terminal shows it: the whole it counts to comes
// from the header, for a stream too, and from the response's length when the
// header gives none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "aiff_writer.h"
#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

extern char** environ;

namespace tooltest {
namespace {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

struct TerminalRun {
    int exitCode = -1;
    std::string shown;   // what the terminal on standard error received
};

// Runs the tool with standard error on a terminal 100 columns wide and
// standard input from `inputFd` (-1: /dev/null).
TerminalRun runOnTerminal(const std::vector<std::string>& args, int inputFd = -1) {
    TerminalRun run;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 20;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
    std::vector<std::string> argv = {ZORV_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = 0;
    const bool started = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (inputFd >= 0) close(inputFd);
    char buffer[4096];
    for (;;) {
        pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, 20000) <= 0) break;   // bounded: the runs take milliseconds
        const ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) break;
        run.shown.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    if (!started) return run;
    int status = 0;
    bool ended = false;
    for (int waited = 0; !ended && waited < 10000; waited += 5) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(5000);
    }
    if (!ended) {
        kill(pid, SIGKILL);   // a hang is a failure, not a wait
        waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// The last drawing of the progress line.
std::string lastDrawing(const std::string& shown) {
    const size_t end = shown.rfind("\033[K");
    const size_t start = end == std::string::npos ? std::string::npos : shown.rfind('\r', end);
    return start == std::string::npos ? std::string() : shown.substr(start + 1, end - start - 1);
}


TEST(Progress, AStreamCountsToTheHeadersLength) {
    const Bytes samples = zorvtest::aiff::patternSamples(16, 2, 100000);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));   // the tool must not hold the writing end
    const std::string aiff = asText(AiffWriter().comm(2, 100000, 16, 44100).ssnd(samples).bytes());
    std::thread writer([&] {
        size_t done = 0;
        while (done < aiff.size()) {
            const ssize_t n = write(fds[1], aiff.data() + done, aiff.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    const TerminalRun run = runOnTerminal({"decode", "-", dir.file("out.wav")}, fds[0]);
    writer.join();
    EXPECT_EQ(0, run.exitCode) << run.shown;
    EXPECT_NE(std::string::npos, lastDrawing(run.shown).find("] 100%  390.6 KiB of 390.6 KiB  ")) << run.shown;
}

TEST(Progress, AHeaderWithoutALengthCountsToTheResponsesLength) {
    const Bytes samples = zorvtest::aiff::patternSamples(16, 2, 100000);
    // What a writer that cannot seek back leaves: placeholder sizes.
    const std::string aiff =
        asText(AiffWriter().comm(2, 0, 16, 44100).ssnd(samples).withSize(0xFFFFFFFFu).formSize(0xFFFFFFFFu).bytes());
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(aiff.size()) +
                                             "\r\n\r\n" + aiff));
    TempDir dir;
    const TerminalRun run = runOnTerminal({"decode", server.url("/song.aiff"), dir.file("out.wav")});
    EXPECT_EQ(0, run.exitCode) << run.shown;
    EXPECT_NE(std::string::npos, lastDrawing(run.shown).find("] 100%  390.6 KiB of 390.6 KiB  ")) << run.shown;
    EXPECT_TRUE(asText(zorvtest::aiff::reverseEachSample(samples, 2)) == parseWav(readAll(dir.file("out.wav"))).data);
}

}  // namespace
}  // namespace tooltest
