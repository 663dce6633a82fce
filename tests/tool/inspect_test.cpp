// info tells what the codec found in files the peers wrote: the stored
// coding beside what read hands out, both bit rates, the text chunks and
// comments, in text and in JSON; a coding the codec refuses is named with
// its four-character code and the codec's name for it.
#include <gtest/gtest.h>

#include "tool_files.h"
#include "tool_run.h"

namespace tooltest {
namespace {

// Runs info, and for refused files decode too, on files that sox and libsndfile's programs derive
// from one short tone. SetUp makes the tone, peer runs the outside programs, and field picks
// single values out of the text output for exact comparison. Checks on JSON search the tool's text
// as printed, so they depend on its key order and its lack of spaces.
class Inspect : public ::testing::Test {
protected:
    // The tone is half a second of 16-bit mono at 8000 Hz, and the bit rates expected below build
    // on that rate and single channel. A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        wav_ = dir_.file("tone.wav");
        ASSERT_EQ(0, peer({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav_, "synth", "0.5", "sine", "300"}));
    }

    // Returns the exit code so that a caller can stop with ASSERT, while the program's own
    // messages are already recorded here.
    int peer(const std::vector<std::string>& argv) {
        const ProgramRun run = zorvtest::runProgram(argv, {}, dir_.path());
        EXPECT_EQ(0, run.exitCode) << argv[0] << ": " << run.err << run.out;
        return run.exitCode;
    }

    // The value of "  label: value" in info's text output.
    static std::string field(const std::string& out, const std::string& label) {
        // The two leading spaces and the colon tie the match to a whole label, so a label that is
        // just the end of a longer one is not taken for it.
        const std::string head = "  " + label + ":";
        const size_t at = out.find(head);
        if (at == std::string::npos) return "(missing)";
        const size_t start = out.find_first_not_of(' ', at + head.size());
        // The value runs from the first character that is not a space to the line end: "  bit
        // rate:    192000 bit/s" gives "192000 bit/s". Without a line end the count is huge, and
        // substr takes all that is left.
        return out.substr(start, out.find('\n', start) - start);
    }

