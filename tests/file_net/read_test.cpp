// Reading a stream body through the file layer: plain and chunked bodies,
// interleaved metadata of every length, stream titles, forward seeks and
// failures of the connection.
#include "net_fixture.h"
#include "os_misc/os_net.h"

namespace zorvtest {
namespace {

using ReadTest = NetFileTest;

const std::string kIcyHead = "ICY 200 OK\r\n";

// The body goes out exactly as passed in, so the caller must already have interleaved it at the
// same `metaInterval`; the helper only announces the interval. `extra` headers come after the two
// icy ones.
ServerScript icyStream(unsigned metaInterval, const std::string& body, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> headers = {"icy-name:Loop", "icy-metaint:" + std::to_string(metaInterval)};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return ServerScript().send(responseHead("ICY 200 OK", headers) + body);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += piece;
    return out;
}

// A block of exactly `units` * 16 bytes whose text starts with a title naming
// the block's index (as much of it as fits).
std::string sizedBlock(unsigned units, int index) {
    // For index 1 the text is 33 characters, so 3 units hold it whole with 15 spaces after it,
    // while 1 unit keeps just "StreamTitle='Art", a title with neither its end nor its closing
    // quote.
    std::string text = "StreamTitle='Artist " + std::to_string(index) + " - Title " + std::to_string(index) + "';";
    std::string body = text.substr(0, units * 16);
    body.resize(units * 16, ' ');
    // The length travels in a single byte counting 16-byte units, so `units` must not exceed 255.
    // With 0 units the block is that one zero byte and nothing else.
    return std::string(1, static_cast<char>(units)) + body;
}

// The eight bytes of "trailing" are on the connection too, so stopping at 10000 has to come from
// the Content-Length and not from the server closing. Reads of 777 do not divide 10000: the
// thirteenth has 676 bytes left to give.
TEST_F(ReadTest, KnownLengthBodyIsDeliveredExactlyThenEnds) {
    const std::string body = patternBytes(10000);
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 10000"}) + body + "trailing"));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(body, readAll(&result, 777));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
}

TEST_F(ReadTest, UnknownLengthBodyIsReadUntilTheServerCloses) {
    const std::string body = patternBytes(50000, 3);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK")).sendInPieces(body, 4000, 1));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(body, readAll(&result, 3000));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    // No header gave a length, so the file learns it from the close: the bytes read by then become
    // the length.
    EXPECT_EQ(50000u, file.length);
}

TEST_F(ReadTest, ReadAtTheKnownLengthGives21WithoutReading) {
    // The stall keeps the connection open and silent after the three bytes. A second read that
    // went to the socket would run into the time-out and give the socket error instead of the end
    // of the file.
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Content-Length: 3"}) + "abc").stall());
    ASSERT_EQ(ZORV_OK, open());
    char buffer[16];
    unsigned int got = 99;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(3u, got);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, got);
}

// A read hands out what the connection has received, up to what it asks
// for, without waiting for the rest; only a read that gets nothing within
// the time-out fails.
TEST_F(ReadTest, EachReadHandsOutWhatHasArrivedAndFailsOnlyWithNothing) {
    // The last read below has to wait this time-out out in full, so it is kept short.
    ZORV_Net_SetTimeout(300);
    const std::string sound = patternBytes(6000);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + sound).stall());
    ASSERT_EQ(ZORV_OK, open());
    std::vector<char> buffer(20000);
    std::string all;
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer.data(), 5000, &got));
    EXPECT_LE(got, 5000u);
    all.append(buffer.data(), got);
    // How the 6000 bytes split over the reads depends on what has arrived at each call, so the
    // loop adds them up and checks no single size. The check for more than zero bytes keeps a read
    // that succeeds with nothing from looping here forever.
    while (all.size() < sound.size()) {
        ASSERT_EQ(ZORV_OK, file.reallyRead(buffer.data(), 15000, &got));
        ASSERT_GT(got, 0u);
        all.append(buffer.data(), got);
    }
    EXPECT_TRUE(all == sound);
    // Everything sent has been taken and the server neither sends nor closes, so this read can end
    // only by the time-out.
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer.data(), 15000, &got));
    EXPECT_EQ(0u, got);
}

