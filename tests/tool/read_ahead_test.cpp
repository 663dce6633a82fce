// The zorv tool's --read-ahead and --cpu options, each run as its own process:
// reading ahead changes nothing in what the commands write or print, and
// --cpu adds the reading loop's figure.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "aiff_writer.h"
#include "double_buffer_sources.h"
#include "program_run.h"
#include "read_all.h"
#include "sim_client.h"

namespace dbtest {
namespace {

using ToolRun = zorvtest::ProgramRun;
using zorvtest::readFile;

class ReadAhead : public DoubleBufferTest {
protected:
    // Runs the tool with the simulated drive preloaded and configured by
    // `cdConfig` (when given).
    ToolRun run(const std::vector<std::string>& args, const std::string& cdConfig = "", const std::string& input = "") {
        std::vector<std::string> env;
        if (!cdConfig.empty()) {
            std::ofstream(dir.path() + "/cd.conf") << cdConfig;
            env = zorvtest::simulatedDriveEnv(ZORV_CDSIM_PATH, dir.path() + "/cd.conf");
        }
        std::vector<std::string> argv = {ZORV_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun result = zorvtest::runProgram(argv, env, dir.path(), input);
        EXPECT_TRUE(result.started);
        return result;
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    TempDir dir;
};

// Whether the output holds the --cpu line, with a share from 0 to 100 % and
// the loop's time.
bool hasCpuLine(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        float share = -1, seconds = -1;
        int end = 0;
        const char* form = "cpu: %f%% of the reading loop's %f s spent in the library's reads (ZORV::TimeStamp)%n";
        if (sscanf(line.c_str(), form, &share, &seconds, &end) == 2 &&
            end == static_cast<int>(line.size()) && share >= 0 && share <= 100 && seconds >= 0)
            return true;
    }
    return false;
}

std::vector<std::string> linesStarting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> kept;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) kept.push_back(line);
    return kept;
}

// Whether every line of `part` appears in `whole`, in the same order.
bool inOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const std::string& line : part) {
        while (at < whole.size() && whole[at] != line) at++;
        if (at == whole.size()) return false;
        at++;
    }
    return true;
}

TEST_F(ReadAhead, StreamReadAheadSavesTheSameSoundAndTitles) {
    StreamWire wire = streamWire(NetVariant::Metadata, 150000, 5, 8192);
    zorvtest::HttpTestServer server;
    ToolRun runs[2];
    const char* readAhead[2] = {nullptr, "64k"};
    for (int i = 0; i < 2; i++) {
        server.add(zorvtest::ServerScript().send(wire.head).sendInPieces(wire.body, 10000, 2));
        std::vector<std::string> args = {"stream", server.url("/live"), "--no-reconnect", "--out",
                                         path("sound" + std::to_string(i))};
        if (readAhead[i]) args.insert(args.end(), {"--read-ahead", readAhead[i], "--cpu"});
        runs[i] = run(args);
        EXPECT_EQ(0, runs[i].exitCode) << runs[i].err;
        EXPECT_EQ(std::string(wire.sound.begin(), wire.sound.end()), readFile(path("sound" + std::to_string(i))));
    }
    // The header tags come alike. Reading ahead, a fill may take in several
    // title blocks between two looks at the tags, so some titles pass
    // unseen; those seen come in order, and the last is the stream's last.
    EXPECT_EQ(linesStarting(runs[0].out, "  "), linesStarting(runs[1].out, "  "));
    std::vector<std::string> titles = linesStarting(runs[0].out, "now playing: ");
    std::vector<std::string> titlesAhead = linesStarting(runs[1].out, "now playing: ");
    EXPECT_EQ(12u, titles.size()) << runs[0].out;   // every third block is empty
    ASSERT_FALSE(titlesAhead.empty()) << runs[1].out;
    EXPECT_TRUE(inOrderWithin(titlesAhead, titles)) << runs[1].out;
    EXPECT_EQ("now playing: Artist 16 - Title 16", titlesAhead.back());
    EXPECT_FALSE(hasCpuLine(runs[0].out));
    EXPECT_TRUE(hasCpuLine(runs[1].out)) << runs[1].out;
}

