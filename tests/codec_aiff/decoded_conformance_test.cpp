// AIFF-C files in the codings the codec decodes to PCM (mu-law, A-law, IMA4,
// 32- and 64-bit float, unsigned 8-bit), written by independent programs:
// sox, libsndfile's sndfile-convert and Python's aifc module. Each decodes to
// the samples libsndfile decodes from the same file, and to those sox decodes
// where sox reads the type; float samples within one step of either (they
// scale by 2^31 - 1 where the codec scales by 2^31) and, where the writer
// made its floats exactly, exactly the signal that went in.
#include <cstdlib>

#include "codec_fixture.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;
using zorvtest::aiff::readWholeFile;
using zorvtest::aiff::TempDir;
using zorvtest::aiff::writeWholeFile;

enum class Tool { Sox, Sndfile, Python };

struct DecodedCase {
    Tool tool;
    const char* type;   // the compression type the tool writes
    int channels;
    int rate;
};

const char* toolName(Tool tool) {
    switch (tool) {
        case Tool::Sox: return "Sox";
        case Tool::Sndfile: return "Sndfile";
        case Tool::Python: return "Python";
    }
    return "";
}

// Bytes per decoded sample and the wave-format code that goes with them.
int outputWidth(const std::string& type) {
    if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64") return 4;
    if (type == "raw ") return 1;
    return 2;
}

bool isFloat(const std::string& type) { return outputWidth(type) == 4; }

std::string caseName(const ::testing::TestParamInfo<DecodedCase>& info) {
    std::string type = info.param.type;
    for (char& c : type) if (c == ' ') c = '_';
    return std::string(toolName(info.param.tool)) + "_" + type + "_" + std::to_string(info.param.channels) + "ch";
}

std::vector<DecodedCase> decodedCases() {
    std::vector<DecodedCase> cases;
    for (int channels : {1, 2, 6}) {
        cases.push_back({Tool::Sox, "fl32", channels, 44100});
        cases.push_back({Tool::Sox, "fl64", channels, 48000});
        for (const char* type : {"ulaw", "alaw", "ima4", "FL32", "FL64", "raw "}) {
            // libsndfile writes IMA4 in mono and stereo only.
            if (std::string(type) == "ima4" && channels > 2) continue;
            cases.push_back({Tool::Sndfile, type, channels, 22050});
        }
    }
    if (programAvailable("python3") && runProgram({"python3", "-W", "ignore", "-c", "import aifc, audioop"})) {
        for (int channels : {1, 2}) {
            cases.push_back({Tool::Python, "ULAW", channels, 8000});
            cases.push_back({Tool::Python, "ALAW", channels, 11025});
        }
    }
    return cases;
}

bool pythonWrites(const std::string& wav, const std::string& out, const std::string& type) {
    const std::string script =
        "import aifc, sys, wave\n"
        "w = wave.open(sys.argv[1]); frames = w.readframes(w.getnframes())\n"
        "a = aifc.open(sys.argv[2], 'wb'); a.setnchannels(w.getnchannels()); a.setsampwidth(2)\n"
        "a.setframerate(w.getframerate()); a.setcomptype(sys.argv[3].encode(), b'')\n"
        "a.writeframes(frames); a.close()\n";
    return runProgram({"python3", "-W", "ignore", "-c", script, wav, out, type});
}

class DecodedConformance : public CodecTest, public ::testing::WithParamInterface<DecodedCase> {
protected:
    void SetUp() override { expectIndependentTools(); }

    // The 16-bit signal as a WAV file, then converted by the case's tool.
    std::string writeWithTool(const Bytes& bigEndian16) {
        const DecodedCase& c = GetParam();
        const std::string raw = dir_.file("source.raw"), wav = dir_.file("source.wav");
        EXPECT_TRUE(writeWholeFile(raw, bigEndian16));
        EXPECT_TRUE(runProgram({"sox", "-V1", "-t", "raw", "-r", std::to_string(c.rate), "-e", "signed-integer", "-b",
                                "16", "-c", std::to_string(c.channels), "-B", raw, wav}));
        const std::string type = c.type;
        std::string out = dir_.file("out.aif");
        switch (c.tool) {
            case Tool::Sox:
                out = dir_.file("out.aifc");
                EXPECT_TRUE(runProgram({"sox", "-V1", wav, "-e", "floating-point", "-b", type == "fl32" ? "32" : "64",
                                        "-t", "aifc", out}));
                break;
            case Tool::Sndfile: {
                const char* encoding = type == "ulaw"   ? "-ulaw"
                                       : type == "alaw" ? "-alaw"
                                       : type == "ima4" ? "-ima-adpcm"
                                       : type == "FL32" ? "-float32"
                                       : type == "FL64" ? "-float64"
                                                        : "-pcmu8";
                EXPECT_TRUE(runProgram({"sndfile-convert", encoding, wav, out}));
                break;
            }
            case Tool::Python: EXPECT_TRUE(pythonWrites(wav, out, type)); break;
        }
        return out;
    }

    Bytes decodeWith(const std::vector<std::string>& argv, const std::string& raw) {
        EXPECT_TRUE(runProgram(argv)) << argv[0] << " could not decode";
        return readWholeFile(raw);
    }

    Bytes sndfileReference(const std::string& path) {
        const char* widths[] = {"", "-pcms8", "-pcm16", "", "-pcm32"};
        const std::string raw = dir_.file("sndfile.raw");
        return decodeWith({"sndfile-convert", widths[outputWidth(GetParam().type)], "-endian=little", path, raw}, raw);
    }

