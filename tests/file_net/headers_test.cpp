// Response headers: stream settings (length, chunked coding, metadata
// interval), server kind and format hint, and "icy-"/"ice-" tags.
#include "failing_pool.h"
#include "net_fixture.h"

namespace zorvtest {
namespace {

using HeadersTest = NetFileTest;

// Queues scripted HTTP responses on a loopback server, opens a stream against them and checks
// which fields and tags the header lines leave on the file object. A test builds its answer with
// respond(), which joins status line, header lines and body into one send, adds it to the server
// and then opens the file. The script has to be queued first, because the opening itself reads the
// headers. Two tests send raw text instead, to cut the headers short or to let them run on without
// end, and the last one repeats an opening and a read while allocations fail.
ServerScript respond(const std::vector<std::string>& headers, const std::string& body = "",
                     const std::string& status = "HTTP/1.0 200 OK") {
    return ServerScript().send(responseHead(status, headers) + body);
}

// One header line and the tag it must leave. Type 4 goes with names that begin with icy- and type
// 5 with ice-; the ICY-Name row shows that the prefix is matched without regard to case.
struct TagCase {
    const char* header;
    const char* name;   // null: no tag
    int type;
    const char* value;
};

TEST_F(HeadersTest, IcyAndIceHeadersBecomeTagsWithTheirTypes) {
    // Blanks and tabs before the value are dropped but a trailing space stays, as in "Test Genre
    // ". The three rows with a null name must add nothing: an empty value, a prefix that is not at
    // the start of the line, and a space before the colon.
    const TagCase cases[] = {
        {"icy-br:128", "icy-br", 4, "128"},
        {"icy-pub: 1", "icy-pub", 4, "1"},
        {"icy-notice1:<BR>notice", "icy-notice1", 4, "<BR>notice"},
        {"icy-notice2:second", "icy-notice2", 4, "second"},
        {"ICY-Name: \t Loop Radio", "ICY-Name", 4, "Loop Radio"},
        {"icy-genre:Test Genre ", "icy-genre", 4, "Test Genre "},
        {"icy-url:http://example.invalid/", "icy-url", 4, "http://example.invalid/"},
        {"icy-irc:#loop", "icy-irc", 4, "#loop"},
        {"icy-icq:123", "icy-icq", 4, "123"},
        {"icy-aim:aim", "icy-aim", 4, "aim"},
        {"ice-bitrate:320", "ice-bitrate", 5, "320"},
        {"ice-description: A description", "ice-description", 5, "A description"},
        {"ice-public: 0", "ice-public", 5, "0"},
        {"ice-name: Ice Name", "ice-name", 5, "Ice Name"},
        {"ice-genre: Ice Genre", "ice-genre", 5, "Ice Genre"},
        {"ice-url: http://ice.invalid/", "ice-url", 5, "http://ice.invalid/"},
        {"ice-irc: #ice", "ice-irc", 5, "#ice"},
        {"ice-icq: 456", "ice-icq", 5, "456"},
        {"ice-aim: ice-aim", "ice-aim", 5, "ice-aim"},
        {"ice-audio-info: bitrate=320;channels=2", "ice-audio-info", 5, "bitrate=320;channels=2"},
        {"ice-private: 1", "ice-private", 5, "1"},
        {"icy-empty:", nullptr, 0, nullptr},
        {"X-icy-name: prefixed", nullptr, 0, nullptr},
        {"icy-name : spaced name", nullptr, 0, nullptr},
    };
    std::vector<std::string> headers;
    for (const TagCase& c : cases) headers.push_back(c.header);
    // The rows travel in one response, so the count at the end also catches a tag made from a row
    // that should give none: 24 rows, 21 tags.
    server.add(respond(headers));
    ASSERT_EQ(ZORV_OK, open());

    ZORV::Metadata* list = tags();
    int expectedTags = 0;
    for (const TagCase& c : cases) {
        if (!c.name) continue;
        expectedTags++;
        ZORV_TAG tag;
        // This has to stop the test on failure, because tag is uninitialised and its pointers are
        // read just below.
        ASSERT_EQ(ZORV_OK, list->getTag(c.name, 0, &tag)) << c.header;
        EXPECT_EQ(c.type, tag.tagType) << c.header;
        EXPECT_EQ(3, tag.dataType) << c.header;
        // The length includes the terminating zero byte, so "128" gives 4.
        EXPECT_EQ(strlen(c.value) + 1, tag.dataLength) << c.header;
        EXPECT_STREQ(c.value, static_cast<const char*>(tag.tagData)) << c.header;
    }
    EXPECT_EQ(expectedTags, tagCount(list));
}

TEST_F(HeadersTest, RepeatedHeaderAddsOneTagPerOccurrence) {
    server.add(respond({"icy-name:First", "icy-name:Second"}));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("First", tagText(tags(), "icy-name", 0));
    // The index picks among tags of the same name in order of arrival: a repeated header is added
    // beside the first and does not replace it.
    EXPECT_EQ("Second", tagText(tags(), "icy-name", 1));
    EXPECT_EQ(2, tagCount(tags()));
}

TEST_F(HeadersTest, ContentLengthSetsTheLength) {
    // The number may follow blanks, tabs or nothing, and it ends at the first character that is
    // not a digit, so "1234 bytes" still gives 1234.
    for (const char* header : {"Content-Length: 1234", "Content-Length:1234", "Content-Length: \t1234 bytes",
                               "content-length: 1234", "CONTENT-LENGTH:\t1234"}) {
        server.add(respond({header}));
        ASSERT_EQ(ZORV_OK, open()) << header;
        EXPECT_EQ(1234u, file.length) << header;
        file.close();
    }
}

TEST_F(HeadersTest, LengthStaysUnknownWithoutAUsableLengthHeader) {
    // 0xFFFFFFFF stands for an unknown length. A negative number must not wrap into a huge length,
    // and a name that merely ends in Content-Length must not match.
    for (const char* header : {"Content-Length: -5", "X-Content-Length: 9"}) {
        server.add(respond({header}));
        ASSERT_EQ(ZORV_OK, open()) << header;
        EXPECT_EQ(0xFFFFFFFFu, file.length) << header;
        file.close();
    }
}

TEST_F(HeadersTest, HugeContentLengthSaturates) {
    // The value is above the 32-bit maximum of 4294967295. Cutting it to 32 bits would give the
    // plausible but wrong length 1215752191, so it is held at the maximum, which is also the value
    // for an unknown length.
    server.add(respond({"Content-Length: 99999999999"}));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ(0xFFFFFFFFu, file.length);
}

// A response, the path asked for, and the state the opening must leave. A server kind of -1 is the
// value a new object starts with, so it means that no header decided the kind.
struct KindCase {
    std::vector<std::string> headers;
    const char* path;
    int serverKind;
    int formatHint;
    bool chunked;
    unsigned metaInterval;
};

class ServerKindTest : public NetFileTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ServerKindTest, FirstRecognisedHeaderSetsKindAndHint) {
    const KindCase& c = GetParam();
    std::string body;
    // The body has to be in chunked coding when the headers announce it, or the two would
    // contradict each other.
    if (c.chunked) body = chunkedBody({"x"});
    server.add(respond(c.headers, body));
    ASSERT_EQ(ZORV_OK, open(c.path));
    EXPECT_EQ(c.serverKind, file.serverKind);
    EXPECT_EQ(c.formatHint, file.formatHint);
    EXPECT_EQ(c.chunked, file.chunked);
    EXPECT_EQ(c.metaInterval, file.metaInterval);
    // The countdown starts at the full interval, so the first metadata block is expected after
    // exactly that many sound bytes. With an interval of 0 there are no blocks and no buffer is
    // allocated.
    EXPECT_EQ(c.metaInterval, file.metaCountdown);
    EXPECT_EQ(c.metaInterval != 0, file.metaBuffer != nullptr);
    EXPECT_EQ(0u, file.streamPosition);
}

// The first header that is recognised decides: icy- gives kind 2, ice- kind 3, a length or
// transfer coding kind 1. Kind 2 gives hint 4 even for /s.ogg, while kinds 1 and 3 go by the
// extension without regard to case, .ogg giving 3 and .wav or none giving 0. In the row with
// ice-name before icy-metaint the kind stays 3 although the interval is still taken. Chunked
// counts only as the last coding in the list.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerKindTest,
    ::testing::Values(KindCase{{"icy-metaint: 8192"}, "/s", 2, 4, false, 8192},
                      KindCase{{"icy-metaint:16000", "Content-Length: 10"}, "/s.ogg", 2, 4, false, 16000},
                      KindCase{{"Content-Length: 10"}, "/music.OGG", 1, 3, false, 0},
                      KindCase{{"Content-Length: 10"}, "/music.Mp3", 1, 4, false, 0},
                      KindCase{{"Content-Length: 10"}, "/music.wav", 1, 0, false, 0},
                      KindCase{{"Transfer-Encoding: chunked"}, "/a.ogg", 1, 3, true, 0},
                      KindCase{{"transfer-encoding: Chunked"}, "/a.ogg", 1, 3, true, 0},
                      KindCase{{"Transfer-Encoding: gzip, chunked"}, "/a.ogg", 1, 3, true, 0},
                      KindCase{{"Transfer-Encoding: chunked, gzip"}, "/a.ogg", 1, 3, false, 0},
                      KindCase{{"ice-name: Ice", "icy-metaint: 100"}, "/a.ogg", 3, 3, false, 100},
                      KindCase{{"ice-name: Ice"}, "/stream", 3, 0, false, 0},
                      KindCase{{"icy-name: Icy", "Content-Length: 10"}, "/a.ogg", 2, 4, false, 0},
                      KindCase{{"Server: plain"}, "/a.ogg", -1, 4, false, 0},
                      KindCase{{"icy-metaint: 0"}, "/s", 2, 4, false, 0}));