TEST_F(ReadAhead, CdRipReadAheadWritesTheSameWav) {
    std::string disc = zorvcdsim::discConfig("cdrom", {0, 300}, 600, "content noise 9\nshift 3 4000\nshift 4 -96\n");
    std::string wav[3];
    const std::vector<std::string> extras[3] = {{}, {"--read-ahead", "1m", "--cpu"}, {"--cpu", "--read-ahead", "5000"}};
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> args = {"cd", "rip", "/dev/cdrom", "2", path("track.wav")};
        args.insert(args.end(), extras[i].begin(), extras[i].end());
        ToolRun r = run(args, disc);
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("track 2: 705600 bytes")) << r.out;
        EXPECT_EQ(i != 0, hasCpuLine(r.out)) << r.out;
        wav[i] = readFile(path("track.wav"));
    }
    ASSERT_EQ(44u + 300 * 2352, wav[0].size());
    zorvcdsim::Control sim = zorvcdsim::findControl();
    ASSERT_TRUE(sim.loaded());
    ASSERT_EQ(0, sim.configure(disc.c_str(), nullptr, 0));
    Bytes track(300 * 2352);
    ASSERT_EQ(0, sim.discBytes("/dev/cdrom", 300 * 2352, track.data(), static_cast<int>(track.size())));
    EXPECT_EQ(std::string(track.begin(), track.end()), wav[0].substr(44));
    EXPECT_EQ(wav[0], wav[1]);
    EXPECT_EQ(wav[0], wav[2]);
}

// Reading ahead on a disk file and on standard input (a pipe the codec
// cannot seek in), from the start and from a frame, gives the same output.
TEST_F(ReadAhead, DecodeReadAheadWritesTheSameOutput) {
    const uint32_t frames = 100000;
    zorvtest::aiff::AiffWriter writer;
    zorvtest::aiff::Bytes samples = zorvtest::aiff::patternSamples(24, 2, frames, 7);
    zorvtest::aiff::Bytes little = zorvtest::aiff::reverseEachSample(samples, 3);
    writer.comm(2, frames, 24, 48000).ssnd(samples, 13);
    std::string aiff = path("sound.aiff");
    ASSERT_TRUE(writer.write(aiff));
    struct Run {
        std::vector<std::string> options;
        bool fromStdin;
    } runs[] = {
        {{}, false},
        {{"--read-ahead", "64k", "--cpu"}, false},
        {{"--cpu", "--read-ahead", "3000"}, true},
        {{"--read-ahead", "1m"}, true},
    };
    // Standard input reaches a start frame only within what was read ahead.
    for (const char* start : {"0", "500", "31337"}) {
        SCOPED_TRACE(std::string("from frame ") + start);
        std::string reference;
        for (const Run& r : runs) {
            if (r.fromStdin && std::string(start) == "31337") continue;
            std::vector<std::string> args = {"decode", "--start", start};
            args.insert(args.end(), r.options.begin(), r.options.end());
            args.push_back(r.fromStdin ? "-" : aiff);
            args.push_back(path("out.wav"));
            ToolRun done = run(args, "", r.fromStdin ? aiff : "");
            EXPECT_EQ(0, done.exitCode) << done.err;
            bool cpu = std::find(r.options.begin(), r.options.end(), "--cpu") != r.options.end();
            EXPECT_EQ(cpu, hasCpuLine(done.out)) << done.out;
            std::string wav = readFile(path("out.wav"));
            if (reference.empty()) {
                reference = wav;
                // The WAV's data is the samples from the start frame on.
                std::string expected(little.begin() + std::stoul(start) * 6, little.end());
                ASSERT_GT(wav.size(), expected.size());
                EXPECT_TRUE(wav.compare(wav.size() - expected.size(), expected.size(), expected) == 0);
                EXPECT_LT(wav.size() - expected.size(), 100u);
            } else {
                EXPECT_TRUE(wav == reference) << "output differs with " << done.out;
            }
        }
    }
}

TEST_F(ReadAhead, UnusableReadAheadIsRefused) {
    std::string disc = zorvcdsim::discConfig("cdrom", {0}, 100);
    for (const char* size : {"0", "x", "12q", "-5", "2048m"}) {
        SCOPED_TRACE(size);
        ToolRun r = run({"cd", "rip", "/dev/cdrom", "1", path("t.wav"), "--read-ahead", size}, disc);
        EXPECT_EQ(2, r.exitCode);
        r = run({"decode", "--read-ahead", size, path("none.aiff"), path("out.wav")});
        EXPECT_EQ(2, r.exitCode);
        r = run({"stream", "http://127.0.0.1:1/", "--read-ahead", size});
        EXPECT_EQ(2, r.exitCode);
        EXPECT_NE(std::string::npos, r.err.find("--read-ahead")) << r.err;
    }
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "1", path("t.wav"), "--read-ahead"}, disc).exitCode);
}

}  // namespace
}  // namespace dbtest
