// Station playlists read from bytes: PLS and M3U bodies, which entries count,
// segment playlists refused, cut bodies, and how a response is recognised as
// a playlist by its Content-Type or its first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/zorv_base.h"
#include "net/playlist.h"

namespace {

using ZORV::net::isPlaylistMediaType;
using ZORV::net::isVagueMediaType;
using ZORV::net::parsePlaylist;
using ZORV::net::startsLikePlaylist;

// Sink for parsePlaylist, with context pointing at a vector of strings. The URL is copied by its
// length, so no terminating NUL is relied on. Returning true asks for the next entry;
// SinkStopsTheWalk covers the false answer.
bool collect(void* context, const char* url, size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(url, length);
    return true;
}

struct Parsed {
    int result;
    std::vector<std::string> entries;
};

// Runs the parser with the collecting sink and checks on each call that the reported count equals
// the number of entries handed over. complete = false stands for a body that was cut off before
// its end.
Parsed parse(const std::string& body, bool complete = true) {
    Parsed parsed;
    // Starts at a value no entry list can have, so a parser that leaves the count unwritten fails
    // the comparison even when there are no entries.
    int count = -1;
    parsed.result = parsePlaylist(body.data(), body.size(), complete, &collect, &parsed.entries, &count);
    EXPECT_EQ(static_cast<int>(parsed.entries.size()), count);
    return parsed;
}

typedef std::vector<std::string> Urls;

// A literal whose NUL bytes count.
template <size_t N>
std::string withNul(const char (&text)[N]) {
    // N includes the literal's terminating NUL, hence N - 1. Building the string from a bare
    // pointer would end it at the first embedded NUL and drop the rest of the body.
    return std::string(text, N - 1);
}

// One body with the result code and the entries expected from it, in order. The body is a
// std::string so that it can hold NUL bytes, and what names the case in failure messages.
struct PlaylistCase {
    const char* what;
    std::string body;
    int result;
    Urls entries;
};

// Entries are expected in file order, whatever numbers a PLS gives them. Unusable lines are passed
// over without failing the playlist, but a body that yields no entry at all is an error. The
// refused segment playlists also expect an empty entry list, even where valid URLs precede the
// marker. The parser must therefore look for a marker before it hands the sink its first entry.
TEST(Playlist, EntriesInTheirOrder) {
    const PlaylistCase cases[] = {
        {"PLS", "[playlist]\nNumberOfEntries=2\nFile1=http://a.example/one\nTitle1=One\nLength1=-1\n"
                "File2=http://b.example:8000/two\nVersion=2\n",
         ZORV_OK, {"http://a.example/one", "http://b.example:8000/two"}},
        {"PLS with CR LF, blanks and keys in other case",
         "[Playlist]\r\n  file1 = http://a.example/x \r\nFILE2=https://b.example/y\r\n", ZORV_OK,
         {"http://a.example/x", "https://b.example/y"}},
        {"PLS in file order, numbers not sorted", "[playlist]\nFile2=http://b/\nFile1=http://a/\n", ZORV_OK,
         {"http://b/", "http://a/"}},
        {"PLS ignores lines that are not File entries",
         "[playlist]\nhttp://not.an.entry/\nFileX=http://x/\nFile=http://y/\nFile3http://z/\nFile4=http://ok/\n",
         ZORV_OK, {"http://ok/"}},
        {"extended M3U", "#EXTM3U\n#EXTINF:-1,Station One\nhttp://one.example/live\n#EXTINF:-1,Two\n"
                         "http://two.example/live.mp3\n",
         ZORV_OK, {"http://one.example/live", "http://two.example/live.mp3"}},
        {"plain M3U with comments and blank lines", "# my radio\n\nhttp://a.example/\n\n\nHTTPS://B.example/s\n",
         ZORV_OK, {"http://a.example/", "HTTPS://B.example/s"}},
        {"bare URL, no line end", "http://only.example/stream", ZORV_OK, {"http://only.example/stream"}},
        {"byte-order mark", "\xEF\xBB\xBF#EXTM3U\nhttp://a/\n", ZORV_OK, {"http://a/"}},
        {"byte-order mark before PLS", "\xEF\xBB\xBF[playlist]\nFile1=http://a/\n", ZORV_OK, {"http://a/"}},
        {"CR only line ends", "#EXTM3U\rhttp://a/\rhttp://b/\r", ZORV_OK, {"http://a/", "http://b/"}},
        {"local paths, relative names and other schemes passed over",
         "#EXTM3U\n/music/a.mp3\nC:\\music\\b.mp3\nsong.mp3\nftp://x/\nmms://y/\nicy\nhttp:/a\nhttp://good/\n",
         ZORV_OK, {"http://good/"}},
        {"entries with blanks or control characters inside passed over",
         withNul("http://a/b c\nhttp://a/\x01\nhttp://a/\x7F\nhttp://a/\0x\nhttp://fine/\n"), ZORV_OK,
         {"http://fine/"}},
        {"PLS entry with blanks inside passed over", "[playlist]\nFile1=http://a/ b\nFile2=http://b/\n", ZORV_OK,
         {"http://b/"}},
        {"segment playlist", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
                             "http://cdn.example/seg1.ts\n",
         ZORV_ERR_NET_PLAYLIST, {}},
        {"segment playlist, marker late and in lower case", "#EXTM3U\nhttp://a/\nhttp://b/\n#ext-x-endlist\n",
         ZORV_ERR_NET_PLAYLIST, {}},
        {"segment marker inside a PLS", "[playlist]\nFile1=http://a/\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
         ZORV_ERR_NET_PLAYLIST, {}},
        {"M3U without entries", "#EXTM3U\n#EXTINF:-1,Nothing\n", ZORV_ERR_NET_PLAYLIST, {}},
        {"PLS without entries", "[playlist]\nNumberOfEntries=0\nVersion=2\n", ZORV_ERR_NET_PLAYLIST, {}},
        {"empty body", "", ZORV_ERR_NET_PLAYLIST, {}},
        {"only line ends", "\r\n\r\n\n", ZORV_ERR_NET_PLAYLIST, {}},
        {"sound bytes", std::string("\xFF\xFB\x90\x64\x00\x0F\xF0\x00\x00\x69", 10), ZORV_ERR_NET_PLAYLIST, {}},
    };
    for (const PlaylistCase& c : cases) {
        Parsed parsed = parse(c.body);
        EXPECT_EQ(c.result, parsed.result) << c.what;
        EXPECT_EQ(c.entries, parsed.entries) << c.what;
    }
}

TEST(Playlist, CutBodyPassesOverItsLastLine) {
    const std::string body = "#EXTM3U\nhttp://a.example/one\nhttp://b.example/tw";
    EXPECT_EQ((Urls{"http://a.example/one"}), parse(body, false).entries);
    EXPECT_EQ((Urls{"http://a.example/one", "http://b.example/tw"}), parse(body, true).entries);
    // Only the cut line: nothing left.
    EXPECT_EQ(ZORV_ERR_NET_PLAYLIST, parse("http://a.example/one", false).result);
    // A line end at the cut keeps the last line.
    EXPECT_EQ((Urls{"http://a/"}), parse("http://a/\n", false).entries);
}

// Bodies are built to an exact size around kPlaylistLimit. The limit acts like a cut: a line it
// splits is dropped, although parse passes complete = true here.
TEST(Playlist, ReadsNoFurtherThanTheLimit) {
    const size_t limit = ZORV::net::kPlaylistLimit;
    // Padding comments up to the limit; an entry that ends right at the
    // limit counts, one that straddles it or lies beyond does not.
    std::string head = "#EXTM3U\nhttp://first/\n";
    std::string entry = "http://at.limit/\n";
    // The 2 stands for the "#" and the line end around the padding. head has 22 bytes and entry
    // 17, so limit - 41 padding characters bring the body to exactly limit bytes, with the entry's
    // line end as the last one.
    std::string body = head + "#" + std::string(limit - head.size() - entry.size() - 2, 'x') + "\n" + entry;
    // The cases below prove something only if the sizes are exact, so a mistake in the sum ends
    // the test here.
    ASSERT_EQ(limit, body.size());
    body += "http://beyond/\n";
    EXPECT_EQ((Urls{"http://first/", "http://at.limit/"}), parse(body).entries);

    std::string straddling = head + "#" + std::string(limit - head.size() - 10, 'x') + "\nhttp://straddles/\n";
    ASSERT_GT(straddling.size(), limit);
    EXPECT_EQ((Urls{"http://first/"}), parse(straddling).entries);
    // A segment marker beyond the limit is not seen either.
    std::string lateMarker = head + std::string(limit, '\n') + "#EXT-X-ENDLIST\n";
    // The marker starts 22 bytes past the limit, behind a run of empty lines. Seen, it would turn
    // the result into a refusal.
    EXPECT_EQ(ZORV_OK, parse(lateMarker).result);
}

// A sink that returns false ends the walk early. This is a success and not an error, and the entry
// on which it stopped is still counted, so the count is 1 and not 0.
TEST(Playlist, SinkStopsTheWalk) {
    std::vector<std::string> seen;
    auto firstOnly = [](void* context, const char* url, size_t length) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(url, length);
        return false;
    };
    int count = -1;
    const std::string body = "http://a/\nhttp://b/\n";
    EXPECT_EQ(ZORV_OK, parsePlaylist(body.data(), body.size(), true, firstOnly, &seen, &count));
    EXPECT_EQ((Urls{"http://a/"}), seen);
    EXPECT_EQ(1, count);
}