TEST_F(HeadersTest, HintComesFromTheUrlFirstGivenEvenAfterARedirect) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 302 Found", {"Location: /other.mp3"})));
    // Content-Length makes this kind 1, where the extension decides the hint. Taking it from
    // /other.mp3 would give 4 instead of 3.
    server.add(respond({"Content-Length: 4"}, "abcd"));
    ASSERT_EQ(ZORV_OK, open("/first.ogg"));
    EXPECT_EQ(3, file.formatHint);
}

TEST_F(HeadersTest, HeadersOfARedirectResponseAreNotApplied) {
    // Both icy- lines would take effect in a 200 response. One tag and an interval of 0 at the end
    // show that neither leaked from the redirect.
    server.add(ServerScript().send(
        responseHead("HTTP/1.1 302 Found", {"icy-name:Redirector", "icy-metaint: 5", "Location: /next"})));
    server.add(respond({"icy-name:Final"}));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("Final", tagText(tags(), "icy-name", 0));
    EXPECT_EQ(1, tagCount(tags()));
    EXPECT_EQ(0u, file.metaInterval);
}

TEST_F(HeadersTest, MegabyteHeaderLineIsSkippedAndLaterHeadersStillApply) {
    // The line arrives byte by byte; the opening's bound (twice the time-out)
    // must leave room for that under valgrind too.
    ZORV_Net_SetTimeout(60000);
    std::string longLine = "X-Filler: " + std::string(1 << 20, 'f');
    // One tag stands before the long line and one after it, so the test shows that parsing resumes
    // at the next line. The interval of 4 then proves that the body starts at the right byte: an
    // offset of even one would read sound as a block length.
    server.add(respond({"icy-name:Before", longLine, "icy-genre:After", "icy-metaint: 4"},
                       "abcd" + metadataBlock("StreamTitle='A - B';") + "efgh"));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("Before", tagText(tags(), "icy-name"));
    EXPECT_EQ("After", tagText(tags(), "icy-genre"));
    int result = 0;
    EXPECT_EQ("abcdefgh", readAll(&result));
    EXPECT_EQ("A", tagText(tags(), "ARTIST"));
}

