// Codings decoded to PCM, on files of the project's own writer whose expected
// samples follow from each format's definition: G.711 code points, float
// rounding and clipping, unsigned 8-bit, IMA4 packets interleaved by channel;
// reads of every size, set position inside IMA4 packets, streams that cannot
// seek, double buffering, data of unknown length, and refused allocations.
#include <cmath>
#include <limits>

#include "codec_fixture.h"
#include "failing_pool.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;

AiffWriter coded(const std::string& type, int channels, int bits, const Bytes& data) {
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().compression(type, "coded").comm(channels, 0, bits, 8000).ssnd(data);
    return w;
}

std::vector<int32_t> samplesOf(const Bytes& decoded, int width) {
    std::vector<int32_t> out;
    for (size_t i = 0; i + width <= decoded.size(); i += width) {
        if (width == 1) out.push_back(static_cast<int8_t>(decoded[i]));
        if (width == 2) out.push_back(static_cast<int16_t>(decoded[i] | (decoded[i + 1] << 8)));
        if (width == 4) {
            int32_t v;
            memcpy(&v, &decoded[i], 4);
            out.push_back(v);
        }
    }
    return out;
}

// ---- code points ---------------------------------------------------------------

struct CodePointCase {
    const char* type;
    int outputFormat;
    Bytes stored;
    std::vector<int32_t> expected;
};

Bytes floatBytes(const std::vector<double>& values, bool wide) {
    Bytes out;
    for (double v : values) {
        if (wide) {
            uint64_t bits;
            memcpy(&bits, &v, 8);
            for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
        } else {
            const float f = static_cast<float>(v);
            uint32_t bits;
            memcpy(&bits, &f, 4);
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
        }
    }
    return out;
}

std::vector<CodePointCase> codePointCases() {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double lsb = 1.0 / 2147483648.0;
    // x becomes round(x * 2^31), halves away from zero, clipped; NaN is 0.
    const std::vector<double> floats = {0.0,      0.5,        -0.5,       1.0,        -1.0,     2.0,     -3.0,
                                        inf,      -inf,       nan,        0.5 * lsb,  -0.5 * lsb, 1.5 * lsb,
                                        0.25 * lsb, 1e-20,    -0.75,      0.999999};
    const std::vector<int32_t> rounded = {0,          1073741824,  -1073741824, 2147483647, -2147483647 - 1,
                                          2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1, 0,
                                          1,          -1,          2,           0,          0,
                                          -1610612736, static_cast<int32_t>(std::lround(0.999999 * 2147483648.0))};
    std::vector<int32_t> roundedSingle = rounded;
    // 0.999999 is not a float: its nearest float is what is scaled.
    roundedSingle.back() = static_cast<int32_t>(std::lround(static_cast<double>(0.999999f) * 2147483648.0));
    return {
        // mu-law: 0x00 and 0x80 are the extremes, 0x7F and 0xFF the two zeros.
        {"ulaw", 2, {0x00, 0x80, 0x7F, 0xFF, 0x0F, 0x7E, 0xFE}, {-32124, 32124, 0, 0, -16764, -8, 8}},
        {"ULAW", 2, {0x00, 0xFF}, {-32124, 0}},
        // A-law: every other bit inverted; 0xAA and 0x2A are the extremes.
        {"alaw", 2, {0xD5, 0x55, 0x80, 0x00, 0xAA, 0x2A}, {8, -8, 5504, -5504, 32256, -32256}},
        {"ALAW", 2, {0xD5, 0x2A}, {8, -32256}},
        {"raw ", 1, {0x00, 0x80, 0xFF, 0x7F, 0x81}, {-128, 0, 127, -1, 1}},
        {"fl64", 4, floatBytes(floats, true), rounded},
        {"FL64", 4, floatBytes(floats, true), rounded},
        {"fL32", 4, floatBytes(floats, false), roundedSingle},
        {"FL32", 4, floatBytes(floats, false), roundedSingle},
    };
}