TEST_F(ReadTest, EveryMetadataBlockLengthIsRemovedFromTheSound) {
    const unsigned interval = 100;
    // There are 257 runs of sound for 257 blocks: one for each length from 0 to 255 units, then
    // the one whose title is checked. That last block comes after the last sound, so it must be
    // read even though no sound follows it.
    const std::string sound = patternBytes(interval * 257, 11);
    std::vector<std::string> blocks;
    for (unsigned units = 0; units <= 255; units++) blocks.push_back(sizedBlock(units, static_cast<int>(units)));
    blocks.push_back(metadataBlock("StreamTitle='Last Artist - Last Title';StreamUrl='http://last.invalid/';"));
    // The sizes make reads fall differently against the interval of 100: a byte at a time, exactly
    // one interval, a size that drifts across the block positions, and one that spans 40 intervals
    // in a single read.
    for (unsigned piece : {1u, 100u, 999u, 4096u}) {
        server.add(icyStream(interval, interleave(sound, interval, blocks)));
        ASSERT_EQ(ZORV_OK, open()) << piece;
        int result = 0;
        std::string got = readAll(&result, piece);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << piece;
        EXPECT_TRUE(got == sound) << "piece " << piece << ": " << got.size() << " bytes instead of " << sound.size();
        EXPECT_EQ("Last Artist", tagText(tags(), "ARTIST")) << piece;
        EXPECT_EQ("Last Title", tagText(tags(), "TITLE")) << piece;
        EXPECT_EQ("http://last.invalid/", tagText(tags(), "StreamUrl")) << piece;
        // The same file object is opened again for the next size, so the previous stream has to be
        // closed first.
        file.close();
    }
}

TEST_F(ReadTest, ExactlyTheIntervalArrivesBetweenTwoBlocks) {
    // Reading the stream straight from the stream object: every call stops at
    // the next block, whatever the caller asks for.
    const unsigned interval = 8192;
    const std::string sound = patternBytes(interval * 3, 5);
    // The second block is a lone zero byte. It still ends a call, just as the 16-byte block before
    // it does.
    server.add(icyStream(interval, interleave(sound, interval, {sizedBlock(1, 1), sizedBlock(0, 2)})));
    ASSERT_EQ(ZORV_OK, open());
    std::vector<char> buffer(5000);
    unsigned int got = 0;
    unsigned total = 0;
    std::vector<unsigned> sizes;
    // The end of a stream of unknown length can come as a successful call with zero bytes, so the
    // loop has to watch the count as well as the result.
    while (file.reallyRead(buffer.data(), 5000, &got) == ZORV_OK && got > 0) {
        EXPECT_EQ(0, memcmp(buffer.data(), sound.data() + total, got));
        total += got;
        sizes.push_back(got);
    }
    EXPECT_EQ(sound.size(), total);
    // Each interval of 8192 comes as a full 5000 and then the 3192 left before the block, although
    // the second call asked for 5000 as well.
    EXPECT_EQ((std::vector<unsigned>{5000, 3192, 5000, 3192, 5000, 3192}), sizes);
}

TEST_F(ReadTest, StreamEndingWhereALengthByteIsDueEndsCleanly) {
    const std::string sound = patternBytes(64);
    server.add(icyStream(32, interleave(sound, 32, {metadataBlock("StreamTitle='A';")})));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(sound, readAll(&result));
    // No announced block is left incomplete when the server closes, so this counts as the ordinary
    // end of the file. The next test closes inside a block and gets the socket error.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
}

TEST_F(ReadTest, StreamEndingInsideABlockGives49) {
    // The length byte promises two units, 32 bytes, but only the 16 characters of
    // "StreamTitle='cut" follow before the server closes.
    std::string body = patternBytes(32) + std::string(1, '\x02') + "StreamTitle='cut";
    server.add(icyStream(32, body));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    std::string got = readAll(&result);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    // The failure ends the fill that had already taken the sound before it.
    EXPECT_EQ(patternBytes(32).substr(0, got.size()), got);
    // The countdown holds the sound bytes left before the next block. It reached 0 after the 32
    // bytes of sound and stays there, because the block that would start a new interval was never
    // completed.
    EXPECT_EQ(0u, file.metaCountdown);
}

// The blocks go whatever the format hint: the request asked for them, and
// the response announced their interval.
TEST_F(ReadTest, OggHintStillHasTheMetadataTakenOut) {
    const std::string body = interleave(patternBytes(40), 20, {metadataBlock("StreamTitle='A - B';")});
    // The Content-Length covers the interleaved body, blocks included, so it is larger than the 40
    // bytes of sound that come out.
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK", {"Content-Length: " + std::to_string(body.size()),
                                                                    "icy-metaint:20"}) + body));
    // The length header comes first, so the URL's ending decides the hint.
    ASSERT_EQ(ZORV_OK, open("/stream.ogg"));
    EXPECT_EQ(3, file.formatHint);
    int result = 0;
    EXPECT_EQ(patternBytes(40), readAll(&result));
    EXPECT_EQ("A", tagText(tags(), "ARTIST"));
}

