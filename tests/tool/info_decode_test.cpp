// The zorv tool's info and decode commands, run as the built program.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "codec_fixture.h"
#include "program_run.h"

// Each tool test writes an AIFF or AIFF-C file, runs the built program on it as a separate
// process, and compares its exit code, its printed text and the files it leaves with expected
// values. The decoded sound is judged by outside programs: sox, sndfile-convert and Python read
// back what the tool wrote. Input samples are big-endian, as AIFF stores them, so they are
// reversed sample by sample before the comparison with little-endian output. The terminal test
// spawns the tool itself, passing on this process's environment, and the last test opens the
// bundled sample through the codec directly.
extern char** environ;

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;
using zorvtest::aiff::PipeFeeder;
using zorvtest::aiff::readWholeFile;
using zorvtest::aiff::reverseEachSample;
using zorvtest::aiff::TempDir;

using ToolRun = zorvtest::ProgramRun;

// Runs the tool with standard input from `stdinFd` (a pipe) when it is not
// -1, else from /dev/null.
ToolRun runTool(const TempDir& dir, const std::vector<std::string>& args, int stdinFd = -1) {
    // The program path takes the place of argv[0], and the caller's arguments follow it unchanged,
    // so a test lists just what a user would type after the program name.
    std::vector<std::string> argv = {ZORV_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (stdinFd >= 0) return zorvtest::runProgramFromDescriptor(argv, {}, dir.path(), stdinFd);
    return zorvtest::runProgram(argv, {}, dir.path());
}

class InfoDecode : public ::testing::Test {
protected:
    // Returns the path even when writing failed. A gtest ASSERT needs a function that returns
    // void, so a failed write is recorded with EXPECT and the test carries on to the tool run.
    std::string writeSample(const std::string& name, const AiffWriter& writer) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(writer.write(path));
        return path;
    }

    // Decodes a WAV file with sox into signed little-endian raw samples.
    Bytes soxDecode(const std::string& wav, int bits) {
        // The name is fixed, so each call overwrites the raw file of the call before; the bytes
        // are returned, not the path, and earlier results stay valid.
        const std::string raw = dir_.file("sox.raw");
        // Raw output has no header, so type, width and byte order must all be stated. Asking for
        // signed samples also turns the unsigned 8-bit samples of a WAV back into the signed form
        // that AIFF uses.
        EXPECT_TRUE(runProgram({"sox", "-V1", wav, "-t", "raw", "-e", "signed-integer", "-b", std::to_string(bits),
                                "-L", raw}));
        return readWholeFile(raw);
    }

    // Every file a test makes or asks the tool to make is named through this directory. gtest
    // builds a new fixture object for each test, so tests do not share it.
    TempDir dir_;
};

TEST_F(InfoDecode, InfoPrintsEveryFact) {
    AiffWriter w(AiffWriter::Form::Aifc);
    // The expected figures follow from these numbers: 3 channels of 3 bytes for 1000 frames make
    // 9000 data bytes, and 1000 / 48000 s rounds to 0.021 s.
    w.fver().compression("sowt", "").comm(3, 1000, 24, 48000).ssnd(patternSamples(24, 3, 1000), 8);
    const std::string path = writeSample("facts.aifc", w);
    const ToolRun run = runTool(dir_, {"info", path});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err);
    // Each label is searched for together with its padding and value, so changing the column width
    // in info's output breaks this test. The data start comes from the writer, since it depends on
    // the chunks placed before the sound.
    for (const std::string& expected :
         {std::string("format:      24-bit"), std::string("channels:    3"), std::string("sample rate: 48000 Hz"),
          std::string("frames:      1000"), std::string("duration:    0.021 s"),
          "data start:  " + std::to_string(w.firstSampleOffset()), std::string("data bytes:  9000")}) {
        EXPECT_NE(std::string::npos, run.out.find(expected)) << expected << "\n" << run.out;
    }
}