class CodePoints : public CodecTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CodePoints, DecodeByTheFormatsDefinition) {
    const CodePointCase c = codePointCases()[GetParam()];
    ASSERT_EQ(ZORV_OK, openWriter(coded(c.type, 1, c.outputFormat == 4 ? 64 : 16, c.stored)));
    EXPECT_EQ(c.outputFormat, format().format);
    EXPECT_EQ(c.expected.size(), format().lengthPCM);
    EXPECT_EQ(c.expected, samplesOf(readAll(), c.outputFormat));
    // One sample per read goes through the scalar loop only; the large read
    // above through the widest vector loop first.
    ASSERT_EQ(ZORV_OK, openWriter(coded(c.type, 1, c.outputFormat == 4 ? 64 : 16, c.stored)));
    EXPECT_EQ(c.expected, samplesOf(readAll(static_cast<unsigned int>(c.outputFormat)), c.outputFormat));
    // Every alignment of the values against the vector steps.
    for (size_t skip = 1; skip < 8 && c.outputFormat == 4; skip++) {
        const size_t width = std::string(c.type) == "fl64" || std::string(c.type) == "FL64" ? 8 : 4;
        const Bytes shifted(c.stored.begin() + static_cast<long>(skip * width), c.stored.end());
        ASSERT_EQ(ZORV_OK, openWriter(coded(c.type, 1, 64, shifted)));
        EXPECT_EQ(std::vector<int32_t>(c.expected.begin() + static_cast<long>(skip), c.expected.end()),
                  samplesOf(readAll(), 4))
            << "from value " << skip;
    }
}

std::string codePointName(const ::testing::TestParamInfo<size_t>& param) {
    std::string name = codePointCases()[param.param].type;
    for (char& ch : name) if (ch == ' ') ch = '_';
    return name + "_" + std::to_string(param.param);
}

INSTANTIATE_TEST_SUITE_P(Types, CodePoints, ::testing::Range<size_t>(0, codePointCases().size()), codePointName);

// Large reads go through the widest vector loop the processor has, then the
// narrower ones and a scalar loop for what is left; one-sample reads only
// through the scalar one. Every code decodes the same on every path.
TEST_F(CodecTest, EveryG711CodeDecodesAlikeOnEveryPath) {
    Bytes codes;
    for (int round = 0; round < 3; round++) {
        for (int code = 0; code < 256; code++) codes.push_back(static_cast<uint8_t>(code * 7 + round));
    }
    codes.insert(codes.end(), codes.begin(), codes.begin() + 49);   // 817 codes: 25 x 32 + 16 + 1
    for (const char* type : {"ulaw", "alaw"}) {
        ASSERT_EQ(ZORV_OK, openWriter(coded(type, 1, 16, codes)));
        const Bytes scalar = readAll(2);
        ASSERT_EQ(codes.size() * 2, scalar.size());
        for (unsigned int size : {34u, 64u, 66u, 1000u, 4096u}) {
            ASSERT_EQ(ZORV_OK, openWriter(coded(type, 1, 16, codes)));
            EXPECT_TRUE(scalar == readAll(size)) << type << " in reads of " << size;
        }
    }
}

// ---- IMA4 ----------------------------------------------------------------------

Bytes imaPacket(uint16_t header, uint8_t codes) {
    Bytes packet = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
    packet.insert(packet.end(), 32, codes);
    return packet;
}

// With step index 0 and every code 0 the difference (7 >> 3) is 0: each
// channel holds its predictor for all 64 frames, which shows where each
// channel's packet lands.
TEST_F(CodecTest, ImaPacketsAreInterleavedByChannel) {
    const int16_t predictors[3] = {1280, -2560, 16256};
    Bytes data;
    for (int group = 0; group < 2; group++) {
        for (int16_t p : predictors) {
            const Bytes packet = imaPacket(static_cast<uint16_t>(p + group * 128), 0x00);
            data.insert(data.end(), packet.begin(), packet.end());
        }
    }
    data.insert(data.end(), 20, 0x55);   // a partial group at the end is not sound
    ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 3, 16, data)));
    EXPECT_EQ(128u, format().lengthPCM);
    EXPECT_EQ(128u * 6, format().lengthBytes);
    const std::vector<int32_t> samples = samplesOf(readAll(), 2);
    ASSERT_EQ(128u * 3, samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
        const size_t frame = i / 3, channel = i % 3;
        ASSERT_EQ(predictors[channel] + (frame >= 64 ? 128 : 0), samples[i]) << "frame " << frame << " channel " << channel;
    }
}

