// The tool in a pipeline: any readable input (a named pipe, /dev/stdin, a
// process substitution) as FILE, standard output as OUT with the status lines
// moved to standard error, the input never written over however it is named,
// and the WAV file written as it must be in every case.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "aiff_writer.h"
#include "cd_sim/sim_client.h"
#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;


class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        const Bytes samples = zorvtest::aiff::patternSamples(16, 2, 30000);
        aiff_ = dir_.write("in.aiff", AiffWriter().comm(2, 30000, 16, 22050).ssnd(samples).bytes());
        decoded_ = asText(zorvtest::aiff::reverseEachSample(samples, 2));
    }

    // Runs a shell command line in the scratch directory, with $ZORV set to
    // the tool.
    ProgramRun shell(const std::string& line, std::vector<std::string> env = {}) {
        env.push_back(std::string("ZORV=") + ZORV_TOOL_PATH);
        return zorvtest::runProgram({"bash", "-c", "cd \"$1\" && { " + line + "; }", "bash", dir_.path()}, env,
                                    dir_.path());
    }

    TempDir dir_;
    std::string aiff_;
    std::string decoded_;
};

TEST_F(Pipes, AnyReadableInputPlaysAsAStream) {
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string cases[] = {
        "cat in.aiff > fifo & \"$ZORV\" decode fifo out.wav",
        "cat in.aiff | \"$ZORV\" decode /dev/stdin out.wav",
        "\"$ZORV\" decode <(cat in.aiff) out.wav",
        "cat in.aiff | \"$ZORV\" decode - out.wav",
        "\"$ZORV\" decode /dev/stdin out.wav < in.aiff",   // a regular file behind it: read as one
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(line);
        const ProgramRun run = shell(line);
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ("", run.err);
        const WavFile wav = parseWav(readAll(dir_.file("out.wav")));
        EXPECT_EQ("", wav.error);
        EXPECT_TRUE(decoded_ == wav.data);
    }
    const ProgramRun info = shell("\"$ZORV\" info --json <(cat in.aiff)");
    EXPECT_EQ(0, info.exitCode) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("\"frames\":30000,")) << info.out;
}

TEST_F(Pipes, StandardOutputCarriesTheSoundAndStatusGoesToStandardError) {
    // On a pipe: the header states the length the AIFF header gives.
    ProgramRun run = shell("\"$ZORV\" decode --cpu in.aiff - | cat > piped.wav");
    EXPECT_EQ(0, run.exitCode) << run.err;
    const WavFile piped = parseWav(readAll(dir_.file("piped.wav")));
    EXPECT_EQ("", piped.error);
    EXPECT_TRUE(decoded_ == piped.data);
    EXPECT_EQ(0u, run.err.find("cpu: ")) << "the --cpu figure goes to standard error\n" << run.err;
    run = zorvtest::runProgram({"sox", "-V2", dir_.file("piped.wav"), "-t", "raw", dir_.file("sox.raw")}, {}, dir_.path());
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(decoded_ == readAll(dir_.file("sox.raw")));

    // On a regular file: rewritten at the end like any other OUT; raw too.
    run = shell("\"$ZORV\" decode in.aiff - > file.wav && \"$ZORV\" decode --raw in.aiff - > file.raw");
    EXPECT_EQ(0, run.exitCode) << run.err;
    const WavFile file = parseWav(readAll(dir_.file("file.wav")));
    EXPECT_EQ("", file.error);
    EXPECT_TRUE(decoded_ == file.data);
    EXPECT_TRUE(decoded_ == readAll(dir_.file("file.raw")));
    EXPECT_NE(0, access(dir_.file("-").c_str(), F_OK)) << "no file named '-'";
}

TEST_F(Pipes, RipToStandardOutputSendsTheClosingLineToStandardError) {
    std::ofstream(dir_.file("disc")) << zorvcdsim::discConfig("cdrom", {0, 100}, 300);
    // The simulated drive goes under the tool alone: the shell and cat are
    // programs of another word size.
    const ProgramRun run = shell("LD_PRELOAD=\"$SIM\" ZORV_CDSIM_CONFIG=disc \"$ZORV\" cd rip /dev/cdrom 1 - | cat > track.wav",
                                 {std::string("SIM=") + ZORV_CDSIM_PATH});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("track 1: 235200 bytes (1.333 s) to standard output; 0 retries, 0 jitter corrections, 0 unreadable sectors\n", run.err);
    const WavFile wav = parseWav(readAll(dir_.file("track.wav")));   // the track's length is known
    EXPECT_EQ("", wav.error);
    EXPECT_EQ(235200u, wav.data.size());
    EXPECT_EQ(1u, zorvcdsim::frameAt(reinterpret_cast<const unsigned char*>(wav.data.data())));
}