// Checks a JSON text with an independent parser and prints it back with
// sorted keys, one compact document, for exact comparison.
std::string canonicalJson(const TempDir& dir, const std::string& text) {
    const std::string path = dir.file("doc.json");
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before Python opens it.
    std::ofstream(path, std::ios::binary) << text;
    const zorvtest::ProgramRun run = zorvtest::runProgram(
        {"python3", "-c",
         "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), sort_keys=True, "
         "separators=(',', ':')))",
         path},
        {}, dir.path());
    EXPECT_EQ(0, run.exitCode) << text << "\n" << run.err;
    return run.out;
}

TEST_F(InfoDecode, InfoJsonGivesOneArrayWithAnObjectPerFileAndNamesFailures) {
    // The expected sizes come from this layout: 12 bytes of FORM header, 26 of COMM and 16 before
    // the samples put the data at 54. With 44100 frames of 4 bytes, 176400 in all, the file has
    // 176454 bytes. The bit rate is 44100 * 2 * 16 = 1411200.
    const std::string good = writeSample("good.aiff", AiffWriter().comm(2, 44100, 16, 44100).ssnd(patternSamples(16, 2, 44100)));
    // 64-bit integer samples are refused with error 24. The file stands second in the list to show
    // that the files after a failed one are still reported.
    const std::string bad = writeSample("bad.aiff", AiffWriter().comm(1, 1, 64, 8000).ssnd(Bytes(8, 0)));
    const std::string quoted = writeSample("say \"hi\".aiff", AiffWriter().comm(1, 4, 8, 8000).ssnd(Bytes(4, 1)));
    AiffWriter sowt(AiffWriter::Form::Aifc);
    sowt.fver().compression("sowt", "").comm(1, 10, 16, 8000).ssnd(patternSamples(16, 1, 10));
    // A name that is not UTF-8, with a control character: still valid JSON.
    const std::string oddName = writeSample(std::string("odd\xff\x01.aifc"), sowt);
    const ToolRun run = runTool(dir_, {"info", "--json", good, bad, quoted, oddName});
    // One refused file among four is enough to make the whole run fail.
    EXPECT_NE(0, run.exitCode);
    // The keys stand in alphabetical order because canonicalJson sorts them, not because the tool
    // prints them that way. A key added to the tool's output must be put in its sorted place here.
    const std::string expected =
        "[{\"bitRate\":1411200,\"bits\":16,\"blockAlign\":4,\"channels\":2,"
        "\"coding\":\"16-bit integer PCM, big-endian\",\"compression\":\"NONE\",\"compressionName\":\"\","
        "\"container\":\"AIFF\",\"dataStart\":54,\"decoded\":false,\"duration\":1.0,\"file\":\"" + good +
        "\",\"fileSize\":176454,\"format\":2,\"frames\":44100,\"lengthBytes\":176400,\"sampleRate\":44100,"
        "\"storedBitRate\":1411200,\"storedBits\":16,\"texts\":[]},"
        "{\"error\":24,\"file\":\"" + bad + "\",\"message\":\"unsupported or malformed format\"},";
    const std::string document = canonicalJson(dir_, run.out);
    // Finding the text at position 0 fixes the start of the array and the order of its first two
    // objects; the other two files are checked by fragments.
    EXPECT_EQ(0u, document.find(expected)) << document;
    // The file size of 58 is the 54 bytes before the samples plus 4 one-byte frames.
    EXPECT_NE(std::string::npos, document.find("say \\\"hi\\\".aiff\",\"fileSize\":58")) << document;
    EXPECT_NE(std::string::npos, document.find("\"compression\":\"sowt\",\"compressionName\":\"\",\"container\":\"AIFF-C\"")) << document;
    // The byte 0xff cannot occur in UTF-8 and comes out as the replacement character U+FFFD; the
    // control character 1 comes out as an escape.
    EXPECT_NE(std::string::npos, document.find("odd\\ufffd\\u0001.aifc")) << document;
    // Equality, not a search, shows that the three good files leave nothing on standard error.
    EXPECT_EQ("zorv: info: cannot open the sound in '" + bad + "': error 24 (unsupported or malformed format)\n", run.err);
}