// A null body with a length above zero and a null sink are both caller errors. A null body of
// length 0 is merely an empty playlist and gets the playlist error instead. The count is optional,
// but when given it is set to 0 even on refusal.
TEST(Playlist, RefusesMissingArguments) {
    int count = -1;
    std::vector<std::string> seen;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, parsePlaylist(nullptr, 4, true, &collect, &seen, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, parsePlaylist("http://a/", 9, true, nullptr, &seen, nullptr));
    EXPECT_EQ(ZORV_ERR_NET_PLAYLIST, parsePlaylist(nullptr, 0, true, &collect, &seen, nullptr));
}

// The two checks are kept apart: a type can name a playlist, be too vague to decide by, or be
// neither, like "audio/mpeg". No row expects both. An empty, blank or null value is vague, as are
// plain text and octet-stream.
TEST(Playlist, MediaTypes) {
    const struct {
        const char* value;
        bool playlist;
        bool vague;
    } cases[] = {
        {"audio/x-scpls", true, false},
        {"audio/x-mpegurl", true, false},
        {"audio/mpegurl", true, false},
        {"application/x-mpegurl", true, false},
        {"application/vnd.apple.mpegurl", true, false},
        {"Audio/X-MpegURL", true, false},
        {" audio/x-scpls ; charset=utf-8", true, false},
        {"audio/mpeg", false, false},
        {"audio/aacp", false, false},
        {"audio/x-scpls2", false, false},
        {"audio/x-mpegur", false, false},
        {"text/html", false, false},
        {"", false, true},
        {"  ", false, true},
        {"text/plain", false, true},
        {"TEXT/PLAIN; charset=iso-8859-1", false, true},
        {"application/octet-stream", false, true},
    };
    for (const auto& c : cases) {
        size_t length = std::string(c.value).size();
        EXPECT_EQ(c.playlist, isPlaylistMediaType(c.value, length)) << c.value;
        EXPECT_EQ(c.vague, isVagueMediaType(c.value, length)) << c.value;
    }
    EXPECT_FALSE(isPlaylistMediaType(nullptr, 0));
    EXPECT_TRUE(isVagueMediaType(nullptr, 0));
    // Only `length` bytes count.
    EXPECT_TRUE(isPlaylistMediaType("audio/mpegurlXYZ", 13));
}

