// Static files over HTTP whose server takes byte ranges: the stream file is
// seekable, a seek away from what the buffer holds asks for the body from
// there on, and a download cut short resumes with a ranged request. A
// server that announces ranges but answers a ranged request with the whole
// body is read forward, never taken for the part it was asked for; one that
// answers 416 makes the seek fail with 20.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net_fixture.h"

namespace {

using zorvtest::LoopbackFamily;
using zorvtest::LoopbackListener;

const std::string kFile = zorvtest::patternBytes(300000, 31);

// Serves kFile to one connection after another: a ranged request gets a 206
// with the rest of the file from there (or, by the mode, the whole file, or
// a 416). The first response can be cut after some bytes of its body.
class RangeServer {
public:
    enum class Mode { Honour, Ignore, Refuse };

    explicit RangeServer(Mode mode, size_t cutFirstAfter = 0)
        : listener_(LoopbackFamily::IPv4, 16), mode_(mode), cutFirstAfter_(cutFirstAfter) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RangeServer() {
        listener_.requestStop();
        thread_.join();
        listener_.close();
    }
    std::string url() const { return "http://" + listener_.hostPort() + "/song.mp3"; }
    // The Range header of each request ("" for none).
    std::vector<std::string> ranges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranges_;
    }

private:
    void serve() {
        for (int index = 0;; index++) {
            int fd = listener_.acceptConnection();
            if (fd < 0) return;
            std::string request;
            char byte;
            while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) request += byte;
            std::string range;
            size_t at = request.find("\r\nRange: bytes=");
            if (at != std::string::npos) range = request.substr(at + 15, request.find("\r\n", at + 2) - at - 15);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ranges_.push_back(range);
            }
            std::string response = respond(range);
            if (index == 0 && cutFirstAfter_) response = response.substr(0, response.find("\r\n\r\n") + 4 + cutFirstAfter_);
            zorvtest::sendAll(fd, response);
            ::close(fd);
        }
    }

    std::string respond(const std::string& range) {
        const std::string total = std::to_string(kFile.size());
        if (range.empty() || mode_ == Mode::Ignore) {
            return zorvtest::responseHead("HTTP/1.1 200 OK", {"Content-Length: " + total, "Accept-Ranges: bytes",
                                                              "Content-Type: audio/mpeg"}) +
                   kFile;
        }
        size_t start = std::stoul(range);
        if (mode_ == Mode::Refuse || start >= kFile.size()) {
            return zorvtest::responseHead("HTTP/1.1 416 Range Not Satisfiable",
                                          {"Content-Range: bytes */" + total, "Content-Length: 0"});
        }
        return zorvtest::responseHead("HTTP/1.1 206 Partial Content",
                                      {"Content-Length: " + std::to_string(kFile.size() - start),
                                       "Content-Range: bytes " + std::to_string(start) + "-" +
                                           std::to_string(kFile.size() - 1) + "/" + total,
                                       "Accept-Ranges: bytes", "Content-Type: audio/mpeg"}) +
               kFile.substr(start);
    }

    LoopbackListener listener_;
    Mode mode_;
    size_t cutFirstAfter_;
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::thread thread_;
};

class RangeTest : public zorvtest::NetFileTest {
protected:
    ~RangeTest() override { ZORV_Net_SetReconnect(0, 8000); }

    // Reads `count` bytes at the file's position.
    std::string readAt(unsigned int position, size_t count, int* result) {
        *result = file.seek(static_cast<int>(position), 0);
        if (*result != ZORV_OK) return "";
        std::string out(count, '\0');
        unsigned int got = 0;
        *result = file.read(&out[0], 1, static_cast<unsigned int>(count), &got);
        out.resize(got);
        return out;
    }
};

