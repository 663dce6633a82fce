// Opening and reading a stream with every pool request refused in turn: the
// file's buffer, the socket layer's lock, the header tags, the metadata
// buffer, the tags of every metadata block, and with double buffering the
// larger buffer and the stream's own file thread; over https also the TLS
// connection's record (OpenSSL's own allocations do not come from the pool).
// A refusal during opening
// gives 40 and a second opening of the same object works; a tag that could
// not be made is simply missing (the opening and the reads go on, and the
// next metadata block makes it again); the sound bytes are exact in every
// run, and nothing stays in the pool after close and shutdown.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "failing_pool.h"
#include "file_net/net_file.h"
#include "http_test_server.h"
#include "metadata/metadata.h"
#include "net/net.h"
#include "tls_test_server.h"

namespace {

using zorvtest::FailingPool;
using zorvtest::HttpTestServer;
using zorvtest::ServerScript;
using zorvtest::sweepAllocationFailures;

const unsigned int kMetaInterval = 1000;

struct StreamCase {
    const char* name;
    bool viaProxy;       // through a proxy named by host name, with proxy credentials
    bool chunked;
    bool doubleBuffered;
    bool secure;         // https through the TLS test server (through a proxy: a CONNECT tunnel)
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) { return os << c.name; }

const StreamCase kStreamCases[] = {
    {"direct", false, false, false, false},
    {"proxy_with_credentials", true, false, false, false},
    {"proxy_chunked", true, true, false, false},
    {"direct_double_buffered", false, false, true, false},
    {"https_direct", false, false, false, true},
    {"https_tunnel_double_buffered", true, false, true, true},
};

// Three titles, each sent twice, so that a tag refused in one block is made
// by the next one.
std::vector<std::string> metadataBlocks() {
    std::vector<std::string> out;
    for (const char* title : {"Artist A - Song A", "Artist B - Song B", "Artist C - Song C"}) {
        std::string block = zorvtest::metadataBlock(std::string("StreamTitle='") + title +
                                                    "';StreamUrl='http://radio.invalid/now';");
        out.push_back(block);
        out.push_back(block);
    }
    return out;
}

struct Station {
    std::string sound = zorvtest::patternBytes(7 * kMetaInterval + 300, 17);
    std::string response(bool chunked) const {
        std::vector<std::string> headers = {"icy-name:Loop Radio", "icy-genre:Test", "ice-name: Ice Loop",
                                            "icy-metaint:" + std::to_string(kMetaInterval)};
        if (chunked) headers.push_back("Transfer-Encoding: chunked");
        std::string body = zorvtest::interleave(sound, kMetaInterval, metadataBlocks());
        if (chunked) {
            std::vector<std::string> pieces;
            for (size_t at = 0; at < body.size(); at += 777) pieces.push_back(body.substr(at, 777));
            body = zorvtest::chunkedBody(pieces);
        }
        return zorvtest::responseHead("ICY 200 OK", headers) + body;
    }
};

std::map<std::string, std::string> tagTexts(ZORV::Metadata* list) {
    std::map<std::string, std::string> out;
    for (ZORV::LinkedListNode* node = list->next; node != list; node = node->next) {
        ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(node);
        EXPECT_TRUE(tag->tagData != nullptr || tag->dataLength == 0);
        out[tag->name] = tag->tagData ? static_cast<const char*>(tag->tagData) : "";
    }
    return out;
}

// Opens, reads to the end, and returns the first result that is neither 0
// nor the end of the data.
int listen(const StreamCase& c, ZORV::NetFile& file, const std::string& url, std::string* sound) {
    int rc = file.open(url.c_str(), 0, false, nullptr);
    if (rc != ZORV_OK) return rc;
    sound->clear();
    char buffer[1500];
    for (int calls = 0; calls < 100000; calls++) {
        unsigned int got = 0;
        rc = file.read(buffer, 1, sizeof(buffer), &got);
        sound->append(buffer, got);
        if (rc == ZORV_ERR_FILE_EOF) return ZORV_OK;
        if (rc != ZORV_OK) return rc;
        // Once the header has been read, as a host that looked at the
        // format first would do.
        if (c.doubleBuffered && calls == 0) {
            rc = file.enableDoubleBuffer(4096);
            if (rc != ZORV_OK) return rc;
        }
    }
    return -1;
}

class StreamSweep : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamSweep, RefusedRequestsGive40OrAMissingTagAndTheSoundStaysExact) {
    const StreamCase& c = GetParam();
    const Station station;
    const std::string response = station.response(c.chunked);
    HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.setChooser([&](int) { return ServerScript().send(response); });
    std::string url = c.viaProxy ? "http://alice:pw@radio.invalid:8000/live"
                                 : "http://alice:pw@" + server.hostPort() + "/live";
    std::string proxy = "bob:hunter2@localhost:" + std::to_string(server.port());
    std::unique_ptr<zorvtest::TlsFront> front;
    std::unique_ptr<zorvtest::ConnectProxy> tunnel;
    if (c.secure) {
        zorvtest::TlsFrontOptions options;
        options.identity = zorvtest::sharedTestCertificates().good;
        front.reset(new zorvtest::TlsFront(server.port(), options));
        url = "https://alice:pw@" + front->hostPort() + "/live";
        tunnel.reset(new zorvtest::ConnectProxy());
        proxy = "bob:hunter2@localhost:" + std::to_string(tunnel->port());
    }

