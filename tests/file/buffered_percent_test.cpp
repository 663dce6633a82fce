// The share of the buffer lying ahead of the read position, which the file
// keeps for the host to show: the exact share, truncated, for block sizes
// that are powers of two and for those that are not.
#include <gtest/gtest.h>

#include "host_global.h"
#include "test_device.h"

namespace {

using filetest::TestDevice;
using filetest::patternBytes;

struct PercentCase {
    unsigned int blockSize;
    unsigned int consumed;  // bytes read before the share is taken
    int percent;            // (blockSize - consumed) x 100 / blockSize, truncated
};

class BufferedPercent : public ::testing::TestWithParam<PercentCase> {
protected:
    zorvhost::HostGlobal host;
};

TEST_P(BufferedPercent, IsTheTruncatedShareAheadOfThePosition) {
    const PercentCase c = GetParam();
    TestDevice file(patternBytes(4 * c.blockSize));
    file.init(0, static_cast<int>(c.blockSize));
    ASSERT_EQ(ZORV_OK, file.open("disk.aiff", 0, true, nullptr));
    unsigned char bytes[4096];
    unsigned int got = 0;
    ASSERT_EQ(ZORV_OK, file.read(bytes, 1, c.consumed, &got));
    ASSERT_EQ(c.consumed, got);
    EXPECT_EQ(100, file.bufferedPercent) << "after the fill, the whole block lies ahead";
    ASSERT_EQ(ZORV_OK, file.read(bytes, 1, 1, &got));
    EXPECT_EQ(c.percent, file.bufferedPercent);
    file.close();
}

// Shares that are whole numbers are where a floating-point quotient falls
// just short and truncates to one less.
INSTANTIATE_TEST_SUITE_P(Shares, BufferedPercent,
                         ::testing::Values(PercentCase{2048, 1024, 50}, PercentCase{2048, 2000, 2},
                                           PercentCase{2048, 1, 99}, PercentCase{1000, 470, 53},
                                           PercentCase{1000, 410, 59}, PercentCase{100, 47, 53},
                                           PercentCase{3000, 1590, 47}, PercentCase{1000, 999, 0}));

}  // namespace