TEST_F(RangeTest, SeeksAwayFromTheBufferAskForTheBodyFromThere) {
    RangeServer ranged(RangeServer::Mode::Honour);
    ASSERT_EQ(ZORV_OK, openUrl(ranged.url()));
    EXPECT_EQ(1, file.seekable);
    EXPECT_EQ(kFile.size(), file.length);
    const struct {
        unsigned int position;
        size_t count;
        const char* range;  // the request it makes, "-" for none
    } steps[] = {
        {0, 1000, "-"},          // the first request's body
        {1000, 3000, "-"},       // reading on
        {250000, 5000, "250000"},  // far ahead
        {10000, 2000, "10000"},    // back
        {12000, 100, "-"},         // on from there
        {299990, 100, "299990"},   // to the end: ten bytes and the end
    };
    size_t requests = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.position);
        int result = -1;
        std::string got = readAt(step.position, step.count, &result);
        size_t expected = std::min(step.count, kFile.size() - step.position);
        EXPECT_EQ(kFile.substr(step.position, expected), got);
        EXPECT_EQ(expected == step.count ? ZORV_OK : ZORV_ERR_FILE_EOF, result);
        std::vector<std::string> ranges = ranged.ranges();
        if (std::string(step.range) != "-") {
            ASSERT_EQ(++requests, ranges.size());
            // The request starts at the block the position lies in.
            unsigned int start = static_cast<unsigned int>(std::stoul(ranges.back()));
            EXPECT_LE(start, step.position);
            EXPECT_GT(start + 2048u, step.position);
        } else {
            EXPECT_EQ(requests, ranges.size());
        }
    }
    EXPECT_EQ("", ranged.ranges()[0]);
}

TEST_F(RangeTest, CutDownloadResumesWithARange) {
    ZORV_Net_SetReconnect(3, 500);
    RangeServer ranged(RangeServer::Mode::Honour, 50000);
    ASSERT_EQ(ZORV_OK, openUrl(ranged.url()));
    int result = -1;
    EXPECT_EQ(kFile, readAll(&result, 4096));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    std::vector<std::string> ranges = ranged.ranges();
    ASSERT_EQ(2u, ranges.size());
    EXPECT_EQ("50000-", ranges[1]);
    ZORV_Net_SetReconnect(0, 8000);
}

TEST_F(RangeTest, CutDownloadWithoutReconnectingEndsWith49) {
    RangeServer ranged(RangeServer::Mode::Honour, 50000);
    ASSERT_EQ(ZORV_OK, openUrl(ranged.url()));
    int result = -1;
    std::string got = readAll(&result, 4096);
    // The read that meets the cut fails as a whole (the file layer hands out
    // nothing of a failed direct read): what came before it is there.
    EXPECT_LE(got.size(), 50000u);
    EXPECT_GT(got.size(), 50000u - 4096u);
    EXPECT_TRUE(kFile.compare(0, got.size(), got) == 0);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    EXPECT_EQ(1u, ranged.ranges().size());
}

TEST_F(RangeTest, ServerThatIgnoresRangesIsReadForward) {
    RangeServer ranged(RangeServer::Mode::Ignore);
    ASSERT_EQ(ZORV_OK, openUrl(ranged.url()));
    int result = -1;
    EXPECT_EQ(kFile.substr(0, 1000), readAt(0, 1000, &result));
    // Far ahead: asked for a range, answered with the whole body, which is
    // read forward to the position.
    EXPECT_EQ(kFile.substr(200000, 1000), readAt(200000, 1000, &result));
    EXPECT_EQ(ZORV_OK, result);
    EXPECT_EQ(2u, ranged.ranges().size());
    // Back: the server is not asked again, and the position cannot be had.
    readAt(1000, 1000, &result);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, result);
    EXPECT_EQ(2u, ranged.ranges().size());
}

TEST_F(RangeTest, RefusedRangeFailsTheSeekWith20) {
    RangeServer ranged(RangeServer::Mode::Refuse);
    ASSERT_EQ(ZORV_OK, openUrl(ranged.url()));
    int result = -1;
    EXPECT_EQ(kFile.substr(0, 1000), readAt(0, 1000, &result));
    readAt(200000, 1000, &result);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, result);
}

TEST_F(RangeTest, WithoutAcceptRangesTheFileStaysAStream) {
    server.add(zorvtest::ServerScript().send(
        zorvtest::responseHead("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(kFile.size())}) + kFile));
    ASSERT_EQ(ZORV_OK, open("/song.mp3"));
    EXPECT_EQ(0, file.seekable);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.seek(200000, 0));
}

}  // namespace