struct TitleCase {
    std::string block;
    const char* artist;
    const char* title;
    const char* url;
};

TEST_F(ReadTest, StreamTitleAndUrlAreTakenFromABlock) {
    // The cases fix how a value ends: at a quote followed by a semicolon, failing that at the last
    // quote, failing that at the end of the text. So "It's - Fine' and so's this" loses only "s
    // this" and its quote. A lone quote or semicolon inside a title does not end it. The first " -
    // " parts artist from title, so "A - B - C" gives "A" and "B - C". Without a separator the
    // whole text is the artist and no TITLE is made. Keys must match in case.
    const TitleCase cases[] = {
        {"StreamTitle='Artist - Song';", "Artist", "Song", "<none>"},
        {"StreamTitle='Just A Name';", "Just A Name", "<none>", "<none>"},
        {"StreamTitle='The Band's Song - Don't Stop; Live Take';", "The Band's Song", "Don't Stop; Live Take",
         "<none>"},
        {"StreamTitle='A - B - C';", "A", "B - C", "<none>"},
        {"StreamTitle='Band - ';", "Band", "", "<none>"},
        {"StreamTitle='';", "", "<none>", "<none>"},
        {"StreamTitle=';", ";", "<none>", "<none>"},
        {"StreamTitle='", "", "<none>", "<none>"},
        {"StreamTitle='No closing quote", "No closing quote", "<none>", "<none>"},
        {"StreamTitle='Last quote counts' junk", "Last quote counts", "<none>", "<none>"},
        {"StreamTitle='It's - Fine' and so's this", "It's", "Fine' and so", "<none>"},
        {"StreamTitle='A - B';StreamUrl='http://x.invalid/y';", "A", "B", "http://x.invalid/y"},
        {"StreamUrl='http://only.invalid/';", "<none>", "<none>", "http://only.invalid/"},
        {"StreamUrl='u';StreamTitle='After - Url';", "After", "Url", "u"},
        {"Other='x';", "<none>", "<none>", "<none>"},
        {"streamtitle='lower';", "<none>", "<none>", "<none>"},
        {"", "<none>", "<none>", "<none>"},
    };
    for (const TitleCase& c : cases) {
        const std::string sound = patternBytes(8);
        // The interval is 4, so the block sits between the two halves of the sound. After the
        // second half the server closes where another length byte would be due, which must still
        // count as a clean end.
        server.add(icyStream(4, sound.substr(0, 4) + metadataBlock(c.block) + sound.substr(4)));
        // A fresh stream for each case keeps tags made by an earlier block from hiding that this
        // one made none.
        ZORV::NetFile stream;
        ASSERT_EQ(ZORV_OK, stream.open(server.url("/t").c_str(), 0, false, nullptr)) << c.block;
        char buffer[64];
        unsigned int got = 0;
        // The read asks for 64 bytes and only 8 exist, so it reports the end of the file and hands
        // out the 8 bytes in the same call.
        EXPECT_EQ(ZORV_ERR_FILE_EOF, stream.read(buffer, 1, sizeof(buffer), &got)) << c.block;
        EXPECT_EQ(sound, std::string(buffer, got)) << c.block;
        ZORV::Metadata* list = nullptr;
        stream.getMetadata(&list);
        EXPECT_EQ(c.artist, tagText(list, "ARTIST")) << c.block;
        EXPECT_EQ(c.title, tagText(list, "TITLE")) << c.block;
        EXPECT_EQ(c.url, tagText(list, "StreamUrl")) << c.block;
        stream.close();
    }
}

TEST_F(ReadTest, TitleAtTheEndOfAFullBlockStaysInsideIt) {
    // 4080 bytes of text with no terminator inside the block: the value runs
    // to the block's last byte and not one byte further.
    const std::string tail = "StreamTitle='End Artist - End Title";
    // The filler stands in front, so the key has to be found in the middle of the block and its
    // value ends on the very last byte.
    const std::string full = std::string(4080 - tail.size(), 'x') + tail;
    // The 13 taken off is the length of "StreamTitle='", which leaves 4067 characters of value
    // with no closing quote.
    const std::string openEnded = "StreamTitle='" + std::string(4080 - 13, 'v');
    for (const std::string& text : {full, openEnded}) {
        ASSERT_EQ(4080u, text.size());
        const std::string sound = patternBytes(6);
        // The length byte 0xff is 255 units, or 4080 bytes, the longest block there can be. The
        // second half of the sound follows at once, so a value that ran on would pick up sound
        // bytes and fail the comparison. It also has to be read as unsigned: as a signed char it
        // would be -1.
        server.add(icyStream(3, sound.substr(0, 3) + std::string(1, '\xff') + text + sound.substr(3)));
        ZORV::NetFile stream;
        ASSERT_EQ(ZORV_OK, stream.open(server.url("/t").c_str(), 0, false, nullptr));
        char buffer[16];
        unsigned int got = 0;
        stream.read(buffer, 1, sizeof(buffer), &got);
        EXPECT_EQ(sound, std::string(buffer, got));
        ZORV::Metadata* list = nullptr;
        stream.getMetadata(&list);
        if (text == full) {
            EXPECT_EQ("End Artist", tagText(list, "ARTIST"));
            EXPECT_EQ("End Title", tagText(list, "TITLE"));
        } else {
            EXPECT_EQ(std::string(4080 - 13, 'v'), tagText(list, "ARTIST"));
        }
        stream.close();
    }
}