// A step the header's index selects, applied by one code: from predictor 0
// at index 20 (step 50), code 7 adds 50 / 8 + 50 + 25 + 12 = 93 and moves
// the index to 28 (step 107); code 0x0F then subtracts 13 + 107 + 53 + 26 = 199.
TEST_F(CodecTest, ImaCodesApplyTheStepOfTheirIndex) {
    Bytes packet = imaPacket(20, 0x00);
    packet[2] = 0xF7;   // low nibble first
    ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 1, 16, packet)));
    const std::vector<int32_t> samples = samplesOf(readAll(), 2);
    ASSERT_EQ(64u, samples.size());
    EXPECT_EQ(93, samples[0]);
    EXPECT_EQ(93 - 199, samples[1]);
}

// A packet header keeps only the predictor's upper nine bits. When it agrees
// with the state the previous packet left (same step index, predictor within
// 127), decoding carries that state on; otherwise it starts from the header.
// At step index 0 a code of 0 changes nothing (7 >> 3 is 0), so each packet
// below holds one value after a short run-in worked out by hand:
//  A  header 1280, index 0, first codes 4, 0, 0: +7 (index 2), +1 (index 1),
//     +1 (index 0): 1287, 1288, 1289, then 1289.
//  B  header 1280, index 0: 9 below the running 1289, carried: 1289.
//  C  header 1408, index 0: 119 above, carried: 1289.
//  D  header 1280, index 1: another index, the header's: +1 (index 0): 1281.
//  E  header 1408, index 0: 127 above the running 1281, carried: 1281.
//  F  header 1152, index 0: 129 below, the header's: 1152.
//  G  header 1280, index 0: 128 above, the header's: 1280.
uint16_t imaHeader(int predictor, int index) { return static_cast<uint16_t>((predictor & 0xFF80) | index); }

Bytes imaPacketWithCodes(int predictor, int index, std::initializer_list<uint8_t> firstCodeBytes) {
    Bytes packet = imaPacket(imaHeader(predictor, index), 0x00);
    size_t at = 2;
    for (uint8_t b : firstCodeBytes) packet[at++] = b;
    return packet;
}

std::vector<int32_t> held(int32_t value, size_t count) { return std::vector<int32_t>(count, value); }

std::vector<int32_t> joined(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const std::vector<int32_t> kPacketA = joined({{1287, 1288, 1289}, held(1289, 61)});

Bytes carryFixture() {
    return concatenated({imaPacketWithCodes(1280, 0, {0x04}), imaPacketWithCodes(1280, 0, {}),
                         imaPacketWithCodes(1408, 0, {}), imaPacketWithCodes(1280, 1, {}),
                         imaPacketWithCodes(1408, 0, {}), imaPacketWithCodes(1152, 0, {}),
                         imaPacketWithCodes(1280, 0, {})});
}

TEST_F(CodecTest, ImaPacketsCarryTheRunningStateWhenTheHeaderAgrees) {
    ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 1, 16, carryFixture())));
    const std::vector<int32_t> expected = joined({kPacketA, held(1289, 64), held(1289, 64), held(1281, 64),
                                                  held(1281, 64), held(1152, 64), held(1280, 64)});
    for (unsigned int size : {2u, 100u, 128u, 4096u}) {
        ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 1, 16, carryFixture())));
        EXPECT_EQ(expected, samplesOf(readAll(size), 2)) << "reads of " << size;
    }
}

