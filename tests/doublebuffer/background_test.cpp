// What background fills meet and hand on: the end of a stream (its length
// becomes known there), a device that fails (every later read fails with it)
// and a device that has no data while its file is closed (close returns).
#include <future>

#include "metadata/metadata.h"
#include "net/net.h"
#include "os_misc/os_misc.h"
#include "double_buffer_sources.h"

namespace dbtest {
namespace {

const unsigned int B = 4096;   // the block size asked for and given

struct StreamCase {
    const char* name;
    std::function<std::unique_ptr<Source>(size_t bytes)> make;
};
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

const StreamCase kStreams[] = {
    {"Pipe", [](size_t bytes) { return makePipeSource(bytes, 1500); }},
    {"StreamPlain", [](size_t bytes) { return makeNetSource(NetVariant::Plain, bytes); }},
    {"StreamMetadata", [](size_t bytes) { return makeNetSource(NetVariant::Metadata, bytes); }},
    {"StreamChunked", [](size_t bytes) { return makeNetSource(NetVariant::Chunked, bytes); }},
    {"SecureStreamMetadata", [](size_t bytes) { return makeSecureNetSource(NetVariant::Metadata, bytes); }},
};

// Reads exactly `count` bytes (unless a read fails or ends first).
Bytes readBytes(ZORV::File& file, size_t count, int* result, unsigned int piece = 1000) {
    Bytes out;
    *result = ZORV_OK;
    while (out.size() < count) {
        Bytes chunk(std::min<size_t>(piece, count - out.size()));
        unsigned int got = 0;
        *result = file.read(chunk.data(), 1, static_cast<unsigned int>(chunk.size()), &got);
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        if (*result != ZORV_OK) break;
    }
    return out;
}

class StreamEnd : public DoubleBufferTest, public ::testing::WithParamInterface<StreamCase> {};

// The end lies in block 5. Once the reader is in block 4, the fill of block 5
// runs in the background and finds the end there: the length is known before
// the reader gets near it, and the next read returns the buffered rest and 21.
TEST_P(StreamEnd, LengthLearnedByTheBackgroundFill) {
    const size_t total = 5 * B + 1000;
    std::unique_ptr<Source> source = GetParam().make(total);
    ZORV::File* file = nullptr;
    ASSERT_EQ(ZORV_OK, source->open(&file));
    ASSERT_EQ(0xFFFFFFFFu, file->length);
    ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(B));
    ASSERT_EQ(B, file->blockSize);

    int result = ZORV_OK;
    Bytes start = readBytes(*file, 4 * B + 10, &result);
    ASSERT_EQ(ZORV_OK, result);
    ASSERT_TRUE(waitForFills(*file));
    EXPECT_EQ(total, file->length) << "the background fill found the end";
    EXPECT_EQ(6 * B, file->bufferEnd);

    Bytes rest(100000);
    unsigned int got = 0;
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file->read(rest.data(), 1, static_cast<unsigned int>(rest.size()), &got));
    EXPECT_EQ(total - start.size(), got);
    rest.resize(got);
    start.insert(start.end(), rest.begin(), rest.end());
    EXPECT_EQ("", firstDifference(start, source->truth()));
    EXPECT_EQ(ZORV_ERR_FILE_EOF, file->read(rest.data(), 1, 10, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(ZORV_OK, source->finish());
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamEnd, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

// A fill that fails in the background fails the read that reaches its block
// and every read after it, also of bytes that were buffered before.
struct FailureCase {
    const char* name;
    std::function<std::unique_ptr<Source>()> make;
    size_t goodBytes;   // what the reader gets before the failure
    int failure;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase kFailures[] = {
    // The server falls silent 100 bytes into block 3; the socket's time-out
    // ends the fill of block 3, whose 100 bytes are still delivered.
    {"SilentServer", [] { return makeNetSource(NetVariant::Plain, 10 * B, 3 * B + 100); }, 3 * B + 100,
     ZORV_ERR_NET_SOCKET_ERROR},
    // The drive refuses its fourth request (sectors 78 on, byte 183456, in
    // block 44) ten times over; every byte before it is delivered.
    {"FailingDrive", [] { return makeCdSource(false, 200, true, "fail 4 10\n"); }, 183456, ZORV_ERR_CDDA_READ},
};

class BackgroundFailure : public DoubleBufferTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    BackgroundFailure() { ZORV_Net_SetTimeout(300); }
    ~BackgroundFailure() override { ZORV_Net_SetTimeout(5000); }
};

TEST_P(BackgroundFailure, FailsEveryLaterRead) {
    std::unique_ptr<Source> source = GetParam().make();
    ZORV::File* file = nullptr;
    ASSERT_EQ(ZORV_OK, source->open(&file));
    ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(B));

    int result = ZORV_OK;
    Bytes got = readBytes(*file, source->truth().size(), &result, 1000);
    EXPECT_EQ(GetParam().failure, result);
    EXPECT_EQ(GetParam().goodBytes, got.size());
    Bytes expected(source->truth().begin(), source->truth().begin() + std::min(got.size(), source->truth().size()));
    EXPECT_EQ("", firstDifference(got, expected));
    EXPECT_EQ(GetParam().failure, file->fillResult);

    // Later reads fail at once, wherever they are; the element count says
    // nothing was read.
    for (int seekBack : {0, 1, 2}) {
        if (seekBack == 1) {
            EXPECT_EQ(ZORV_OK, file->seek(-100, 1));
        } else if (seekBack == 2 && source->seekable()) {
            EXPECT_EQ(ZORV_OK, file->seek(0, 0));
        }
        unsigned int n = 12345;
        Bytes buffer(10);
        EXPECT_EQ(GetParam().failure, file->read(buffer.data(), 1, 10, &n));
        EXPECT_EQ(0u, n);
    }
    EXPECT_EQ(ZORV_OK, source->finish());
}

INSTANTIATE_TEST_SUITE_P(Devices, BackgroundFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// A device that has nothing to deliver keeps its background fill waiting;
// closing the file must still come back (the fill ends once the file is
// closing, or when the device gives up).
struct SilentCase {
    const char* name;
    std::function<std::unique_ptr<Source>()> make;
};
void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

const SilentCase kSilent[] = {
    {"SilentWriter", [] { return makePipeSource(10 * B, 1000, 3 * B + 100); }},
    {"SilentServer", [] { return makeNetSource(NetVariant::Chunked, 10 * B, 3 * B + 100); }},
    {"SilentSecureServer", [] { return makeSecureNetSource(NetVariant::Chunked, 10 * B, 3 * B + 100); }},
};

// Far longer than close may take: a close that waited for the silent
// fill's time-out instead of waking it would miss its bound below. It also
// leaves room for a secure opening under helgrind on a loaded machine.
const int kSilentTimeoutMs = 60000;

class SilentDevice : public DoubleBufferTest, public ::testing::WithParamInterface<SilentCase> {
protected:
    SilentDevice() { ZORV_Net_SetTimeout(kSilentTimeoutMs); }
    ~SilentDevice() override { ZORV_Net_SetTimeout(5000); }
};

TEST_P(SilentDevice, CloseReturnsWhileABackgroundFillWaits) {
    std::unique_ptr<Source> source = GetParam().make();
    ZORV::File* file = nullptr;
    ASSERT_EQ(ZORV_OK, source->open(&file));
    ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(B));
    // Into block 2: the fill of block 3 starts and waits for data that does
    // not come.
    int result = ZORV_OK;
    Bytes got = readBytes(*file, 2 * B + 1, &result);
    ASSERT_EQ(ZORV_OK, result);
    EXPECT_EQ("", firstDifference(got, Bytes(source->truth().begin(), source->truth().begin() + got.size())));

    std::future<int> closed = std::async(std::launch::async, [&] { return source->finish(); });
    ASSERT_EQ(std::future_status::ready, closed.wait_for(std::chrono::seconds(30))) << "close is still waiting";
    EXPECT_EQ(ZORV_OK, closed.get());
}

INSTANTIATE_TEST_SUITE_P(Devices, SilentDevice, ::testing::ValuesIn(kSilent),
                         [](const ::testing::TestParamInfo<SilentCase>& p) { return p.param.name; });

}  // namespace
}  // namespace dbtest