TEST_F(ReadTest, LaterBlocksReplaceTheTagsAndMarkThemUpdated) {
    const std::string sound = patternBytes(40);
    server.add(icyStream(10, interleave(sound, 10,
                                        {metadataBlock("StreamTitle='First - One';"), sizedBlock(0, 0),
                                         metadataBlock("StreamTitle='Second';"), sizedBlock(0, 0)})));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[10];
    unsigned int got = 0;
    // Straight from the stream object, block by block.
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    // A block is taken at the start of the read after the sound before it, so the first title
    // shows up only with this second read.
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    ZORV::Metadata* list = tags();
    EXPECT_EQ("First", tagText(list, "ARTIST"));
    EXPECT_EQ("One", tagText(list, "TITLE"));
    ZORV_TAG tag;
    // Looking a tag up by name clears its updated mark. With ARTIST and TITLE fetched above,
    // icy-name must be fetched as well, or the next call, which asks for any updated tag, would
    // return it.
    EXPECT_EQ(ZORV_OK, list->getTag("icy-name", -1, &tag));
    EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, list->getTag(nullptr, -1, &tag));

    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, list->getTag(nullptr, -1, &tag)) << "a length-0 block changes nothing";
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    // A title without " - " is all artist: the earlier TITLE is emptied.
    ASSERT_EQ(ZORV_OK, list->getTag(nullptr, -1, &tag));
    EXPECT_STREQ("ARTIST", tag.name);
    EXPECT_STREQ("Second", static_cast<const char*>(tag.tagData));
    ASSERT_EQ(ZORV_OK, list->getTag(nullptr, -1, &tag));
    EXPECT_STREQ("TITLE", tag.name);
    EXPECT_STREQ("", static_cast<const char*>(tag.tagData));
    EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, list->getTag(nullptr, -1, &tag));
    // The three are icy-name, ARTIST and TITLE: a later block changes the existing tags and does
    // not add new ones beside them.
    EXPECT_EQ(3, tagCount(list));
}

TEST_F(ReadTest, SameTitleAgainMarksTheTagUpdatedOnceMore) {
    const std::string sound = patternBytes(20);
    server.add(icyStream(10, interleave(sound, 10, {metadataBlock("StreamTitle='Same';")})));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[10];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    ZORV_TAG tag;
    // This clears every updated mark, those from opening the stream and from the first block
    // alike, so a mark found afterwards can come only from the second block.
    while (tags()->getTag(nullptr, -1, &tag) == ZORV_OK) {
    }
    // All 20 bytes of sound are already out. This read takes the block after them, finds the end
    // of the stream, and still succeeds.
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 10, &got));
    ASSERT_EQ(ZORV_OK, tags()->getTag(nullptr, -1, &tag));
    EXPECT_STREQ("ARTIST", tag.name);
}

// Chunked transfer coding.

TEST_F(ReadTest, ChunksOfFiveAndThreeBytesArriveWhole) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                                   chunkedBody({"Hello", "Abc"})));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ("HelloAbc", readAll(&result));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    // The length is the count of decoded bytes, 5 + 3, without the size lines and line ends of the
    // chunks.
    EXPECT_EQ(8u, file.length);
}

TEST_F(ReadTest, ChunkBoundaryDoesNotLookLikeTheEnd) {
    // Straight from the stream object: a call goes on across a chunk
    // boundary whose lines have arrived, and only the last chunk gives a call
    // without bytes.
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                                   chunkedBody({"Hello", "Abc"})));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[64];
    unsigned int got = 0;
    // Three of the first chunk's five bytes are taken, so the next call starts in the middle of a
    // chunk: it has "lo" left there and goes on into "Abc".
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, 3, &got));
    EXPECT_EQ("Hel", std::string(buffer, got));
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ("loAbc", std::string(buffer, got));
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, got);
    // Once the last chunk has been seen the end is remembered, and even a read for zero bytes
    // reports it.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.reallyRead(buffer, 0, &got));
}