    Bytes soxReference(const std::string& path) {
        const std::string raw = dir_.file("sox.raw");
        return decodeWith({"sox", "-V1", path, "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", raw}, raw);
    }

    // Float samples may differ from another decoder's by one step; every
    // other coding matches exactly.
    void expectSameSamples(const Bytes& reference, const Bytes& decoded, const char* what) {
        ASSERT_EQ(reference.size(), decoded.size()) << what;
        if (!isFloat(GetParam().type)) {
            EXPECT_TRUE(reference == decoded) << what << ": first difference at byte "
                                              << (std::mismatch(reference.begin(), reference.end(), decoded.begin()).first -
                                                  reference.begin());
            return;
        }
        for (size_t i = 0; i + 4 <= decoded.size(); i += 4) {
            int32_t a, b;
            memcpy(&a, &reference[i], 4);
            memcpy(&b, &decoded[i], 4);
            ASSERT_LE(std::llabs(static_cast<long long>(a) - b), 1) << what << ": sample " << i / 4;
        }
    }

    // libsndfile starts every IMA4 packet from its header; the codec carries
    // the running state on where the header agrees with it. The first packet
    // is decoded alike; after it each sample lies within 127 of libsndfile's
    // (the bits a header drops), and since libsndfile's own encoder writes its
    // running state into each header, the two part somewhere.
    void expectImaCarriedOn(const Bytes& reference, const Bytes& decoded, unsigned int frameBytes) {
        ASSERT_EQ(reference.size(), decoded.size());
        size_t differing = 0;
        for (size_t i = 0; i + 2 <= decoded.size(); i += 2) {
            const int a = static_cast<int16_t>(reference[i] | (reference[i + 1] << 8));
            const int b = static_cast<int16_t>(decoded[i] | (decoded[i + 1] << 8));
            if (i < 64u * frameBytes) {
                ASSERT_EQ(a, b) << "first packet, sample " << i / 2;
            }
            ASSERT_LE(std::abs(a - b), 127) << "sample " << i / 2;
            if (a != b) differing++;
        }
        EXPECT_GT(differing, 0u);
    }

    TempDir dir_;
};

TEST_P(DecodedConformance, DecodesLikeTheIndependentDecoders) {
    const DecodedCase& c = GetParam();
    const uint32_t frames = 1238;   // not a whole number of IMA4 packets
    const Bytes source = patternSamples(16, c.channels, frames, 0xC0DE + c.channels);
    const std::string path = writeWithTool(source);
    ASSERT_FALSE(HasFailure());
    const int width = outputWidth(c.type);
    const unsigned int frameBytes = static_cast<unsigned int>(width * c.channels);

    ASSERT_EQ(ZORV_OK, openPath(path));
    EXPECT_EQ(width, format().format);
    EXPECT_EQ(c.channels, format().channels);
    EXPECT_EQ(c.rate, format().frequency);
    EXPECT_EQ(static_cast<int>(frameBytes), format().blockAlign);
    EXPECT_EQ(std::string(c.type), std::string(format().compressionType, 4));
    EXPECT_EQ(format().lengthPCM * frameBytes, format().lengthBytes);

    int last = 0;
    const Bytes decoded = readAll(4096, &last);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
    EXPECT_EQ(format().lengthBytes, decoded.size());
    const Bytes reference = sndfileReference(path);
    if (std::string(c.type) == "ima4") {
        expectImaCarriedOn(reference, decoded, frameBytes);
    } else {
        expectSameSamples(reference, decoded, "libsndfile");
    }
    if (isFloat(c.type)) {
        expectSameSamples(soxReference(path), decoded, "sox");
    }
    if (c.tool == Tool::Sox) {
        // sox makes floats of the 16-bit samples exactly, so they come back exactly.
        Bytes widened;
        for (size_t i = 0; i < source.size(); i += 2) widened.insert(widened.end(), {0, 0, source[i + 1], source[i]});
        EXPECT_TRUE(widened == decoded);
    }

    // Reads of an odd size, and the same file through a pipe, give the same.
    ASSERT_EQ(ZORV_OK, openPath(path));
    EXPECT_TRUE(decoded == readAll(1001)) << "reads of 1001 bytes";
    ASSERT_EQ(ZORV_OK, openBytes(readWholeFile(path), Delivery::Pipe));
    EXPECT_TRUE(decoded == readAll(frameBytes * 70)) << "through a pipe";

    // A frame in the middle (for IMA4 inside a packet) is reached directly.
    ASSERT_EQ(ZORV_OK, openPath(path));
    const unsigned int frame = frames / 2 + 3;
    ASSERT_EQ(ZORV_OK, sound_.setPosition(frame));
    Bytes middle;
    readOnce(frameBytes * 5, &middle);
    const size_t at = static_cast<size_t>(frame) * frameBytes;
    // IMA4 decoding starts afresh at a seek, from the packet's header, as
    // libsndfile decodes every packet.
    const Bytes& continuous = std::string(c.type) == "ima4" ? reference : decoded;
    EXPECT_TRUE(Bytes(continuous.begin() + at, continuous.begin() + at + frameBytes * 5) == middle);
}

INSTANTIATE_TEST_SUITE_P(Writers, DecodedConformance, ::testing::ValuesIn(decodedCases()), caseName);

}  // namespace
}  // namespace codectest
