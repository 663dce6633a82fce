// Station URLs that answer with a playlist: the stream file reads it (by its
// Content-Type, or by its first bytes when the type says nothing), tries its
// entries in order and plays the first that opens; playlists inside
// playlists are followed; a segment playlist, or one whose entries all
// fail, gives 57 instead of being played as sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.h"
#include "os_misc/os_net.h"

namespace {

using zorvtest::ServerScript;

const std::string kSound = zorvtest::patternBytes(30000, 21);

ServerScript station() {
    return ServerScript().send(zorvtest::responseHead("ICY 200 OK", {"icy-name: The Station"}) + kSound).close();
}

ServerScript answer(const std::string& type, const std::string& body) {
    std::vector<std::string> headers = {"Content-Length: " + std::to_string(body.size())};
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return ServerScript().send(zorvtest::responseHead("HTTP/1.1 200 OK", headers) + body).close();
}

ServerScript notFound() {
    return ServerScript().send(zorvtest::responseHead("HTTP/1.1 404 Not Found", {"Content-Length: 0"})).close();
}

class PlaylistOpenTest : public zorvtest::NetFileTest {
protected:
    // The request target of connection `index`.
    std::string requestedPath(int index) {
        std::string request = server.request(index);
        size_t start = request.find(' ') + 1;
        return request.substr(start, request.find(' ', start) - start);
    }
};

TEST_F(PlaylistOpenTest, PlaysTheFirstEntryThatOpens) {
    const struct {
        const char* what;
        std::string type;
        std::string body;  // "URL" stands for the station's URL, "BAD" for one that is not found
        std::vector<std::string> paths;  // requested after the playlist
    } cases[] = {
        {"PLS by its type", "audio/x-scpls", "[playlist]\nNumberOfEntries=1\nFile1=URL\nTitle1=Station\n", {"/live"}},
        {"M3U by its type", "audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1,Station\nURL\n", {"/live"}},
        {"M3U, type audio/mpegurl", "audio/mpegurl", "URL\n", {"/live"}},
        {"M3U, type application/x-mpegurl", "application/x-mpegurl; charset=utf-8", "URL\r\n", {"/live"}},
        {"PLS by its first bytes, no type", "", "[playlist]\r\nFile1=URL\r\n", {"/live"}},
        {"M3U by its first bytes, text/plain", "text/plain", "#EXTM3U\nURL\n", {"/live"}},
        {"bare URL line, octet-stream", "application/octet-stream", "URL", {"/live"}},
        {"broken first entry", "audio/x-scpls", "[playlist]\nFile1=BAD\nFile2=URL\n", {"/missing", "/live"}},
    };
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        for (size_t at; (at = body.find("URL")) != std::string::npos;) body.replace(at, 3, server.url("/live"));
        for (size_t at; (at = body.find("BAD")) != std::string::npos;) body.replace(at, 3, server.url("/missing"));
        server.add(answer(c.type, body));
        for (const std::string& path : c.paths) server.add(path == "/live" ? station() : notFound());
        ZORV::NetFile stream;
        ASSERT_EQ(ZORV_OK, stream.open(server.url("/radio.pls").c_str(), 0, false, nullptr));
        std::string got;
        char buffer[4096];
        for (;;) {
            unsigned int count = 0;
            int result = stream.read(buffer, 1, sizeof(buffer), &count);
            got.append(buffer, count);
            if (result != ZORV_OK) break;
        }
        EXPECT_EQ(kSound, got);
        ZORV::Metadata* list = nullptr;
        stream.getMetadata(&list);
        EXPECT_EQ("The Station", zorvtest::tagText(list, "icy-name"));
        stream.close();
        EXPECT_EQ("/radio.pls", requestedPath(connection++));
        for (const std::string& path : c.paths) EXPECT_EQ(path, requestedPath(connection++));
    }
}