    int refusedOpenings = 0;
    int missingTags = 0;
    auto result = sweepAllocationFailures([&](FailingPool& pool, int n) {
        // The proxy texts come from this run's pool, but are not what is swept.
        pool.failAt(0);
        if (c.viaProxy) {
            EXPECT_EQ(ZORV_OK, ZORV_Net_SetProxy(proxy.c_str()));
        }
        if (c.secure) {
            EXPECT_EQ(ZORV_OK, ZORV_Net_SetTrustAnchor(zorvtest::sharedTestCertificates().caFile().c_str()));
        }
        ZORV_Net_SetTimeout(5000);
        pool.failAt(n);

        bool acceptable = true;
        {
            ZORV::NetFile file;
            std::string sound;
            int rc = listen(c, file, url, &sound);
            if (rc == ZORV_ERR_MEMORY && pool.failed()) {
                refusedOpenings++;
                file.close();
                pool.stopFailing();
                rc = listen(c, file, url, &sound);
            }
            acceptable = rc == ZORV_OK;
            EXPECT_EQ(ZORV_OK, rc) << "allocation " << n;
            EXPECT_TRUE(sound == station.sound) << "allocation " << n << ": " << sound.size() << " of "
                                                << station.sound.size() << " sound bytes";

            ZORV::Metadata* tags = nullptr;
            EXPECT_EQ(ZORV_OK, file.getMetadata(&tags));
            std::map<std::string, std::string> texts = tagTexts(tags);
            const std::map<std::string, std::string> expected = {
                {"icy-name", "Loop Radio"}, {"icy-genre", "Test"},           {"ice-name", "Ice Loop"},
                {"ARTIST", "Artist C"},     {"TITLE", "Song C"},             {"StreamUrl", "http://radio.invalid/now"}};
            // A refused header tag is missing; a refused stream tag was made
            // again by the next block.
            for (const auto& entry : expected) {
                auto found = texts.find(entry.first);
                if (found == texts.end()) {
                    EXPECT_TRUE(pool.failed() && entry.first.compare(0, 2, "ic") == 0)
                        << entry.first << " missing with allocation " << n;
                    missingTags++;
                    continue;
                }
                EXPECT_EQ(entry.second, found->second) << entry.first << " with allocation " << n;
            }
            EXPECT_EQ(ZORV_OK, file.close());
        }  // the stream's tags go with the object
        ZORV_Net_SetProxy("");
        ZORV_Net_SetTrustAnchor("");
        // The network lock, and with double buffering nothing else: the
        // stream's exclusive thread went when the file closed.
        ZORV::File::shutDown();
        ZORV::NetFile::shutDown();
        return acceptable;
    });
    // Buffer, lock, the opening's work area and metadata buffer give 40
    // (plus the larger buffer, the thread, its lock and semaphores when
    // double buffered).
    EXPECT_EQ((c.doubleBuffered ? 9 : 4) + (c.secure ? 1 : 0), refusedOpenings);
    EXPECT_EQ(9, missingTags);   // three header tags, three blocks each
    EXPECT_GT(result.failingRuns, 20);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSweep, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

}  // namespace
