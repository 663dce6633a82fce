// The plug-in on a machine without a usable OpenSSL: the zorv tool run with a
// private library path whose libssl.so.3 and libcrypto.so.3 are empty
// stand-ins (the dynamic loader finds them before the system's). Files and
// plain streams play; an https stream gives 51 without touching the network.
#include <unistd.h>

#include "net_fixture.h"
#include "program_run.h"
#include "temp_dir.h"
#include "tls_test_server.h"

namespace zorvtest {
namespace {

class WithoutOpenSslTest : public ::testing::Test {
protected:
    ProgramRun tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {ZORV_TOOL_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return runProgram(argv, {std::string("LD_LIBRARY_PATH=") + ZORV_TEST_NO_OPENSSL_DIR}, scratch.path());
    }

    TempDir scratch;
    HttpTestServer server;
};

TEST_F(WithoutOpenSslTest, FilesAndPlainStreamsPlayAndHttpsGives51) {
    ProgramRun info = tool({"info", std::string(ZORV_TEST_SOURCE_DIR) + "/samples/chord.aiff"});
    EXPECT_EQ(0, info.exitCode) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("sample rate: 44100 Hz")) << info.out;

    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 5000"}) + patternBytes(5000)));
    ProgramRun plain = tool({"stream", server.url("/live")});
    EXPECT_EQ(0, plain.exitCode) << plain.err;
    EXPECT_NE(std::string::npos, (plain.out + plain.err).find("received 5000 bytes")) << plain.out << plain.err;

    // A TLS server that would answer: the stream never gets as far as a
    // connection to it.
    TestCertificates certificates;
    std::string error;
    ASSERT_TRUE(certificates.make(&error)) << error;
    TlsFrontOptions options;
    options.identity = certificates.good;
    TlsFront front(server.port(), options);
    ProgramRun secure = tool({"stream", front.url("/live")});
    EXPECT_EQ(1, secure.exitCode);
    EXPECT_NE(std::string::npos, secure.err.find("error 51")) << secure.err;
    EXPECT_EQ(0, front.connections());
}

}  // namespace
}  // namespace zorvtest
