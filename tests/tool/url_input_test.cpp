// An AIFF file from a web server as FILE: decode and info read it through the
// library's stream file and the codec, from the project's loopback server
// and from Icecast serving a static file from its web root.
#include <gtest/gtest.h>

#include "aiff_writer.h"
#include "http_test_server.h"
#include "icecast.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;


// Serves AIFF bytes over HTTP and compares what the tool makes of them with the samples they were
// built from. songWithChunks yields the served file together with the WAV data expected from it,
// so neither depends on a stored fixture. Each test has its server ready before it hands the URL
// to runZorv, then checks the exit code and either the message or the output. A written WAV goes
// through parseWav, which also checks its header sizes against the bytes held.
struct Song {
    std::string file;      // the AIFF bytes as served
    std::string decoded;   // what decode must write as WAV data
};

// Chunks before the sound, which a stream must read through.
Song songWithChunks() {
    const Bytes samples = zorvtest::aiff::patternSamples(16, 2, 40000);
    Song song;
    song.file = asText(AiffWriter().comm(2, 40000, 16, 44100).mark(3).inst().ssnd(samples).bytes());
    // AIFF keeps samples big-endian and WAV little-endian, so the two bytes of each 16-bit sample
    // trade places.
    song.decoded = asText(zorvtest::aiff::reverseEachSample(samples, 2));
    return song;
}

std::string httpHead(size_t length, bool withLength) {
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: audio/x-aiff\r\n";
    // Without this field an HTTP/1.0 body ends when the connection closes, so the client cannot
    // know the size beforehand.
    if (withLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
    return head + "\r\n";
}

TEST(UrlInput, DecodeAndInfoPlayAnAiffFileFromTheLoopbackServer) {
    const Song song = songWithChunks();
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "with Content-Length" : "ended by closing");
        zorvtest::HttpTestServer server;
        ASSERT_TRUE(server.ok());
        // Two answers are queued because decode and info below each fetch the song in a process of
        // their own.
        for (int i = 0; i < 2; i++)
            server.add(zorvtest::ServerScript().send(httpHead(song.file.size(), withLength)).sendInPieces(song.file, 30000, 1));
        TempDir dir;
        const ProgramRun decode = runZorv(dir, {"decode", server.url("/song.aiff"), dir.file("song.wav")});
        EXPECT_EQ(0, decode.exitCode) << decode.err;
        const WavFile wav = parseWav(readAll(dir.file("song.wav")));
        EXPECT_EQ("", wav.error);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings of samples.
        EXPECT_TRUE(song.decoded == wav.data);
        const ProgramRun info = runZorv(dir, {"info", "--json", server.url("/song.aiff")});
        EXPECT_EQ(0, info.exitCode) << info.err;
        EXPECT_NE(std::string::npos, info.out.find("\"frames\":40000,")) << info.out;
        // The frame count comes from the file's own header and is expected either way, but the
        // file size is null when the server sent no length.
        const std::string size = withLength ? std::to_string(song.file.size()) : "null";
        EXPECT_NE(std::string::npos, info.out.find("\"fileSize\":" + size + ",")) << info.out;
    }
}

TEST(UrlInput, AServerThatFailsIsNamedWithTheLibrarysCode) {
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    server.add(zorvtest::ServerScript().send("HTTP/1.0 404 Not Found\r\n\r\n"));
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"decode", server.url("/missing.aiff"), dir.file("x.wav")});
    EXPECT_EQ(1, run.exitCode);
    // Position 0 means standard error must begin with this text; the number after "error " is left
    // open.
    EXPECT_EQ(0u, run.err.find("zorv: decode: cannot open '" + server.url("/missing.aiff") + "': error ")) << run.err;
}

TEST(UrlInput, DecodePlaysAStaticAiffFileFromIcecastsWebRoot) {
    if (!zorvtest::IcecastServer::binaryPresent()) GTEST_SKIP() << "icecast2 is not installed";
    const Song song = songWithChunks();
    zorvtest::IcecastServer icecast;
    // The file is put in place before the server starts.
    icecast.addWebFile("song.aiff", song.file);
    std::string error;
    ASSERT_TRUE(icecast.start(&error)) << error;
    TempDir dir;
    const ProgramRun run = runZorv(dir, {"decode", icecast.url("/song.aiff"), dir.file("song.wav")});
    EXPECT_EQ(0, run.exitCode) << run.err << icecast.errorLog();
    const WavFile wav = parseWav(readAll(dir.file("song.wav")));
    EXPECT_EQ("", wav.error);
    EXPECT_TRUE(song.decoded == wav.data);
    const ProgramRun info = runZorv(dir, {"info", icecast.url("/song.aiff")});
    EXPECT_EQ(0, info.exitCode) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("  file size:   " + std::to_string(song.file.size()) + " bytes\n"))
        << info.out;
}

}  // namespace
}  // namespace tooltest
