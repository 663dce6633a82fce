// What a player shows of a station: the Content-Type, icy-description and
// icy-sr headers as tags, the format hint the Content-Type names, and
// titles in UTF-8 whatever encoding the station used, its own bytes kept
// under StreamTitle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.h"

namespace {

using zorvtest::ServerScript;

// Both tests take only the server from the fixture and open a NetFile of their own for each case,
// so that tags left by one stream can't satisfy the checks of the next.
class StationTagsTest : public zorvtest::NetFileTest {};

TEST_F(StationTagsTest, HeadersBecomeTagsAndTheTypeNamesTheFormat) {
    // The URL's extension often contradicts the header on purpose: audio/aac at /song.mp3 must
    // give 5 and audio/mpeg at /live.ogg must give 4, while the unknown audio/x-foo at /a.ogg
    // falls back to 3. A case's Content-Type must be its first header, since the checks below look
    // only at headers[0].
    const struct {
        const char* what;
        std::string status;
        std::vector<std::string> headers;
        const char* url;
        int hint;
    } cases[] = {
        {"AAC+ station", "ICY 200 OK", {"Content-Type: audio/aacp", "icy-name: A"}, "/live", 5},
        {"AAC file", "HTTP/1.1 200 OK", {"Content-Type: audio/aac", "Content-Length: 100"}, "/song.mp3", 5},
        {"Ogg station", "HTTP/1.0 200 OK", {"Content-Type: application/ogg", "ice-name: B"}, "/live", 3},
        {"Ogg with codecs", "HTTP/1.1 200 OK", {"Content-Type: audio/ogg; codecs=opus"}, "/stream", 3},
        {"MP3 station", "ICY 200 OK", {"content-type: audio/mpeg", "icy-br: 128"}, "/live.ogg", 4},
        {"no type, ICY", "ICY 200 OK", {"icy-name: C"}, "/live", 4},
        {"unknown type keeps the other rules", "HTTP/1.1 200 OK", {"Content-Type: audio/x-foo", "Content-Length: 100"},
         "/a.ogg", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers = c.headers;
        headers.push_back("icy-description: Late night jazz");
        headers.push_back("icy-sr: 44100");
        // The body is 100 bytes to agree with the cases that send Content-Length: 100; the others
        // end with the close.
        server.add(ServerScript().send(zorvtest::responseHead(c.status, headers) + std::string(100, 'x')).close());
        ZORV::NetFile stream;
        ASSERT_EQ(ZORV_OK, stream.open(server.url(c.url).c_str(), 0, false, nullptr));
        EXPECT_EQ(c.hint, stream.formatHint);
        ZORV::Metadata* list = nullptr;
        stream.getMetadata(&list);
        EXPECT_EQ("Late night jazz", zorvtest::tagText(list, "icy-description"));
        EXPECT_EQ("44100", zorvtest::tagText(list, "icy-sr"));
        ZORV_TAG tag;
        // Leaving out the first letter lets both spellings, Content-Type and content-type, match.
        if (c.headers[0].find("ontent-") != std::string::npos) {
            // The server's spelling of the name, in a tag type of its own.
            const char* name = c.headers[0].compare(0, 1, "c") == 0 ? "content-type" : "Content-Type";
            ASSERT_EQ(ZORV_OK, list->getTag(name, 0, &tag));
            EXPECT_EQ(ZORV_TAGTYPE_HTTP, tag.tagType);
            // The 14 characters skipped are "Content-Type: ", so parameters count as part of the
            // value: "audio/ogg; codecs=opus" is expected whole.
            EXPECT_EQ(c.headers[0].substr(14), static_cast<const char*>(tag.tagData));
        } else {
            EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, list->getTag("Content-Type", 0, &tag));
        }
        ASSERT_EQ(ZORV_OK, list->getTag("icy-sr", 0, &tag));
        EXPECT_EQ(ZORV_TAGTYPE_ICY, tag.tagType);
        stream.close();
    }
}

TEST_F(StationTagsTest, TitlesArriveAsUtf8WithTheirOwnBytesKept) {
    // In Windows-1252 the bytes 0x93, 0x94 and 0x96 are curly quotes and an en dash, but control
    // codes in Latin-1, so decoding that title as Latin-1 would fail. The literals are split
    // before "Eres" because E is a hex digit and would be taken into the escape.
    const struct {
        const char* what;
        std::string title;
        std::string artist;
        std::string song;
    } cases[] = {
        {"UTF-8", "Bj\xC3\xB6rk - J\xC3\xB3ga", "Bj\xC3\xB6rk", "J\xC3\xB3ga"},
        {"Latin-1", "Bj\xF6rk - J\xF3ga", "Bj\xC3\xB6rk", "J\xC3\xB3ga"},
        {"Windows-1252", "Caf\xE9 Tacvba - \x93" "Eres\x94 \x96 Live", "Caf\xC3\xA9 Tacvba",
         "\xE2\x80\x9C" "Eres\xE2\x80\x9D \xE2\x80\x93 Live"},
        {"plain", "Artist - Song", "Artist", "Song"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.add(ServerScript()
                       .send(zorvtest::responseHead("ICY 200 OK", {"icy-metaint: 1000"}) + std::string(1000, 's') +
                             zorvtest::metadataBlock("StreamTitle='" + c.title + "';") + std::string(1000, 's'))
                       .close());
        ZORV::NetFile stream;
        ASSERT_EQ(ZORV_OK, stream.open(server.url("/live").c_str(), 0, false, nullptr));
        char buffer[2000];
        unsigned int got = 0;
        std::string sound;
        // A failing read may still deliver bytes, so only a failure with none ends the loop; a
        // short result then fails the comparison below.
        while (sound.size() < 2000) {
            if (stream.read(buffer, 1, sizeof(buffer), &got) != ZORV_OK && got == 0) break;
            sound.append(buffer, got);
        }
        // The block sits between the two runs of 1000, so any byte of it left in the sound would
        // show here.
        EXPECT_EQ(std::string(2000, 's'), sound);
        ZORV::Metadata* list = nullptr;
        stream.getMetadata(&list);
        EXPECT_EQ(c.artist, zorvtest::tagText(list, "ARTIST"));
        EXPECT_EQ(c.song, zorvtest::tagText(list, "TITLE"));
        // The station's own bytes, when they were not UTF-8 already.
        EXPECT_EQ(c.title == c.artist + " - " + c.song ? "<none>" : c.title, zorvtest::tagText(list, "StreamTitle"));
        stream.close();
    }
}

}  // namespace
