// Files written by independent programs (sox and libsndfile's sndfile-convert)
// decode to exactly the bytes sox itself decodes from them as little-endian
// signed raw samples. sox reads no "in24", "in32" or "23ni" data; for those
// files libsndfile, which wrote them, decodes the reference instead.
#include "codec_fixture.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;
using zorvtest::aiff::readWholeFile;
using zorvtest::aiff::TempDir;
using zorvtest::aiff::writeWholeFile;

enum class Writer { SoxAiff, SoxAifc, SndfileAiff, SndfileAifcBig, SndfileAifcLittle };

const char* writerName(Writer w) {
    switch (w) {
        case Writer::SoxAiff: return "SoxAiff";
        case Writer::SoxAifc: return "SoxAifcNone";
        case Writer::SndfileAiff: return "SndfileAiff";
        case Writer::SndfileAifcBig: return "SndfileAifcBig";       // twos, in24, in32
        case Writer::SndfileAifcLittle: return "SndfileAifcLittle"; // sowt, 42n1, 23ni
    }
    return "";
}

struct ConformanceCase {
    Writer writer;
    int bits;
    int channels;
    double rate;
};

std::string rateText(double rate) {
    char text[32];
    snprintf(text, sizeof(text), "%.4f", rate);
    return text;
}

std::string caseName(const ::testing::TestParamInfo<ConformanceCase>& info) {
    std::string rate = std::to_string(static_cast<int>(info.param.rate));
    if (info.param.rate != static_cast<int>(info.param.rate)) rate += "_frac";
    return std::string(writerName(info.param.writer)) + "_" + std::to_string(info.param.bits) + "bit_" +
           std::to_string(info.param.channels) + "ch_" + rate;
}

bool soxReads(const ConformanceCase& c) {
    if (c.writer == Writer::SndfileAifcBig) return c.bits == 16;
    if (c.writer == Writer::SndfileAifcLittle) return c.bits == 16;
    return true;
}

// Every writer with every depth it can write and every channel count; the
// rates rotate so that each writer meets each of them. libsndfile writes
// 8-bit AIFF in one byte order only; its 24-bit little-endian type is "42n1".
std::vector<ConformanceCase> conformanceCases() {
    const double rates[] = {8000, 22050, 44100, 96000};
    std::vector<ConformanceCase> cases;
    int n = 0;
    for (Writer writer : {Writer::SoxAiff, Writer::SoxAifc, Writer::SndfileAiff, Writer::SndfileAifcBig,
                          Writer::SndfileAifcLittle}) {
        for (int bits : {8, 16, 24, 32}) {
            const bool aifcSndfile = writer == Writer::SndfileAifcBig || writer == Writer::SndfileAifcLittle;
            if (aifcSndfile && bits == 8) continue;
            for (int channels : {1, 2, 6}) cases.push_back({writer, bits, channels, rates[n++ % 4]});
        }
    }
    // A rate that is not a whole number (the classic 22254.5454 Hz).
    cases.push_back({Writer::SoxAiff, 16, 2, 22254.5454});
    cases.push_back({Writer::SoxAifc, 8, 1, 22254.5454});
    return cases;
}

class Conformance : public CodecTest, public ::testing::WithParamInterface<ConformanceCase> {
protected:
    void SetUp() override { expectIndependentTools(); }