TEST_F(ReadTest, ChunkedBodiesInEveryShape) {
    const std::string big = patternBytes(70000, 9);
    // One chunked body as it goes over the connection, with what must come out of it. `piece` sets
    // the size of the server's writes, so that size lines and line ends can be split between
    // receives.
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
        size_t piece;  // 0: one write
        // The result that ends the reading. The two cut bodies override it, since a chunked body
        // ends only with its zero-size chunk and a plain close before that is a failure.
        int end = ZORV_ERR_FILE_EOF;
    };
    // Sizes are hexadecimal: 1A announces the 26 letters and A the ten digits, and whatever
    // follows a semicolon on the size line is skipped. The large body comes as chunks of 40000 and
    // 30000 in writes of 5000, so each chunk spans several writes.
    const Case cases[] = {
        {"upper-case sizes and extensions",
         "1A;name=value\r\n" + std::string(26, 'z') + "\r\nA\r\n0123456789\r\n0\r\n\r\n",
         std::string(26, 'z') + "0123456789", 0},
        {"trailers after the last chunk", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY-Trailer: 2\r\n\r\n", "abc", 0},
        {"one byte per segment", chunkedBody({"split", "into", "bytes"}), "splitintobytes", 1},
        {"large chunks", chunkedBody({big.substr(0, 40000), big.substr(40000)}), big, 5000},
        {"many small chunks", chunkedBody(std::vector<std::string>(300, "ab")), repeated("ab", 300), 0},
        // The body is cut: what came is delivered, then the failure.
        {"closed without a last chunk", "4\r\nabcd\r\n", "abcd", 0, ZORV_ERR_NET_SOCKET_ERROR},
        {"closed inside a chunk", "8\r\nabcd", "abcd", 0, ZORV_ERR_NET_SOCKET_ERROR},
    };
    for (const Case& c : cases) {
        ServerScript script;
        std::string all = responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) + c.body;
        if (c.piece) script.sendInPieces(all, c.piece, 1);
        else script.send(all);
        server.add(script);
        ASSERT_EQ(ZORV_OK, open()) << c.what;
        int result = 0;
        EXPECT_TRUE(readAll(&result, 1500) == c.expected) << c.what;
        EXPECT_EQ(c.end, result) << c.what;
        file.close();
    }
}

// A body whose framing cannot be read on is cut, not ended.
TEST_F(ReadTest, ChunkSizeBeyond32BitsFailsTheStream) {
    // The second size needs 33 bits. Cut down to 32 it would pass for FFFFFFFF, a valid size, and
    // the "xx" would be handed out as sound.
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                                   "2\r\nok\r\n1FFFFFFFF\r\nxx"));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[64];
    unsigned int got = 0;
    // The good chunk before the bad size is delivered with success, and the failure waits for the
    // next call.
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(2u, got);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, got);
    // The failure lasts: a further call gives it again and does not try to read on from the middle
    // of the broken framing.
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, got);
}

TEST_F(ReadTest, MetadataInsideAChunkedBodyIsFramedByTheChunks) {
    const std::string sound = patternBytes(300, 4);
    const std::string interleaved =
        interleave(sound, 50, {metadataBlock("StreamTitle='Chunked - Meta';"), sizedBlock(0, 0)});
    // Chunks of 37 bytes cut through sound, length bytes and blocks alike.
    std::vector<std::string> chunks;
    // The first block starts at offset 50, inside the second chunk (37 to 73), and its 33 bytes
    // run on into the third. The interval must therefore be counted in decoded bytes, and a block
    // must survive a chunk boundary. The last chunk may be shorter than 37.
    for (size_t at = 0; at < interleaved.size(); at += 37) chunks.push_back(interleaved.substr(at, 37));
    server.add(ServerScript().send(
        responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "icy-metaint:50"}) + chunkedBody(chunks)));
    ASSERT_EQ(ZORV_OK, open("/s.mp3"));
    int result = 0;
    EXPECT_EQ(sound, readAll(&result, 64));
    EXPECT_EQ("Chunked", tagText(tags(), "ARTIST"));
    EXPECT_EQ("Meta", tagText(tags(), "TITLE"));
}

// Forward seeks.

