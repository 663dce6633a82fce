// The library's own TLS floor, against an independent TLS server (openssl
// s_server) on a machine whose OpenSSL configuration lets everything
// through: security level 0 or 1, NULL ciphers, TLS 1.0. The zorv tool runs
// under that configuration as any program there would; whatever the server
// offers below the floor (a suite without encryption, a small RSA key, a
// SHA-1 or MD5 signature, a name only in the CN) is refused before a byte of
// the request goes out.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "icecast.h"
#include "net_fixture.h"
#include "program_run.h"
#include "temp_dir.h"
#include "tls_test_server.h"

namespace zorvtest {
namespace {

// What a machine may set for every program: level 0 (or 1), every suite
// including those without encryption, TLS 1.0 up.
std::string permissiveConfiguration(int securityLevel) {
    return "openssl_conf = openssl_init\n"
           "[openssl_init]\nssl_conf = ssl_section\n"
           "[ssl_section]\nsystem_default = system_default_section\n"
           "[system_default_section]\n"
           "CipherString = ALL:eNULL:@SECLEVEL=" +
           std::to_string(securityLevel) + "\nMinProtocol = TLSv1\n";
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// An openssl s_server on a free loopback port with the given certificate,
// key and further options, under the configuration file `configuration`.
// It prints what it receives from the client to its standard output.
class OpensslServer {
public:
    OpensslServer(const std::string& configuration, const TlsIdentity& identity,
                  const std::vector<std::string>& options)
        : outputPath_(scratch_.file("s_server.out")), errorPath_(scratch_.file("program.err")) {
        if (pipe2(input_, O_CLOEXEC) != 0) return;
        for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
            port_ = freeServerPort();
            std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                             "-cert", identity.certificate, "-key", identity.key};
            argv.insert(argv.end(), options.begin(), options.end());
            program_.reset(new RunningProgram(argv, {"OPENSSL_CONF=" + configuration}, scratch_.path(), input_[0],
                                              outputPath_));
            ready_ = waitForListening();
        }
    }
    ~OpensslServer() {
        program_.reset();
        for (int fd : input_) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool ready() const { return ready_; }
    std::string errors() const { return readText(errorPath_); }
    unsigned short port() const { return port_; }
    // Everything the server printed: its notes and what it received.
    std::string output() {
        if (program_) {
            program_->signal(SIGTERM);
            program_->finish(5000);
        }
        return readText(outputPath_);
    }

private:
    bool waitForListening() {
        for (int waited = 0; waited < 10000; waited += 10) {
            if (readText(outputPath_).find("ACCEPT") != std::string::npos) return true;
            // A port taken in the meantime: the server says so and ends.
            if (readText(errorPath_).find("rror") != std::string::npos) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir scratch_;
    std::string outputPath_;
    std::string errorPath_;
    int input_[2] = {-1, -1};
    unsigned short port_ = 0;
    bool ready_ = false;
    std::unique_ptr<RunningProgram> program_;
};

class TlsFloorTest : public ::testing::Test {
protected:
    // Server identities below the floor, by the CA the tests trust.
    void SetUp() override {
        const TestCertificates& certificates = sharedTestCertificates();
        ca_ = certificates.directory();
        ASSERT_TRUE(writeText(scratch.file("level0.cnf"), permissiveConfiguration(0)));
        ASSERT_TRUE(writeText(scratch.file("level1.cnf"), permissiveConfiguration(1)));
        ASSERT_TRUE(writeText(scratch.file("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                                           "basicConstraints=CA:FALSE\n"
                                                           "extendedKeyUsage=serverAuth\n"));
        for (const char* bits : {"512", "1024"}) {
            ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::string(bits) +
                            " -out rsa" + bits + ".key"));
            ASSERT_TRUE(sign("rsa" + std::string(bits), "rsa" + std::string(bits) + ".key", "sha256"));
        }
        for (const char* digest : {"sha1", "md5"}) ASSERT_TRUE(sign(digest, ca_ + "/server.key", digest));
    }

    bool run(const std::string& command) {
        std::string line = "cd '" + scratch.path() + "' && OPENSSL_CONF='" + scratch.file("level0.cnf") + "' " +
                           command + " >>openssl.log 2>&1";
        return system(line.c_str()) == 0;
    }

    bool sign(const std::string& name, const std::string& key, const std::string& digest) {
        return run("openssl req -new -key " + key + " -subj /CN=localhost -out " + name + ".csr") &&
               run("openssl x509 -req -in " + name + ".csr -CA '" + ca_ + "/ca.pem' -CAkey '" + ca_ +
                   "/ca.key' -CAcreateserial -CAserial ca.srl -days 2 -" + digest + " -extfile server.ext -out " +
                   name + ".pem");
    }

    TlsIdentity identity(const std::string& name, const std::string& key) {
        return {scratch.file(name + ".pem"), key};
    }

    TempDir scratch;
    std::string ca_;
};

TEST_F(TlsFloorTest, WeakServersAreRefusedWhateverTheMachineAllows) {
    const TestCertificates& certificates = sharedTestCertificates();
    struct Case {
        const char* name;
        TlsIdentity identity;
        std::vector<std::string> serverOptions;
        int securityLevel;
        int expected;        // the tool's error; 0 where the request goes out
        const char* reason;  // the words the tool gives for it
    };
    const Case cases[] = {
        {"a good server (the request goes out)", certificates.good, {}, 0, 0, ""},
        {"only NULL ciphers", certificates.good, {"-cipher", "NULL-SHA256:@SECLEVEL=0", "-tls1_2"}, 0, 52, ""},
        {"RSA-512", identity("rsa512", scratch.file("rsa512.key")), {"-tls1_2"}, 0, 53,
         "certificate key or signature too weak"},
        {"RSA-1024", identity("rsa1024", scratch.file("rsa1024.key")), {}, 1, 53,
         "certificate key or signature too weak"},
        {"a SHA-1 signature", identity("sha1", certificates.good.key), {}, 0, 53,
         "certificate key or signature too weak"},
        {"an MD5 signature", identity("md5", certificates.good.key), {}, 0, 53,
         "certificate key or signature too weak"},
        {"the name only in the CN", certificates.commonNameOnly, {}, 0, 53, "certificate names no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string configuration = scratch.file("level" + std::to_string(c.securityLevel) + ".cnf");
        OpensslServer peer(configuration, c.identity, c.serverOptions);
        ASSERT_TRUE(peer.ready()) << peer.errors();
        const std::string url = "https://localhost:" + std::to_string(peer.port()) + "/live";
        ProgramRun tool = runProgram({ZORV_TOOL_PATH, "stream", "--timeout", "1500", "--ca-file",
                                      certificates.caFile(), url},
                                     {"OPENSSL_CONF=" + configuration}, scratch.path());
        const std::string received = peer.output();
        EXPECT_EQ(1, tool.exitCode) << tool.err;
        if (c.expected == 0) {
            // The server sends no answer: the opening runs out of time after
            // the request went out.
            EXPECT_NE(std::string::npos, received.find("GET /live HTTP/1.1")) << received;
            EXPECT_NE(std::string::npos, tool.err.find("error 49")) << tool.err;
            continue;
        }
        EXPECT_NE(std::string::npos, tool.err.find("error " + std::to_string(c.expected))) << tool.err;
        EXPECT_NE(std::string::npos, tool.err.find(c.reason)) << tool.err;
        EXPECT_EQ(std::string::npos, received.find("GET")) << received;
        EXPECT_EQ(std::string::npos, received.find("Host:")) << received;
    }
}

}  // namespace
}  // namespace zorvtest
