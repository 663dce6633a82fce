// What decode leaves behind is exactly what it says: a full disk keeps the
// whole frames that reached the file under a header that states them; every
// output holds whole frames; a WAV file on a pipe states the length the AIFF
// header gives and a run that falls short of it fails; a stream is read in
// small pieces so that a stop keeps nearly everything; --start, --frames and
// --duration hold for pipes as for files; the output's name decides the
// format or is refused. sox and libsndfile read every file without a word.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>

#include "aiff_writer.h"
#include "http_test_server.h"
#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

using zorvtest::RunningProgram;
using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes asBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Both peers read `wav` without a warning.
void expectPeersReadCleanly(const TempDir& dir, const std::string& wav) {
    ProgramRun run = zorvtest::runProgram({"sox", "-V2", wav, "-n"}, {}, dir.path());
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err) << "sox on " << wav;
    run = zorvtest::runProgram({"sndfile-info", wav}, {}, dir.path());
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("arning")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("rror")) << run.out;
}

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        samples_ = zorvtest::aiff::patternSamples(24, 2, kFrames);
        aiff_ = asText(AiffWriter().comm(2, kFrames, 24, 44100).ssnd(samples_).bytes());
        input_ = dir_.write("in.aiff", asBytes(aiff_));
        decoded_ = asText(zorvtest::aiff::reverseEachSample(samples_, 3));
    }

    ProgramRun shell(const std::string& line) {
        return zorvtest::runProgram({"bash", "-c", "cd \"$1\" && { " + line + "; }", "bash", dir_.path()},
                                    {std::string("ZORV=") + ZORV_TOOL_PATH}, dir_.path());
    }

    static const uint32_t kFrames = 200000;   // 6-byte frames: 1.2 MB of sound
    TempDir dir_;
    Bytes samples_;
    std::string aiff_, input_, decoded_;
};