TEST_F(ReadTest, SeekingSkipsSoundAndMetadataWithoutMakingTags) {
    const std::string sound = patternBytes(100, 2);
    server.add(icyStream(10, interleave(sound, 10, {metadataBlock("StreamTitle='Skipped - Over';")})));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ(ZORV_OK, file.reallySeek(0));
    // The way to 35 leads over the blocks after bytes 10, 20 and 30. That leaves the position five
    // bytes into the fourth interval, with five more to go before the next block.
    EXPECT_EQ(ZORV_OK, file.reallySeek(35));
    EXPECT_EQ(35u, file.streamPosition);
    EXPECT_EQ(5u, file.metaCountdown);
    // Three titles were passed over, and none of them became a tag.
    EXPECT_EQ("<none>", tagText(tags(), "ARTIST"));
    // Even one byte back is refused: the bytes are gone from the connection and this stream cannot
    // ask for them again.
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.reallySeek(34));
    char buffer[100];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(sound.substr(35, 5), std::string(buffer, got));
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    // This read starts with the block after byte 40, which is parsed and not skipped, so the title
    // appears now.
    EXPECT_EQ(sound.substr(40, 10), std::string(buffer, got));
    EXPECT_EQ("Skipped", tagText(tags(), "ARTIST"));
}

TEST_F(ReadTest, SeekingPastTheEndOfTheStreamGives20) {
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + patternBytes(50)));
    ASSERT_EQ(ZORV_OK, open());
    // With no length known the seek cannot be refused up front. It reads on until the stream ends,
    // so the 50 bytes are used up and the position shows it.
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.reallySeek(100000));
    EXPECT_EQ(50u, file.streamPosition);
}

TEST_F(ReadTest, SeekingBeyondAKnownLengthGives20WithoutReading) {
    // The server sends 50 bytes but announces 10. The announced length decides, so position 11 is
    // out of reach although bytes for it are on the way.
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK", {"Content-Length: 10"}) + patternBytes(50)));
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.reallySeek(11));
    EXPECT_EQ(0u, file.streamPosition);
    // The length itself is a valid target, one past the last byte. The refused seek before it read
    // nothing, so this one can still get there.
    EXPECT_EQ(ZORV_OK, file.reallySeek(10));
    EXPECT_EQ(10u, file.streamPosition);
}

TEST_F(ReadTest, SeekingInsideAChunkedBodyFollowsTheChunks) {
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}) +
                                   chunkedBody({"abc", "defgh", "ijklmnop"})));
    ASSERT_EQ(ZORV_OK, open());
    // Position 6 lies in the second chunk: three bytes of "abc" and three of "defgh" are dropped,
    // which leaves "gh" and the whole third chunk.
    ASSERT_EQ(ZORV_OK, file.reallySeek(6));
    int result = 0;
    char buffer[64];
    unsigned int got = 0;
    std::string rest;
    while ((result = file.reallyRead(buffer, sizeof(buffer), &got)) == ZORV_OK && got > 0) rest.append(buffer, got);
    EXPECT_EQ("ghijklmnop", rest);
}

TEST_F(ReadTest, FileLayerSeekForwardOverABlockDeliversTheRightBytes) {
    const std::string sound = patternBytes(6000, 8);
    server.add(icyStream(500, interleave(sound, 500, {metadataBlock("StreamTitle='Seek - Target';")})));
    ASSERT_EQ(ZORV_OK, open());
    // Less than one block ahead of what the buffer holds is within reach.
    ASSERT_EQ(ZORV_OK, file.seek(1900, 0));
    char buffer[300];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.read(buffer, 1, sizeof(buffer), &got));
    EXPECT_EQ(sound.substr(1900, 300), std::string(buffer, got));
    // The second argument 1 makes the seek relative. The read before it ended at 1900 + 300 =
    // 2200, so this goes to 5200, over several metadata blocks that must not count towards the
    // position.
    ASSERT_EQ(ZORV_OK, file.seek(3000, 1));
    ASSERT_EQ(ZORV_OK, file.read(buffer, 1, sizeof(buffer), &got));
    EXPECT_EQ(sound.substr(5200, 300), std::string(buffer, got));
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, file.seek(0, 0));
    EXPECT_EQ("Seek", tagText(tags(), "ARTIST"));
}

// Connection failures while reading.

// The time-out is long enough that a loaded machine still delivers the
// response head in time; only the stall itself must run into it.
TEST_F(ReadTest, StallGives49AfterTheReceiveTimeOut) {
    ZORV_Net_SetTimeout(1000);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + patternBytes(100)).stall());
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    std::string got = readAll(&result);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
    // What a failed receive had taken is not delivered.
    EXPECT_EQ(patternBytes(100).substr(0, got.size()), got);
}

