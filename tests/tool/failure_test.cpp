// Failures of the operation itself: exit code 1 and one line on standard
// error that names the operation, what it was done on and why (the library's
// result code and its meaning, or the system's reason). Passwords given in
// URLs and proxies never show, whatever goes wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "cd_sim/sim_client.h"
#include "http_test_server.h"
#include "tool_run.h"

namespace tooltest {
namespace {

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    bool ok() const { return port_ != 0; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

class Failure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::ofstream(dir_.file("notes.txt")) << "not a sound at all, just some text long enough to be read\n";
        std::ofstream(dir_.file("disc")) << zorvcdsim::discConfig("cdrom", {0, 300}, 1100);
    }

    // The one line a failing run prints, after checking its exit code.
    std::string failureLine(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const ProgramRun run = runZorv(dir_, args, env);
        EXPECT_TRUE(run.started);
        EXPECT_EQ(1, run.exitCode) << shown(args) << "\n" << run.err;
        const std::vector<std::string> err = lines(run.err);
        EXPECT_EQ(1u, err.size()) << shown(args) << "\n" << run.err;
        return err.empty() ? std::string() : err.back();
    }

    std::vector<std::string> drive() const { return zorvtest::simulatedDriveEnv(ZORV_CDSIM_PATH, dir_.file("disc")); }

    TempDir dir_;
};

TEST_F(Failure, ExitOneWithTheOperationTheObjectAndTheReason) {
    const std::string sample = samplePath(), missing = dir_.file("missing.aiff"), notes = dir_.file("notes.txt");
    const std::string here = dir_.path(), out = dir_.file("out.wav"), nowhere = dir_.file("no-dir/out.wav");
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool simulatedDrive;
    };
    const Case cases[] = {
        {{"info", missing}, "zorv: info: cannot open '" + missing + "': error 22 (file not found)", false},
        {{"info", notes}, "zorv: info: cannot open the sound in '" + notes + "': error 24 (unsupported or malformed format)",
         false},
        {{"decode", missing, out}, "zorv: decode: cannot open '" + missing + "': error 22 (file not found)", false},
        {{"decode", notes, out},
         "zorv: decode: cannot open the sound in '" + notes + "': error 24 (unsupported or malformed format)", false},
        {{"decode", sample, here}, "zorv: decode: cannot create '" + here + "': Is a directory", false},
        {{"decode", sample, nowhere}, "zorv: decode: cannot create '" + nowhere + "': No such file or directory", false},
        {{"decode", sample, "/dev/full"}, "zorv: decode: cannot write '/dev/full': No space left on device", false},
        {{"decode", "--raw", sample, "/dev/full"}, "zorv: decode: cannot write '/dev/full': No space left on device", false},
        {{"stream", "http://127.0.0.1:1/", "--out", here}, "zorv: stream: cannot create '" + here + "': Is a directory",
         false},
        {{"cd", "rip", "/dev/cdrom", "1", nowhere}, "zorv: cd: cannot create '" + nowhere + "': No such file or directory",
         true},
        {{"cd", "rip", "/dev/cdrom", "1", "/dev/full"}, "zorv: cd: cannot write '/dev/full': No space left on device", true},
        {{"cd", "rip", "/dev/cdrom", "3", out},
         "zorv: cd: the disc in '/dev/cdrom' has 2 tracks: there is no track 3", true},
        {{"cd", "toc", "/dev/cdrom7"}, "zorv: cd: cannot open the CD in '/dev/cdrom7': error 5 (no such CD device)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        EXPECT_EQ(c.line, failureLine(c.args, c.simulatedDrive ? drive() : std::vector<std::string>()));
    }
}

TEST_F(Failure, APlugInThatCannotBeLoadedIsNamed) {
    const std::string missing = dir_.file("missing.so"), notLibrary = samplePath();
    const std::string tail = ": error 22 (file not found)";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"describe", missing}, {"describe", notLibrary}}) {
        const std::string line = failureLine(args);
        EXPECT_EQ(0u, line.find("zorv: describe: cannot load the plug-in '" + args[1] + "' (")) << line;
        EXPECT_EQ(line.size() - tail.size(), line.rfind(tail)) << line;
    }
    // ZORV_PLUGIN picks the library for every command that loads one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"describe"}, {"info", samplePath()}, {"decode", samplePath(), dir_.file("o.wav")}}) {
        const std::string line = failureLine(args, {"ZORV_PLUGIN=" + missing});
        EXPECT_EQ(0u, line.find("zorv: " + args[0] + ": cannot load the plug-in '" + missing + "' (")) << line;
    }
}

