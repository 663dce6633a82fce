// Inputs the file-layer fuzzer found, as plain cases.
#include <gtest/gtest.h>

#include <vector>

#include "host_global.h"
#include "memory_file.h"

namespace {

// A large read at a position the device has no data for realigns the buffer
// on that position and reads nothing. The block before the new alignment was
// never filled for it; a seek back into that block must not hand out what
// the buffer happens to hold from an earlier block.
TEST(FileLayerRegression, EmptyDirectReadAfterARealignmentLeavesNothingToHandOut) {
    zorvhost::HostGlobal host;
    std::vector<unsigned char> data(100);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i + 1);
    // A seekable device that does not tell its length.
    zorvhost::MemoryFile file(data.data(), static_cast<unsigned int>(data.size()), true, false);
    ASSERT_EQ(ZORV_OK, file.open("regression", 0, false, nullptr));

    std::vector<unsigned char> out(5000, 0xEE);
    unsigned int got = 12345;
    ASSERT_EQ(ZORV_OK, file.seek(4096, 0));   // the length is unknown: any position may hold data
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file.read(out.data(), 1, 5000, &got));  // direct, nothing there
    EXPECT_EQ(0u, got);

    ASSERT_EQ(ZORV_OK, file.seek(2048, 0));
    got = 12345;
    std::fill(out.begin(), out.end(), 0xEE);
    int rc = file.read(out.data(), 1, 10, &got);
    EXPECT_EQ(ZORV_ERR_FILE_EOF, rc);
    EXPECT_EQ(0u, got) << "bytes the device never delivered";
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(ZORV_OK, file.close());
}

}  // namespace