TEST_F(InfoDecode, InfoOnAMissingFileFails) {
    const ToolRun run = runTool(dir_, {"info", dir_.file("missing.aiff")});
    EXPECT_EQ(1, run.exitCode);
    // A file that cannot be opened at all is reported with "cannot open", while one that opens but
    // holds no usable sound gets "cannot open the sound in".
    EXPECT_EQ("zorv: info: cannot open '" + dir_.file("missing.aiff") + "': error 22 (file not found)\n", run.err);
}

// One sample layout for DecodeWav; bits must be a multiple of 8, since the test divides it by 8 to
// get the bytes of a sample.
struct WavCase {
    int bits;
    int channels;
};

// Joins the fixture's file helpers with gtest's parameter interface, so that TEST_P bodies can use
// both.
class DecodeWav : public InfoDecode, public ::testing::WithParamInterface<WavCase> {};

TEST_P(DecodeWav, WritesAStandardWavFile) {
    const WavCase c = GetParam();
    // The odd frame count matters: 8-bit mono gives 777 data bytes and 8-bit with three channels
    // 2331, both odd, which are the cases that need a pad byte at the end.
    const Bytes samples = patternSamples(c.bits, c.channels, 777);
    const std::string in = writeSample("in.aiff", AiffWriter().comm(c.channels, 777, c.bits, 22050).ssnd(samples));
    const std::string wav = dir_.file("out.wav");
    const ToolRun run = runTool(dir_, {"decode", in, wav});
    // ASSERT stops here on failure, because the rest reads the WAV file that this run should have
    // made.
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("", run.err);   // no progress bar: standard error is no terminal
    // sox reads the WAV header back and its samples are the signal that went in.
    std::string soxInfo;
    ASSERT_TRUE(runProgram({"sox", "--i", "-c", wav}, &soxInfo));
    EXPECT_EQ(std::to_string(c.channels) + "\n", soxInfo);
    // For 8-bit sound the sample size is 1, and reversing single bytes changes nothing, so one
    // expression serves every width.
    EXPECT_TRUE(reverseEachSample(samples, c.bits / 8) == soxDecode(wav, c.bits));
    const Bytes file = readWholeFile(wav);
    EXPECT_EQ(0u, file.size() % 2);   // odd data is followed by its pad byte
}

INSTANTIATE_TEST_SUITE_P(Layouts, DecodeWav,
                         ::testing::Values(WavCase{8, 1}, WavCase{16, 2}, WavCase{24, 2}, WavCase{32, 1}, WavCase{16, 6},
                                           WavCase{8, 3}),
                         [](const ::testing::TestParamInfo<WavCase>& p) {
                             // gtest needs names that are unique and made of letters, digits and
                             // underscores. A second case with the same bits and channels would
                             // clash with the first.
                             return std::to_string(p.param.bits) + "bit_" + std::to_string(p.param.channels) + "ch";
                         });

// Files in codings the codec decodes, written by libsndfile: info names the
// coding and the PCM it becomes; decode writes that PCM as WAV, which sox
// reads back as the samples libsndfile itself decodes.
struct CodedCase {
    const char* encoding;   // sndfile-convert's option
    // The four-character compression type as info prints it. A trailing space, as in "raw ",
    // belongs to it.
    const char* type;
    int bits;               // of the decoded PCM
    const char* reference;  // sndfile-convert's option for that PCM
};

// Has the same base as DecodeWav, but its parameter is a coding instead of a sample layout.
class DecodeCoded : public InfoDecode, public ::testing::WithParamInterface<CodedCase> {};