namespace dbtest {
namespace {

// The text of the tag of this name in the list, or "" when there is none.
std::string tagText(ZORV::Metadata& list, const char* name) {
    ZORV_TAG tag;
    for (int i = 0;; i++) {
        if (list.getTag(name, i, &tag) != ZORV_OK) return "";
        if (tag.dataType == ZORV_TAGDATATYPE_STRING && tag.tagData) return static_cast<const char*>(tag.tagData);
    }
}

void endTags(ZORV::Metadata& list) {
    while (!list.isLone()) {
        ZORV::TagNode* tag = static_cast<ZORV::TagNode*>(list.next);
        tag->unlink();
        tag->release();
    }
}

// A player thread takes a double-buffered stream's tags while the stream's
// fill waits for a station gone silent: the copy does not wait for the fill,
// holds the titles that came before the silence, and a second copy finds
// nothing new.
TEST_F(DoubleBufferTest, TagsAreCopiedWhileAFillWaitsForTheStation) {
    const unsigned int kInterval = 8192;
    // Silent after the second title block and a little sound behind it.
    std::unique_ptr<Source> source = makeNetSource(NetVariant::Metadata, 200000, 2 * kInterval + 80 + 3000);
    ZORV::File* stream = nullptr;
    ASSERT_EQ(ZORV_OK, source->open(&stream));
    ASSERT_EQ(ZORV_OK, stream->enableDoubleBuffer(16384));
    unsigned char byte = 0;
    ASSERT_EQ(ZORV_OK, stream->read(&byte, 1, 1, nullptr));   // the second fill starts and stalls
    // The fill has been running for a while: it waits inside the device.
    int runningFor = 0;
    for (int i = 0; i < 2000 && runningFor < 60; i++) {
        runningFor = stream->busy.load() ? runningFor + 1 : 0;
        ZORV_Time_Sleep(5);
    }
    ASSERT_GE(runningFor, 60) << "the fill never waited for the station";

    ZORV::Metadata fresh;
    auto copied = std::async(std::launch::async, [&] { return stream->copyTags(&fresh); });
    bool returned = copied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the copy waited for the fill";
    if (!returned) source->finish();
    ASSERT_EQ(ZORV_OK, copied.get());
    EXPECT_EQ("loopback", tagText(fresh, "icy-name"));
    EXPECT_EQ("Artist 1", tagText(fresh, "ARTIST"));
    EXPECT_EQ("Title 1", tagText(fresh, "TITLE"));
    int tags = 0, updated = 0;
    fresh.getNumTags(&tags, &updated);
    EXPECT_EQ(0, updated);   // each was looked at above

    ZORV::Metadata again;
    EXPECT_EQ(ZORV_OK, stream->copyTags(&again));
    EXPECT_TRUE(again.isLone()) << "nothing is new since the last copy";
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, stream->copyTags(nullptr));
    EXPECT_EQ(ZORV_OK, source->finish());
    endTags(fresh);
    endTags(again);
}

}  // namespace
}  // namespace dbtest
