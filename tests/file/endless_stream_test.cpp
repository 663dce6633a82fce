// A device of unknown length has no end: read through the file layer past
// 2^32 and 2^33 bytes, positions wrap and every byte still arrives in order,
// single and double buffered. The device generates its bytes from a period
// that does not divide 2^32, so a byte delivered from the wrong lap shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "file/file.h"
#include "host_global.h"

namespace {

const uint32_t kPeriod = 1000003;  // prime: no multiple of 2^32 is a multiple of it

const std::vector<unsigned char>& period() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out(kPeriod);
        std::mt19937 random(12);
        for (unsigned char& byte : out) byte = static_cast<unsigned char>(random());
        return out;
    }();
    return bytes;
}

// Copies `count` bytes of the endless sequence from `offset` on.
void sequence(uint64_t offset, unsigned char* out, size_t count) {
    while (count > 0) {
        size_t at = static_cast<size_t>(offset % kPeriod);
        size_t piece = count < kPeriod - at ? count : kPeriod - at;
        memcpy(out, period().data() + at, piece);
        out += piece;
        offset += piece;
        count -= piece;
    }
}

bool matchesSequence(uint64_t offset, const unsigned char* bytes, size_t count) {
    while (count > 0) {
        size_t at = static_cast<size_t>(offset % kPeriod);
        size_t piece = count < kPeriod - at ? count : kPeriod - at;
        if (memcmp(bytes, period().data() + at, piece) != 0) return false;
        bytes += piece;
        offset += piece;
        count -= piece;
    }
    return true;
}

// A pipe-like device that never ends and cannot seek, with reads of any size.
class EndlessDevice : public ZORV::File {
public:
    int reallyOpen(const char*, unsigned int* lengthOut) override {
        *lengthOut = ZORV::File::kUnknownLength;
        seekable = 0;
        return ZORV_OK;
    }
    int reallyClose() override { return ZORV_OK; }
    int reallyRead(void* destination, unsigned int bytes, unsigned int* bytesRead) override {
        sequence(offset_, static_cast<unsigned char*>(destination), bytes);
        offset_ += bytes;
        *bytesRead = bytes;
        return ZORV_OK;
    }
    int reallySeek(unsigned int) override { return ZORV_ERR_FILE_COULDNOTSEEK; }

private:
    uint64_t offset_ = 0;
};

class EndlessStream : public ::testing::TestWithParam<bool> {
protected:
    ~EndlessStream() override { ZORV::File::shutDown(); }
    zorvhost::HostGlobal host;
};

// Large blocks and reads keep the 8 GiB quick; the wrap points lie inside
// reads, not on their edges.
TEST_P(EndlessStream, ReadsOnPastTwoToTheThirtyTwoAndThirtyThreeBytes) {
    const bool doubleBuffered = GetParam();
    const unsigned int kBlock = 1u << 20;
    const unsigned int kRead = 3u << 20;
    EndlessDevice device;
    device.init(0, static_cast<int>(kBlock));
    ASSERT_EQ(ZORV_OK, device.open("endless", 0, false, nullptr));
    if (doubleBuffered) {
        ASSERT_EQ(ZORV_OK, device.enableDoubleBuffer(kBlock));
    }

    std::vector<unsigned char> buffer(kRead);
    const uint64_t target = (1ull << 33) + 5 * kRead;
    uint64_t offset = 0;
    while (offset < target) {
        unsigned int got = 0;
        int result = device.read(buffer.data(), 1, kRead, &got);
        ASSERT_EQ(ZORV_OK, result) << "at byte " << offset;
        ASSERT_EQ(kRead, got) << "at byte " << offset;
        ASSERT_TRUE(matchesSequence(offset, buffer.data(), got)) << "wrong bytes in the read at byte " << offset;
        offset += got;
        unsigned int position = 0;
        ASSERT_EQ(ZORV_OK, device.tell(&position));
        ASSERT_EQ(static_cast<uint32_t>(offset), position);
    }
    EXPECT_EQ(ZORV::File::kUnknownLength, device.length);
    // The reach rules hold across the wrap: the bytes just read are still
    // there, the block after the next is not.
    ASSERT_EQ(ZORV_OK, device.seek(-1000, 1));
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, device.read(&byte, 1, 1, nullptr));
    unsigned char expected = 0;
    sequence(offset - 1000, &expected, 1);
    EXPECT_EQ(expected, byte);
    EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, device.seek(static_cast<int>(3 * kBlock), 1));
    device.close();
}

// Past 2^32 the position's remainder modulo a block size that is not a power
// of two no longer names the byte's place in the ring: seeks inside the
// buffer must land on the bytes the reads were handing out.
TEST(EndlessStreamSeeks, SeeksInsideTheBufferPastTwoToTheThirtyTwoWithAnyBlockSize) {
    zorvhost::HostGlobal host;
    struct Case {
        unsigned int block;
        bool doubleBuffered;
    } cases[] = {{176400, true}, {176128, false}, {1u << 20, true}, {100000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + (c.doubleBuffered ? " double buffered" : ""));
        EndlessDevice device;
        device.init(0, static_cast<int>(c.doubleBuffered ? 2048 : c.block));
        ASSERT_EQ(ZORV_OK, device.open("endless", 0, false, nullptr));
        if (c.doubleBuffered) {
            ASSERT_EQ(ZORV_OK, device.enableDoubleBuffer(c.block));
        }
        // Large reads up to 2^32 + 100, the last one short.
        const uint64_t target = (1ull << 32) + 100;
        std::vector<unsigned char> buffer(4u << 20);
        uint64_t offset = 0;
        while (offset < target) {
            uint64_t left = target - offset;
            unsigned int want = left < buffer.size() ? static_cast<unsigned int>(left) : static_cast<unsigned int>(buffer.size());
            unsigned int got = 0;
            ASSERT_EQ(ZORV_OK, device.read(buffer.data(), 1, want, &got));
            ASSERT_EQ(want, got);
            offset += got;
        }
        struct Step {
            int offset;   // seek from the current position
            unsigned int bytes;
        } steps[] = {{0, 64}, {-64, 2000}, {0, 10}, {-1500, 64}, {500, 100}, {-1200, 100}};
        for (const Step& step : steps) {
            ASSERT_EQ(ZORV_OK, device.seek(step.offset, 1)) << step.offset;
            offset += static_cast<int64_t>(step.offset);
            unsigned int got = 0;
            ASSERT_EQ(ZORV_OK, device.read(buffer.data(), 1, step.bytes, &got));
            ASSERT_EQ(step.bytes, got);
            EXPECT_TRUE(matchesSequence(offset, buffer.data(), got)) << "after seek " << step.offset << " at byte " << offset;
            offset += got;
        }
        device.close();
        ZORV::File::shutDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Buffering, EndlessStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "DoubleBuffered" : "SingleBuffered");
                         });

}  // namespace