TEST_P(DecodeCoded, NamesTheCodingAndWritesThePcm) {
    const CodedCase c = GetParam();
    const std::string raw = dir_.file("source.raw"), wav = dir_.file("source.wav"), in = dir_.file("in.aif");
    ASSERT_TRUE(zorvtest::aiff::writeWholeFile(raw, patternSamples(16, 2, 3000, 5)));
    // The raw file has no header, so sox is told everything about it; -B matches the big-endian
    // order of the generated samples.
    ASSERT_TRUE(runProgram({"sox", "-V1", "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "2",
                            "-B", raw, wav}));
    ASSERT_TRUE(runProgram({"sndfile-convert", c.encoding, wav, in}));

    const ToolRun info = runTool(dir_, {"info", in});
    ASSERT_EQ(0, info.exitCode) << info.err;
    // The line end in the searched text means that the printed value must stop right after the
    // type.
    EXPECT_NE(std::string::npos, info.out.find(std::string("compression: ") + c.type + "\n")) << info.out;
    EXPECT_NE(std::string::npos, info.out.find(", decoded to " + std::to_string(c.bits) + "-bit integer PCM (format "))
        << info.out;

    const std::string out = dir_.file("out.wav"), reference = dir_.file("reference.raw");
    const ToolRun decode = runTool(dir_, {"decode", in, out});
    ASSERT_EQ(0, decode.exitCode) << decode.err;
    // Little-endian output matches soxDecode, so the two byte strings can be compared directly.
    ASSERT_TRUE(runProgram({"sndfile-convert", c.reference, "-endian=little", in, reference}));
    const Bytes pcm = soxDecode(out, c.bits);
    if (c.bits == 32 || std::string(c.type) == "ima4") {
        // Float samples may lie one step from libsndfile's (it scales by
        // 2^31 - 1), IMA4 samples up to 127 from them (libsndfile starts each
        // packet from its header); the WAV holds exactly what the codec
        // hands out.
        const ToolRun rawRun = runTool(dir_, {"decode", "--raw", in, dir_.file("codec.raw")});
        ASSERT_EQ(0, rawRun.exitCode) << rawRun.err;
        EXPECT_TRUE(readWholeFile(dir_.file("codec.raw")) == pcm);
        // Even where sample values may differ a little, the length must agree, so neither decoder
        // may drop or add frames against the other.
        EXPECT_EQ(readWholeFile(reference).size(), pcm.size());
    } else {
        EXPECT_TRUE(readWholeFile(reference) == pcm);
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, DecodeCoded,
                         ::testing::Values(CodedCase{"-ulaw", "ulaw", 16, "-pcm16"},
                                           CodedCase{"-alaw", "alaw", 16, "-pcm16"},
                                           CodedCase{"-ima-adpcm", "ima4", 16, "-pcm16"},
                                           CodedCase{"-float64", "FL64", 32, "-pcm32"},
                                           CodedCase{"-pcmu8", "raw ", 8, "-pcms8"}),
                         [](const ::testing::TestParamInfo<CodedCase>& p) {
                             // Adding 1 to the pointer skips the leading dash. The other dashes
                             // become underscores, so "-ima-adpcm" gives the test name
                             // "ima_adpcm".
                             std::string name = p.param.encoding + 1;
                             for (char& ch : name) if (ch == '-') ch = '_';
                             return name;
                         });

TEST_F(InfoDecode, DecodeRawGivesTheCodecBytesFromTheStartFrame) {
    const Bytes samples = patternSamples(24, 2, 500);
    const std::string in = writeSample("in.aiff", AiffWriter().comm(2, 500, 24, 8000).ssnd(samples).mark(1));
    // What a decode from frame 0 must give; the later runs are compared with pieces of it.
    const Bytes all = reverseEachSample(samples, 3);
    ToolRun run = runTool(dir_, {"decode", "--raw", in, dir_.file("all.raw")});
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(all == readWholeFile(dir_.file("all.raw")));
    run = runTool(dir_, {"decode", "--start", "123", "--raw", in, dir_.file("tail.raw")});
    ASSERT_EQ(0, run.exitCode) << run.err;
    // A frame is 2 channels of 3 bytes, so frame 123 begins at byte 738 of the 3000, and 2262
    // bytes remain.
    EXPECT_TRUE(Bytes(all.begin() + 123 * 6, all.end()) == readWholeFile(dir_.file("tail.raw")));
    // The last frame is the furthest start; one past it is a failure, not an
    // empty output.
    run = runTool(dir_, {"decode", "--start", "499", "--raw", in, dir_.file("last.raw")});
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_TRUE(Bytes(all.end() - 6, all.end()) == readWholeFile(dir_.file("last.raw")));
    run = runTool(dir_, {"decode", "--start", "500", "--raw", in, dir_.file("none.raw")});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: decode: cannot start '" + in + "' at frame 500: it has 500 frames (0 to 499)\n", run.err);
    // The start frame must be checked before the output is created, so that a refused start leaves
    // no file behind.
    EXPECT_NE(0, access(dir_.file("none.raw").c_str(), F_OK)) << "no output is made";
}

TEST_F(InfoDecode, DecodeReadsAStreamFromStandardInput) {
    const Bytes samples = patternSamples(16, 2, 30000);
    AiffWriter w;
    w.comm(2, 30000, 16, 44100).ssnd(samples);
    {
        // Each run needs a feeder of its own, as the bytes read from a pipe are gone. The 120000
        // sample bytes exceed the usual 64 KiB capacity of a Linux pipe, so the feeder must go on
        // writing while the tool reads.
        PipeFeeder feeder(w.bytes());
        const ToolRun run = runTool(dir_, {"decode", "--raw", "-", dir_.file("stdin.raw")}, feeder.readFd());
        ASSERT_EQ(0, run.exitCode) << run.err;
    }
    EXPECT_TRUE(reverseEachSample(samples, 2) == readWholeFile(dir_.file("stdin.raw")));
    {
        PipeFeeder feeder(w.bytes());
        const ToolRun run = runTool(dir_, {"decode", "-", dir_.file("stdin.wav")}, feeder.readFd());
        ASSERT_EQ(0, run.exitCode) << run.err;
    }
    EXPECT_TRUE(reverseEachSample(samples, 2) == soxDecode(dir_.file("stdin.wav"), 16));
}

TEST_F(InfoDecode, DecodeFailuresExitNonZeroWithTheResult) {
    // The file has a COMM chunk but no sound chunk, so it is recognised and then fails with error
    // 19.
    const std::string bad = writeSample("bad.aiff", AiffWriter().comm(1, 1, 16, 8000));
    ToolRun run = runTool(dir_, {"decode", bad, dir_.file("x.wav")});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: decode: cannot open the sound in '" + bad + "': error 19 (no sound data, or a read or seek error)\n",
              run.err);

    run = runTool(dir_, {"decode", dir_.file("missing.aiff"), dir_.file("x.wav")});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("error 22 (file not found)")) << run.err;

    const std::string good = writeSample("good.aiff", AiffWriter().comm(1, 4, 8, 8000).ssnd(Bytes(4, 1)));
    // The input is good here, so the failure can come from the output path alone, and the message
    // carries the system's reason.
    run = runTool(dir_, {"decode", good, dir_.file("no-such-dir/x.wav")});
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ("zorv: decode: cannot create '" + dir_.file("no-such-dir/x.wav") + "': no such file or directory\n", run.err);

    // Mistakes in the command line exit with 2, failures while running with 1. The three lines
    // lack an output, give a start that is no number, and give a negative one.
    for (const std::vector<std::string>& usage : {std::vector<std::string>{"decode", good},
                                                  std::vector<std::string>{"decode", "--start", "x", good, "o.wav"},
                                                  std::vector<std::string>{"decode", "--start", "-1", good, "o.wav"}}) {
        run = runTool(dir_, usage);
        EXPECT_EQ(2, run.exitCode);
    }

    // A stream that cannot seek is read forward to the start frame.
    AiffWriter long16;
    const Bytes samples = patternSamples(16, 1, 100000);
    long16.comm(1, 100000, 16, 8000).ssnd(samples);
    PipeFeeder feeder(long16.bytes());
    // There is no --raw here, yet the result is compared as bare samples: the output name ending
    // in .raw must be enough to select them.
    run = runTool(dir_, {"decode", "--start", "50000", "-", dir_.file("far.raw")}, feeder.readFd());
    EXPECT_EQ(0, run.exitCode) << run.err;
    // In 16-bit mono, frame 50000 begins at byte 100000, the middle of the 200000.
    const Bytes tail(samples.begin() + 100000, samples.end());
    EXPECT_TRUE(reverseEachSample(tail, 2) == readWholeFile(dir_.file("far.raw")));
}

