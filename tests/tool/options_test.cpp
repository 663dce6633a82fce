// One way of giving options for every command: short options bundle, a long
// option may be shortened to a unique prefix, -o/--out names the output,
// -v/--verbose and --version are there after every command, and every
// command that takes a URL takes the network options.
#include <gtest/gtest.h>

#include "aiff_writer.h"
#include "http_test_server.h"
#include "tls_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

// Runs one decode written in five ways and requires identical output, so the options differ in
// spelling and position but not in effect. The first form's bytes serve as the reference for the
// rest.
TEST(Options, EveryFormOfTheSameCommandLineDoesTheSame) {
    TempDir dir;
    const std::string in = samplePath();
    const std::string out = dir.file("a.raw");
    // In "-qo" the q is a plain flag and o takes a value, either the next argument or the rest of
    // the same word. Prefixes such as --ra, --sta and --ou work while just one option of decode
    // begins that way, so a new option can make one of them ambiguous. The "--" ends the options.
    const std::vector<std::vector<std::string>> forms = {
        {"decode", "--quiet", "--raw", "--start", "100", in, out},
        {"decode", "-q", "--raw", "--start=100", "-o", out, in},
        {"decode", "-qo", out, "--raw", "--start", "100", in},
        {"decode", "-qo" + out, "--ra", "--sta=100", in},
        {"decode", "--qui", "--ou=" + out, "--st", "100", "--", in},
    };
    std::string first;
    for (const std::vector<std::string>& args : forms) {
        SCOPED_TRACE(shown(args));
        const ProgramRun run = runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ("", run.err);
        const std::string raw = readAll(out);
        // The sample holds 88200 bytes in frames of 4, so starting at frame 100 leaves out 400 and
        // gives 87800.
        EXPECT_EQ(88200u - 400u, raw.size());
        if (first.empty()) first = raw;
        EXPECT_TRUE(first == raw);
        // All forms write to the same path. Removing the file keeps a form that writes nothing
        // from passing on the output of the one before it.
        unlink(out.c_str());
    }
}