TEST_F(Failure, OutputThatCannotBeWrittenFailsEvenForHelp) {
    const ProgramRun run = zorvtest::runProgram({"sh", "-c", "exec \"$0\" --help >/dev/full", ZORV_TOOL_PATH}, {},
                                                dir_.path());
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: cannot write the standard output: No space left on device\n", run.err);
}

TEST_F(Failure, StreamOutputThatCannotBeWrittenIsNamed) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" +
                                             std::string(256 * 1024, 'x')));
    EXPECT_EQ("zorv: stream: cannot write '/dev/full': No space left on device",
              failureLine({"stream", server.url("/live"), "--out", "/dev/full"}));
}

// Every message a password could reach, with the password in the forms a
// user may give it.
TEST_F(Failure, PasswordsInUrlsAndProxiesNeverShow) {
    RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    const std::string secret = "s3cr3t";
    const std::string at = refusing.hostPort();
    struct Case {
        std::vector<std::string> args;
        std::string shownAs;   // the masked form the message gives
        int exitCode;
    };
    const Case cases[] = {
        {{"stream", "http://listener:" + secret + "@" + at + "/live"}, "'http://listener:***@" + at + "/live'", 1},
        {{"stream", "http://radio.invalid/live", "--proxy", "user:" + secret + "@" + at}, "proxy 'user:***@" + at + "'",
         1},
        // Longer than the library's proxy-authorisation area: refused at once.
        {{"stream", "http://radio.invalid/live", "--proxy", "user:" + secret + std::string(4000, 'p') + "@" + at},
         "'user:***@" + at + "'", 1},
        {{"stream", "http://127.0.0.1:1/", "http://u:" + secret + "@host/"}, "'http://u:***@host/'", 2},
        {{"stream", "http://127.0.0.1:1/", "http://u:p@" + secret + "@host/x"}, "'http://u:***@host/x'", 2},
        {{"stream", "http://127.0.0.1:1/", "http://u:pa/" + secret + "@host/x"}, "'http://u:***@host/x'", 2},
        {{"stream", "http://127.0.0.1:1/", "u:" + secret + "@host"}, "'u:***@host'", 2},
        {{"stream", "--u:" + secret + "@host"}, "'--u:***@host'", 2},
        {{"decode", "http://u:" + secret + "@host/a.aiff", dir_.file("o.wav")}, "'http://u:***@host/a.aiff'", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const ProgramRun run = runZorv(dir_, c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find(secret)) << run.err;
        EXPECT_EQ(std::string::npos, run.out.find(secret)) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.shownAs)) << run.err;
    }
}

TEST_F(Failure, AStreamThatPlaysShowsItsUrlWithoutThePassword) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nicy-name: Masked\r\n\r\n" + std::string(1000, 'x')));
    const ProgramRun run = runZorv(dir_, {"stream", "http://dj:hunter2@" + server.hostPort() + "/live"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(0u, run.out.find("stream: http://dj:***@" + server.hostPort() + "/live (status 200)\n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("hunter2")) << run.out;
    EXPECT_EQ(std::string::npos, run.err.find("hunter2")) << run.err;
}

}  // namespace
}  // namespace tooltest
