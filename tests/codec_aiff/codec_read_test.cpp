// Reading sample data in the host's byte order and seeking to sample frames.
#include "codec_fixture.h"
#include "test_device.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;
using zorvtest::aiff::reverseEachSample;

// ---- byte-order conversion ---------------------------------------------

struct ConversionCase {
    int bits;
    // True writes AIFF-C with type "sowt", false plain AIFF. The table has no 8-bit "sowt" case: a
    // one-byte sample reads the same in either order.
    bool littleEndianFile;
    Delivery delivery;
};

// The table holds cases that differ in just one of the three fields, such as 24-bit "sowt" from
// disk and through a pipe. All three go into the name, since gtest needs the names within a suite
// to be unique.
std::string conversionName(const ::testing::TestParamInfo<ConversionCase>& p) {
    return "Bits" + std::to_string(p.param.bits) + (p.param.littleEndianFile ? "_sowt_" : "_big_") +
           deliveryName(p.param.delivery);
}

// The writer and the expected bytes both start from samples_, so a test can reopen the same file
// for each read size and compare against one fixed answer. The member initialiser may call
// GetParam() because gtest sets the parameter before it constructs the fixture.
class Conversion : public CodecTest, public ::testing::WithParamInterface<ConversionCase> {
protected:
    // 3001 stereo frames: no read size below divides the data evenly.
    Bytes samples_ = patternSamples(GetParam().bits, 2, 3001);

    // Within this class the name file() means this writer; in SetPosition below it means the
    // opened file, whose position can be asked.
    AiffWriter file() const {
        AiffWriter w(GetParam().littleEndianFile ? AiffWriter::Form::Aifc : AiffWriter::Form::Aiff);
        if (GetParam().littleEndianFile) w.compression("sowt", "little-endian");
        w.comm(2, 3001, GetParam().bits, 44100).ssnd(samples_);
        return w;
    }
    // The host order is little-endian, so "sowt" data must come out untouched and big-endian data
    // with the bytes of each sample turned round: a 24-bit sample 01 02 03 is expected as 03 02
    // 01. With 8 bits the width is 1 and turning round changes nothing.
    Bytes expected() const {
        return GetParam().littleEndianFile ? samples_ : reverseEachSample(samples_, GetParam().bits / 8);
    }
};

// Reads the whole file once per size and compares the joined pieces, so a byte lost, repeated or
// swapped at a seam between two reads shows up.
TEST_P(Conversion, EveryReadSizeGivesTheSameSamples) {
    // Sizes around the unrolled steps (8 bytes for 16-bit, 12 for 24-bit), the
    // 16-byte shuffles (32 bytes per step, 48 for 24-bit), odd sizes that
    // split a sample or a frame, the file's 2048-byte blocks and large direct
    // reads.
    const unsigned int frameBytes = 2u * static_cast<unsigned int>(GetParam().bits / 8);
    // Which sizes are refused depends on the depth: a stereo frame has 2 bytes at 8 bits and 8 at
    // 32, so a size of 7 is cut to 6 in one case and refused in the other. From 65535 up, one
    // request is larger than the whole data, 24,008 bytes at most.
    for (unsigned int size : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 12u, 13u, 24u, 32u, 48u, 51u, 54u, 57u, 60u, 96u, 99u, 1000u,
                              2047u, 4095u, 4096u, 65535u, 65536u, 100003u}) {
        // Reopening puts the position back at the first frame, so no size depends on where the one
        // before it stopped.
        ASSERT_EQ(ZORV_OK, openWriter(file(), GetParam().delivery)) << size;
        if (size < frameBytes) {
            // Not one frame fits: refused, so that a host never waits on it.
            Bytes none;
            EXPECT_EQ(ZORV_ERR_INVALID_PARAM, readOnce(size, &none)) << size;
            EXPECT_TRUE(none.empty());
            continue;
        }
        Bytes got;
        int result = ZORV_OK;
        // The limit ends the loop if a read keeps succeeding without delivering anything. Good
        // runs stay far below it: even one frame per call takes about 3,001 calls.
        for (int call = 0; call < 100000 && result == ZORV_OK; call++) {
            const size_t before = got.size();
            result = readOnce(size, &got);
            // The difference is what this one call added. It is checked on the last call too,
            // where data may arrive together with the end-of-file result.
            ASSERT_EQ(0u, (got.size() - before) % frameBytes) << "read size " << size << ", call " << call;
        }
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result) << size;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers; the message
        // gives the offset of the first wrong byte instead.
        EXPECT_TRUE(expected() == got) << "read size " << size << ": first wrong byte at "
                                       << (std::mismatch(got.begin(), got.end(), expected().begin()).first - got.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Conversion,
                         ::testing::Values(ConversionCase{8, false, Delivery::Disk}, ConversionCase{16, false, Delivery::Disk},
                                           ConversionCase{24, false, Delivery::Disk}, ConversionCase{32, false, Delivery::Disk},
                                           ConversionCase{16, true, Delivery::Disk}, ConversionCase{24, true, Delivery::Disk},
                                           ConversionCase{32, true, Delivery::Disk}, ConversionCase{8, false, Delivery::Pipe},
                                           ConversionCase{16, false, Delivery::Pipe}, ConversionCase{24, false, Delivery::Pipe},
                                           ConversionCase{32, false, Delivery::Pipe}, ConversionCase{24, true, Delivery::Pipe}),
                         conversionName);

