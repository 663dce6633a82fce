// Opening AIFF and AIFF-C files: the chunk walk, the wave-format record and
// the codec-object words, on files that can seek and on streams that cannot.
#include <cmath>

#include "codec_fixture.h"
#include "failing_pool.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;

// Builds small sound files in memory with AiffWriter, opens them through the CodecTest fixture and
// compares the wave-format record, the codec words and the samples read back with values worked
// out from the bytes. Many tests run once per Delivery: on disk the walk can go past the sound and
// limit lengths to the real file size, while on a pipe it stops at the first SSND. An open has to
// succeed before format(), codec() and readAll() mean anything, and a further open in the same
// test replaces what they describe. Big-endian samples are expected back with the bytes of each
// sample reversed, little-endian ones as stored. Rate conversion and refused allocations are
// tested without the fixture.
const Delivery kBothDeliveries[] = {Delivery::Disk, Delivery::Pipe};

// One second of 16-bit stereo by default, 44100 frames of 4 bytes; a caller for which the length
// does not matter can ask for fewer frames.
AiffWriter stereo16(uint32_t frames = 44100) {
    AiffWriter w;
    w.comm(2, frames, 16, 44100).ssnd(patternSamples(16, 2, frames));
    return w;
}

class Open : public CodecTest, public ::testing::WithParamInterface<Delivery> {};

// The expected numbers follow from the COMM: 2 channels of 2 bytes give a block of 4, and 44100
// frames of 4 bytes give 176400 bytes.
TEST_P(Open, StereoSixteenBitFillsTheRecordAndTheCodecWords) {
    ASSERT_EQ(ZORV_OK, openWriter(stereo16(), GetParam()));
    EXPECT_EQ(2, format().format);
    EXPECT_EQ(2, format().channels);
    EXPECT_EQ(44100, format().frequency);
    EXPECT_EQ(176400u, format().lengthBytes);
    EXPECT_EQ(44100u, format().lengthPCM);
    EXPECT_EQ(4, format().blockAlign);
    EXPECT_EQ(54u, codec().dataStart);   // 12 + COMM 26 + SSND header and fields 16
    EXPECT_EQ(0, codec().isAIFC);
    EXPECT_EQ(0, codec().isLittleEndian);
    EXPECT_EQ(2, codec().kindWord);
    EXPECT_EQ(0, codec().word220);
    EXPECT_EQ(0u, codec().state.stateWord);
    // The state has to point at the codec's own wave-format memory, not at a second record that
    // could drift from it.
    EXPECT_EQ(codec().waveFormatMemory, codec().state.waveFormat);
    EXPECT_EQ(host_.record(), ZORV::gGlobal);
    const unsigned char* record = reinterpret_cast<const unsigned char*>(&format());
    // Only bytes 256 to 279 of the first 296 may hold something after an open; the two loops
    // demand zero on either side of them.
    for (int i = 0; i < 256; i++) ASSERT_EQ(0, record[i]) << "byte " << i;
    for (int i = 280; i < 296; i++) ASSERT_EQ(0, record[i]) << "byte " << i;
}

// The ANNO and APPL bodies are 3 and 5 bytes long, so the walk also has to step over their pad
// bytes to reach the COMM and the SSND. One-byte samples have no byte order, so they are compared
// unreversed.
TEST_P(Open, ExtraChunksBeforeTheSoundAreSkipped) {
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().chunk("ANNO", Bytes{'o', 'd', 'd'}).mark(3).inst().comm(1, 10, 8, 8000).chunk("APPL", Bytes(5, 7))
        .ssnd(patternSamples(8, 1, 10));
    ASSERT_EQ(ZORV_OK, openWriter(w, GetParam()));
    EXPECT_EQ(1, codec().isAIFC);
    EXPECT_EQ(w.firstSampleOffset(), codec().dataStart);
    EXPECT_EQ(10u, format().lengthPCM);
    EXPECT_EQ(patternSamples(8, 1, 10), readAll());
}