// A marker counts only when it is there in full, so "[playlis" and "http:/" do not match. Leading
// blanks, line ends and a byte-order mark are skipped. A body that opens with an ordinary comment
// is not recognised here, although parsePlaylist accepts such a body once it is known to be a
// playlist.
TEST(Playlist, FirstBytesThatStartLikeOne) {
    const struct {
        std::string bytes;
        bool playlist;
    } cases[] = {
        {"[playlist]\nFile1=http://a/\n", true},
        {"[PLAYLIST]", true},
        {"#EXTM3U\n", true},
        {"#extinf:-1,x\nhttp://a/\n", true},
        {"http://a.example/live\n", true},
        {"HTTPS://a.example/live\n", true},
        {"\xEF\xBB\xBF#EXTM3U", true},
        {"\r\n  \thttp://a/", true},
        {"[playlis", false},
        {"#EXTM3", false},
        {"http:/", false},
        {"", false},
        {"ID3\x04\x00", false},
        {std::string("\xFF\xFB\x90\x64", 4), false},
        {"OggS", false},
        {"<html>", false},
        {"# a comment\nhttp://a/", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, which keeps the message readable for the binary
        // rows.
        EXPECT_EQ(c.playlist, startsLikePlaylist(c.bytes.data(), c.bytes.size())) << testing::PrintToString(c.bytes);
    }
    // The null check has to come before the length is believed.
    EXPECT_FALSE(startsLikePlaylist(nullptr, 10));
}

}  // namespace
