// zorv cd list / toc / rip, each run as its own process on the simulated
// drive (preloaded, configured through a file), the WAV it writes checked
// byte for byte and by sox's own reader.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Each test gets its own temporary directory for the tool's disc configuration and the WAV it
// writes, so tests share no files. A test describes a disc with useDisc(), starts the tool through
// run(), then compares the file with bytes read from the same disc in this process. useDisc() has
// to come before run(), because the tool's environment points at the configuration file written
// there.
class CdTool : public CddaTest {
protected:
    void SetUp() override {
        CddaTest::SetUp();
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zorv-cdtool-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so each file is unlinked by name first. A test
        // that leaves a file of another name here must remove it itself, or the directory stays
        // behind. Unlinking a file that was never made fails harmlessly.
        for (const char* f : {"/config", "/program.out", "/program.err", "/track.wav"}) unlink((dir + f).c_str());
        rmdir(dir.c_str());
        CddaTest::TearDown();
    }

    // The same disc in this process (for the truth) and in the tool's.
    void useDisc(const std::string& config) {
        configure(config);
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the whole configuration is on disk before a tool process can open it.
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
        // ASSERT macros need a function returning void. A program that did not start is therefore
        // only recorded here, and the caller goes on with the result.
        EXPECT_TRUE(result.started) << "cannot start " << program;
        return result;
    }

    std::string dir;
};

