// A stream from a real streaming server: Icecast 2 on loopback, fed by a
// source client of our own, read through the file layer, over plain HTTP and
// over TLS (a listen socket of the server's with a certificate from a CA the
// test makes, trusted through the library's extra trust anchor).
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "icecast.h"
#include "net_fixture.h"
#include "tls_test_server.h"

namespace zorvtest {
namespace {

// Feeds a live Icecast server with known sound, reads the stream back through the file layer and
// compares sound, headers and titles with what was sent. SetUp starts the server and then the
// source that feeds its mount; the test changes the title between stretches of reading, and the
// read loop notes titles as they show up in the tags. The suite runs once over plain HTTP and once
// over TLS. Without the server's binary a run fails where the CI variable is "true" and is skipped
// elsewhere.
bool runningInCi() {
    const char* ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// Artist and title are kept together, so a change of either one counts as a new entry.
struct TitlePair {
    std::string artist;
    std::string title;
    bool operator==(const TitlePair& other) const { return artist == other.artist && title == other.title; }
};

class IcecastTest : public NetFileTest, public ::testing::WithParamInterface<bool> {
protected:
    bool overTls() const { return GetParam(); }
    std::string streamUrl() const { return overTls() ? icecast.secureUrl(kMount) : icecast.url(kMount); }

    void SetUp() override {
        if (!IcecastServer::binaryPresent()) {
            if (runningInCi()) FAIL() << IcecastServer::kBinary << " is missing (install the icecast2 package)";
            GTEST_SKIP() << IcecastServer::kBinary << " is not installed";
        }
        std::string error;
        // The certificate has to be in place before the server starts, and its CA has to be
        // trusted before the stream is opened.
        if (overTls()) {
            ASSERT_TRUE(certificates.make(&error)) << error;
            icecast.enableTls(certificates.good.certificate, certificates.good.key);
            ASSERT_EQ(ZORV_OK, ZORV_Net_SetTrustAnchor(certificates.caFile().c_str()));
        }
        ASSERT_TRUE(icecast.start(&error)) << error;
        // The source uses the server's port() in both runs; TLS changes only the address that the
        // reader opens.
        ASSERT_TRUE(source.start(icecast.port(), kMount,
                                 {"Ice-Name: Loop Radio", "Ice-Genre: Test Genre", "Ice-Description: Loopback stream",
                                  "Ice-Url: http://radio.invalid/", "Ice-Public: 0", "Ice-Bitrate: 128",
                                  "Ice-Audio-Info: bitrate=128;channels=2;samplerate=44100"},
                                 &error))
            << error << "\n" << icecast.errorLog();
    }
    void TearDown() override {
        // The reader closes first, then the source, then the server. This also runs after a
        // skipped or failed SetUp, so each call has to cope with something that never started.
        file.close();
        source.stop();
        icecast.stop();
        ZORV_Net_SetTrustAnchor("");
    }

    // Reads `bytes` sound bytes (or fails after a generous deadline), noting
    // every new artist and title as the host would poll them.
    std::string readSound(size_t bytes, std::vector<TitlePair>* titles) {
        std::string out;
        std::vector<char> buffer(4096);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            unsigned int got = 0;
            int result = file.read(buffer.data(), 1, static_cast<unsigned>(buffer.size()), &got);
            // Appended before the result is checked, so bytes that arrive together with an error
            // are kept.
            out.append(buffer.data(), got);
            EXPECT_EQ(ZORV_OK, result);
            // Without this an ended stream would fail again and again until the deadline.
            if (result != ZORV_OK) break;
            noteTitles(titles);
        }
        return out;
    }

    void noteTitles(std::vector<TitlePair>* titles) {
        ZORV_TAG tag;
        bool changed = false;
        // Takes every updated tag until none is left, so a tag seen now does not count as a change
        // after the next read.
        while (tags()->getTag(nullptr, -1, &tag) == ZORV_OK) {
            if (!strcmp(tag.name, "ARTIST") || !strcmp(tag.name, "TITLE")) changed = true;
        }
        if (!changed) return;
        TitlePair now{tagText(tags(), "ARTIST"), tagText(tags(), "TITLE")};
        // A tag can be updated with the value it already had, so a pair equal to the last one is
        // not noted again.
        if (titles->empty() || !(titles->back() == now)) titles->push_back(now);
    }

    static constexpr const char* kMount = "/loop.mp3";
    TestCertificates certificates;
    IcecastServer icecast;
    IcecastSource source;
};

TEST_P(IcecastTest, HeadersSoundAndChangingTitlesArriveIntact) {
    std::string error;
    ASSERT_TRUE(icecast.updateTitle(kMount, "First Artist - First Song", &error)) << error;
    const auto fed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (source.sentCount() < 40000 && !source.failed() && std::chrono::steady_clock::now() < fed) usleep(10000);
    // The wait can also end by a failed source or by the deadline, so the count is checked before
    // the stream is opened.
    ASSERT_GE(source.sentCount(), 40000u) << "the source could not feed the mount: " << icecast.errorLog();

    ASSERT_EQ(ZORV_OK, openUrl(streamUrl())) << icecast.errorLog();
    EXPECT_EQ(200, file.httpStatus);
    // Metadata comes after every 16000 sound bytes, so the first 100000 bytes already pass six
    // such places.
    EXPECT_EQ(16000u, file.metaInterval);
    EXPECT_EQ(4, file.formatHint);
    EXPECT_EQ(2, file.serverKind);

    ZORV::Metadata* list = tags();
    EXPECT_EQ("Loop Radio", tagText(list, "icy-name"));
    EXPECT_EQ("Test Genre", tagText(list, "icy-genre"));
    EXPECT_EQ("http://radio.invalid/", tagText(list, "icy-url"));
    EXPECT_EQ("0", tagText(list, "icy-pub"));
    EXPECT_EQ("128", tagText(list, "icy-br"));
    EXPECT_EQ("bitrate=128;channels=2;samplerate=44100", tagText(list, "ice-audio-info"));
    ZORV_TAG tag;
    ASSERT_EQ(ZORV_OK, list->getTag("ice-audio-info", 0, &tag));
    // Headers starting with "ice-" and those starting with "icy-" are filed under different tag
    // types, 5 and 4.
    EXPECT_EQ(5, tag.tagType);
    ASSERT_EQ(ZORV_OK, list->getTag("icy-name", 0, &tag));
    EXPECT_EQ(4, tag.tagType);

    std::vector<TitlePair> titles;
    std::string sound = readSound(100000, &titles);
    // A new title reaches the reader only with a later metadata block, so 150000 more bytes, some
    // nine blocks, are read after each change.
    ASSERT_TRUE(icecast.updateTitle(kMount, "Second Artist - Second Song", &error)) << error;
    sound += readSound(150000, &titles);
    ASSERT_TRUE(icecast.updateTitle(kMount, "Only An Artist", &error)) << error;
    sound += readSound(150000, &titles);

    // What arrived is one unbroken stretch of what the source sent: every
    // metadata block was taken out and nothing else.
    const std::string sent = source.sent();
    // 100000 + 150000 + 150000; a stretch cut short by an error or the deadline is caught here.
    ASSERT_GE(sound.size(), 400000u);
    // The reader joins a running stream, so its first byte lies somewhere inside what was sent.
    // The first 256 bytes locate that place.
    size_t start = sent.find(sound.substr(0, 256));
    ASSERT_NE(std::string::npos, start) << "the first bytes are not among those sent";
    // Ensures that the comparison below covers the whole of the received sound.
    ASSERT_LE(start + sound.size(), sent.size());
    EXPECT_TRUE(sent.compare(start, sound.size(), sound) == 0) << "the sound differs from what was sent";

    ASSERT_GE(titles.size(), 3u);
    // The text is split at " - ", with the artist before it and the title after it.
    EXPECT_EQ((TitlePair{"First Artist", "First Song"}), titles[0]);
    EXPECT_EQ((TitlePair{"Second Artist", "Second Song"}), titles[1]);
    // A title without " - " is all artist: no title of an earlier one stays.
    EXPECT_EQ((TitlePair{"Only An Artist", ""}), titles[2]);
}

// The parameter is what overTls() returns, and the names make the two runs easy to tell apart in
// the results.
INSTANTIATE_TEST_SUITE_P(Scheme, IcecastTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& scheme) { return scheme.param ? "Https" : "Http"; });

}  // namespace
}  // namespace zorvtest
