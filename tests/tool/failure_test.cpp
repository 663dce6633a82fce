// Failures of the operation itself: exit code 1 and one line on standard
// error that names the operation, what it was done on and why (the library's
// result code and its meaning, or the system's reason). Passwords given in
// URLs and proxies never show, whatever goes wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "aiff_writer.h"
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
        {{"decode", sample, here}, "zorv: decode: cannot create '" + here + "': is a directory", false},
        {{"decode", sample, nowhere}, "zorv: decode: cannot create '" + nowhere + "': no such file or directory", false},
        {{"decode", sample, "/dev/full"}, "zorv: decode: cannot write '/dev/full': no space left on device", false},
        {{"decode", "--raw", sample, "/dev/full"}, "zorv: decode: cannot write '/dev/full': no space left on device", false},
        {{"stream", "http://127.0.0.1:1/", "--out", here}, "zorv: stream: cannot create '" + here + "': is a directory",
         false},
        {{"cd", "rip", "/dev/cdrom", "1", nowhere}, "zorv: cd: cannot create '" + nowhere + "': no such file or directory",
         true},
        {{"cd", "rip", "/dev/cdrom", "1", "/dev/full"}, "zorv: cd: cannot write '/dev/full': no space left on device", true},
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

// The cause in the user's words, whatever refused: the system, the network,
// a server, the URL's scheme, the disc.
TEST_F(Failure, TheCauseIsNamed) {
    RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    const std::string here = dir_.path();
    const std::string refused = "http://" + refusing.hostPort() + "/a.aiff";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        const char* reply;   // the loopback server's answer, or null
        bool simulatedDrive;
    };
    const std::string missingPage = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string forbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
    const Case cases[] = {
        {{"info", here}, "zorv: info: cannot open '" + here + "': is a directory", nullptr, false},
        {{"decode", here, dir_.file("o.wav")}, "zorv: decode: cannot open '" + here + "': is a directory", nullptr, false},
        {{"info", refused}, "zorv: info: cannot open '" + refused + "': error 55 (connection refused)", nullptr, false},
        {{"stream", refused}, "zorv: stream: cannot open '" + refused + "': error 55 (connection refused)", nullptr,
         false},
        {{"info", server.url("/gone.aiff")},
         "zorv: info: cannot open '" + server.url("/gone.aiff") + "': error 22 (file not found); HTTP 404 Not Found",
         missingPage.c_str(), false},
        {{"stream", server.url("/live")},
         "zorv: stream: cannot open '" + server.url("/live") + "': error 26 (access refused); HTTP 403 Forbidden",
         forbidden.c_str(), false},
        {{"info", "ftp://127.0.0.1/a.aiff"},
         "zorv: info: cannot open 'ftp://127.0.0.1/a.aiff': error 32 (unsupported protocol); the URL scheme 'ftp' is"
         " not supported: give an http:// or https:// URL",
         nullptr, false},
        {{"info", "http://no-such-host.invalid/a.aiff"},
         "zorv: info: cannot open 'http://no-such-host.invalid/a.aiff': error 50 (host name not found)", nullptr, false},
        {{"cd", "rip", "/dev/cdrom", "3", dir_.file("t.wav")},
         "zorv: cd: the disc in '/dev/cdrom' has 2 tracks: there is no track 3", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        if (c.reply) server.add(zorvtest::ServerScript().send(c.reply));
        EXPECT_EQ(c.line, failureLine(c.args, c.simulatedDrive ? drive() : std::vector<std::string>()));
    }
    // Upper-case schemes are URLs too.
    const zorvtest::aiff::Bytes aiff = zorvtest::aiff::AiffWriter().comm(1, 10, 16, 8000).ssnd(
        zorvtest::aiff::Bytes(20, 1)).bytes();
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\n\r\n" + std::string(aiff.begin(), aiff.end())));
    std::string upper = server.url("/a.aiff");
    upper.replace(0, 4, "HTTP");
    ProgramRun run = runZorv(dir_, {"info", upper});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("frames:      10\n")) << run.out;
    // Permission, for a user the file is closed to (root reads everything).
    const std::string closed = dir_.file("closed.aiff");
    std::ofstream(closed) << "FORM";
    chmod(closed.c_str(), 0);
    chmod(dir_.path().c_str(), 0755);
    // Only where that user can run the tool at all: setpriv needs root, and
    // a build folder inside a directory closed to others (a private
    // temporary directory) hides the tool's library from that user.
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               ZORV_TOOL_PATH};
    std::vector<std::string> version = asNobody;
    version.push_back("--version");
    run = zorvtest::runProgram(version, {}, dir_.path());
    if (run.started && run.exitCode == 0) {
        std::vector<std::string> info = asNobody;
        info.insert(info.end(), {"info", closed});
        run = zorvtest::runProgram(info, {}, dir_.path());
        EXPECT_EQ(1, run.exitCode);
        EXPECT_EQ("zorv: info: cannot open '" + closed + "': permission denied\n", run.err);
    } else {
        std::cout << "[ note ] the permission case needs a user other than the owner to run the tool; "
                     "here it cannot: "
                  << run.err;
    }
}

TEST_F(Failure, OutputThatCannotBeWrittenFailsEvenForHelp) {
    const ProgramRun run = zorvtest::runProgram({"sh", "-c", "exec \"$0\" --help >/dev/full", ZORV_TOOL_PATH}, {},
                                                dir_.path());
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: cannot write the standard output: no space left on device\n", run.err);
}

TEST_F(Failure, StreamOutputThatCannotBeWrittenIsNamed) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" +
                                             std::string(256 * 1024, 'x')));
    EXPECT_EQ("zorv: stream: cannot write '/dev/full': no space left on device",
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
    const ProgramRun run = runZorv(dir_, {"stream", "--no-reconnect", "http://dj:hunter2@" + server.hostPort() + "/live"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(0u, run.out.find("stream: http://dj:***@" + server.hostPort() + "/live (status 200)\n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("hunter2")) << run.out;
    EXPECT_EQ(std::string::npos, run.err.find("hunter2")) << run.err;
}

}  // namespace
}  // namespace tooltest