TEST_F(InfoDecode, ProgressLineFitsTheTerminalAndEndsWithANewline) {
    const std::string in = writeSample("in.aiff", AiffWriter().comm(2, 100000, 16, 44100).ssnd(patternSamples(16, 2, 100000)));
    int master = -1, slave = -1;
    winsize size{};
    // The tool can learn this width from the terminal; the limit of 59 characters checked below is
    // derived from it.
    size.ws_col = 60;
    size.ws_row = 20;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, &size));
    // posix_spawn takes pointers to non-const characters, so the arguments live in local strings,
    // which must outlast the call.
    std::string tool = ZORV_TOOL_PATH, command = "decode", out = dir_.file("tty.wav");
    std::string input = in;
    char* argv[] = {&tool[0], &command[0], &input[0], &out[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard error becomes the terminal, as that is where the progress line is drawn.
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy. While any descriptor for the slave side stays open,
    // reading the master does not end when the child exits, and the loop below would hang.
    close(slave);
    std::string shown;
    char buffer[512];
    // At the end Linux reports an error on the master instead of 0, so any result that is not
    // positive ends the loop. Reading comes before waitpid because a child blocked on a full
    // terminal buffer would never exit.
    ssize_t n;
    while ((n = read(master, buffer, sizeof(buffer))) > 0) shown.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each drawing starts with a carriage return and ends clearing the rest
    // of the line; it leaves the last column free.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ('\n', shown.back()) << shown;
    size_t drawings = 0;
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        // The terminal turns each newline into "\r\n", and that carriage return starts no drawing.
        if (shown.compare(at, 2, "\r\n") == 0) continue;   // the terminal's own line end
        const size_t end = shown.find("\033[K", at);
        ASSERT_NE(std::string::npos, end) << shown;
        // The count leaves out the carriage return itself; 59 is the width of 60 less the free
        // last column.
        EXPECT_LE(end - at - 1, 59u) << shown.substr(at, end - at);
        drawings++;
    }
    EXPECT_GE(drawings, 1u);
    // The output ends in "\r\n", so the search starts three bytes from the end to pass over that
    // carriage return and find the one that opens the last drawing.
    const size_t last = shown.rfind('\r', shown.size() - 3);
    const std::string finalLine = shown.substr(last + 1, shown.find("\033[K", last) - last - 1);
    EXPECT_EQ(0u, finalLine.find("[#")) << finalLine;
    // 100000 frames of 4 bytes are 400000 bytes, or 390.6 KiB. The elapsed time is part of the
    // text, so the decode must finish before the clock shows a second.
    EXPECT_NE(std::string::npos, finalLine.find("#] 100%  390.6 KiB of 390.6 KiB  0:00 elapsed")) << finalLine;
}

// The bundled sample is what the fixture writer makes, and plays.
class Sample : public CodecTest {};

TEST_F(Sample, IsWhatTheFixtureWriterMakes) {
    const std::string path = std::string(ZORV_TEST_SOURCE_DIR) + "/samples/chord.aiff";
    // The comparison is byte for byte, so a change to demoSample or to the writer also requires a
    // new chord.aiff.
    EXPECT_TRUE(zorvtest::aiff::demoSample().bytes() == readWholeFile(path));
    ASSERT_EQ(ZORV_OK, openPath(path));
    EXPECT_EQ(22050u, format().lengthPCM);
    EXPECT_EQ(44100, format().frequency);
    EXPECT_EQ(2, format().channels);
    // Half a second at 44100 Hz is 22050 frames, and at 4 bytes a frame that makes 88200.
    EXPECT_EQ(88200u, readAll(65536).size());
}

}  // namespace
}  // namespace codectest
