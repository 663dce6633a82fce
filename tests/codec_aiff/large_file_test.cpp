// Files close to 4 GiB (sparse on disk): every frame is reached exactly,
// including those whose byte offset needs more than 31 or 32 bits of
// frame x bytes-per-frame arithmetic.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "codec_fixture.h"

namespace codectest {
namespace {

using zorvtest::aiff::TempDir;

struct LargeCase {
    int bits;
    int channels;
};

class LargeFile : public CodecTest, public ::testing::WithParamInterface<LargeCase> {
protected:
    // The tag written at a frame: its first sample holds the frame number
    // mixed with a constant, big-endian, in the container's width.
    static Bytes tagFor(uint32_t frame, int width) {
        const uint32_t value = frame ^ 0xA5C3E187u;
        Bytes out;
        for (int b = 0; b < width; b++) out.push_back(static_cast<uint8_t>(value >> (24 - 8 * (b % 4))));
        return out;
    }

    TempDir dir_;
};

TEST_P(LargeFile, EveryTaggedFrameIsReachedExactly) {
    const LargeCase c = GetParam();
    const int width = c.bits / 8;
    const uint64_t frameBytes = static_cast<uint64_t>(width) * c.channels;
    const uint64_t headerBytes = 54;
    // As much as a 32-bit file position reaches, in whole frames.
    const uint64_t frames = (0xFFFFFFF0ull - headerBytes) / frameBytes;
    const uint64_t dataBytes = frames * frameBytes;

    AiffWriter w;
    w.comm(c.channels, static_cast<uint32_t>(frames), c.bits, 44100).ssnd(Bytes());
    w.withSize(static_cast<uint32_t>(8 + dataBytes)).formSize(static_cast<uint32_t>(headerBytes - 8 + dataBytes));
    const Bytes header = w.bytes();
    ASSERT_EQ(headerBytes, header.size());

    const std::string path = dir_.file("large.aiff");
    int fd = open64(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate64(fd, static_cast<off64_t>(headerBytes + dataBytes)));
    ASSERT_EQ(static_cast<ssize_t>(header.size()), pwrite64(fd, header.data(), header.size(), 0));
    std::vector<uint64_t> tagged = {0,
                                          1,
                                          (1ull << 27) - 1,
                                          1ull << 27,
                                          (1ull << 27) + 5,
                                          (1ull << 28) + 3,
                                          (0x80000000ull / frameBytes) + 1,   // first frames past 2 GiB
                                          (0xC0000000ull / frameBytes),
                                          frames - 1};
    // Wide frames leave fewer of them than some of the numbers above.
    tagged.erase(std::remove_if(tagged.begin(), tagged.end(), [&](uint64_t f) { return f >= frames; }), tagged.end());
    for (uint64_t frame : tagged) {
        const Bytes tag = tagFor(static_cast<uint32_t>(frame), width);
        ASSERT_EQ(static_cast<ssize_t>(tag.size()),
                  pwrite64(fd, tag.data(), tag.size(), static_cast<off64_t>(headerBytes + frame * frameBytes)));
    }
    close(fd);

    ASSERT_EQ(ZORV_OK, openPath(path));
    EXPECT_EQ(static_cast<uint32_t>(frames), format().lengthPCM);
    EXPECT_EQ(static_cast<uint32_t>(dataBytes), format().lengthBytes);
    // Backwards as well as forwards.
    std::vector<uint64_t> order(tagged.rbegin(), tagged.rend());
    order.insert(order.end(), tagged.begin(), tagged.end());
    for (uint64_t frame : order) {
        ASSERT_EQ(ZORV_OK, sound_.setPosition(static_cast<unsigned int>(frame))) << frame;
        Bytes got;
        ASSERT_EQ(ZORV_OK, readOnce(static_cast<unsigned int>(frameBytes), &got)) << frame;
        Bytes expected = zorvtest::aiff::reverseEachSample(tagFor(static_cast<uint32_t>(frame), width), width);
        expected.resize(frameBytes, 0);
        EXPECT_EQ(expected, got) << "frame " << frame;
    }
    // The last frame ends the data.
    Bytes none;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, readOnce(64, &none));
    EXPECT_TRUE(none.empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, LargeFile,
                         ::testing::Values(LargeCase{32, 1}, LargeCase{32, 2}, LargeCase{24, 6}, LargeCase{16, 2}),
                         [](const ::testing::TestParamInfo<LargeCase>& p) {
                             return std::to_string(p.param.bits) + "bit_" + std::to_string(p.param.channels) + "ch";
                         });

}  // namespace
}  // namespace codectest