// Each channel keeps its own state: in the second group the left channel
// carries on and the right one, whose header names another index, starts
// from its header (-2560 at index 3: +1, +1, +1 to index 0); in the third
// the right one carries on (3 from its header).
TEST_F(CodecTest, EachImaChannelCarriesItsOwnState) {
    const Bytes data = concatenated({imaPacketWithCodes(1280, 0, {0x04}), imaPacketWithCodes(-2560, 0, {}),
                                     imaPacketWithCodes(1280, 0, {}), imaPacketWithCodes(-2560, 3, {}),
                                     imaPacketWithCodes(1408, 0, {}), imaPacketWithCodes(-2560, 0, {})});
    ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 2, 16, data)));
    const std::vector<int32_t> left = joined({kPacketA, held(1289, 64), held(1289, 64)});
    const std::vector<int32_t> right =
        joined({held(-2560, 64), {-2559, -2558, -2557}, held(-2557, 61), held(-2557, 64)});
    const std::vector<int32_t> samples = samplesOf(readAll(1000), 2);
    ASSERT_EQ(192u * 2, samples.size());
    for (size_t frame = 0; frame < 192; frame++) {
        ASSERT_EQ(left[frame], samples[2 * frame]) << "left, frame " << frame;
        ASSERT_EQ(right[frame], samples[2 * frame + 1]) << "right, frame " << frame;
    }
}

// A seek starts decoding afresh, as open does: the packet it lands in takes
// its header's state, and the packets after it carry on from there.
TEST_F(CodecTest, ImaDecodingStartsAfreshAfterASeek) {
    ASSERT_EQ(ZORV_OK, openWriter(coded("ima4", 1, 16, carryFixture())));
    // From B: 1280 held; C lies 128 above it, the header's 1408; D, E as before.
    ASSERT_EQ(ZORV_OK, sound_.setPosition(64));
    EXPECT_EQ(joined({held(1280, 64), held(1408, 64), held(1281, 64), held(1281, 64)}),
              samplesOf([&] { Bytes b; readOnce(256 * 2, &b); return b; }(), 2));
    ASSERT_EQ(ZORV_OK, sound_.setPosition(64 + 60));
    EXPECT_EQ(joined({held(1280, 4), held(1408, 64)}), samplesOf([&] { Bytes b; readOnce(68 * 2, &b); return b; }(), 2));
    ASSERT_EQ(ZORV_OK, sound_.setPosition(0));
    EXPECT_EQ(joined({kPacketA, held(1289, 64)}), samplesOf([&] { Bytes b; readOnce(128 * 2, &b); return b; }(), 2));
}

// ---- reads, positions, streams ---------------------------------------------------

// A stereo file of each coding, stored bytes chosen at random.
struct Layout {
    const char* type;
    int bits;
    unsigned int storedFrameBytes;   // ima4: one packet group
    int outputWidth;
};

const Layout kLayouts[] = {{"ulaw", 16, 2, 2}, {"alaw", 8, 2, 2},  {"ima4", 16, 68, 2},
                           {"fl32", 32, 8, 4}, {"fl64", 64, 16, 4}, {"raw ", 8, 2, 1}};

AiffWriter layoutFile(const Layout& layout, unsigned int units) {
    return coded(layout.type, 2, layout.bits, patternSamples(8, 1, units * layout.storedFrameBytes, 77));
}

std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
    std::string name = info.param.type;
    for (char& ch : name) if (ch == ' ') ch = '_';
    return name;
}

class DecodedReads : public CodecTest, public ::testing::WithParamInterface<Layout> {
protected:
    Bytes whole(const AiffWriter& w) {
        EXPECT_EQ(ZORV_OK, openWriter(w));
        return readAll(1 << 20);
    }
};

TEST_P(DecodedReads, EveryReadSizeGivesTheSameWholeFrames) {
    const AiffWriter w = layoutFile(GetParam(), 9);
    const Bytes expected = whole(w);
    const unsigned int frameBytes = 2u * GetParam().outputWidth;
    ASSERT_EQ(format().lengthBytes, expected.size());
    for (unsigned int size : {1u, frameBytes - 1, frameBytes, frameBytes + 1, 7 * frameBytes + 3, 64 * frameBytes,
                              65 * frameBytes, 1000u}) {
        ASSERT_EQ(ZORV_OK, openWriter(w));
        Bytes got;
        int result = ZORV_OK;
        for (int call = 0; call < 100000 && result == ZORV_OK; call++) {
            const size_t before = got.size();
            result = readOnce(size, &got);
            ASSERT_EQ(0u, (got.size() - before) % frameBytes) << "size " << size;
            if (size < frameBytes) break;   // no whole frame fits
        }
        if (size < frameBytes) {
            EXPECT_EQ(ZORV_ERR_INVALID_PARAM, result) << "size " << size;
            EXPECT_TRUE(got.empty()) << "size " << size;
        } else {
            EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
            EXPECT_TRUE(expected == got) << "size " << size;
        }
    }
}