// A 1 MiB tmpfs, or nothing when this machine does not let us mount one.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path) {
        mkdir(path.c_str(), 0700);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST_F(Output, AFullDiskKeepsTheWholeFramesThatReachedTheFileAndSaysSo) {
    SmallDisk disk(dir_.file("small"));
    struct Case {
        std::string line;       // the shell command
        std::string out;        // the file it writes
        std::string reason;     // the system's words
        bool raw;
    };
    std::vector<Case> cases = {
        // A file-size limit refuses writes past 300000 bytes, as a full disk does.
        {"ulimit -f 293; trap '' XFSZ; \"$ZORV\" decode in.aiff limited.wav", "limited.wav", "file too large", false},
        {"ulimit -f 293; trap '' XFSZ; \"$ZORV\" decode in.aiff limited.raw", "limited.raw", "file too large", true},
    };
    if (disk.mounted()) {
        cases.push_back({"\"$ZORV\" decode in.aiff small/full.wav", "small/full.wav", "no space left on device", false});
        cases.push_back({"\"$ZORV\" decode in.aiff small/full.raw", "small/full.raw", "no space left on device", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramRun run = shell(c.line);
        EXPECT_EQ(1, run.exitCode) << run.err;
        const std::string bytes = readAll(dir_.file(c.out));
        ASSERT_GT(bytes.size(), 100000u);
        std::string data = bytes;
        if (!c.raw) {
            const WavFile wav = parseWav(bytes);
            EXPECT_EQ("", wav.error);
            data = wav.data;
            expectPeersReadCleanly(dir_, dir_.file(c.out));
        }
        EXPECT_EQ(0u, data.size() % 6) << "whole frames only";
        EXPECT_TRUE(decoded_.compare(0, data.size(), data) == 0);
        const std::string said = "zorv: decode: cannot write '" + dir_.file(c.out).substr(dir_.path().size() + 1) +
                                 "' after " + std::to_string(data.size() / 6) + " frames: " + c.reason +
                                 "; it holds the frames that reached it" + (c.raw ? "" : " and its header says so") +
                                 "\n";
        EXPECT_EQ(said, run.err);
        unlink(dir_.file(c.out).c_str());
    }
    if (!disk.mounted()) std::cout << "note: no tmpfs could be mounted; the full disk ran as a file-size limit\n";
}

TEST_F(Output, EveryOutputHoldsWholeFramesWhateverTheInputEndsOn) {
    // The sound ends 4 bytes into a frame: a stream delivers what there is.
    const std::string cut = aiff_.substr(0, AiffWriter().comm(2, kFrames, 24, 44100).ssnd(samples_).firstSampleOffset() +
                                                6 * 1000 + 4);
    dir_.write("cut.aiff", asBytes(cut));
    for (const std::string& out : {std::string("cut.wav"), std::string("cut.raw")}) {
        SCOPED_TRACE(out);
        const ProgramRun run = shell("\"$ZORV\" decode - " + out + " < cut.aiff");
        EXPECT_EQ(0, run.exitCode) << run.err;
        const std::string bytes = readAll(dir_.file(out));
        const std::string data = out == "cut.wav" ? parseWav(bytes).data : bytes;
        if (out == "cut.wav") {
            EXPECT_EQ("", parseWav(bytes).error);
        }
        EXPECT_EQ(6000u, data.size());
        EXPECT_TRUE(decoded_.compare(0, data.size(), data) == 0);
    }
}

TEST_F(Output, APipeGetsTheExactLengthAndAShortRunFails) {
    // Known length: the header states it, and sox reads it without a word.
    ProgramRun run = shell("\"$ZORV\" decode in.aiff - | cat > piped.wav");
    EXPECT_EQ(0, run.exitCode) << run.err;
    WavFile wav = parseWav(readAll(dir_.file("piped.wav")));
    EXPECT_EQ("", wav.error);
    EXPECT_TRUE(decoded_ == wav.data);
    run = shell("set -o pipefail; \"$ZORV\" decode in.aiff - | sox -V2 -t wav - -t wav sox.wav");
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err) << "sox warns about nothing";
    // A limit shortens what the header states.
    run = shell("\"$ZORV\" decode --frames 1000 in.aiff - | cat > part.wav");
    EXPECT_EQ(0, run.exitCode) << run.err;
    wav = parseWav(readAll(dir_.file("part.wav")));
    EXPECT_EQ("", wav.error);
    EXPECT_EQ(6000u, wav.dataSize);

    // The sound stops short of what the header promised: said, and exit 1.
    dir_.write("short.aiff", asBytes(aiff_.substr(0, 500000)));
    run = shell("set -o pipefail; \"$ZORV\" decode - - < short.aiff | cat > short.wav");
    EXPECT_EQ(1, run.exitCode);
    const std::string kept = parseWav(readAll(dir_.file("short.wav")), true).data;
    EXPECT_EQ(0u, kept.size() % 6);
    EXPECT_TRUE(decoded_.compare(0, kept.size(), kept) == 0);
    EXPECT_EQ("zorv: decode: standard output got " + std::to_string(kept.size()) + " of the " +
                  std::to_string(decoded_.size()) + " sound bytes its WAV header promised: a pipe cannot be rewritten\n",
              run.err);
    // Written to a file, the same short sound is simply what the file holds.
    run = shell("\"$ZORV\" decode - short.wav < short.aiff");
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", parseWav(readAll(dir_.file("short.wav"))).error);
}

TEST_F(Output, APipeOfUnknownLengthGetsTheStreamingForm) {
    // A live source leaves the lengths open (all ones).
    const Bytes few = zorvtest::aiff::patternSamples(16, 1, 50000);
    const std::string live = asText(
        AiffWriter().formSize(0xFFFFFFFFu).comm(1, 0xFFFFFFFFu, 16, 8000).ssnd(few).withSize(0xFFFFFFFFu).bytes());
    dir_.write("live.aiff", asBytes(live));
    const ProgramRun run = shell("cat live.aiff | \"$ZORV\" decode - - | cat > live.wav");
    EXPECT_EQ(0, run.exitCode) << run.err;
    const WavFile wav = parseWav(readAll(dir_.file("live.wav")), true);
    EXPECT_EQ("", wav.error);
    EXPECT_TRUE(asText(zorvtest::aiff::reverseEachSample(few, 2)) == wav.data);
}

TEST_F(Output, AStoppedStreamKeepsAllButItsLastTenthOfASecond) {
    // 3 s of 8 kHz mono, then the source falls silent: one 256 KiB read
    // would hold it all, and a stop while it waits for more would keep
    // nothing. From a pipe and from a URL.
    const uint32_t frames = 24000;
    const Bytes samples = zorvtest::aiff::patternSamples(16, 1, 120000);
    const std::string aiff = asText(AiffWriter().comm(1, 120000, 16, 8000).ssnd(samples).bytes());
    const size_t sent = AiffWriter().comm(1, 120000, 16, 8000).ssnd(samples).firstSampleOffset() + 2 * frames;
    const std::string decoded = asText(zorvtest::aiff::reverseEachSample(samples, 2));
    // At most one 100 ms piece (1600 bytes) and one block of the file layer
    // (4096 bytes for a stream file) are still waiting to be filled.
    const long long atLeast = 2 * frames - 1600 - 4096;
    for (const bool url : {false, true}) {
        SCOPED_TRACE(url ? "URL" : "pipe");
        HeldPipe feed(url ? std::string() : aiff.substr(0, sent));
        zorvtest::HttpTestServer server;
        ASSERT_TRUE(server.ok());
        server.add(zorvtest::ServerScript().send("HTTP/1.0 200 OK\r\n\r\n" + aiff.substr(0, sent)).stall());
        const std::string out = dir_.file(url ? "url.wav" : "pipe.wav");
        RunningProgram tool({ZORV_TOOL_PATH, "decode", url ? server.url("/live.aiff") : "-", out}, {}, dir_.path(),
                            url ? -1 : feed.readFd());
        ASSERT_TRUE(tool.started());
        // Sound from a stream goes on to the output as it arrives.
        ASSERT_TRUE(tool.waitForFileSize(out, 44 + atLeast, 20000)) << "the sound that came was not written";
        tool.signal(SIGINT);
        const ProgramRun run = tool.finish(20000);
        EXPECT_EQ(130, run.exitCode) << run.err;
        const WavFile wav = parseWav(readAll(out));
        EXPECT_EQ("", wav.error);
        EXPECT_GE(wav.dataSize, atLeast) << run.err;
        EXPECT_TRUE(decoded.compare(0, wav.data.size(), wav.data) == 0);
    }
}

TEST_F(Output, StartAndLengthHoldForPipesAsForFiles) {
    struct Case {
        std::vector<std::string> options;
        size_t firstFrame, frames;
    };
    const Case cases[] = {
        {{"--start", "150000"}, 150000, kFrames - 150000},
        {{"--start", "1000", "--frames", "500"}, 1000, 500},
        {{"--start=199999", "--duration", "10"}, 199999, 1},
        {{"--duration", "0.5"}, 0, 22050},
        {{"--frames", "0"}, 0, 0},
    };
    for (const Case& c : cases) {
        // A reader that stops early leaves cat with a broken pipe; cat is not
        // waited for, so its complaint is kept out of the next run's output.
        for (const std::string& source : {std::string("in.aiff"), std::string("- < in.aiff"),
                                          std::string("<(cat in.aiff 2>/dev/null)")}) {
            std::string line = "\"$ZORV\" decode";
            for (const std::string& option : c.options) line += " " + option;
            line += " -o part.raw " + source;
            SCOPED_TRACE(line);
            const ProgramRun run = shell(line);
            EXPECT_EQ(0, run.exitCode) << run.err;
            EXPECT_TRUE(decoded_.substr(6 * c.firstFrame, 6 * c.frames) == readAll(dir_.file("part.raw")));
        }
    }
    // Past the end, on a file and on a pipe.
    ProgramRun run = shell("\"$ZORV\" decode --start 200000 in.aiff x.wav");
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: decode: cannot start 'in.aiff' at frame 200000: it has 200000 frames (0 to 199999)\n", run.err);
    dir_.write("short.aiff", asBytes(aiff_.substr(0, 60000)));
    run = shell("cat short.aiff | \"$ZORV\" decode --start 100000 - x.wav");
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(0u, run.err.find("zorv: decode: cannot start standard input at frame 100000: it ended after ")) << run.err;
    run = shell("\"$ZORV\" decode --frames 1 --duration 1 in.aiff x.wav");
    EXPECT_EQ(2, run.exitCode);
    EXPECT_EQ(0u, run.err.find("zorv: decode: --frames and --duration both limit the length: give one\n")) << run.err;
}

TEST_F(Output, TheOutputsNameDecidesItsFormOrIsRefused) {
    struct Case {
        std::string args;
        std::string out;     // the file written, empty when refused
        bool wav;
    };
    const Case cases[] = {
        {"in.aiff o.wav", "o.wav", true},
        {"in.aiff O.WAV", "O.WAV", true},
        {"in.aiff plain", "plain", true},
        {"--raw in.aiff plain2", "plain2", false},
        {"in.aiff o.raw", "o.raw", false},
        {"in.aiff o.PCM", "o.PCM", false},
        {"--raw in.aiff o.pcm", "o.pcm", false},
        {"-o o2.wav in.aiff", "o2.wav", true},
        {"in.aiff o.flac", "", false},
        {"in.aiff dir.d/o.mp3", "", false},
        {"--raw in.aiff r.wav", "", false},
    };
    mkdir(dir_.file("dir.d").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramRun run = shell("\"$ZORV\" decode " + c.args);
        if (c.out.empty()) {
            EXPECT_EQ(2, run.exitCode);
            EXPECT_EQ(std::string::npos, run.err.find("cannot create")) << run.err;
            continue;
        }
        EXPECT_EQ(0, run.exitCode) << run.err;
        const std::string bytes = readAll(dir_.file(c.out));
        EXPECT_TRUE(decoded_ == (c.wav ? parseWav(bytes).data : bytes));
    }
    ProgramRun run = shell("\"$ZORV\" decode in.aiff o.flac");
    EXPECT_EQ("zorv: decode: OUT 'o.flac' names a .flac file, which decode does not write: it writes WAV (.wav) or raw"
              " samples (--raw, .raw, .pcm); for other formats pipe the WAV file to an encoder, e.g. zorv decode FILE -"
              " | sox -t wav - 'o.flac'\nsee 'zorv decode --help'\n",
              run.err);
    EXPECT_NE(0, access(dir_.file("o.flac").c_str(), F_OK)) << "nothing written";
    // The hint works.
    run = shell("set -o pipefail; \"$ZORV\" decode in.aiff - | sox -V2 -t wav - o.flac && sox -V2 o.flac -t raw -e signed"
                " -b 24 -L o.raw");
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(decoded_ == readAll(dir_.file("o.raw")));
}

}  // namespace
}  // namespace tooltest