TEST_F(ReadTest, StallInsideAMetadataBlockGives49) {
    ZORV_Net_SetTimeout(1000);
    // The length byte promises 16 bytes and just the six of "Stream" come. The first read still
    // delivers the ten bytes of sound, and the second one runs into the time-out inside the block.
    server.add(icyStream(10, patternBytes(10) + "\x01" + "Stream").stall());
    ASSERT_EQ(ZORV_OK, open());
    char buffer[64];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(10u, got);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer, sizeof(buffer), &got));
    EXPECT_EQ(0u, file.metaCountdown);
}

// The sound before a block is delivered as soon as it is in: the read does
// not wait for the block. Here the server sends the block only once the
// client has answered the sound, which a read that waited would never do
// within the time-out.
TEST_F(ReadTest, SoundBeforeABlockComesWithoutWaitingForTheBlock) {
    ZORV_Net_SetTimeout(1000);
    const std::string sound = patternBytes(20, 3);
    // The script answers the request, sends ten bytes of sound and then waits for a second request
    // before it sends the block and the rest.
    server.add(icyStream(10, sound.substr(0, 10))
                   .readRequest()
                   .send(metadataBlock("StreamTitle='Late Artist - Late Title';") + sound.substr(10)));
    ASSERT_EQ(ZORV_OK, open());
    char buffer[64];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got));
    ASSERT_EQ(10u, got);
    EXPECT_EQ(0, memcmp(buffer, sound.data(), 10));
    // Written straight to the socket, the blank line ends the request the server is waiting for.
    // It must come after the read above: sent earlier, it would release the block and the test
    // could no longer tell whether the read had waited.
    ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Write(file.socketHandle, "\r\n\r\n", 4));
    int result = 0;
    EXPECT_EQ(sound.substr(10), readAll(&result));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_EQ("Late Artist", tagText(tags(), "ARTIST"));
    EXPECT_EQ("Late Title", tagText(tags(), "TITLE"));
}

// A block that has arrived with the sound before it is still taken out
// whole, and the caller's buffer past the delivered sound keeps what it held.
TEST_F(ReadTest, BufferPastTheSoundBeforeABlockIsLeftAsItWas) {
    const std::string sound = patternBytes(30, 9);
    server.add(icyStream(10, interleave(sound, 10, {metadataBlock("StreamTitle='A - B';"), std::string(1, '\0')})));
    ASSERT_EQ(ZORV_OK, open());
    std::string delivered;
    for (int read = 0; read < 3; read++) {
        char buffer[64];
        // The buffer is filled anew before each read, so any metadata byte written behind the ten
        // delivered ones shows up among the remaining 54.
        memset(buffer, 'x', sizeof(buffer));
        unsigned int got = 0;
        ASSERT_EQ(ZORV_OK, file.reallyRead(buffer, sizeof(buffer), &got)) << read;
        ASSERT_EQ(10u, got) << read;
        EXPECT_EQ(std::string(sizeof(buffer) - got, 'x'), std::string(buffer + got, sizeof(buffer) - got)) << read;
        delivered.append(buffer, got);
    }
    EXPECT_EQ(sound, delivered);
    EXPECT_EQ("A", tagText(tags(), "ARTIST"));
}

TEST_F(ReadTest, CloseMidBodyEndsAStreamOfUnknownLength) {
    const std::string part = patternBytes(3000);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + part).close());
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(part, readAll(&result, 512));
    // Without an announced length the close is the only end there can be, so stopping after 3000
    // bytes is no failure here.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
}

TEST_F(ReadTest, CloseMidBodyOfAKnownLengthDeliversOnlyWhatArrived) {
    const std::string part = patternBytes(3000);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK", {"Content-Length: 10000"}) + part).close());
    ASSERT_EQ(ZORV_OK, open());
    // The buffer is larger than the whole body, so the loop ends only when the stream has nothing
    // more to give.
    std::vector<char> buffer(20000);
    unsigned int got = 0;
    std::string all;
    while (file.reallyRead(buffer.data(), 20000, &got) == ZORV_OK && got > 0) all.append(buffer.data(), got);
    EXPECT_EQ(part, all);
    // The position counts bytes received, not the 10000 announced.
    EXPECT_EQ(3000u, file.streamPosition);
}

// A body cut short of its length is a failure, after all that came.
TEST_F(ReadTest, CloseMidBodyOfAKnownLengthFailsAfterWhatArrived) {
    const std::string part = patternBytes(3000);
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK", {"Content-Length: 10000"}) + part).close());
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(part, readAll(&result, 1000));
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
}