// A request is cut to whole frames; one that holds no frame is refused and
// moves nothing.
struct WholeFrameCase {
    int bits;
    int channels;
    // Bytes asked for, not frames.
    unsigned int request;
    int result;
    // The request rounded down to whole frames. For 24-bit stereo a frame has 6 bytes, so 1000
    // gives 166 frames, or 996 bytes; a request of 5 holds no frame and gives 0.
    unsigned int delivered;
};

class WholeFrames : public CodecTest, public ::testing::WithParamInterface<WholeFrameCase> {};

TEST_P(WholeFrames, RequestsAreCutToWholeFrames) {
    const WholeFrameCase c = GetParam();
    // 3000 frames are more than the largest request plus one frame in each case, so neither read
    // meets the end and an end-of-file result would be wrong.
    const Bytes samples = patternSamples(c.bits, c.channels, 3000);
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(c.channels, 3000, c.bits, 48000).ssnd(samples)));
    Bytes got;
    EXPECT_EQ(c.result, readOnce(c.request, &got));
    EXPECT_EQ(c.delivered, got.size());
    // The next read goes on right behind what was delivered.
    const unsigned int frameBytes = static_cast<unsigned int>(c.bits / 8 * c.channels);
    // This read asks for exactly one frame and appends to the same buffer. After a refused request
    // it must deliver the very first frame.
    EXPECT_EQ(ZORV_OK, readOnce(frameBytes, &got));
    const int width = c.bits / 8;
    // Comparing both reads as one run shows whether the cut bytes were given back. With 16-bit
    // stereo and a request of 4095, 4092 bytes and then 4 must equal the first 4096 of the file,
    // converted.
    EXPECT_EQ(reverseEachSample(Bytes(samples.begin(), samples.begin() + c.delivered + frameBytes), width), got);
}