TEST_F(HeadersTest, EndlessHeadersAreRefused) {
    // The generator keeps sending header lines until the client goes away.
    server.add(ServerScript().send("HTTP/1.1 200 OK\r\n").generate(UINT64_MAX, [](char* out, size_t room, uint64_t) {
        const char line[] = "X-More: more and more\r\n";
        size_t made = 0;
        // Whole lines of 23 bytes are copied, without the string's terminating zero: a room of 100
        // bytes takes four lines and returns 92.
        while (made + sizeof(line) - 1 <= room) {
            memcpy(out + made, line, sizeof(line) - 1);
            made += sizeof(line) - 1;
        }
        return made;
    }));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, open());
    // The script has no end of its own within reach, so it finishes because the refused opening
    // closed the connection.
    EXPECT_TRUE(server.waitFinished(1));
}

TEST_F(HeadersTest, HeadersEndedByTheServerClosingStillOpen) {
    // Neither the last header nor the header section is terminated. The end of the connection has
    // to complete the line and leave an empty body.
    server.add(ServerScript().send("HTTP/1.0 200 OK\r\nicy-name:Cut"));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ("Cut", tagText(tags(), "icy-name"));
    int result = 0;
    EXPECT_EQ("", readAll(&result));
}

TEST_F(HeadersTest, TagsStayAfterCloseAndAreReleasedWithTheObject) {
    const int before = host.pool().bytesInUse;
    {
        // The inner scope makes the destructor run before the final comparison, since the tags are
        // held until then. The metadata buffer is released earlier, by close().
        ZORV::NetFile local;
        server.add(respond({"icy-name:Kept", "icy-metaint: 4"}));
        ASSERT_EQ(ZORV_OK, local.open(server.url("/s").c_str(), 0, false, nullptr));
        EXPECT_GT(host.pool().bytesInUse, before);
        local.close();
        ZORV::Metadata* list = nullptr;
        ASSERT_EQ(ZORV_OK, local.getMetadata(&list));
        EXPECT_EQ("Kept", tagText(list, "icy-name"));
        EXPECT_EQ(nullptr, local.metaBuffer);
    }
    EXPECT_EQ(before, host.pool().bytesInUse);
}