TEST_F(ReadTest, ResetMidBodyGives49) {
    // The pause gives the client time to take the response head, so that the open succeeds and the
    // reset falls into the body. What was read is not compared, since a reset may discard bytes
    // that had arrived but were not yet read.
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + patternBytes(1000)).pause(50).reset());
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    readAll(&result, 10000);
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, result);
}

TEST_F(ReadTest, SlowTrickleStillAssemblesTheStream) {
    // The trickle splits the length byte, the title and the sound over many receives, so a partly
    // received block has to be carried on and not parsed early.
    const std::string body = interleave(patternBytes(12), 6, {metadataBlock("StreamTitle='Slow - Drip';")});
    server.add(ServerScript().send(responseHead("ICY 200 OK", {"icy-metaint:6"})).trickle(body, 2));
    ASSERT_EQ(ZORV_OK, open());
    int result = 0;
    EXPECT_EQ(patternBytes(12), readAll(&result));
    EXPECT_EQ("Drip", tagText(tags(), "TITLE"));
}

TEST_F(ReadTest, ReadingAfterCloseFailsWithoutTouchingAnything) {
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + "abc"));
    ASSERT_EQ(ZORV_OK, open());
    ASSERT_EQ(ZORV_OK, file.reallyClose());
    char buffer[4];
    // The 7 is there to be overwritten: a failed read must still set the count to zero.
    unsigned int got = 7;
    EXPECT_EQ(ZORV_ERR_NET_SOCKET_ERROR, file.reallyRead(buffer, 4, &got));
    EXPECT_EQ(0u, got);
    // Closing a stream that is already closed succeeds.
    EXPECT_EQ(ZORV_OK, file.reallyClose());
}

TEST_F(ReadTest, ReopeningStartsTheReadingStateAfresh) {
    // The first stream is both chunked and interleaved and the second is neither. If either
    // setting survived the reopening, "plain body" would be taken for a chunk size line or would
    // lose a byte as a metadata length.
    server.add(ServerScript().send(responseHead("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "icy-metaint:3"}) +
                                   chunkedBody({interleave("abcdef", 3, {})})));
    server.add(ServerScript().send(responseHead("HTTP/1.0 200 OK") + "plain body"));
    ASSERT_EQ(ZORV_OK, open("/s.mp3"));
    int result = 0;
    EXPECT_EQ("abcdef", readAll(&result));
    file.close();
    ASSERT_EQ(ZORV_OK, open());
    EXPECT_FALSE(file.chunked);
    EXPECT_EQ(0u, file.metaInterval);
    EXPECT_EQ("plain body", readAll(&result));
}

}  // namespace
}  // namespace zorvtest

namespace zorvtest {
namespace {

// The way a host plays a stream: double buffered, with its own file thread
// filling one half while the reader takes the other.
TEST_F(ReadTest, DoubleBufferedStreamDeliversTheSoundAndTheTitles) {
    const unsigned interval = 3000;
    const std::string sound = patternBytes(interval * 40, 17);
    std::vector<std::string> blocks;
    // The lengths go round from 0 to 4 units, so empty blocks and blocks of up to 64 bytes
    // alternate through all 120000 bytes of sound.
    for (int i = 0; i < 40; i++) blocks.push_back(sizedBlock(static_cast<unsigned>(i % 5), i));
    // The block after the last sound carries the title checked at the end, so the file thread must
    // have read the stream to its very end.
    blocks.back() = metadataBlock("StreamTitle='Threaded - Finale';");
    server.add(ServerScript().send(responseHead("ICY 200 OK", {"icy-metaint:3000"})).sendInPieces(
        interleave(sound, interval, blocks), 7000, 1));
    ASSERT_EQ(ZORV_OK, open());
    // As the codec does: the header is read through the first block, then
    // the stream is switched to double buffering.
    char head[100];
    unsigned int count = 0;
    ASSERT_EQ(ZORV_OK, file.read(head, 1, sizeof(head), &count));
    // The switch comes in the middle of the stream, after 100 bytes were handed out. What the
    // buffer already holds beyond them must neither be lost nor delivered twice, which is why the
    // head is joined with the rest before comparing.
    ASSERT_EQ(ZORV_OK, file.enableDoubleBuffer(16384));
    EXPECT_NE(nullptr, file.fileThread);
    int result = 0;
    std::string got = std::string(head, count) + readAll(&result, 1000);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    EXPECT_TRUE(got == sound) << got.size() << " bytes instead of " << sound.size();
    // The tags are read after the close, so they have to outlast it.
    file.close();
    EXPECT_EQ("Threaded", tagText(tags(), "ARTIST"));
    EXPECT_EQ("Finale", tagText(tags(), "TITLE"));
}

}  // namespace
}  // namespace zorvtest