TEST_F(CdTool, ListShowsTheDrivesFound) {
    // Of the four device names only cdrom and cdrom1 may be listed; cdrw and sda have to be left
    // out.
    useDisc("dev cdrw cdrom sda cdrom1\n");
    ToolRun r = run({"cd", "list"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("/dev/cdrom\n/dev/cdrom1\n", r.out);

    // Finding no drive is a successful answer, with exit code 0 and a message on standard output.
    // Being unable to look, as in the next case, is an error with exit code 1.
    useDisc("dev sda\n");
    r = run({"cd", "list"});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("no CD drives found\n", r.out);

    useDisc("dev-unlistable\n");
    r = run({"cd", "list"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 4")) << r.err;
}

// The MusicBrainz disc ID as an independent reader computes it, with
// Python's own SHA-1 and Base64.
std::string referenceDiscId(const std::string& dir, int first, const std::vector<unsigned int>& starts,
                            unsigned int leadout) {
    // The list ends in a comma, as in "0,13000,24100,"; the script's "if x" drops the empty last
    // piece.
    std::string list;
    for (unsigned int lba : starts) list += std::to_string(lba) + ",";
    // The hashed text is the first and last track as two hex digits each, the lead-out as eight,
    // then 99 offsets of eight digits. Track n sits at index n - 1 and absent tracks stay 0, so a
    // disc starting at track 3 leaves two zeros in front. Adding 150 turns a sector number into an
    // address that counts the two seconds before sector 0. The last line swaps the Base64
    // characters +, / and = for ., _ and -.
    const std::string script =
        "import hashlib, base64, sys\n"
        "first, leadout = int(sys.argv[1]), int(sys.argv[2])\n"
        "starts = [int(x) for x in sys.argv[3].split(',') if x]\n"
        "offsets = [0] * 99\n"
        "for i, lba in enumerate(starts): offsets[first - 1 + i] = lba + 150\n"
        "text = '%02X%02X%08X' % (first, first + len(starts) - 1, leadout + 150)\n"
        "text += ''.join('%08X' % o for o in offsets)\n"
        "digest = base64.b64encode(hashlib.sha1(text.encode()).digest()).decode()\n"
        "print(digest.replace('+', '.').replace('/', '_').replace('=', '-'))\n";
    const ToolRun python = zorvtest::runProgram(
        {"python3", "-c", script, std::to_string(first), std::to_string(leadout), list}, {}, dir);
    EXPECT_EQ(0, python.exitCode) << python.err;
    // Drops the newline that print adds. Empty output is handled apart because size() - 1 would
    // wrap.
    return python.out.empty() ? std::string() : python.out.substr(0, python.out.size() - 1);
}

TEST_F(CdTool, TocShowsStartLengthDurationAndTheDiscId) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 13000, 24100}, 40000));
    ToolRun r = run({"cd", "toc", "/dev/cdrom"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string id = referenceDiscId(dir, 1, {0, 13000, 24100}, 40000);
    // SHA-1 gives 20 bytes, which Base64 writes as 28 characters. A failed Python run stops the
    // test here instead of supplying an empty reference.
    ASSERT_EQ(28u, id.size());
    // Times are sectors at 75 a second. The lead-out at 40000 is 533 s and 25 sectors, so
    // 08:53.25; track 1 has 13000 sectors, 173 s and 25, so 02:53.25. A track's length runs to the
    // next start, and the last one's to the lead-out: 40000 - 24100 = 15900.
    EXPECT_EQ("/dev/cdrom: 3 tracks, 08:53.25 (mm:ss.ff; ff counts 1/75 s)\n"
              "track     start    length  mm:ss.ff\n"
              "    1         0     13000  02:53.25\n"
              "    2     13000     11100  02:28.00\n"
              "    3     24100     15900  03:32.00\n"
              "lead-out  40000     40000  08:53.25\n"
              "MusicBrainz disc ID: " + id + "\n",
              r.out);
    // A disc whose first track is not 1, a lead-out past 16 bits, one track.
    struct Disc {
        int first;
        std::vector<unsigned int> starts;
        unsigned int leadout;
    };
    for (const Disc& d : {Disc{3, {182, 20000, 71000}, 300000}, Disc{1, {0}, 75}, Disc{1, {33, 40, 47, 54}, 99999}}) {
        std::string config = zorvcdsim::discConfig("cdrom", d.starts, d.leadout, "first " + std::to_string(d.first) + "\n");
        useDisc(config);
        // No device is given, so this also checks that the tool picks the drive by itself.
        r = run({"cd", "toc"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        const std::string expected = "MusicBrainz disc ID: " + referenceDiscId(dir, d.first, d.starts, d.leadout) + "\n";
        // The last place where the expected line occurs must be exactly its own length before the
        // end, so the disc ID has to close the output.
        EXPECT_EQ(r.out.size() - expected.size(), r.out.rfind(expected)) << r.out;
    }
}

TEST_F(CdTool, TocOfAnEmptyDriveFails) {
    useDisc(zorvcdsim::discConfig("cdrom", {0}, 100, "status nodisc\n"));
    ToolRun r = run({"cd", "toc", "/dev/cdrom"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 8")) << r.err;
    // A drive that does not exist must be told apart from one without a disc: error 5 here, error
    // 8 above.
    r = run({"cd", "toc", "/dev/cdrom5"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 5")) << r.err;
}

// The WAV holds exactly the track's bytes behind a 44-byte PCM header.
void expectWav(const std::string& wav, const std::vector<unsigned char>& pcm) {
    // The size is settled first because the reads below index into the header and compare
    // pcm.size() bytes. A failure returns from this helper only, and the calling test continues.
    ASSERT_EQ(44 + pcm.size(), wav.size());
    // WAV numbers are little-endian. Each char goes through unsigned char first, since a signed
    // char of 0x80 or more would extend its sign into the higher bytes.
    auto u32 = [&wav](size_t o) {
        return static_cast<unsigned int>(static_cast<unsigned char>(wav[o]) | static_cast<unsigned char>(wav[o + 1]) << 8 |
                                         static_cast<unsigned char>(wav[o + 2]) << 16 |
                                         static_cast<unsigned char>(wav[o + 3]) << 24);
    };
    auto u16 = [&wav](size_t o) {
        return static_cast<unsigned int>(static_cast<unsigned char>(wav[o]) | static_cast<unsigned char>(wav[o + 1]) << 8);
    };
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples, so 1881636 for
    // a track of 1881600 bytes.
    EXPECT_EQ(36 + pcm.size(), u32(4));
    EXPECT_EQ("WAVEfmt ", wav.substr(8, 8));
    EXPECT_EQ(16u, u32(16));
    // Format 1 is plain PCM, followed by two channels at 44100 Hz. Two channels of 2 bytes make a
    // 4-byte block, and 44100 * 4 gives the 176400 bytes a second.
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
    // Track 2 runs from sector 300 to the lead-out at 1100: 800 sectors of 2352 bytes are 1881600,
    // and at 176400 bytes a second that lasts 10.667 s.
    EXPECT_EQ("track 2: 1881600 bytes (10.667 s) to '" + dir + "/track.wav'; 0 retries, 3 jitter corrections, 0 unreadable sectors\n", r.out)
        << "each of the three shifted requests is one correction";
    EXPECT_EQ(std::string::npos, r.err.find('\r')) << "no progress bar when not on a terminal";
    std::string wav = readFile(dir + "/track.wav");
    std::vector<unsigned char> pcm = truth("/dev/cdrom", 300, 800);
    expectWav(wav, pcm);

    // sox reads it as 10.5 s of 16-bit stereo at 44100 Hz.
    ToolRun soxi = run({"-s", dir + "/track.wav"}, "soxi", false);
    ASSERT_EQ(0, soxi.exitCode) << soxi.err;
    // soxi -s prints samples per channel: 1881600 bytes / 4 = 470400.
    EXPECT_EQ("470400\n", soxi.out);
}

// A track that starts with digital silence, read by a drive that delivers
// the second request of each run late: the rip is the track, frame for frame.
TEST_F(CdTool, RipIsExactFromTheFirstSector) {
    // The silence starts at sector 300, the first of track 2. Stretches of zeros match each other
    // at any shift, so an overlap there cannot show by itself that a request came late. Comparing
    // the whole track catches a start that is off by even one frame.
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
    // The length must be right even when the contents are not, and the comparisons below rely on
    // it to stay inside the file.
    ASSERT_EQ(44 + pcm.size(), wav.size());
    // The first comparison proves that the shift reached the file uncorrected, the second that the
    // 52 sectors before it are untouched.
    EXPECT_NE(0, memcmp(wav.data() + 44, pcm.data(), pcm.size()));
    EXPECT_EQ(0, memcmp(wav.data() + 44, pcm.data(), 52 * S)) << "only the shifted request is wrong";
}

TEST_F(CdTool, RipRefusesBadArguments) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100));
    // Exit code 1 is for a well-formed command that the disc or the file system cannot satisfy:
    // track 3 of a two-track disc, or a missing directory. Exit code 2 is for a command line that
    // is wrong in itself: track 0, a track that is no number, no output file, no subcommand.
    EXPECT_EQ(1, run({"cd", "rip", "/dev/cdrom", "3", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "0", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "x", dir + "/track.wav"}).exitCode);
    EXPECT_EQ(2, run({"cd", "rip", "/dev/cdrom", "1"}).exitCode);
    EXPECT_EQ(2, run({"cd"}).exitCode);
    EXPECT_EQ(1, run({"cd", "rip", "/dev/cdrom", "1", dir + "/missing/track.wav"}).exitCode);
}

// Both peers read a rip without a word.
void expectPeersReadCleanly(const std::string& dir, const std::string& wav) {
    // With -n sox writes no output and only decodes the file; -V2 lets its warnings through to
    // standard error, which must stay empty.
    ToolRun r = zorvtest::runProgram({"sox", "-V2", wav, "-n"}, {}, dir);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err) << wav;
    r = zorvtest::runProgram({"sndfile-info", wav}, {}, dir);
    // Leaving off the first letter matches both "Warning" and "warning".
    EXPECT_EQ(std::string::npos, r.out.find("arning")) << r.out;
}

TEST_F(CdTool, RipOfSeveralTracksWritesNumberedFilesIntoADirectory) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 100, 250, 300}, 420, "content noise 5\n"));
    const std::string album = dir + "/album";
    struct Case {
        std::vector<std::string> args;   // after "cd rip"
        std::vector<unsigned int> tracks;
    };
    // The order of the cases matters. The first one finds no album directory, so the tool has to
    // make it, and the loop removes only the files. The single-track case depends on the directory
    // still being there.
    const Case cases[] = {
        {{"--all", album}, {1, 2, 3, 4}},
        {{"/dev/cdrom", "2-3", album}, {2, 3}},
        {{"-o", album, "1,3-"}, {1, 3, 4}},   // no DEVICE: the first drive
        {{"4", album}, {4}},                  // one track into an existing directory
        {{"--all", "-q", "--read-ahead", "100k", album}, {1, 2, 3, 4}},   // tracks selected between fills
    };
    // The last entry is the lead-out, so starts[t] - starts[t - 1] works for track 4 as well: 420
    // - 300 = 120 sectors.
    const unsigned int starts[] = {0, 100, 250, 300, 420};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"cd", "rip"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : args) shown += " " + a;
        SCOPED_TRACE(shown);
        ToolRun r = run(args);
        EXPECT_EQ(0, r.exitCode) << r.err;
        std::string summary;
        uint64_t total = 0;
        for (unsigned int t : c.tracks) {
            char name[32];
            snprintf(name, sizeof(name), "/track%02u.wav", t);
            const std::string path = album + name;
            const unsigned int sectors = starts[t] - starts[t - 1];
            expectWav(readFile(path), truth("/dev/cdrom", starts[t - 1], sectors));
            expectPeersReadCleanly(dir, path);
            char line[200];
            // One line is expected for each track, in track order. Track 1 has 100 sectors: 235200
            // bytes and 1.333 s.
            snprintf(line, sizeof(line), "track %u: %u bytes (%.3f s) to '%s'; 0 retries, 0 jitter corrections, 0 unreadable sectors\n", t,
                     sectors * S, sectors / 75.0, path.c_str());
            summary += line;
            total += sectors * S;
            // Removed at once, so that a later case cannot pass on a file left by an earlier one.
            unlink(path.c_str());
        }
        // The line with the totals appears only when several tracks were ripped. Tracks 2-3 are
        // 200 sectors: 470400 bytes, 2.667 s.
        if (c.tracks.size() > 1) {
            char line[200];
            snprintf(line, sizeof(line), "ripped %zu tracks, %llu bytes (%.3f s) to '%s'; 0 retries, 0 jitter corrections, 0 unreadable sectors\n",
                     c.tracks.size(), static_cast<unsigned long long>(total), total / (44100.0 * 4), album.c_str());
            summary += line;
        }
        // With -q nothing at all may be printed, though the files have been checked like those of
        // the other cases.
        EXPECT_EQ(std::find(c.args.begin(), c.args.end(), "-q") != c.args.end() ? "" : summary, r.out);
    }
    // The directory has to be gone before the next run, since its absence afterwards is the proof
    // that the refused rip created nothing.
    rmdir(album.c_str());
    // A track the disc does not have is named before anything is written.
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "2-5", album});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("zorv: cd: the disc in '/dev/cdrom' has 4 tracks: there is no track 5\n", r.err);
    EXPECT_NE(0, access(album.c_str(), F_OK));
    r = run({"cd", "rip", "--all", "-"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_EQ(0u, r.err.find("zorv: cd: several tracks cannot go to standard output: give a DIR\n")) << r.err;
}

TEST_F(CdTool, AFailedReadIsRetriedAndUnreadableSectorsBecomeCountedSilence) {
    // 25 device requests in a row fail: two reads fail with all of the
    // library's 10 attempts, the second retry gets through, and the rip is
    // exact; every failed attempt was made again.
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "content noise 7\nfail 21 25\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "2", dir + "/track.wav"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    expectWav(readFile(dir + "/track.wav"), truth("/dev/cdrom", 300, 800));
    // The count is 10 + 10 + 5 = 25: two reads use up their ten attempts, and the third fails five
    // times before it succeeds.
    EXPECT_NE(std::string::npos, r.out.find("; 25 retries, 0 jitter corrections, 0 unreadable sectors\n")) << r.out;

    // Two sectors that never read: without --skip-errors the rip ends there
    // with a valid file of what came before.
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "content noise 7\nunreadable 650 652\n"));
    // (three requests of 10 attempts: 9 + 9 + 9 made again by the track
    // file, 2 by the rip).
    r = run({"cd", "rip", "--retries", "2", "/dev/cdrom", "2", dir + "/track.wav"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 9 (a CD device operation failed); 29 retries, 0 jitter corrections, 0 unreadable sectors\n"))
        << r.err;
    std::string wav = readFile(dir + "/track.wav");
    // Track 2 starts at sector 300 and reading breaks at 650, so at most the first 350 sectors of
    // the track can be correct.
    std::vector<unsigned char> pcm = truth("/dev/cdrom", 300, 350);
    // Asks for more than 300 sectors, so that a file with little or nothing in it cannot pass the
    // comparison of whatever was written.
    ASSERT_GT(wav.size(), 44u + 300 * S);
    EXPECT_EQ(0, memcmp(wav.data() + 44, pcm.data(), wav.size() - 44));
    expectPeersReadCleanly(dir, dir + "/track.wav");

    // With --skip-errors exactly those two sectors are silence, with or
    // without jitter correction, and the summary counts them.
    for (const char* jitter : {"--retries=1", "--no-jitter"}) {
        SCOPED_TRACE(jitter);
        r = run({"cd", "rip", "--skip-errors", jitter, "/dev/cdrom", "2", dir + "/track.wav"});
        EXPECT_EQ(0, r.exitCode) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(", 2 unreadable sectors (silence)\n")) << r.out;
        pcm = truth("/dev/cdrom", 300, 800);
        // Sectors 650 and 651 of the disc are 350 and 351 of the track; the end of the range is
        // not included.
        std::fill(pcm.begin() + 350 * S, pcm.begin() + 352 * S, 0);
        expectWav(readFile(dir + "/track.wav"), pcm);
    }
}