    TempDir dir_;
    // Path of the tone, set in SetUp; the tests read it and write their results under other names.
    std::string wav_;
};

TEST_F(Inspect, StoredCodingBesideDecodedOutputForEveryCoding) {
    struct Case {
        std::vector<std::string> convert;   // makes "x.aifc" from tone.wav
        // The format and bit rate must match in full; compression is just the start of its value,
        // and jsonPart is any run of neighbouring keys.
        std::string compression, format, bitRate, jsonPart;
    };
    // Rates are 8000 frames times the bits of one sample: FL64 stores 64 * 8000 = 512000 and hands
    // out 32 * 8000 = 256000, and mu-law goes from 64000 to 128000. Plain PCM is not decoded, so a
    // single rate is printed.
    const Case cases[] = {
        {{"sndfile-convert", "-float64"}, "FL64", "64-bit float, decoded to 32-bit integer PCM (format 4)",
         "512000 bit/s stored, 256000 bit/s decoded", "\"coding\":\"64-bit float\",\"decoded\":true,\"storedBits\":64"},
        {{"sndfile-convert", "-float32"}, "FL32", "32-bit float, decoded to 32-bit integer PCM (format 4)",
         "256000 bit/s stored, 256000 bit/s decoded", "\"decoded\":true,\"storedBits\":32"},
        {{"sndfile-convert", "-ulaw"}, "ulaw", "G.711 mu-law, decoded to 16-bit integer PCM (format 2)",
         "64000 bit/s stored, 128000 bit/s decoded", "\"coding\":\"G.711 mu-law\",\"decoded\":true"},
        {{"sndfile-convert", "-pcm24"}, "NONE", "24-bit integer PCM, big-endian (format 3)", "192000 bit/s",
         "\"decoded\":false,\"storedBits\":24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.convert[1]);
        std::vector<std::string> argv = c.convert;
        argv.push_back(wav_);
        // Each turn overwrites the same file, so the conversion has to succeed before info runs,
        // or the previous coding would be examined.
        argv.push_back(dir_.file("x.aifc"));
        ASSERT_EQ(0, peer(argv));
        ProgramRun run = runZorv(dir_, {"info", dir_.file("x.aifc")});
        EXPECT_EQ(0, run.exitCode) << run.err;
        EXPECT_EQ(0u, field(run.out, "compression").find(c.compression)) << run.out;
        EXPECT_EQ(c.format, field(run.out, "format"));
        EXPECT_EQ(c.bitRate, field(run.out, "bit rate"));
        run = runZorv(dir_, {"info", "--json", dir_.file("x.aifc")});
        EXPECT_NE(std::string::npos, run.out.find(c.jsonPart)) << run.out;
    }
}

TEST_F(Inspect, TextChunksAndCommentsInFileOrder) {
    // libsndfile writes NAME, AUTH, "(c) " and ANNO; sox a COMT comment.
    const std::string aiff = dir_.file("t.aiff");
    // sox has to come first: it creates the file, and sndfile-metadata-set then adds its texts to
    // that same file.
    ASSERT_EQ(0, peer({"sox", wav_, "--comment", "take three", aiff}));
    ASSERT_EQ(0, peer({"sndfile-metadata-set", "--str-title", "\xc3\x89t\xc3\xa9 Song", "--str-artist", "The Band",
                       "--str-copyright", "(c) 2027 Band", "--str-comment", "live\tcut", aiff}));
    ProgramRun run = runZorv(dir_, {"info", aiff});
    EXPECT_EQ(0, run.exitCode) << run.err;
    const size_t texts = run.out.find("  comment:");
    ASSERT_NE(std::string::npos, texts) << run.out;
    // Everything before the comment is cut off, so the four lines searched for below must come
    // after it.
    std::string shown = run.out.substr(texts);
    // The order of the chunks in the file; a tab shown escaped.
    for (const std::string& line : {std::string("  name:       \xc3\x89t\xc3\xa9 Song\n"),
                                    std::string("  author:     The Band\n"), std::string("  copyright:  (c) 2027 Band\n"),
                                    std::string("  annotation: live\\tcut\n")})
        EXPECT_NE(std::string::npos, shown.find(line)) << line << shown;
    EXPECT_EQ(0u, shown.find("  comment:    take three")) << shown;
    run = runZorv(dir_, {"info", "--json", aiff});
    EXPECT_NE(std::string::npos, run.out.find("{\"id\":\"NAME\",\"text\":\"\xc3\x89t\xc3\xa9 Song\"}")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("{\"id\":\"(c) \",\"text\":\"(c) 2027 Band\"}")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("{\"id\":\"ANNO\",\"text\":\"live\\u0009cut\"}")) << run.out;
    // The search has no closing quote, so further text may follow the words given to sox.
    EXPECT_NE(std::string::npos, run.out.find("{\"id\":\"COMT\",\"text\":\"take three")) << run.out;
}

TEST_F(Inspect, ARefusedCodingIsNamedWithItsCodeAndName) {
    const std::string gsm = dir_.file("g.aifc");
    ASSERT_EQ(0, peer({"sndfile-convert", "-gsm610", wav_, gsm}));
    // The end of the message is the same for both commands; only the command name at its start
    // differs. The code 'GSM ' keeps its trailing space.
    const std::string said = "error 24 (unsupported or malformed format); its compression 'GSM ' (GSM 06.10) is not"
                             " supported\n";
    for (const std::string& command : {std::string("info"), std::string("decode")}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, gsm};
        // Without an output name, decode would stop with a usage error and exit code 2 before
        // looking at the sound.
        if (command == "decode") args.push_back(dir_.file("g.wav"));
        const ProgramRun run = runZorv(dir_, args);
        EXPECT_EQ(1, run.exitCode);
        EXPECT_EQ("zorv: " + command + ": cannot open the sound in '" + gsm + "': " + said, run.err);
    }
    // In JSON the refusal is an object in the output, with the coding named beside the error; the
    // closing brace in the searched text makes coding its last key.
    const ProgramRun run = runZorv(dir_, {"info", "--json", gsm});
    EXPECT_NE(std::string::npos,
              run.out.find("\"error\":24,\"message\":\"unsupported or malformed format\",\"compression\":\"GSM \","
                           "\"compressionName\":\"\",\"coding\":\"GSM 06.10\"}"))
        << run.out;
}

}  // namespace
}  // namespace tooltest