TEST_F(HeadersTest, GetMetadataWithNullGives36) { EXPECT_EQ(ZORV_ERR_INVALID_PARAM, file.getMetadata(nullptr)); }

TEST_F(HeadersTest, ConstructedStreamIsNotSeekableAndOfKind3) {
    EXPECT_EQ(0, file.seekable);
    EXPECT_EQ(3, file.fileKind);
    // An absent socket is marked by -1, not by null, so a check against null would take it for an
    // open one.
    EXPECT_EQ(reinterpret_cast<void*>(-1), file.socketHandle);
    EXPECT_EQ(-1, file.serverKind);
    EXPECT_EQ(nullptr, file.metaBuffer);
    EXPECT_EQ(0, tagCount(tags()));
}

TEST(HeadersAllocation, EveryAllocationFailureIsReportedAndNothingStays) {
    zorvhost::HostGlobal keeper;
    ZORV::NetFile::init();
    sweepAllocationFailures([](FailingPool&, int) {
        HttpTestServer one;
        // The response has both kinds of header tag, an interval and a block with two fields, so
        // the sweep can hit allocations during the opening as well as during the read.
        one.add(respond({"icy-name:Name", "ice-genre: Genre", "icy-metaint: 4"},
                        "abcd" + metadataBlock("StreamTitle='A - B';StreamUrl='u';") + "efgh"));
        ZORV::NetFile stream;
        int result = stream.open(one.url("/s").c_str(), 0, false, nullptr);
        // Success is acceptable too, because the failing allocation may come later than the
        // opening or not be reached.
        bool acceptable = result == ZORV_OK || result == ZORV_ERR_MEMORY;
        if (result == ZORV_OK) {
            char buffer[16];
            unsigned int got = 0;
            // The result is not checked, since a failure may strike here; what counts is that the
            // stream can still be closed.
            stream.read(buffer, 1, sizeof(buffer), &got);
            stream.close();
        }
        return acceptable;
    });
    keeper.bind();
    ZORV::NetFile::shutDown();
}

}  // namespace
}  // namespace zorvtest