INSTANTIATE_TEST_SUITE_P(Requests, WholeFrames,
                         ::testing::Values(WholeFrameCase{24, 1, 1000, ZORV_OK, 999}, WholeFrameCase{24, 2, 1000, ZORV_OK, 996},
                                           WholeFrameCase{24, 2, 5, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{24, 1, 2, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{16, 1, 4095, ZORV_OK, 4094},
                                           WholeFrameCase{16, 2, 4095, ZORV_OK, 4092},
                                           WholeFrameCase{16, 2, 3, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{32, 1, 4095, ZORV_OK, 4092},
                                           WholeFrameCase{32, 2, 4095, ZORV_OK, 4088},
                                           WholeFrameCase{32, 2, 7, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{16, 1, 0, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{8, 3, 2, ZORV_ERR_INVALID_PARAM, 0},
                                           WholeFrameCase{8, 3, 7, ZORV_OK, 6}),
                         [](const ::testing::TestParamInfo<WholeFrameCase>& p) {
                             return "Bits" + std::to_string(p.param.bits) + "_Ch" + std::to_string(p.param.channels) +
                                    "_Request" + std::to_string(p.param.request);
                         });

// Reads of 4,095 bytes in a row: each hands out whole frames, so no later read
// starts inside a sample.
TEST_F(CodecTest, OddSizedReadsInARowStayOnSampleBoundaries) {
    // 4095 is a multiple of neither sample size: it is cut to 4094 bytes at 16 bits and to 4092 at
    // 32, and the next read must start there, not at 4095.
    for (int bits : {16, 32}) {
        const Bytes samples = patternSamples(bits, 1, 20000);
        ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(1, 20000, bits, 48000).ssnd(samples)));
        const Bytes got = readAll(4095);
        // The sizes must agree before the contents are compared, because std::mismatch below gets
        // no end for the expected bytes.
        ASSERT_EQ(samples.size(), got.size()) << bits;
        const Bytes expected = reverseEachSample(samples, bits / 8);
        EXPECT_TRUE(expected == got) << bits << "-bit: first wrong byte at "
                                     << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
    }
}

// Data that ends inside a frame ends with the last whole frame.
TEST_F(CodecTest, DataCutInsideAFrameEndsWithTheLastWholeFrame) {
    const Bytes samples = patternSamples(24, 2, 4);
    AiffWriter w;
    w.comm(2, 4, 24, 8000).ssnd(samples);
    // COMM still announces four frames, 24 bytes, but only 17 are there.
    w.truncate(w.firstSampleOffset() + 17);   // two frames and five bytes
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openWriter(w, delivery));
        Bytes got;
        // The request covers all four announced frames. The 12 bytes of the two whole ones come
        // together with the end-of-file result, and the five left over are dropped.
        EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(24, &got)) << deliveryName(delivery);
        EXPECT_EQ(reverseEachSample(Bytes(samples.begin(), samples.begin() + 12), 3), got) << deliveryName(delivery);
    }
}

TEST_F(CodecTest, ReadReachingTheEndGivesTheRestConvertedWithEndOfData) {
    const Bytes samples = patternSamples(16, 2, 10);
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(2, 10, 16, 8000).ssnd(samples)));
    Bytes got;
    EXPECT_EQ(ZORV_OK, readOnce(36, &got));
    // Only 4 of the 40 bytes are left. They are delivered along with the end-of-file result, so a
    // caller must use the count even when that result comes back.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(100, &got));
    EXPECT_EQ(reverseEachSample(samples, 2), got);
    // Reading on after the end repeats the result and adds nothing, which the unchanged size of 40
    // confirms.
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(100, &got));
    EXPECT_EQ(40u, got.size());
}

TEST_F(CodecTest, ReadExactlyToTheEndSucceedsAndTheNextReadEnds) {
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(1, 10, 8, 8000).ssnd(patternSamples(8, 1, 10))));
    Bytes got;
    // A request that the data fills completely succeeds; the end is reported by the next read,
    // which finds nothing.
    EXPECT_EQ(ZORV_OK, readOnce(10, &got));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(1, &got));
    EXPECT_EQ(10u, got.size());
}

TEST_F(CodecTest, ChunksAfterTheSoundDataAreNotDelivered) {
    const Bytes samples = patternSamples(16, 2, 300);
    AiffWriter w;
    // The sound data has 1200 bytes, so the first 4096-byte request reaches into the chunks behind
    // it. The 0x55 filler would show up in the output if the read were not stopped at the end of
    // the data.
    w.comm(2, 300, 16, 44100).ssnd(samples).chunk("ID3 ", Bytes(3000, 0x55)).mark(2);
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openWriter(w, delivery));
        EXPECT_EQ(reverseEachSample(samples, 2), readAll(4096)) << deliveryName(delivery);
    }
}