TEST_F(Pipes, TheInputIsNeverWrittenOverHoweverItIsNamed) {
    const std::string before = readAll(aiff_);
    for (const std::string& line : {std::string("\"$ZORV\" decode - in.aiff < in.aiff"),
                                    std::string("\"$ZORV\" decode ./in.aiff in.aiff"),
                                    std::string("\"$ZORV\" decode -- in.aiff - 1<> in.aiff")}) {
        SCOPED_TRACE(line);
        const ProgramRun run = shell(line);
        EXPECT_EQ(2, run.exitCode) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("is the input FILE itself")) << run.err;
        EXPECT_TRUE(before == readAll(aiff_));
    }
}

TEST_F(Pipes, StreamSoundOnStandardOutputKeepsTitlesOut) {
    std::string sound(50000, 'x');
    for (size_t i = 0; i < sound.size(); i++) sound[i] = static_cast<char>(i % 251);
    zorvtest::HttpTestServer server;
    ASSERT_TRUE(server.ok());
    for (int i = 0; i < 2; i++)
        server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nicy-name: Pipe Radio\r\n\r\n" + sound));
    TempDir scratch;
    ProgramRun run = runZorv(scratch, {"stream", "--no-reconnect", "--out=-", server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(sound == run.out) << "only the sound on standard output";
    EXPECT_NE(std::string::npos, run.err.find("  icy-name: Pipe Radio\n")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("received 50000 bytes in ")) << run.err;
    // Standard output by another name is standard output all the same.
    for (int i = 0; i < 2; i++)
        server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\nicy-name: Pipe Radio\r\n\r\n" + sound));
    run = runZorv(scratch, {"stream", "--no-reconnect", "--out", "/dev/stdout", server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(sound == run.out) << "titles mixed into the sound";
    EXPECT_NE(std::string::npos, run.err.find("  icy-name: Pipe Radio\n")) << run.err;
    run = runZorv(scratch, {"stream", "--no-reconnect", "-q", "-o", "-", server.url("/live")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(sound == run.out);
    EXPECT_EQ("", run.err) << "--quiet prints nothing but errors";
}

TEST_F(Pipes, WavHeadersNameTheSpeakersAndReadAheadFitsTheReads) {
    struct Case {
        int channels, bits;
        uint32_t mask;   // 0: the plain header, no mask
    };
    for (const Case& c : {Case{1, 24, 0x4}, Case{2, 24, 0x3}, Case{3, 16, 0x7}, Case{1, 16, 0}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
        const std::string in = dir_.write(
            "m.aiff", AiffWriter().comm(c.channels, 100, c.bits, 8000).ssnd(zorvtest::aiff::patternSamples(c.bits, c.channels, 100)).bytes());
        const ProgramRun run = runZorv(dir_, {"decode", in, dir_.file("m.wav")});
        EXPECT_EQ(0, run.exitCode) << run.err;
        const WavFile wav = parseWav(readAll(dir_.file("m.wav")));
        EXPECT_EQ("", wav.error);
        EXPECT_EQ(c.mask, wav.channelMask);
    }
    // A read-ahead block below the tool's read is raised to it, with a note.
    const ProgramRun run = runZorv(dir_, {"decode", "--read-ahead", "2048", aiff_, dir_.file("ahead.wav")});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("zorv: decode: note: --read-ahead 2048 raised to 262144 bytes, the size of the tool's reads\n", run.err);
    EXPECT_TRUE(decoded_ == parseWav(readAll(dir_.file("ahead.wav"))).data);
    EXPECT_EQ("", runZorv(dir_, {"decode", "-q", "--read-ahead", "1", aiff_, dir_.file("ahead.wav")}).err);
}

}  // namespace
}  // namespace tooltest
