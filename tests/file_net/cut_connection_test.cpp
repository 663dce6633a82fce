// Connections cut under a stream on cue, by a relay between the stream file
// and the loopback server: a clean close, a reset and a stall each end the
// stream the way the reader can tell apart.
#include <gtest/gtest.h>

#include <string>

#include "cutting_proxy.h"
#include "net_fixture.h"

namespace {

using zorvtest::CuttingProxy;

const std::string kSound = zorvtest::patternBytes(200000, 3);
const std::string kHead = zorvtest::responseHead("ICY 200 OK", {"icy-name: Relay"});

class CutConnectionTest : public zorvtest::NetFileTest {
protected:
    CutConnectionTest() : proxy(server.port()) {
        server.add(zorvtest::ServerScript().send(kHead + kSound).close());
    }

    CuttingProxy proxy;
};

TEST_F(CutConnectionTest, RelaysTheWholeStreamWithoutACue) {
    ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/live")));
    int result = -1;
    EXPECT_EQ(kSound, readAll(&result));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(kHead + kSound, proxy.forwarded(0));
}

TEST_F(CutConnectionTest, EachCutEndsTheStreamItsOwnWay) {
    const struct {
        CuttingProxy::Cut cut;
        int result;  // of the read that meets the cut
    } cases[] = {
        {CuttingProxy::Cut::Close, ZORV_ERR_FILE_EOF},  // the end of a stream of unknown length
        {CuttingProxy::Cut::Reset, ZORV_ERR_NET_SOCKET_ERROR},
        {CuttingProxy::Cut::Stall, ZORV_ERR_NET_SOCKET_ERROR},  // after the time-out
    };
    ZORV_Net_SetTimeout(300);
    const long long cutAt = static_cast<long long>(kHead.size()) + 50000;
    int index = 0;
    for (const auto& c : cases) {
        server.add(zorvtest::ServerScript().send(kHead + kSound).close());
        proxy.cue(c.cut, cutAt);
        ASSERT_EQ(ZORV_OK, openUrl(proxy.url("/live"))) << index;
        int result = -1;
        std::string got = readAll(&result);
        EXPECT_EQ(c.result, result) << index;
        EXPECT_EQ(kSound.substr(0, 50000), got.substr(0, 50000)) << index;
        EXPECT_LE(got.size(), 50000u) << index;
        EXPECT_EQ(static_cast<size_t>(cutAt), proxy.forwarded(index).size()) << index;
        file.close();
        proxy.releaseStalls();
        index++;
    }
}

}  // namespace
