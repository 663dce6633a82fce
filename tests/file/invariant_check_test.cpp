// The ring buffer's invariant checks: in the builds that carry them (the
// sanitizer and fuzz builds), a file whose buffer state has been corrupted
// stops at the next read or seek with the broken condition, instead of
// handing out bytes from the wrong place.
#include <gtest/gtest.h>

#include <vector>

#include "host_global.h"
#include "test_device.h"

namespace {

using filetest::TestDevice;
using filetest::patternBytes;

#if defined(ZORV_DCHECKS)

struct Corruption {
    const char* name;
    void (*apply)(ZORV::File& file);
};

const Corruption kCorruptions[] = {
    {"ReadIndexPastTheBuffer", [](ZORV::File& file) { file.bufferPos = file.bufferSize + 3; }},
    {"ReadIndexOffItsPlace", [](ZORV::File& file) { file.bufferPos = (file.bufferPos + 5) % file.bufferSize; }},
    {"BufferOfNoBlockCount", [](ZORV::File& file) { file.bufferSize = file.blockSize + 1; }},
    {"FillOffTheBlockGrid", [](ZORV::File& file) { file.fillOffset = 7; }},
};

class BrokenRing : public ::testing::TestWithParam<Corruption> {};

TEST_P(BrokenRing, StopsTheNextReadWithTheCondition) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            zorvhost::HostGlobal host;
            TestDevice file(patternBytes(8192));
            file.init(0, 1024);
            file.open("device", 0, false, nullptr);
            unsigned char out[16];
            unsigned int got = 0;
            file.read(out, 1, sizeof(out), &got);
            GetParam().apply(file);
            file.read(out, 1, sizeof(out), &got);
        },
        "invariant broken");
}

INSTANTIATE_TEST_SUITE_P(File, BrokenRing, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& p) { return std::string(p.param.name); });

#else

TEST(BrokenRing, ChecksAreOnlyInTheSanitizerAndFuzzBuilds) {
    GTEST_SKIP() << "this build carries no invariant checks (ZORV_DCHECKS)";
}

#endif

}  // namespace
