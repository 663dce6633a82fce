// Bodies that the server cuts short of their known end, over plain TCP and
// over TLS (closed with close_notify, and by a bare TCP close that anyone on
// the path can cause): every byte that came is delivered, then the read
// fails with 49. A body of unknown length ends at the close as before.
#include <memory>
#include <string>

#include "net_fixture.h"
#include "tls_test_server.h"

namespace zorvtest {
namespace {

struct CutCase {
    const char* what;
    std::string head;   // the header lines after the status line
    std::string body;   // what the server sends of the body before it closes
    std::string sound;  // what reaches the reader
    int end;            // the result that ends reading
};

std::string chunk(const std::string& data) {
    char size[16];
    snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::vector<CutCase> cutCases() {
    const std::string sound = patternBytes(102400, 7);
    const std::string sent = sound.substr(0, 50000);
    return {
        {"length, cut", "Content-Length: 102400\r\n", sent, sent, ZORV_ERR_NET_SOCKET_ERROR},
        {"length, whole", "Content-Length: 102400\r\n", sound, sound, ZORV_ERR_FILE_EOF},
        {"chunked, cut inside a chunk", "Transfer-Encoding: chunked\r\n",
         chunk(sound.substr(0, 30000)) + "4e20\r\n" + sound.substr(30000, 20000 - 1), sound.substr(0, 49999),
         ZORV_ERR_NET_SOCKET_ERROR},
        {"chunked, no last chunk", "Transfer-Encoding: chunked\r\n", chunk(sent), sent, ZORV_ERR_NET_SOCKET_ERROR},
        {"chunked, whole", "Transfer-Encoding: chunked\r\n", chunk(sent) + "0\r\n\r\n", sent, ZORV_ERR_FILE_EOF},
        {"unknown length", "", sent, sent, ZORV_ERR_FILE_EOF},
    };
}

enum class Carrier { Tcp, TlsWithCloseNotify, TlsBareClose };

class CutBodyTest : public NetFileTest, public ::testing::WithParamInterface<Carrier> {
protected:
    // Generous: a handshake under memcheck takes a good part of a second.
    CutBodyTest() {
        ZORV_Net_SetTimeout(8000);
        ZORV_Net_SetTrustAnchor(sharedTestCertificates().caFile().c_str());
    }
    ~CutBodyTest() override { ZORV_Net_SetTrustAnchor(""); }

    std::string urlFor(const std::string& path) {
        if (GetParam() == Carrier::Tcp) return server.url(path);
        TlsFrontOptions options;
        options.identity = sharedTestCertificates().good;
        options.closeNotify = GetParam() == Carrier::TlsWithCloseNotify;
        front_.reset(new TlsFront(server.port(), options));
        EXPECT_TRUE(front_->ok());
        return "https://" + front_->hostPort() + path;
    }

    std::unique_ptr<TlsFront> front_;
};

TEST_P(CutBodyTest, EveryByteThatCameIsDeliveredThenACutFails) {
    for (const CutCase& c : cutCases()) {
        SCOPED_TRACE(c.what);
        server.add(ServerScript().send("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body).close());
        ASSERT_EQ(ZORV_OK, openUrl(urlFor("/cut")));
        int result = 0;
        const std::string got = readAll(&result, 4096);
        EXPECT_TRUE(got == c.sound) << got.size() << " of " << c.sound.size() << " bytes";
        EXPECT_EQ(c.end, result);
        file.close();
    }
}

INSTANTIATE_TEST_SUITE_P(Carriers, CutBodyTest,
                         ::testing::Values(Carrier::Tcp, Carrier::TlsWithCloseNotify, Carrier::TlsBareClose));

}  // namespace
}  // namespace zorvtest
