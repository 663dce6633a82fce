// zorv cd list / toc / rip, each run as its own process on the simulated
// drive (preloaded, configured through a file), the WAV it writes checked
// byte for byte and by sox's own reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cdda_fixture.h"
#include "program_run.h"
#include "read_all.h"

namespace {

using namespace cddatest;

using ToolRun = zorvtest::ProgramRun;
using zorvtest::readFile;

class CdTool : public CddaTest {
protected:
    void SetUp() override {
        CddaTest::SetUp();
        char pattern[] = "/tmp/zorv-cdtool-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        for (const char* f : {"/config", "/program.out", "/program.err", "/track.wav"}) unlink((dir + f).c_str());
        rmdir(dir.c_str());
        CddaTest::TearDown();
    }

    // The same disc in this process (for the truth) and in the tool's.
    void useDisc(const std::string& config) {
        configure(config);
        std::ofstream(dir + "/config") << config;
    }

    // Runs `program` (the zorv tool unless given) with the simulated drive
    // preloaded; `simulated` false runs it with the simulator kept out.
    ToolRun run(const std::vector<std::string>& args, const char* program = ZORV_TOOL_PATH, bool simulated = true) {
        std::vector<std::string> env;
        if (simulated) env = zorvtest::simulatedDriveEnv(ZORV_CDSIM_PATH, dir + "/config");
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun result = zorvtest::runProgram(argv, env, dir);
        EXPECT_TRUE(result.started) << "cannot start " << program;
        return result;
    }

    std::string dir;
};

TEST_F(CdTool, ListShowsTheDrivesFound) {
    useDisc("dev cdrw cdrom sda cdrom1\n");
    ToolRun r = run({"cd", "list"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("/dev/cdrom\n/dev/cdrom1\n", r.out);

    useDisc("dev sda\n");
    r = run({"cd", "list"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("no CD drives found\n", r.out);

    useDisc("dev-unlistable\n");
    r = run({"cd", "list"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 4")) << r.err;
}

TEST_F(CdTool, TocShowsStartLengthAndDuration) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 13000, 24100}, 40000));
    ToolRun r = run({"cd", "toc", "/dev/cdrom"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("/dev/cdrom: 3 tracks\n"
              "track     start    length  duration\n"
              "    1         0     13000  02:53.25\n"
              "    2     13000     11100  02:28.00\n"
              "    3     24100     15900  03:32.00\n"
              "lead-out  40000     40000  08:53.25\n",
              r.out);
}

TEST_F(CdTool, TocOfAnEmptyDriveFails) {
    useDisc(zorvcdsim::discConfig("cdrom", {0}, 100, "status nodisc\n"));
    ToolRun r = run({"cd", "toc", "/dev/cdrom"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 8")) << r.err;
    r = run({"cd", "toc", "/dev/cdrom5"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 5")) << r.err;
}

// The WAV holds exactly the track's bytes behind a 44-byte PCM header.
void expectWav(const std::string& wav, const std::vector<unsigned char>& pcm) {
    ASSERT_EQ(44 + pcm.size(), wav.size());
    auto u32 = [&wav](size_t o) {
        return static_cast<unsigned int>(static_cast<unsigned char>(wav[o]) | static_cast<unsigned char>(wav[o + 1]) << 8 |
                                         static_cast<unsigned char>(wav[o + 2]) << 16 |
                                         static_cast<unsigned char>(wav[o + 3]) << 24);
    };
    auto u16 = [&wav](size_t o) {
        return static_cast<unsigned int>(static_cast<unsigned char>(wav[o]) | static_cast<unsigned char>(wav[o + 1]) << 8);
    };
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    EXPECT_EQ(36 + pcm.size(), u32(4));
    EXPECT_EQ("WAVEfmt ", wav.substr(8, 8));
    EXPECT_EQ(16u, u32(16));
    EXPECT_EQ(1u, u16(20));
    EXPECT_EQ(2u, u16(22));
    EXPECT_EQ(44100u, u32(24));
    EXPECT_EQ(176400u, u32(28));
    EXPECT_EQ(4u, u16(32));
    EXPECT_EQ(16u, u16(34));
    EXPECT_EQ("data", wav.substr(36, 4));
    EXPECT_EQ(pcm.size(), u32(40));
    EXPECT_EQ(0, memcmp(wav.data() + 44, pcm.data(), pcm.size()));
}

TEST_F(CdTool, RipWritesTheTrackAsWav) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "content noise 3\nshift 3 7052\nshift 7 -7052\nshift 20 1500\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "2", dir + "/track.wav"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("track 2: 1881600 bytes (00:10.50) to " + dir + "/track.wav\n", r.out);
    EXPECT_EQ(std::string::npos, r.err.find('\r')) << "no progress bar when not on a terminal";
    std::string wav = readFile(dir + "/track.wav");
    std::vector<unsigned char> pcm = truth("/dev/cdrom", 300, 800);
    expectWav(wav, pcm);

    // sox reads it as 10.5 s of 16-bit stereo at 44100 Hz.
    ToolRun soxi = run({"-s", dir + "/track.wav"}, "soxi", false);
    ASSERT_EQ(0, soxi.exitCode) << soxi.err;
    EXPECT_EQ("470400\n", soxi.out);
}

// A track that starts with digital silence, read by a drive that delivers
// the second request of each run late: the rip is the track, frame for frame.
TEST_F(CdTool, RipIsExactFromTheFirstSector) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "content noise 3\nsilence 300 310\nshift-run 2 1000\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "2", dir + "/track.wav"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    expectWav(readFile(dir + "/track.wav"), truth("/dev/cdrom", 300, 800));
}

TEST_F(CdTool, RipWithoutJitterCorrectionKeepsTheDrivesErrors) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "content noise 3\nshift 3 1000\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "2", dir + "/track.wav", "--no-jitter"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("without jitter correction"));
    std::string wav = readFile(dir + "/track.wav");
    std::vector<unsigned char> pcm = truth("/dev/cdrom", 300, 800);
    ASSERT_EQ(44 + pcm.size(), wav.size());
    EXPECT_NE(0, memcmp(wav.data() + 44, pcm.data(), pcm.size()));
    EXPECT_EQ(0, memcmp(wav.data() + 44, pcm.data(), 52 * S)) << "only the shifted request is wrong";
}

TEST_F(CdTool, RipRefusesBadArguments) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100));
    EXPECT_EQ(1, run({"cd", "rip", "/dev/cdrom", "3", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "0", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "x", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "1"}).exitCode);
    EXPECT_EQ(2, run({"cd"}).exitCode);
    EXPECT_EQ(1, run({"cd", "rip", "/dev/cdrom", "1", dir + "/missing/track.wav"}).exitCode);
}

TEST_F(CdTool, RipOfAFailingDriveReportsTheError) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "fail 2 1000\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "1", dir + "/track.wav"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 9")) << r.err;
}

}  // namespace