TEST_F(CodecTest, ReadWithoutBufferOrCountPointerIsRefused) {
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(1, 10, 8, 8000).ssnd(patternSamples(8, 1, 10))));
    char buffer[4];
    // These calls go straight to the codec's own callbacks, so the refusal tested is the codec's.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, plugin().description()->read(sound_.state(), buffer, 4, nullptr));
    // 77 is a marker: a refused call must leave the caller's count as it was, not set it to zero.
    unsigned int got = 77;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, plugin().description()->read(sound_.state(), nullptr, 0, &got));
    EXPECT_EQ(77u, got);
}

TEST_F(CodecTest, CallsBeforeASuccessfulOpenAreRefused) {
    // A codec object as the host makes it, never opened: no record to read
    // through, no file.
    ZORV::CodecAIFF* blank = plugin().createCodec(host_.record(), nullptr);
    ASSERT_NE(nullptr, blank);
    char buffer[4];
    unsigned int got = 0;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, plugin().description()->read(&blank->state, buffer, 4, &got));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, plugin().description()->setPosition(&blank->state, 0, 0, 2));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, plugin().description()->open(&blank->state, 0, nullptr));   // no file
    // After the refused open, kindWord reads 2 and no wave format is attached.
    EXPECT_EQ(2, blank->kindWord);
    EXPECT_EQ(nullptr, blank->state.waveFormat);
    // This object was made outside sound_, so the test has to destroy it itself.
    zorvhost::PluginLoader::destroyCodec(blank);
}

// ---- set position ------------------------------------------------------

struct PositionCase {
    int bits;
    int channels;
    unsigned int frame;
    // Frame times channels times bytes per sample, counted from the start of the sound data.
    // Samples fill whole bytes, so 12 bits take two: frame 5 of three channels lies at 5 * 3 * 2 =
    // 30.
    unsigned int byteOffset;
};

class SetPosition : public CodecTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(SetPosition, LandsOnTheFrame) {
    const PositionCase c = GetParam();
    const Bytes samples = patternSamples(c.bits, c.channels, 64);
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(c.channels, 64, c.bits, 8000).ssnd(samples)));
    Bytes skipped;
    // Moves away from the start, so that going to frame 0 is a real step back.
    readOnce(40, &skipped);   // somewhere else first
    ASSERT_EQ(ZORV_OK, sound_.setPosition(c.frame));
    unsigned int position = 0;
    ASSERT_EQ(ZORV_OK, file().tell(&position));
    // The file itself must already stand at the frame when set position returns, before any
    // further read.
    EXPECT_EQ(codec().dataStart + c.byteOffset, position);
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, where a plain division would give
    // 1.
    const int width = (c.bits + 7) / 8;
    Bytes got;
    readOnce(static_cast<unsigned int>(width * c.channels), &got);
    const Bytes frame(samples.begin() + c.byteOffset, samples.begin() + c.byteOffset + width * c.channels);
    EXPECT_EQ(reverseEachSample(frame, width), got);
}

INSTANTIATE_TEST_SUITE_P(Frames, SetPosition,
                         ::testing::Values(PositionCase{16, 2, 0, 0}, PositionCase{16, 2, 10, 40},
                                           PositionCase{24, 1, 10, 30}, PositionCase{8, 6, 9, 54},
                                           PositionCase{32, 2, 63, 504}, PositionCase{12, 3, 5, 30}),
                         [](const ::testing::TestParamInfo<PositionCase>& p) {
                             return "Bits" + std::to_string(p.param.bits) + "_Ch" +
                                    std::to_string(p.param.channels) + "_Frame" + std::to_string(p.param.frame);
                         });