TEST(Options, HelpVersionAndVerboseAfterEveryCommand) {
    TempDir dir;
    // The reference is what the tool itself prints, so a new version number needs no change here.
    const std::string version = runZorv(dir, {"--version"}).out;
    ASSERT_EQ(0u, version.find("zorv "));
    struct Case {
        std::vector<std::string> args;
        std::string out;   // "help:CMD" for that command's help, "version" for the version
    };
    // Help and version must win over everything else on the line: the files named do not exist,
    // and the stream URL needs no server. A subcommand such as "cd rip" shows the help of cd as a
    // whole.
    const Case cases[] = {
        {{"decode", "-qh"}, "help:decode"},
        {{"info", "--he"}, "help:info"},
        {{"stream", "-vh", "http://127.0.0.1:1/"}, "help:stream"},
        {{"cd", "rip", "-qh"}, "help:cd"},
        {{"describe", "--version"}, "version"},
        {{"decode", "--versi", "x.aiff", "y.wav"}, "version"},   // nothing is opened
        {{"info", "--version", "x.aiff"}, "version"},
        {{"stream", "--version"}, "version"},
        {{"cd", "--version"}, "version"},
        {{"cd", "toc", "--version"}, "version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const ProgramRun run = runZorv(dir, c.args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ("", run.err);
        // substr(5) drops the five characters of "help:", leaving the command name to pass to the
        // help command.
        const std::string wanted =
            c.out == "version" ? version : runZorv(dir, {"help", c.out.substr(5)}).out;
        EXPECT_EQ(wanted, run.out);
    }
    // "--ver" begins both --version and --verbose and is refused, while "--versi" in the table
    // above fits only one of them.
    ProgramRun run = runZorv(dir, {"decode", "--ver", samplePath(), "y.wav"});
    EXPECT_EQ(2, run.exitCode);
    EXPECT_EQ("zorv: decode: ambiguous option '--ver': --version or --verbose\nsee 'zorv decode --help'\n", run.err);
    run = runZorv(dir, {"decode", "-qx", samplePath(), "y.wav"});
    EXPECT_EQ(2, run.exitCode);
    // For a bundle, the message names the unknown letter as well as the word it stood in.
    EXPECT_EQ("zorv: decode: unknown option '-x in -qx'\nsee 'zorv decode --help'\n", run.err);

    // -v says what was done.
    run = runZorv(dir, {"decode", "-v", "--frames", "10", samplePath(), dir.file("v.wav")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("decoded 10 frames (0.000 s, 40 bytes) from '" + samplePath() + "' to '" + dir.file("v.wav") +
                  "' as WAV\n",
              run.out);
    run = runZorv(dir, {"describe", "-v"});
    EXPECT_NE(std::string::npos, run.out.find("\nlibrary:     ")) << run.out;
    run = runZorv(dir, {"info", "--verbose", samplePath()});
    // The note from info goes to standard error, unlike decode's summary, which is checked on
    // standard output.
    EXPECT_EQ("zorv: info: note: opening '" + samplePath() + "'\n", run.err);
}

TEST(Options, InfoAndDecodeTakeTheNetworkOptions) {
    const Bytes sound = zorvtest::aiff::patternSamples(16, 1, 1000);
    const Bytes aiff = AiffWriter().comm(1, 1000, 16, 8000).ssnd(sound).bytes();
    // Built from iterators, the string keeps zero bytes, and its size is right for Content-Length.
    const std::string body(aiff.begin(), aiff.end());
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    zorvtest::HttpTestServer proxy;
    ASSERT_TRUE(proxy.ok());
    TempDir dir;
    // The server plays the proxy: the request names the whole URL.
    int index = 0;
    for (const std::string& command : {std::string("info"), std::string("decode")}) {
        SCOPED_TRACE(command);
        // The reply must be queued before the tool runs, since the run is over by the time runZorv
        // returns.
        proxy.add(zorvtest::ServerScript().send(reply));
        // Names under .invalid are reserved and never resolve, so the sound can be reached only
        // through the proxy.
        std::vector<std::string> args = {command, "--proxy", proxy.hostPort(), "--timeout", "4000",
                                         "http://sound.invalid/a.aiff"};
        if (command == "decode") args.push_back(dir.file("p.raw"));
        const ProgramRun run = runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ(0u, proxy.request(index).find("GET http://sound.invalid/a.aiff HTTP/1.")) << proxy.request(index);
        index++;
    }
    const Bytes decoded = zorvtest::aiff::reverseEachSample(sound, 2);
    EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == readAll(dir.file("p.raw")));
    // Over https: the CA file makes the server's certificate trusted, for
    // decode and info alike; without it the opening is refused.
    zorvtest::HttpTestServer backend;
    ASSERT_TRUE(backend.ok());
    zorvtest::TlsFrontOptions tls;
    tls.identity = zorvtest::sharedTestCertificates().good;
    zorvtest::TlsFront front(backend.port(), tls);
    ASSERT_TRUE(front.ok());
    const std::string url = "https://" + front.hostPort() + "/a.aiff";
    for (const std::string& command : {std::string("decode"), std::string("info")}) {
        SCOPED_TRACE(command);
        backend.add(zorvtest::ServerScript().send(reply));
        std::vector<std::string> args = {command, "--timeout", "8000", "--ca-file",
                                         zorvtest::sharedTestCertificates().caFile(), url};
        if (command == "decode") args.push_back(dir.file("tls.raw"));
        const ProgramRun run = runZorv(dir, args);
        EXPECT_EQ(0, run.exitCode) << run.err;
    }
    EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == readAll(dir.file("tls.raw")));
    // No reply is queued at the backend for this run: without the CA file the opening must fail
    // with error 53 before any sound is fetched.
    ProgramRun run = runZorv(dir, {"info", "--timeout", "8000", url});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(": error 53 (")) << run.err;
    // A CA file that cannot be read fails the https opening too.
    run = runZorv(dir, {"info", "--ca-file", dir.file("none.pem"), url});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(": error 53 (")) << run.err;
}

}  // namespace
}  // namespace tooltest