// Sizes in chunk headers leave out the pad byte. Here the sound starts at 12 + (8 + 28) + (8 + 2)
// + 16 = 74; a walk that forgot either pad would look for the next header one byte early.
TEST_P(Open, OddSizedChunksAreFollowedByTheirPadByte) {
    AiffWriter w(AiffWriter::Form::Aifc);
    // "NONE" with a 4-character name gives an odd 27-byte COMM body.
    w.compression("NONE", "none").comm(1, 4, 16, 8000).chunk("ANNO", Bytes(1, 'x')).ssnd(patternSamples(16, 1, 4));
    ASSERT_EQ(ZORV_OK, openWriter(w, GetParam()));
    EXPECT_EQ(w.firstSampleOffset(), codec().dataStart);
    EXPECT_EQ(8u, format().lengthBytes);
}

// The 12 skipped bytes move the start of the data but are no part of its length: 100 frames of 4
// bytes stay 400 bytes.
TEST_P(Open, SsndOffsetFieldSkipsLeadingBytes) {
    const Bytes samples = patternSamples(16, 2, 100);
    AiffWriter w;
    w.comm(2, 100, 16, 22050).ssnd(samples, 12, 0);
    ASSERT_EQ(ZORV_OK, openWriter(w, GetParam()));
    EXPECT_EQ(54u + 12u, codec().dataStart);
    EXPECT_EQ(400u, format().lengthBytes);
    EXPECT_EQ(100u, format().lengthPCM);
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(samples, 2), readAll(64));
}

TEST_P(Open, SsndOffsetBeyondTheChunkLeavesNoData) {
    AiffWriter w;
    // The size 14 is made of the 8 bytes of SSND fields and the 6 bytes of data behind them.
    w.comm(1, 0, 16, 8000).ssnd(Bytes(6, 1), 0).withSize(8 + 6);
    Bytes file = w.bytes();
    // The SSND header starts at 38 and its body at 46, so index 49 is the last, lowest byte of the
    // big-endian offset field. Taking 200 from the 6 bytes present must give zero, not a huge
    // unsigned length.
    file[12 + 26 + 8 + 3] = 200;   // offset field: 200 bytes into a 6-byte chunk body
    ASSERT_EQ(ZORV_OK, openBytes(file, GetParam()));
    EXPECT_EQ(0u, format().lengthBytes);
    EXPECT_EQ(0u, format().lengthPCM);
    int last = 0;
    EXPECT_TRUE(readAll(16, &last).empty());
    EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
}

// The first SSND fixes where the sound lies, whereas the last COMM decides how it is read.
TEST_P(Open, SecondSsndIsIgnoredAndSecondCommOverwrites) {
    AiffWriter w;
    w.comm(1, 8, 8, 8000).ssnd(patternSamples(8, 1, 8)).ssnd(patternSamples(8, 1, 99, 7));
    ASSERT_EQ(ZORV_OK, openWriter(w, GetParam()));
    EXPECT_EQ(w.firstSampleOffset(), codec().dataStart);
    EXPECT_EQ(8u, format().lengthBytes);
    if (GetParam() == Delivery::Pipe) return;   // a stream never sees what follows the first SSND

    AiffWriter twoComms;
    // The sound stays at 8 bytes, but the second COMM makes a frame 4 bytes long, so the length
    // becomes 2 frames. Lengths worked out from the first COMM would still say 8.
    twoComms.comm(1, 8, 8, 8000).ssnd(patternSamples(8, 1, 8)).comm(2, 2, 16, 48000);
    ASSERT_EQ(ZORV_OK, openWriter(twoComms, GetParam()));
    EXPECT_EQ(2, format().format);
    EXPECT_EQ(2, format().channels);
    EXPECT_EQ(48000, format().frequency);
    EXPECT_EQ(2u, format().lengthPCM);
    EXPECT_EQ(4, format().blockAlign);
}

// GoogleTest combines tests and instantiations when the program starts, so this also covers the
// Open test that stands further down among the stream tests.
INSTANTIATE_TEST_SUITE_P(Deliveries, Open, ::testing::ValuesIn(kBothDeliveries),
                         [](const ::testing::TestParamInfo<Delivery>& p) { return deliveryName(p.param); });

// ---- failures -----------------------------------------------------------

struct FailureCase {
    // Becomes part of the GoogleTest name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    Bytes file;
    // The exact result code of the open; a failure with another code fails the test.
    int expected;
};