// The disc's bytes from any byte on (a read offset need not fall on a
// sector), zeros outside the disc.
std::vector<unsigned char> discFrom(zorvcdsim::Control& sim, long long from, size_t bytes, long long discEnd) {
    std::vector<unsigned char> out(bytes, 0);
    // Cuts the wanted range down to the disc. Track 1 at offset -472 begins at byte -1888, so
    // begin becomes 0 and the first 1888 bytes of the result stay zero.
    const long long begin = std::max(from, 0ll), end = std::min(from + static_cast<long long>(bytes), discEnd);
    // A range wholly outside the disc leaves end at or below begin; nothing is read then and the
    // result is all zeros.
    if (end > begin) {
        EXPECT_EQ(0, sim.discBytes("/dev/cdrom", begin, out.data() + (begin - from), static_cast<int>(end - begin)));
    }
    return out;
}

TEST_F(CdTool, ReadOffsetTakesTheDrivesOutputExactlyThatManySamplesLater) {
    useDisc(zorvcdsim::discConfig("cdrom", {0, 100, 250}, 400, "content noise 4\njitter 3 2000 9\n"));
    struct Case {
        int track;
        int offset;
    };
    const unsigned int starts[] = {0, 100, 250, 400};
    // The offsets cover both signs and both ends of the disc. Track 1 at -472 reaches before
    // sector 0, and track 3 at 667 or 30000 runs past the lead-out, where zeros are expected. 2940
    // samples are 11760 bytes, exactly five sectors, while 6 falls inside a sector.
    for (const Case& c : {Case{2, 6}, Case{2, -6}, Case{1, -472}, Case{3, 667}, Case{3, 30000}, Case{2, 2940},
                          Case{1, 0}}) {
        for (const char* jitter : {"--retries=5", "--no-jitter"}) {
            SCOPED_TRACE(std::to_string(c.track) + " at " + std::to_string(c.offset) + " " + jitter);
            // to_string already writes a minus sign. The plus is added by hand, so the option is
            // tried with either sign and, for 0, with none.
            const std::string offset = (c.offset > 0 ? "+" : "") + std::to_string(c.offset);
            ToolRun r = run({"cd", "rip", "--offset", offset, jitter, "/dev/cdrom", std::to_string(c.track),
                             dir + "/track.wav"});
            EXPECT_EQ(0, r.exitCode) << r.err;
            const unsigned int sectors = starts[c.track] - starts[c.track - 1];
            if (std::string(jitter) == "--no-jitter") {
                // Without correction the drive's jitter stays in; only the length is checked.
                EXPECT_EQ(44u + sectors * S, readFile(dir + "/track.wav").size());
                continue;
            }
            // A sample of both channels is 4 bytes. Track 2 at offset 6 must therefore begin at
            // disc byte 100 * 2352 + 24 = 235224 and keep its full length.
            expectWav(readFile(dir + "/track.wav"),
                      discFrom(sim, static_cast<long long>(starts[c.track - 1]) * S + 4ll * c.offset, sectors * S,
                               400ll * S));
        }
    }
    // Unreadable sectors under an offset become silence exactly where their
    // bytes fall in the track.
    useDisc(zorvcdsim::discConfig("cdrom", {0, 100, 250}, 400, "content noise 4\nunreadable 120 122\n"));
    ToolRun r = run({"cd", "rip", "--offset", "6", "--skip-errors", "--retries", "1", "/dev/cdrom", "2",
                     dir + "/track.wav"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(", 2 unreadable sectors (silence)\n")) << r.out;
    std::vector<unsigned char> pcm = discFrom(sim, 100ll * S + 24, 150 * S, 400ll * S);
    // Sector 120 is 20 sectors into the track. The track now starts 24 bytes later on the disc, so
    // the silence falls 24 bytes earlier in the file: from byte 47016 up to 51720.
    std::fill(pcm.begin() + 20 * S - 24, pcm.begin() + 22 * S - 24, 0);
    expectWav(readFile(dir + "/track.wav"), pcm);
    // Beyond what the library takes.
    r = run({"cd", "rip", "--offset", "88201", "/dev/cdrom", "1", dir + "/track.wav"});
    EXPECT_EQ(2, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("bad --offset '88201': give a whole number of samples from -88200 to +88200"))
        << r.err;
}

TEST_F(CdTool, DrivesNamedSrAreFoundListedOnceAndUsedFirst) {
    const std::string config = "dev sr0 cdrom\nlink cdrom sr0\ndrive sr0\ntracks 0 50\nleadout 120\n";
    useDisc(config);
    ToolRun r = run({"cd", "list"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("/dev/sr0\n", r.out) << "the link names the same drive";
    // Without a device the tool must settle on /dev/sr0, and the output names it that way and not
    // by the link.
    r = run({"cd", "toc"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(0u, r.out.find("/dev/sr0: 2 tracks, ")) << r.out;
    // The link is left out of the list but still has to work when given as the device.
    for (const std::string& device : {std::string("/dev/cdrom"), std::string("/dev/sr0")}) {
        r = run({"cd", "rip", "-q", device, "2", dir + "/track.wav"});
        EXPECT_EQ(0, r.exitCode) << device << ": " << r.err;
        // Track 2 runs from 50 to the lead-out at 120, so 70 sectors follow the header.
        EXPECT_EQ(44u + 70 * S, readFile(dir + "/track.wav").size());
    }
}

TEST_F(CdTool, RipOfAFailingDriveReportsTheError) {
    // From the second request on 1000 requests fail, far more than the 25 that retries overcame
    // above, so the rip has to give up with the device error.
    useDisc(zorvcdsim::discConfig("cdrom", {0, 300}, 1100, "fail 2 1000\n"));
    ToolRun r = run({"cd", "rip", "/dev/cdrom", "1", dir + "/track.wav"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error 9")) << r.err;
}

}  // namespace