TEST_P(DecodedReads, SetPositionLandsOnEveryFrame) {
    const AiffWriter w = layoutFile(GetParam(), 3);
    const Bytes expected = whole(w);
    const unsigned int frameBytes = 2u * GetParam().outputWidth;
    const unsigned int frames = static_cast<unsigned int>(expected.size() / frameBytes);
    for (unsigned int frame = 0; frame <= frames; frame++) {
        ASSERT_EQ(ZORV_OK, sound_.setPosition(frame)) << frame;
        Bytes got;
        readOnce(3 * frameBytes, &got);
        const size_t at = static_cast<size_t>(frame) * frameBytes;
        const size_t end = std::min(expected.size(), at + 3 * frameBytes);
        ASSERT_TRUE(Bytes(expected.begin() + at, expected.begin() + end) == got) << "frame " << frame;
    }
    // The frame after the last is the end; beyond it nothing moves.
    const unsigned int middle = frames / 2;
    ASSERT_EQ(ZORV_OK, sound_.setPosition(middle));
    for (unsigned int beyond : {frames + 1, frames + 100, 4294967280u}) {
        EXPECT_EQ(ZORV_ERR_FILE_BAD, sound_.setPosition(beyond)) << beyond;
    }
    Bytes after;
    readOnce(frameBytes, &after);
    EXPECT_TRUE(Bytes(expected.begin() + middle * frameBytes, expected.begin() + (middle + 1) * frameBytes) == after);
    ASSERT_EQ(ZORV_OK, sound_.setPosition(frames));
    Bytes none;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(frameBytes, &none));
    EXPECT_TRUE(none.empty());
}

TEST_P(DecodedReads, StreamsPlayTheSameAndSeekOnlyWithinReach) {
    const AiffWriter w = layoutFile(GetParam(), 20000);
    const Bytes expected = whole(w);
    ASSERT_EQ(ZORV_OK, openWriter(w, Delivery::Pipe));
    EXPECT_TRUE(expected == readAll(999));

    // As for PCM: a position the buffer still reaches works, one far ahead is refused.
    const unsigned int frameBytes = 2u * GetParam().outputWidth;
    ASSERT_EQ(ZORV_OK, openWriter(w, Delivery::Pipe));
    Bytes first;
    readOnce(64 * frameBytes, &first);
    ASSERT_EQ(ZORV_OK, sound_.setPosition(3));
    Bytes again;
    readOnce(frameBytes, &again);
    EXPECT_TRUE(Bytes(expected.begin() + 3 * frameBytes, expected.begin() + 4 * frameBytes) == again);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, sound_.setPosition(format().lengthPCM - 1));
}

// A seek a stream refuses changes nothing: the frames still held of the
// current packet (and the decoder's running state) come next.
TEST_P(DecodedReads, ARefusedSeekKeepsWhatTheStreamHolds) {
    const AiffWriter w = layoutFile(GetParam(), 20000);
    const Bytes expected = whole(w);
    const unsigned int frameBytes = 2u * GetParam().outputWidth;
    for (unsigned int first : {1u, 10u, 63u, 64u, 100u}) {
        ASSERT_EQ(ZORV_OK, openWriter(w, Delivery::Pipe));
        Bytes got;
        ASSERT_EQ(ZORV_OK, readOnce(first * frameBytes, &got));
        ASSERT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, sound_.setPosition(format().lengthPCM - 1));
        const Bytes rest = readAll(4096);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(expected.size(), got.size()) << "after " << first << " frames";
        EXPECT_TRUE(expected == got) << "after " << first << " frames";
    }
}