// Called anew for the number of cases, for the test names and for the test itself, which share
// nothing but an index. Each call therefore has to return the same cases in the same order.
std::vector<FailureCase> failureCases() {
    const Bytes sound = patternSamples(16, 1, 8);
    std::vector<FailureCase> cases;
    Bytes riff = AiffWriter().comm(1, 8, 16, 8000).ssnd(sound).bytes();
    // Turns the leading "FORM" into "RORM" and leaves the rest of the file valid, so only the file
    // header can cause the failure.
    riff[0] = 'R';
    cases.push_back({"NotForm", riff, ZORV_ERR_FORMAT});
    cases.push_back({"WaveFormType", AiffWriter().formType("WAVE").comm(1, 8, 16, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    cases.push_back({"LowerCaseFormType", AiffWriter().formType("aiff").comm(1, 8, 16, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    // A missing COMM gives the same code as a COMM with zero channels, unlike a missing SSND,
    // which makes the file bad.
    cases.push_back({"SsndWithoutComm", AiffWriter().ssnd(sound).bytes(), ZORV_ERR_INVALID_PARAM});
    cases.push_back({"CommWithoutSsnd", AiffWriter().comm(1, 8, 16, 8000).bytes(), ZORV_ERR_FILE_BAD});
    // The one ANNO chunk is what sets this apart from OnlyFormHeader below: a chunk was walked but
    // no sound found, which is a bad file and not an end of file.
    cases.push_back({"NoChunksAtAll", AiffWriter().chunk("ANNO", Bytes(4, 'a')).bytes(), ZORV_ERR_FILE_BAD});
    cases.push_back({"ZeroChannels", AiffWriter().comm(0, 8, 16, 8000).ssnd(sound).bytes(), ZORV_ERR_INVALID_PARAM});
    cases.push_back({"NegativeChannels", AiffWriter().comm(-2, 8, 16, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    cases.push_back({"ZeroBits", AiffWriter().comm(1, 8, 0, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    cases.push_back({"ThirtyThreeBits", AiffWriter().comm(1, 8, 33, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    cases.push_back({"NegativeBits", AiffWriter().comm(1, 8, -16, 8000).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    // 1e10 is above 4294967295, the largest rate that 32 bits hold.
    cases.push_back({"RateBeyondThirtyTwoBits", AiffWriter().comm(1, 8, 16, 1e10).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    // A plain COMM body takes 18 bytes: 2 for channels, 4 for frames, 2 for bits and 10 for the
    // rate. A size of 16 cuts into the rate.
    cases.push_back({"ShortAiffComm", AiffWriter().comm(1, 8, 16, 8000).withSize(16).ssnd(sound).bytes(), ZORV_ERR_FORMAT});
    // Types the codec neither plays as stored nor decodes; the PCM types are
    // matched exactly, as their writers all agree on the case.
    for (const char* type : {"none", "sowT", "Twos", "ADP4", "MAC3", "MAC6", "GSM ", "Qclp", "fl16", "ima5"}) {
        AiffWriter w(AiffWriter::Form::Aifc);
        w.compression(type, "").comm(1, 8, 16, 8000).ssnd(sound);
        std::string name = std::string("Compression_") + type;
        // GoogleTest does not take spaces in names, and "GSM " ends in one; the type in the file
        // keeps its space.
        for (char& c : name) if (c == ' ') c = '_';
        cases.push_back({name, w.bytes(), ZORV_ERR_FORMAT});
    }
    // Without room for the compression type, the chunk is not a usable AIFC COMM.
    cases.push_back({"AifcCommWithoutCompressionType",
                     AiffWriter(AiffWriter::Form::Aifc).comm(1, 8, 16, 8000).withSize(21).ssnd(sound).bytes(),
                     ZORV_ERR_FORMAT});
    // Shorter than the 12-byte file header: not AIFF at all.
    cases.push_back({"EmptyFile", Bytes(), ZORV_ERR_FORMAT});
    cases.push_back({"SixByteText", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, ZORV_ERR_FORMAT});
    cases.push_back({"CutInsideFormHeader", Bytes{'F', 'O', 'R', 'M', 0, 0}, ZORV_ERR_FORMAT});
    cases.push_back({"FormWithoutFormType", Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4}, ZORV_ERR_FORMAT});
    cases.push_back({"FormTypeCutShort", Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I'}, ZORV_ERR_FORMAT});
    // These are the full 12 bytes of a valid header, so the file counts as AIFF, and the failure
    // is the end of the file where the first chunk should be.
    cases.push_back({"OnlyFormHeader", AiffWriter().bytes(), ZORV_ERR_FILE_EOF});
    return cases;
}

// The parameter carries an index and not the case itself; the index is looked up in a table built
// by failureCases().
class OpenFails : public CodecTest, public ::testing::WithParamInterface<std::tuple<size_t, Delivery>> {};

TEST_P(OpenFails, WithTheCodeForTheFault) {
    static const std::vector<FailureCase> cases = failureCases();
    const FailureCase& c = cases[std::get<0>(GetParam())];
    EXPECT_EQ(c.expected, openBytes(c.file, std::get<1>(GetParam()))) << c.name;
}

// Range leaves out its upper bound, so the indices run from 0 to size - 1, each paired with both
// deliveries.
INSTANTIATE_TEST_SUITE_P(Cases, OpenFails,
                         ::testing::Combine(::testing::Range<size_t>(0, failureCases().size()),
                                            ::testing::ValuesIn(kBothDeliveries)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Delivery>>& p) {
                             static const std::vector<FailureCase> cases = failureCases();
                             return cases[std::get<0>(p.param)].name + "_" +
                                    deliveryName(std::get<1>(p.param));
                         });

// ---- bit depths and compression types ---------------------------------

struct DepthCase {
    int bits;
    // Bytes one stored sample takes, the bits rounded up to whole bytes: 12 bits take 2, 17 take
    // 3. The record's format number has the same value.
    int container;
};

class BitDepth : public CodecTest, public ::testing::WithParamInterface<DepthCase> {};

// Three channels keep the frame size distinct from the sample size: at 20 bits a sample takes 3
// bytes and a frame 9.
TEST_P(BitDepth, UsesWholeBytesPerSample) {
    const DepthCase c = GetParam();
    const Bytes samples = patternSamples(c.bits, 3, 50);
    AiffWriter w;
    w.comm(3, 50, c.bits, 32000).ssnd(samples);
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(c.container, format().format);
    EXPECT_EQ(3 * c.container, format().blockAlign);
    EXPECT_EQ(50u, format().lengthPCM);
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(samples, c.container), readAll(1000));
    // Positions count frames. With 3-byte samples frame 7 starts at byte 7 * 9 = 63, and the
    // single frame read next has to be bytes 63 to 71.
    ASSERT_EQ(ZORV_OK, sound_.setPosition(7));
    Bytes tail;
    readOnce(3 * c.container, &tail);
    const Bytes expected(samples.begin() + 7 * 3 * c.container, samples.begin() + 8 * 3 * c.container);
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(expected, c.container), tail);
}

INSTANTIATE_TEST_SUITE_P(Depths, BitDepth,
                         ::testing::Values(DepthCase{1, 1}, DepthCase{7, 1}, DepthCase{8, 1}, DepthCase{9, 2},
                                           DepthCase{12, 2}, DepthCase{16, 2}, DepthCase{17, 3}, DepthCase{20, 3},
                                           DepthCase{24, 3}, DepthCase{25, 4}, DepthCase{31, 4}, DepthCase{32, 4}),
                         [](const ::testing::TestParamInfo<DepthCase>& p) {
                             return "Bits" + std::to_string(p.param.bits);
                         });

struct CompressionCase {
    const char* type;
    // Whether the samples are stored low byte first; this decides both the codec word and whether
    // the expected bytes are reversed.
    bool littleEndian;
};

class Compression : public CodecTest, public ::testing::WithParamInterface<CompressionCase> {};

// Every type is tried at all three depths, because the sample width comes from the COMM's bits and
// not from the name: "in24" with 16 bits has to play as 2-byte samples.
TEST_P(Compression, PcmTypesPlayInTheirByteOrder) {
    const CompressionCase c = GetParam();
    for (int bits : {16, 24, 32}) {
        const Bytes samples = patternSamples(bits, 2, 33);
        const int width = bits / 8;
        AiffWriter w(AiffWriter::Form::Aifc);
        w.fver().compression(c.type, "pcm").comm(2, 33, bits, 44100).ssnd(samples);
        ASSERT_EQ(ZORV_OK, openWriter(w)) << c.type << " " << bits;
        EXPECT_EQ(1, codec().isAIFC);
        EXPECT_EQ(c.littleEndian ? 1 : 0, codec().isLittleEndian) << c.type;
        EXPECT_EQ(width, format().format) << c.type;
        // Little-endian types are handed over exactly as stored.
        const Bytes expected = c.littleEndian ? samples : zorvtest::aiff::reverseEachSample(samples, width);
        EXPECT_EQ(expected, readAll(100)) << c.type << " " << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Compression,
                         ::testing::Values(CompressionCase{"NONE", false}, CompressionCase{"twos", false},
                                           CompressionCase{"in24", false}, CompressionCase{"in32", false},
                                           CompressionCase{"sowt", true}, CompressionCase{"23ni", true}),
                         [](const ::testing::TestParamInfo<CompressionCase>& p) {
                             return std::string(p.param.type);
                         });

// ---- AIFC COMM length ----------------------------------------------------

TEST_F(CodecTest, AifcCommIsReadOnlyAsFarAsTheChunkHoldsIt) {
    // The shortest valid AIFC COMM (no name) directly followed by a small
    // SSND at the end of the file: far fewer than 279 bytes follow the COMM.
    const Bytes samples = patternSamples(16, 1, 3);
    AiffWriter w(AiffWriter::Form::Aifc);
    // 22 is the smallest usable size, the 18 bytes of a plain COMM and 4 for the compression type;
    // the failure cases show that 21 is refused.
    w.compression("NONE", "").comm(1, 3, 16, 8000).withSize(22).ssnd(samples);
    Bytes file = w.bytes();
    // Guards the premise of the test: a read of a fixed 279 bytes from the COMM body at 20 would
    // need a file of at least 299 bytes.
    ASSERT_LT(file.size(), 12u + 8 + 279);
    // The writer pads the name to "\0\0"; drop it so the body is exactly 22 bytes.
    file.erase(file.begin() + 12 + 8 + 22, file.begin() + 12 + 8 + 24);
    // With the two bytes gone, the COMM takes 8 + 22 = 30 bytes and the SSND header follows at 42,
    // which puts the first sample at 58.
    for (Delivery delivery : kBothDeliveries) {
        ASSERT_EQ(ZORV_OK, openBytes(file, delivery)) << deliveryName(delivery);
        EXPECT_EQ(12u + 30 + 16, codec().dataStart);
        EXPECT_EQ(zorvtest::aiff::reverseEachSample(samples, 2), readAll(2));
    }
}

TEST_F(CodecTest, AifcCommLongerThanTheCapStillLeadsToTheNextChunk) {
    const std::string longName(250, 'n');   // body 18 + 4 + 252 = 274 ... plus pad
    AiffWriter w(AiffWriter::Form::Aifc);
    Bytes body;
    {
        AiffWriter probe(AiffWriter::Form::Aifc);
        probe.compression("NONE", longName).comm(1, 2, 16, 8000);
        const Bytes b = probe.bytes();
        // Drops the 12-byte file header and the 8-byte chunk header, leaving the bare COMM body to
        // be lengthened and wrapped again below.
        body.assign(b.begin() + 20, b.end());
    }
    body.resize(300, 0xEE);   // beyond the 279 bytes read
    // The walk has to advance by the declared 300 bytes and not by the 279 it read, or it would
    // take the 0xEE filler for a chunk header. The sound then starts at 12 + 308 + 16 = 336.
    w.chunk("COMM", body).ssnd(patternSamples(16, 1, 2));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(w.firstSampleOffset(), codec().dataStart);
    EXPECT_EQ(2u, format().lengthPCM);
}

// ---- sizes that lie ------------------------------------------------------

TEST_F(CodecTest, FormSizeBeyondTheFileStillOpensWhatWasFound) {
    const Bytes samples = patternSamples(16, 2, 100);
    AiffWriter w;
    w.comm(2, 100, 16, 44100).ssnd(samples).formSize(0x7F000050);   // as a writer to a pipe leaves it
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(400u, format().lengthBytes);
    EXPECT_EQ(100u, format().lengthPCM);
}

// Under a true FORM size a missing COMM is an invalid parameter; here the walk hits the end of the
// file first, and that code is the one returned.
TEST_F(CodecTest, FormSizeBeyondTheFileWithoutCommGivesTheEndOfFile) {
    AiffWriter w;
    w.ssnd(patternSamples(16, 2, 100)).formSize(100000);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, openWriter(w));
}

TEST_F(CodecTest, TruncatedSoundDataIsLimitedToWhatTheFileHolds) {
    // Long enough that a stream has not met its end while the header is read.
    const Bytes samples = patternSamples(16, 2, 10000);
    AiffWriter w;
    w.comm(2, 10000, 16, 44100).ssnd(samples);
    const size_t keep = w.firstSampleOffset() + 20001;   // 5000 whole frames and one byte
    w.truncate(keep);
    for (Delivery delivery : kBothDeliveries) {
        ASSERT_EQ(ZORV_OK, openWriter(w, delivery)) << deliveryName(delivery);
        // A stream's length is unknown at open, so only a disk file can say
        // in advance how much of the declared data is really there.
        const bool knowsSize = delivery == Delivery::Disk;
        // The frame cut short is not sound: lengths and reads end before it.
        EXPECT_EQ(knowsSize ? 20000u : 40000u, format().lengthBytes);
        EXPECT_EQ(knowsSize ? 5000u : 10000u, format().lengthPCM);
        // Both deliveries give the same 20000 bytes, although the record of the stream still
        // promises 40000: a caller has to go by what the reads return.
        Bytes expected = zorvtest::aiff::reverseEachSample(Bytes(samples.begin(), samples.begin() + 20000), 2);
        EXPECT_EQ(expected, readAll(4096)) << deliveryName(delivery);
    }
}

// The COMM declares 0 frames and both sizes are all ones, so the 78 bytes can only come from the
// real size of the file. All ones is a negative number in signed 32 bits, yet for the SSND it must
// not end the walk as it does for other chunks.
TEST_F(CodecTest, HugeSsndSizePlaceholderIsLimitedToTheFile) {
    const Bytes samples = patternSamples(8, 1, 78);
    AiffWriter w;
    w.comm(1, 0, 8, 8000).ssnd(samples).withSize(0xFFFFFFFFu).formSize(0xFFFFFFFFu);
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(78u, format().lengthBytes);
    EXPECT_EQ(samples, readAll());
}

// Writers that cannot seek back leave the FORM size as 0 or all ones and the
// SSND size as 0: the sound data runs to the end of the file.
struct PlaceholderCase {
    const char* name;
    uint32_t formSize;
    uint32_t ssndSize;
};

class SizePlaceholder : public CodecTest, public ::testing::WithParamInterface<std::tuple<PlaceholderCase, Delivery>> {};

// The COMM says 0 frames as well, so no header field gives the true length of 12000 bytes. Lengths
// are checked on disk only; for a stream the proof is that the reads deliver everything and then
// report the end of the file.
TEST_P(SizePlaceholder, TakesTheSoundDataToTheEndOfTheFile) {
    const PlaceholderCase c = std::get<0>(GetParam());
    const Delivery delivery = std::get<1>(GetParam());
    const Bytes samples = patternSamples(16, 2, 3000);
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().comm(2, 0, 16, 22050).ssnd(samples).withSize(c.ssndSize).formSize(c.formSize);
    ASSERT_EQ(ZORV_OK, openWriter(w, delivery));
    if (delivery == Delivery::Disk) {
        EXPECT_EQ(samples.size(), format().lengthBytes);
        EXPECT_EQ(3000u, format().lengthPCM);
    }
    int last = 0;
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(samples, 2), readAll(4096, &last));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizePlaceholder,
                         ::testing::Combine(::testing::Values(PlaceholderCase{"FormAllOnesSsndZero", 0xFFFFFFFFu, 0},
                                                              PlaceholderCase{"FormZeroSsndZero", 0, 0},
                                                              PlaceholderCase{"FormZeroSsndAllOnes", 0, 0xFFFFFFFFu}),
                                            ::testing::ValuesIn(kBothDeliveries)),
                         [](const ::testing::TestParamInfo<std::tuple<PlaceholderCase, Delivery>>& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    deliveryName(std::get<1>(p.param));
                         });

// A size of 0 means "to the end of the file" only beside a placeholder FORM size. Taken that way
// here, the ANNO header and body, 72 bytes, would be played as sound.
TEST_F(CodecTest, EmptySoundDataUnderATrueFormSizeStaysEmpty) {
    AiffWriter w;
    w.comm(1, 0, 16, 8000).ssnd(Bytes()).chunk("ANNO", Bytes(64, 'a'));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(0u, format().lengthBytes);
}

TEST_F(CodecTest, TruncatedChunkAfterTheSoundEndsTheWalk) {
    AiffWriter w;
    w.comm(1, 8, 16, 8000).ssnd(patternSamples(16, 1, 8)).inst();
    w.truncate(w.bytes().size() - 5);   // INST body cut short
    EXPECT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(16u, format().lengthBytes);
}

// The same cut as in the test above, but with no SSND found yet, so the end of the file becomes
// the result.
TEST_F(CodecTest, TruncatedChunkBeforeTheSoundFailsWithTheEndOfFile) {
    AiffWriter w;
    w.comm(1, 8, 16, 8000).inst();
    w.truncate(w.bytes().size() - 5);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, openWriter(w));
}

// Read as signed, 0xFFFFFFF0 is -16, and adding it after the 8-byte header would lead back to 8
// bytes before the chunk. The walk stops instead: fine once the sound is found, otherwise a bad
// file as with any missing SSND.
TEST_F(CodecTest, NegativeChunkSizeEndsTheWalk) {
    AiffWriter found;
    found.comm(1, 8, 16, 8000).ssnd(patternSamples(16, 1, 8)).chunk("JUNK", Bytes(4, 0)).withSize(0xFFFFFFF0u);
    EXPECT_EQ(ZORV_OK, openWriter(found));
    AiffWriter early;
    early.comm(1, 8, 16, 8000).chunk("JUNK", Bytes(4, 0)).withSize(0x80000000u).ssnd(patternSamples(16, 1, 8));
    EXPECT_EQ(ZORV_ERR_FILE_BAD, openWriter(early));
}

TEST_F(CodecTest, ChunkSizesThatWouldWrapDoNotLeadBack) {
    // 12 + 8 + 0x7FFFFFF7 lands past 2 GiB, beyond this small file; a 32-bit
    // sum carried on would come round to the start again.
    AiffWriter w;
    // The JUNK header stands at 38, so its body would end at 46 + 0x7FFFFFF7 = 0x80000025, which
    // is negative in a signed 32-bit position.
    w.comm(1, 8, 16, 8000).chunk("JUNK", Bytes(4, 0)).withSize(0x7FFFFFF7u).ssnd(patternSamples(16, 1, 8));
    // Lifts the limit of the FORM size, so that it is the end of the file that stops the walk.
    w.formSize(0xFFFFFFFFu);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, openWriter(w));
}

TEST_F(CodecTest, WalkStopsAtTheFormSize) {
    AiffWriter w;
    w.comm(1, 8, 16, 8000).ssnd(patternSamples(16, 1, 8));
    // The limit is the FORM size itself: a SSND starting beyond it is not visited.
    w.formSize(12 + 26);
    EXPECT_EQ(ZORV_ERR_FILE_BAD, openWriter(w));
}

// ---- streams -------------------------------------------------------------

// Annotation, application and filler chunks far larger than a block stand
// before the sound in real files; a stream reads through them.
TEST_P(Open, LargeChunksAndSsndOffsetBeforeTheSoundAreSkipped) {
    const Bytes samples = patternSamples(16, 2, 500);
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().chunk("ANNO", Bytes(100001, 'n')).comm(2, 500, 16, 44100).chunk("APPL", Bytes(70000, 7))
        .chunk("FLLR", Bytes(4096, 0)).ssnd(samples, 30000);
    ASSERT_EQ(ZORV_OK, openWriter(w, GetParam()));
    EXPECT_EQ(w.firstSampleOffset(), codec().dataStart);
    EXPECT_EQ(500u, format().lengthPCM);
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(samples, 2), readAll(1000));
}

// On disk the walk seeks past the sound and finds the COMM behind it. A stream would have to use
// up the samples to get there, so it stops and fails like a file with no COMM.
TEST_F(CodecTest, StreamNeverVisitsChunksAfterTheFirstSsnd) {
    AiffWriter w;
    w.ssnd(patternSamples(16, 1, 8)).comm(1, 8, 16, 8000);
    EXPECT_EQ(ZORV_OK, openWriter(w, Delivery::Disk));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, openWriter(w, Delivery::Pipe));
}

// ---- rates -----------------------------------------------------------------

struct RateCase {
    // Big-endian 80-bit extended number: a sign bit, a 15-bit exponent biased by 16383, and a
    // 64-bit mantissa whose top bit is the integer part.
    unsigned char bytes[10];
    long double value;
};

// For 44100 the exponent is 0x400E - 16383 = 15, so the top 16 mantissa bits 0xAC44 are the
// integer itself. For 96000 the exponent is 16, which doubles 0xBB80 = 48000. Infinity and NaN
// have to come out as 0 and not as a rate.
TEST(ConvertFromIeeeExtended, DecodesTheRates) {
    const RateCase cases[] = {
        {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100.0L},
        {{0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 96000.0L},
        {{0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, 8000.0L},
        {{0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, -44100.0L},
        {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1.0L},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0L},
        {{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0.0L},          // infinity
        {{0xFF, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 1}, 0.0L},          // NaN
        {{0x7F, 0xFF, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, 0.0L},  // all-ones exponent, any mantissa
    };
    for (const RateCase& c : cases) {
        // The cases are const, so the conversion is given a writable copy.
        unsigned char bytes[10];
        memcpy(bytes, c.bytes, sizeof(bytes));
        EXPECT_EQ(c.value, ZORV::ConvertFromIeeeExtended(bytes)) << std::hex << int(c.bytes[0]) << int(c.bytes[1]);
    }
}

TEST(ConvertFromIeeeExtended, RoundsEachMantissaHalfToSinglePrecision) {
    // 22254.5454...: the high half loses its low bits to single precision.
    std::array<uint8_t, 10> bytes = zorvtest::aiff::ieeeExtended(22254.545454545455);
    // The exponent is 14, so the high 32 bits reach down to 2^-17, but single precision keeps 24
    // bits and ends at 2^-9. The fraction .54545 is 279.27 / 512 and rounds to 279 / 512 =
    // .544921875.
    const long double value = ZORV::ConvertFromIeeeExtended(bytes.data());
    // The single-precision high half is 22254.544921875; the low half adds
    // less than 2^-17.
    EXPECT_GE(value, 22254.544921875L);
    EXPECT_LT(value, 22254.544921875L + 1.0L / 131072);
    // Huge exponents overflow single precision to infinity rather than to
    // an undefined conversion.
    unsigned char huge[10] = {0x7F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::isinf(static_cast<double>(ZORV::ConvertFromIeeeExtended(huge))));
}

// The fraction is above one half, so rounding would give 22255; 22254 shows that it is cut off.
TEST_F(CodecTest, FractionalRateIsTruncated) {
    AiffWriter w;
    w.comm(1, 4, 8, 22254.545454545455).ssnd(patternSamples(8, 1, 4));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    EXPECT_EQ(22254, format().frequency);
}

// ---- memory --------------------------------------------------------------

TEST(OpenMemory, EveryRefusedAllocationGivesAResultAndLeavesNothing) {
    auto result = sweepOpenAllocations(stereo16(100).bytes(), [](zorvhost::Sound& sound) {
        EXPECT_EQ(100u, sound.waveFormat()->lengthPCM);
    });
    // Without at least one failing run no refused allocation would have been tried, and the sweep
    // would pass without showing anything.
    EXPECT_GE(result.failingRuns, 1);
}

}  // namespace
}  // namespace codectest
