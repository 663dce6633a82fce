// A real station that goes away and comes back: Icecast 2 on loopback, a
// relay of the tests' own between it and the stream file. The source client
// disconnects and a new one comes, and then Icecast itself is restarted on
// the same port. With reconnecting on, the stream file keeps delivering on
// the same file object, every sound byte the relay forwarded arriving once
// and in order, the titles of the new source showing; with it off the
// stream ends where the first connection ends.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "cutting_proxy.h"
#include "icecast.h"
#include "net_fixture.h"

namespace zorvtest {
namespace {

using Clock = std::chrono::steady_clock;

bool runningInCi() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// The sound of one relayed connection: nothing unless its status was 200;
// the head and the metadata blocks taken off.
std::string soundOf(const std::string& response, unsigned interval) {
    if (response.compare(0, response.find("\r\n"), "HTTP/1.0 200 OK") != 0) return "";
    return soundOfResponse(response, interval);
}

const std::vector<std::string> kSourceHeaders = {"Ice-Name: Loop Radio", "Ice-Public: 0", "Ice-Bitrate: 128"};

class IcecastReconnectTest : public NetFileTest {
protected:
    void SetUp() override {
        if (!IcecastServer::binaryPresent()) {
            if (runningInCi()) FAIL() << IcecastServer::kBinary << " is missing (install the icecast2 package)";
            GTEST_SKIP() << IcecastServer::kBinary << " is not installed";
        }
        std::string error;
        ASSERT_TRUE(icecast.start(&error)) << error;
        proxy.reset(new CuttingProxy(icecast.port()));
        startSource();
        ZORV_Net_SetTimeout(3000);
    }
    void TearDown() override {
        file.close();
        ZORV_Net_SetReconnect(0, 8000);
        source.reset();
        proxy.reset();
        icecast.stop();
    }

    // A new source client feeds the mount. A server that has just come up
    // may still drop a source it accepted; such a source is started again,
    // and the wait for its first bytes is bounded.
    void startSource() {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::string error;
            source.reset(new IcecastSource());
            ASSERT_TRUE(source->start(icecast.port(), kMount, kSourceHeaders, &error)) << error << icecast.errorLog();
            Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
            while (source->sentCount() < 40000 && !source->failed() && Clock::now() < deadline) usleep(10000);
            if (source->sentCount() >= 40000) return;
            usleep(200000);
        }
        FAIL() << "no source could feed the mount: " << icecast.errorLog();
    }

    // Reads until `bytes` more sound bytes came, a read failed or 30 s passed.
    int readMore(size_t bytes, std::string* sound) {
        std::vector<char> buffer(4096);
        size_t goal = sound->size() + bytes;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (sound->size() < goal && Clock::now() < deadline) {
            unsigned int got = 0;
            int result = file.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got);
            sound->append(buffer.data(), got);
            if (result != ZORV_OK) return result;
        }
        return sound->size() >= goal ? ZORV_OK : -1;
    }

    std::string relayedSound() const {
        std::string all;
        for (int i = 0; i < proxy->connections(); i++) all += soundOf(proxy->forwarded(i), 16000);
        return all;
    }

    static constexpr const char* kMount = "/loop.mp3";
    IcecastServer icecast;
    std::unique_ptr<IcecastSource> source;
    std::unique_ptr<CuttingProxy> proxy;
};

TEST_F(IcecastReconnectTest, StationKeepsPlayingThroughALostSourceAndARestart) {
    ZORV_Net_SetReconnect(30, 500);
    std::string error;
    ASSERT_TRUE(icecast.updateTitle(kMount, "First Artist - First Song", &error)) << error;
    ASSERT_EQ(ZORV_OK, openUrl(proxy->url(kMount))) << icecast.errorLog();
    std::string sound;
    ASSERT_EQ(ZORV_OK, readMore(100000, &sound));
    EXPECT_EQ("First Song", tagText(tags(), "TITLE"));

    // The source goes; a new one comes a second later.
    source.reset();
    usleep(1000 * 1000);
    startSource();
    ASSERT_TRUE(icecast.updateTitle(kMount, "Second Artist - Second Song", &error)) << error;
    ASSERT_EQ(ZORV_OK, readMore(200000, &sound));
    EXPECT_EQ("Second Song", tagText(tags(), "TITLE"));
    int afterSource = std::atoi(tagText(tags(), "RECONNECTS").c_str());
    EXPECT_GE(afterSource, 1);

    // The server itself restarts on the same port; its sources come back.
    source.reset();
    ASSERT_TRUE(icecast.restart(&error)) << error;
    startSource();
    ASSERT_TRUE(icecast.updateTitle(kMount, "Third Artist - Third Song", &error)) << error;
    ASSERT_EQ(ZORV_OK, readMore(200000, &sound));
    EXPECT_EQ("Third Song", tagText(tags(), "TITLE"));
    EXPECT_GT(std::atoi(tagText(tags(), "RECONNECTS").c_str()), afterSource);

    // Every sound byte that reached the stream file's connections came out,
    // once and in order; nothing else did.
    file.close();
    ASSERT_TRUE(proxy->waitEnded(proxy->connections(), 10000));
    const std::string relayed = relayedSound();
    ASSERT_GE(relayed.size(), sound.size());
    EXPECT_TRUE(relayed.compare(0, sound.size(), sound) == 0) << "the sound differs from what was relayed";
}

TEST_F(IcecastReconnectTest, WithoutReconnectingTheStationEndsWithItsSource) {
    ASSERT_EQ(ZORV_OK, openUrl(proxy->url(kMount))) << icecast.errorLog();
    std::string sound;
    ASSERT_EQ(ZORV_OK, readMore(100000, &sound));
    source.reset();
    int result = readMore(1u << 30, &sound);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ(1, proxy->connections());
    EXPECT_EQ("<none>", tagText(tags(), "RECONNECTS"));
}

}  // namespace
}  // namespace zorvtest
