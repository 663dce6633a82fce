// Double buffering changes who runs the fills, never what a reader gets: on
// every kind of device, with several block sizes and host read sizes, a
// double-buffered reading yields the bytes of a single-buffered one, and
// both the source's own bytes.
#include <functional>

#include "file/file_thread.h"
#include "metadata/metadata.h"
#include "double_buffer_sources.h"

namespace dbtest {
namespace {

struct DeviceCase {
    const char* name;
    std::function<std::unique_ptr<Source>()> make;
};

void PrintTo(const DeviceCase& device, std::ostream* out) { *out << device.name; }

// Sizes that do not fall on block boundaries, so that fills end in the
// middle of host reads and reads in the middle of blocks.
const DeviceCase kDevices[] = {
    {"Disk", [] { return makeDiskSource(300007); }},
    {"Pipe", [] { return makePipeSource(300007, 3001); }},
    {"StreamPlain", [] { return makeNetSource(NetVariant::Plain, 200003); }},
    {"StreamLength", [] { return makeNetSource(NetVariant::Length, 200003); }},
    {"StreamMetadata", [] { return makeNetSource(NetVariant::Metadata, 200003); }},
    {"StreamChunked", [] { return makeNetSource(NetVariant::Chunked, 200003); }},
    {"SecureStreamMetadata", [] { return makeSecureNetSource(NetVariant::Metadata, 200003); }},
    {"Cd", [] { return makeCdSource(false, 120); }},
    {"CdJitterCorrected", [] { return makeCdSource(true, 200); }},
};

// Asked sizes below, at and above one block of 2048 (they become 2048, 4096
// and 65536-byte blocks), and host reads from a few bytes to several blocks.
const unsigned int kAskedBlocks[] = {100, 5000, 65536};
const unsigned int kReadSizes[] = {7, 1000, 4096, 70001};

class SameBytes : public DoubleBufferTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    void SetUp() override { source = GetParam().make(); }
    void TearDown() override { source->finish(); }

    // The whole source through one opening: double buffered with `asked`
    // (0: single buffered), switched on after `before` bytes were read.
    Bytes readSource(unsigned int asked, unsigned int piece, unsigned int before = 0) {
        ZORV::File* file = nullptr;
        EXPECT_EQ(ZORV_OK, source->open(&file));
        if (!file) return Bytes();
        Bytes out;
        if (before) {
            out.resize(before);
            unsigned int got = 0;
            EXPECT_EQ(ZORV_OK, file->read(out.data(), 1, before, &got));
            out.resize(got);
        }
        if (asked) {
            EXPECT_EQ(ZORV_OK, file->enableDoubleBuffer(asked));
            EXPECT_NE(nullptr, file->fileThread);
        }
        int result = ZORV_OK;
        Bytes rest = readAll(*file, piece, &result);
        EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
        out.insert(out.end(), rest.begin(), rest.end());
        // The end was found: the length is known whatever the device.
        EXPECT_EQ(source->truth().size(), file->length);
        EXPECT_EQ(ZORV_OK, source->finish());
        return out;
    }

    std::unique_ptr<Source> source;
};

TEST_P(SameBytes, WholeSourceWithEveryBlockAndReadSize) {
    for (unsigned int piece : kReadSizes) {
        SCOPED_TRACE("host reads of " + std::to_string(piece));
        Bytes single = readSource(0, piece);
        ASSERT_EQ("", firstDifference(single, source->truth())) << "single buffered";
        for (unsigned int asked : kAskedBlocks) {
            SCOPED_TRACE("double buffered, asked block " + std::to_string(asked));
            EXPECT_EQ("", firstDifference(readSource(asked, piece), single));
        }
    }
}

// The host may switch after it has read the start of the sound (the codec
// reads the header first): what was buffered single is not lost or repeated.
TEST_P(SameBytes, SwitchedOnAfterTheFirstReads) {
    for (unsigned int before : {1u, 600u, 2048u}) {
        for (unsigned int asked : {2048u, 10000u}) {
            SCOPED_TRACE("switched after " + std::to_string(before) + " bytes, asked block " + std::to_string(asked));
            EXPECT_EQ("", firstDifference(readSource(asked, 3000, before), source->truth()));
        }
    }
}

// Every tag a stream sends arrives also when the background fills read it.
TEST_P(SameBytes, StreamTagsArriveThroughBackgroundFills) {
    ZORV::File* file = nullptr;
    ASSERT_EQ(ZORV_OK, source->open(&file));
    ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(4096));
    int result = ZORV_OK;
    EXPECT_EQ("", firstDifference(readAll(*file, 5000, &result), source->truth()));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, result);
    ZORV::Metadata* tags = nullptr;
    if (file->getMetadata(&tags) != ZORV_OK || std::string(GetParam().name) != "StreamMetadata") return;
    // The stream has ended and no fill runs: the list may be read here. Of
    // the last blocks (interval 8192) the 23rd is empty and the 22nd named
    // its title.
    ZORV_TAG tag;
    ASSERT_EQ(ZORV_OK, tags->getTag("TITLE", 0, &tag));
    EXPECT_STREQ("Title 22", static_cast<const char*>(tag.tagData));
    ASSERT_EQ(ZORV_OK, tags->getTag("icy-name", 0, &tag));
    EXPECT_STREQ("loopback", static_cast<const char*>(tag.tagData));
}

INSTANTIATE_TEST_SUITE_P(EveryDevice, SameBytes, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<DeviceCase>& p) { return p.param.name; });

}  // namespace
}  // namespace dbtest