TEST_F(PlaylistOpenTest, PlaylistsInsidePlaylistsAreFollowed) {
    server.add(answer("audio/x-scpls", "[playlist]\nFile1=" + server.url("/inner.m3u") + "\nFile2=" +
                                           server.url("/other") + "\n"));
    // The inner playlist's entries all fail: the outer one's next entry plays.
    server.add(answer("audio/x-mpegurl", "#EXTM3U\n" + server.url("/gone1") + "\n" + server.url("/gone2") + "\n"));
    server.add(notFound());
    server.add(notFound());
    server.add(station());
    ASSERT_EQ(ZORV_OK, open("/outer.pls"));
    int result = -1;
    EXPECT_EQ(kSound, readAll(&result));
    EXPECT_EQ("/outer.pls", requestedPath(0));
    EXPECT_EQ("/inner.m3u", requestedPath(1));
    EXPECT_EQ("/gone1", requestedPath(2));
    EXPECT_EQ("/gone2", requestedPath(3));
    EXPECT_EQ("/other", requestedPath(4));
}

TEST_F(PlaylistOpenTest, NoPlayableEntryGives57) {
    const struct {
        const char* what;
        std::string type;
        std::string body;
        int connections;  // made in all
    } cases[] = {
        {"segment playlist", "application/vnd.apple.mpegurl",
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nseg1.ts\n", 1},
        {"segment playlist as audio/mpegurl", "audio/mpegurl", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\nhttp://a.invalid/s.ts\n", 1},
        {"no entries", "audio/x-scpls", "[playlist]\nNumberOfEntries=0\n", 1},
        {"every entry missing", "audio/x-mpegurl", "MISSING\nMISSING\n", 3},
    };
    int connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body;
        for (size_t at; (at = body.find("MISSING")) != std::string::npos;) body.replace(at, 7, server.url("/missing"));
        server.add(answer(c.type, body));
        for (int i = 1; i < c.connections; i++) server.add(notFound());
        ZORV::NetFile stream;
        EXPECT_EQ(ZORV_ERR_NET_PLAYLIST, stream.open(server.url("/list").c_str(), 0, false, nullptr));
        connections += c.connections;
        ASSERT_TRUE(server.waitFinished(connections));
        EXPECT_EQ(connections, server.connectionCount());
    }
}

TEST_F(PlaylistOpenTest, PlaylistTooDeepGives57) {
    // Each playlist names the next, one level deeper than any station.
    server.setChooser([this](int index) { return answer("audio/x-mpegurl", server.url("/level" + std::to_string(index + 1)) + "\n"); });
    EXPECT_EQ(ZORV_ERR_NET_PLAYLIST, open("/level0"));
    EXPECT_EQ(17, server.connectionCount());
}

TEST_F(PlaylistOpenTest, StreamWithoutTypeWhoseSoundComesLateOpensAtOnce) {
    // No type, no length, no "icy-" header: the body could be a playlist,
    // but the opening does not wait for its first bytes. Here the server
    // sends them only once the client has answered the head, which an
    // opening that waited would never do within its time.
    ZORV_Net_SetTimeout(1000);
    server.add(ServerScript()
                   .send(zorvtest::responseHead("HTTP/1.0 200 OK", {"Server: plain"}))
                   .readRequest()
                   .send(kSound)
                   .close());
    ASSERT_EQ(ZORV_OK, open("/plain"));
    ASSERT_EQ(ZORV_OK, ZORV_OS_Net_Write(file.socketHandle, "\r\n\r\n", 4));
    int result = -1;
    EXPECT_EQ(kSound, readAll(&result));
}

TEST_F(PlaylistOpenTest, SoundTypeIsPlayedWhateverTheBodyLooksLike) {
    // A station that says it sends MP3 is played even when its first bytes
    // read like a playlist.
    const std::string body = "[playlist]\nFile1=http://not.followed.invalid/\n" + kSound;
    server.add(answer("audio/mpeg", body));
    ASSERT_EQ(ZORV_OK, open("/odd"));
    int result = -1;
    EXPECT_EQ(body, readAll(&result));
    EXPECT_EQ(1, server.connectionCount());
}

}  // namespace