    // Writes the test signal with the case's writer; returns the file's path.
    std::string writeWithTool(const Bytes& bigEndianSamples) {
        const ConformanceCase& c = GetParam();
        const std::string raw = dir_.file("source.raw");
        EXPECT_TRUE(writeWholeFile(raw, bigEndianSamples));
        const std::vector<std::string> rawInput = {"-t", "raw", "-r", rateText(c.rate), "-e", "signed-integer",
                                                   "-b", std::to_string(c.bits), "-c", std::to_string(c.channels),
                                                   "-B", raw};
        std::string out;
        std::vector<std::string> argv = {"sox", "-V1"};
        argv.insert(argv.end(), rawInput.begin(), rawInput.end());
        switch (c.writer) {
            case Writer::SoxAiff:
                out = dir_.file("out.aiff");
                argv.insert(argv.end(), {"-t", "aiff", out});
                EXPECT_TRUE(runProgram(argv)) << "sox could not write " << out;
                break;
            case Writer::SoxAifc:
                out = dir_.file("out.aifc");
                argv.insert(argv.end(), {"-t", "aifc", out});
                EXPECT_TRUE(runProgram(argv)) << "sox could not write " << out;
                break;
            case Writer::SndfileAiff:
            case Writer::SndfileAifcBig:
            case Writer::SndfileAifcLittle: {
                const std::string wav = dir_.file("source.wav");
                argv.push_back(wav);
                EXPECT_TRUE(runProgram(argv)) << "sox could not write " << wav;
                out = dir_.file("out.aif");
                const char* encodings[] = {"", "-pcms8", "-pcm16", "-pcm24", "-pcm32"};
                std::vector<std::string> convert = {"sndfile-convert", encodings[c.bits / 8]};
                // Without an order it writes plain AIFF; with one, AIFF-C.
                if (c.writer == Writer::SndfileAifcBig) convert.push_back("-endian=big");
                if (c.writer == Writer::SndfileAifcLittle) convert.push_back("-endian=little");
                convert.insert(convert.end(), {wav, out});
                EXPECT_TRUE(runProgram(convert)) << "sndfile-convert could not write " << out;
                break;
            }
        }
        return out;
    }

    Bytes decodeReference(const std::string& path) {
        const std::string raw = dir_.file("reference.raw");
        if (soxReads(GetParam())) {
            EXPECT_TRUE(runProgram({"sox", "-V1", path, "-t", "raw", "-e", "signed-integer", "-b",
                                    std::to_string(GetParam().bits), "-L", raw}));
        } else {
            EXPECT_TRUE(runProgram({"sndfile-convert", "-endian=little", path, raw}));
        }
        return readWholeFile(raw);
    }

    TempDir dir_;
};

TEST_P(Conformance, DecodesLikeSox) {
    const ConformanceCase& c = GetParam();
    // An even byte count for every layout: libsndfile counts the pad byte of
    // odd-sized sound data as sample data, which would blur the comparison.
    const uint32_t frames = 1238;
    const Bytes source = patternSamples(c.bits, c.channels, frames, 0x5EED + c.bits * 7 + c.channels);
    const std::string path = writeWithTool(source);
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(ZORV_OK, openPath(path));
    EXPECT_EQ(c.bits / 8, format().format);
    EXPECT_EQ(c.channels, format().channels);
    EXPECT_EQ(static_cast<int>(c.rate), format().frequency);
    EXPECT_EQ(frames, format().lengthPCM);
    EXPECT_EQ(c.bits / 8 * c.channels, format().blockAlign);
    EXPECT_EQ(c.writer == Writer::SndfileAifcLittle ? 1 : 0, codec().isLittleEndian);

    int last = 0;
    const Bytes decoded = readAll(4096, &last);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
    const Bytes reference = decodeReference(path);
    ASSERT_EQ(reference.size(), decoded.size());
    EXPECT_TRUE(reference == decoded) << "first difference at byte "
                                      << (std::mismatch(reference.begin(), reference.end(), decoded.begin()).first -
                                          reference.begin());
    // And both are the signal that went in.
    EXPECT_TRUE(zorvtest::aiff::reverseEachSample(source, c.bits / 8) == decoded);

    // A frame in the middle is reached directly.
    ASSERT_EQ(ZORV_OK, sound_.setPosition(frames / 2));
    Bytes middle;
    readOnce(static_cast<unsigned int>(format().blockAlign), &middle);
    const size_t at = static_cast<size_t>(frames / 2) * format().blockAlign;
    EXPECT_TRUE(Bytes(reference.begin() + at, reference.begin() + at + format().blockAlign) == middle);
}

INSTANTIATE_TEST_SUITE_P(Writers, Conformance, ::testing::ValuesIn(conformanceCases()), caseName);

}  // namespace
}  // namespace codectest
