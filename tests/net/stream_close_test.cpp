// Double-buffered streams whose station goes silent: closing one returns at
// once, and its file thread is its own whatever the spelling of its URL, so
// double-buffered disk files read on meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "disk_file.h"
#include "file/file.h"
#include "file/file_thread.h"
#include "file_net/net_file.h"
#include "host_global.h"
#include "http_test_server.h"
#include "net/net.h"
#include "temp_dir.h"

namespace {

using zorvtest::HttpTestServer;
using zorvtest::ServerScript;
using zorvtest::Clock;
using zorvtest::msSince;

// A station that sends its head and some sound, then nothing more while
// keeping the connection open.
ServerScript silentAfter(size_t soundBytes) {
    return ServerScript()
        .send(zorvtest::responseHead("ICY 200 OK", {"icy-name:Silent"}) + zorvtest::patternBytes(soundBytes, 5))
        .stall();
}

class StreamCloseTest : public ::testing::Test {
protected:
    StreamCloseTest() {
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTimeout(5000);
    }
    ~StreamCloseTest() override {
        ZORV_Net_SetTimeout(5000);
        ZORV::File::shutDown();
    }

    // Opens the stream double-buffered and reads into it until a fill of the
    // file thread waits for bytes the station will not send.
    void openAndDrain(ZORV::NetFile& stream, const std::string& url) {
        ASSERT_EQ(ZORV_OK, stream.open(url.c_str(), 0, false, nullptr));
        ASSERT_EQ(ZORV_OK, stream.enableDoubleBuffer(4096));
        std::vector<char> buffer(4096 + 100);
        unsigned int got = 0;
        ASSERT_EQ(ZORV_OK, stream.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got));
        // The fill of the block just left behind is under way and waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(stream.busy.load());
    }

    zorvhost::HostGlobal host;
};

TEST_F(StreamCloseTest, ClosingWhileAFillWaitsForASilentStationReturnsAtOnce) {
    HttpTestServer server;
    server.add(silentAfter(10000));
    ZORV::NetFile stream;
    openAndDrain(stream, server.url("/live"));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ZORV_OK, stream.close());
    // Far below the network time-out of 5 s that the fill would wait for.
    EXPECT_LT(msSince(start), 1000) << "the close waited for the network time-out";
}

// "http:\\" is a stream URL as much as "http://": the stream gets a file
// thread of its own, and a double-buffered disk file is not held up by the
// silent station.
TEST_F(StreamCloseTest, AStreamGetsItsOwnFileThreadWhateverItsUrlLooksLike) {
    zorvtest::TempDir dir;
    const std::string path = dir.path() + "/sound.raw";
    {
        std::vector<char> bytes(1 << 18, 'd');
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, out);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    zorvhost::DiskFile disk;
    ASSERT_EQ(ZORV_OK, disk.open(path.c_str(), 0, false, nullptr));
    ASSERT_EQ(ZORV_OK, disk.enableDoubleBuffer(8192));

    HttpTestServer server;
    server.add(silentAfter(10000));
    ZORV::NetFile stream;
    openAndDrain(stream, "http:\\\\" + server.hostPort() + "/live");
    ASSERT_NE(nullptr, stream.fileThread);
    EXPECT_NE(stream.fileThread, disk.fileThread);
    EXPECT_EQ(ZORV::kDeviceNetwork, stream.fileThread->deviceKind);

    std::vector<char> buffer(64 * 1024);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; i++) {
        unsigned int got = 0;
        ASSERT_EQ(ZORV_OK, disk.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got));
        ASSERT_EQ(buffer.size(), got);
    }
    EXPECT_LT(msSince(start), 3000) << "the disk file waited behind the stream";
    stream.close();
    disk.close();
}

}  // namespace