// The frame after the last is the end: set position succeeds and the next
// read reports the end. A frame beyond it is refused with 19 and the position
// stays where it was.
TEST_F(CodecTest, PositionAtTheEndEndsAndBeyondItIsRefused) {
    const Bytes samples = patternSamples(16, 2, 10);
    // The marker chunk puts bytes behind the sound data, so the end of the data is not the end of
    // the file and a read past frame 10 would find something to return.
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(2, 10, 16, 8000).ssnd(samples).mark(1)));
    ASSERT_EQ(ZORV_OK, sound_.setPosition(10));
    Bytes got;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(16, &got));
    EXPECT_TRUE(got.empty());
    // The large values catch arithmetic that wraps. At 4 bytes a frame, 0x7FFFFFFF gives
    // 0x1FFFFFFFC, which in 32 bits is 0xFFFFFFFC, or -4 when signed, and could pass for a place
    // just before the data.
    for (unsigned int frame : {11u, 1000u, 0x7FFFFFFFu, 4294967280u, 0xFFFFFFFFu}) {
        // Frame 3 is the known position that the refused call must leave alone; the read after it
        // has to return bytes 12 to 15.
        ASSERT_EQ(ZORV_OK, sound_.setPosition(3));
        EXPECT_EQ(ZORV_ERR_FILE_BAD, sound_.setPosition(frame)) << frame;
        Bytes next;
        EXPECT_EQ(ZORV_OK, readOnce(4, &next)) << frame;
        EXPECT_EQ(reverseEachSample(Bytes(samples.begin() + 12, samples.begin() + 16), 2), next) << frame;
    }
    ASSERT_EQ(ZORV_OK, sound_.setPosition(9));
    Bytes last;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(16, &last));
    EXPECT_EQ(4u, last.size());
}

// Sizes left open by a writer that could not seek back, on a stream: the
// codec cannot tell where the end is, and positions ahead are left to the
// stream.
TEST_F(CodecTest, PositionsInDataOfUnknownLengthAreLeftToTheStream) {
    const Bytes samples = patternSamples(16, 1, 4000);
    AiffWriter w;
    // COMM says zero frames, the sound chunk says zero bytes and the FORM size is the largest
    // 32-bit value, so no header field gives the true 4000 frames.
    w.comm(1, 0, 16, 8000).ssnd(samples).withSize(0).formSize(0xFFFFFFFFu);
    ASSERT_EQ(ZORV_OK, openWriter(w, Delivery::Pipe));
    // The reported length is larger than the real one, so a check against it cannot refuse a
    // position just because the stream ends sooner.
    ASSERT_GT(format().lengthPCM, 4000u);
    Bytes got;
    ASSERT_EQ(ZORV_OK, readOnce(100, &got));
    // The read stopped at byte 100, frame 50. Frame 60 is byte 120, a step of 20 bytes forward.
    ASSERT_EQ(ZORV_OK, sound_.setPosition(60));   // within what the stream holds
    Bytes next;
    ASSERT_EQ(ZORV_OK, readOnce(2, &next));
    EXPECT_EQ(reverseEachSample(Bytes(samples.begin() + 120, samples.begin() + 122), 2), next);
    // Here the error is the stream's failure to seek, not the bad-file result that a position
    // beyond a known end gives.
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, sound_.setPosition(0x10000000u));
}

TEST_F(CodecTest, StreamSeeksOnlyWithinReach) {
    const Bytes samples = patternSamples(16, 2, 20000);
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(2, 20000, 16, 8000).ssnd(samples), Delivery::Pipe));
    Bytes got;
    ASSERT_EQ(ZORV_OK, readOnce(40000, &got));
    // Back to the start is far behind what a stream still holds.
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, sound_.setPosition(0));
    // A little ahead is served by reading on.
    ASSERT_EQ(ZORV_OK, sound_.setPosition(10000 + 10));
    // The first read ended at frame 10,000, and frame 10,010 starts at byte 40,040. Getting the
    // right bytes also shows that the refused step back did not disturb the stream.
    Bytes frame;
    readOnce(4, &frame);
    EXPECT_EQ(reverseEachSample(Bytes(samples.begin() + 40040, samples.begin() + 40044), 2), frame);
}