// Small reads of a seekable file are served from stored bytes read ahead;
// what follows the sound data is never part of them, and data cut short by
// the file's end ends with its last whole unit, in reads of every size.
TEST_P(DecodedReads, ReadingAheadStopsAtTheEndOfTheSoundData) {
    const AiffWriter plain = layoutFile(GetParam(), 3000);
    const Bytes expected = whole(plain);
    AiffWriter followed = layoutFile(GetParam(), 3000);
    followed.chunk("ID3 ", Bytes(40000, 0x55)).mark(2);
    AiffWriter cut = layoutFile(GetParam(), 3000);
    const size_t keepUnits = 1234;
    cut.truncate(cut.firstSampleOffset() + keepUnits * GetParam().storedFrameBytes + 1);
    const size_t cutBytes = keepUnits * (std::string(GetParam().type) == "ima4" ? 64u : 1u) * 2u * GetParam().outputWidth;
    for (unsigned int size : {8u, 100u, 4096u, 40000u}) {
        ASSERT_EQ(ZORV_OK, openWriter(followed));
        EXPECT_TRUE(expected == readAll(size)) << "followed by chunks, reads of " << size;
        ASSERT_EQ(ZORV_OK, openWriter(cut));
        int last = 0;
        const Bytes got = readAll(size, &last);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, last);
        ASSERT_EQ(cutBytes, got.size()) << "cut short, reads of " << size;
        EXPECT_TRUE(Bytes(expected.begin(), expected.begin() + static_cast<long>(cutBytes)) == got) << size;
    }
}

TEST_P(DecodedReads, DoubleBufferedFilesPlayTheSame) {
    const AiffWriter w = layoutFile(GetParam(), 3000);
    const Bytes expected = whole(w);
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openWriter(w, delivery));
        ASSERT_EQ(ZORV_OK, file().enableDoubleBuffer(8192));
        EXPECT_TRUE(expected == readAll(4000)) << deliveryName(delivery);
    }
}

// Writers that cannot seek back leave the sizes open: the data runs to the
// end of the file, decoded all the same.
TEST_P(DecodedReads, DataOfUnknownLengthPlaysToTheEnd) {
    const AiffWriter known = layoutFile(GetParam(), 40);
    const Bytes expected = whole(known);
    AiffWriter open = layoutFile(GetParam(), 40);
    open.withSize(0).formSize(0xFFFFFFFFu);
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openWriter(open, delivery));
        EXPECT_TRUE(expected == readAll(1500)) << deliveryName(delivery);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, DecodedReads, ::testing::ValuesIn(kLayouts), layoutName);

// More channels than the 64-bit float work area holds frames of: the work
// area grows to one frame, and reads still end.
TEST_F(CodecTest, Float64FramesWiderThanTheWorkAreaStillDecode) {
    const int channels = 768;
    const std::vector<double> one(channels * 3, 0.25);
    ASSERT_EQ(ZORV_OK, openWriter(coded("FL64", channels, 64, floatBytes(one, true))));
    EXPECT_EQ(3u, format().lengthPCM);
    const std::vector<int32_t> samples = samplesOf(readAll(1 << 16), 4);
    EXPECT_EQ(std::vector<int32_t>(channels * 3, 536870912), samples);
}

// ---- memory --------------------------------------------------------------------

// The decoder and its work area come from the pool once, at open, in the
// block of the wave-format record: a refusal gives 40 and leaves nothing.
TEST(DecodedMemory, EveryRefusedAllocationGivesAResultAndLeavesNothing) {
    for (const Layout& layout : kLayouts) {
        bool sawMemoryFailure = false;
        auto result = sweepOpenAllocations(layoutFile(layout, 5).bytes(), [&](zorvhost::Sound& sound) {
            std::vector<unsigned char> buffer(4096);
            unsigned int got = 0;
            EXPECT_EQ(ZORV_ERR_FILE_EOF, sound.read(buffer.data(), 4096, &got)) << layout.type;
        }, &sawMemoryFailure);
        EXPECT_GE(result.failingRuns, 2) << layout.type;
        EXPECT_TRUE(sawMemoryFailure) << layout.type;
    }
}

}  // namespace
}  // namespace codectest