// A device that fails part way: what came before the failure is handed out
// in order and in whole frames, nothing after it, and the failure reaches the
// host; for PCM and a decoded coding, small and large reads.
TEST_F(CodecTest, ADeviceFailureKeepsWhatCameBeforeIt) {
    const Bytes pcm = patternSamples(16, 2, 60000);
    AiffWriter ulaw(AiffWriter::Form::Aifc);
    // One byte per sample in the file becomes two when decoded, so both files give 4-byte frames
    // and the checks below serve them alike.
    ulaw.compression("ulaw", "mu").comm(2, 0, 16, 8000).ssnd(patternSamples(8, 2, 60000, 9));
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {{"pcm", AiffWriter().comm(2, 60000, 16, 8000).ssnd(pcm).bytes()}, {"ulaw", ulaw.bytes()}};
    for (const Case& c : cases) {
        ASSERT_EQ(ZORV_OK, openBytes(c.file));
        // The intact file, decoded by the same codec, is the reference for the failing runs.
        const Bytes expected = readAll(1 << 20);
        for (long failAfter : {5000L, 70001L, 110000L}) {
            // All three sizes are multiples of the 4-byte frame, so cutting requests to whole
            // frames plays no part here.
            for (unsigned int size : {400u, 4096u, 100000u}) {
                filetest::TestDevice::Options options;
                options.failAfter = failAfter;
                filetest::TestDevice device(c.file, options);
                ASSERT_EQ(ZORV_OK, device.open("failing", 0, false, nullptr));
                zorvhost::Sound sound(&plugin());
                // Opening must succeed, so the failure has to come later, while samples are read.
                // The sound keeps using the device, which therefore has to outlive it.
                ASSERT_EQ(ZORV_OK, sound.open(&device, host_.record())) << c.name;
                Bytes got;
                std::vector<unsigned char> buffer(size);
                int result = ZORV_OK;
                for (int call = 0; call < 10000 && result == ZORV_OK; call++) {
                    unsigned int n = 0;
                    result = sound.read(buffer.data(), size, &n);
                    // Bytes count as delivered only with success or end of file; whatever a
                    // failing call reports is left out.
                    if (result == ZORV_OK || result == ZORV_ERR_FILE_EOF) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
                }
                EXPECT_EQ(ZORV_ERR_FILE_BAD, result) << c.name << " failing after " << failAfter << ", reads of " << size;
                EXPECT_EQ(0u, got.size() % 4) << c.name;
                // Stops the test before the next line, which takes got.size() bytes from the
                // reference and would run past its end if more had come out.
                ASSERT_LE(got.size(), expected.size());
                EXPECT_TRUE(Bytes(expected.begin(), expected.begin() + static_cast<long>(got.size())) == got)
                    << c.name << " failing after " << failAfter << ", reads of " << size;
                // The sound is closed first, while the device under it is still open.
                sound.close();
                device.close();
            }
        }
    }
}

TEST_F(CodecTest, CloseReleasesNothingAndAlwaysSucceeds) {
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(1, 10, 8, 8000).ssnd(patternSamples(8, 1, 10))));
    const int inUse = host_.pool().bytesInUse;
    EXPECT_EQ(ZORV_OK, plugin().description()->close(sound_.state()));
    // The pool is as full after close as before, so the codec's memory is given back elsewhere,
    // not by this callback.
    EXPECT_EQ(inUse, host_.pool().bytesInUse);
    // A second close on the same state must succeed as well.
    EXPECT_EQ(ZORV_OK, plugin().description()->close(sound_.state()));
}

}  // namespace
}  // namespace codectest
