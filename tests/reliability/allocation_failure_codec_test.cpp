// Opening and reading an AIFF sound through the plug-in, as the engine does,
// with every pool request refused in turn: the file's buffer, the wave-format
// record, and with double buffering the larger buffer, the file thread and
// its lock and semaphores. Each refusal gives 40, leaves the file and the
// sound ready for a second attempt, and nothing stays behind in the pool
// once the host has released what open left it.
#include <gtest/gtest.h>

#include <string>

#include "aiff_writer.h"
#include "failing_pool.h"
#include "file/file.h"
#include "memory_file.h"
#include "plugin_loader.h"
#include "sound.h"

namespace {

using zorvtest::FailingPool;
using zorvtest::sweepAllocationFailures;
using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

const zorvhost::PluginLoader& plugin() {
    static zorvhost::PluginLoader* loader = [] {
        zorvhost::PluginLoader* made = new zorvhost::PluginLoader();
        if (made->load() != ZORV_OK) ADD_FAILURE() << "plug-in not loaded: " << made->error();
        return made;
    }();
    return *loader;
}

struct SoundCase {
    const char* name;
    AiffWriter::Form form;
    const char* compression;  // AIFC only
    int bits;
    int channels;
    bool seekable;
    bool doubleBuffered;
};

std::ostream& operator<<(std::ostream& os, const SoundCase& c) { return os << c.name; }

const SoundCase kSoundCases[] = {
    {"aiff16_seekable", AiffWriter::Form::Aiff, "NONE", 16, 2, true, false},
    {"aiff24_stream", AiffWriter::Form::Aiff, "NONE", 24, 1, false, false},
    {"aifc_sowt32_seekable", AiffWriter::Form::Aifc, "sowt", 32, 2, true, false},
    {"aiff8_double_buffered", AiffWriter::Form::Aiff, "NONE", 8, 2, true, true},
    {"aifc16_stream_double_buffered", AiffWriter::Form::Aifc, "NONE", 16, 2, false, true},
};

struct Sample {
    Bytes file;
    Bytes expected;  // what the codec hands back: host byte order
};

Sample makeSample(const SoundCase& c) {
    const uint32_t frames = 3000;  // several blocks of the file layer
    Bytes samples = zorvtest::aiff::patternSamples(c.bits, c.channels, frames);
    AiffWriter writer(c.form);
    if (c.form == AiffWriter::Form::Aifc) writer.compression(c.compression, "sweep");
    writer.comm(c.channels, frames, c.bits, 44100).mark(2).ssnd(samples).inst();
    Sample s;
    s.file = writer.bytes();
    bool littleEndianData = std::string(c.compression) == "sowt";
    s.expected = littleEndianData ? samples : zorvtest::aiff::reverseEachSample(samples, (c.bits + 7) / 8);
    return s;
}

// One sound from open to close: open the host's file and the sound, read to
// the end in odd-sized requests, seek back and read the first frames again.
// Returns the first result that is not 0 (the end of data counts as 0).
int playOnce(const SoundCase& c, const Sample& sample, zorvhost::MemoryFile& file, zorvhost::Sound& sound,
             FailingPool& pool, Bytes* delivered) {
    int rc = file.open("sweep.aiff", 0, false, nullptr);
    if (rc != ZORV_OK) return rc;
    // A seekable file may switch before anything is read; one that cannot
    // seek switches once its first block is in, after the header was read.
    if (c.doubleBuffered && c.seekable) {
        rc = file.enableDoubleBuffer(8192);
        if (rc != ZORV_OK) return rc;
    }
    rc = sound.open(&file, pool.host().record());
    if (rc != ZORV_OK) return rc;
    if (c.doubleBuffered && !c.seekable) {
        rc = file.enableDoubleBuffer(8192);
        if (rc != ZORV_OK) return rc;
    }
    delivered->clear();
    unsigned char buffer[1008];  // whole frames of every format
    for (;;) {
        unsigned int got = 0;
        rc = sound.read(buffer, sizeof(buffer), &got);
        delivered->insert(delivered->end(), buffer, buffer + got);
        if (rc == ZORV_ERR_FILE_EOF) break;
        if (rc != ZORV_OK) return rc;
        if (got == 0) break;
    }
    if (c.seekable) {
        rc = sound.setPosition(0);
        if (rc != ZORV_OK) return rc;
        unsigned int got = 0;
        rc = sound.read(buffer, 96, &got);
        if (rc != ZORV_OK) return rc;
        if (!std::equal(buffer, buffer + got, sample.expected.begin())) return -1;
    }
    return ZORV_OK;
}

class CodecSweep : public ::testing::TestWithParam<SoundCase> {};

TEST_P(CodecSweep, RefusedRequestsGive40AndASecondAttemptPlaysTheWholeSound) {
    const SoundCase& c = GetParam();
    const Sample sample = makeSample(c);
    auto result = sweepAllocationFailures([&](FailingPool& pool, int n) {
        zorvhost::MemoryFile file(sample.file.data(), static_cast<unsigned int>(sample.file.size()), c.seekable);
        zorvhost::Sound sound(&plugin());
        Bytes delivered;
        int rc = playOnce(c, sample, file, sound, pool, &delivered);
        bool acceptable = rc == ZORV_OK || (rc == ZORV_ERR_MEMORY && pool.failed());
        EXPECT_TRUE(acceptable) << "allocation " << n << ": result " << rc;
        if (rc != ZORV_OK) {
            // The host gives up on this attempt and starts again on the same
            // objects, now with memory to spare.
            sound.close();
            file.close();
            pool.stopFailing();
            rc = playOnce(c, sample, file, sound, pool, &delivered);
            EXPECT_EQ(ZORV_OK, rc) << "second attempt after allocation " << n << " was refused";
        }
        EXPECT_TRUE(delivered == sample.expected) << "allocation " << n << ": " << delivered.size() << " bytes of "
                                                  << sample.expected.size() << ", first difference at " << (std::mismatch(delivered.begin(), delivered.end(), sample.expected.begin(), sample.expected.end()).first - delivered.begin());
        EXPECT_EQ(ZORV_OK, sound.close());
        EXPECT_EQ(ZORV_OK, file.close());
        // The shared disk thread outlives its files; it goes at shutdown.
        ZORV::File::shutDown();
        return acceptable;
    });
    // File buffer and wave-format record; on a seekable file the record
    // grows by the read-ahead area once the chunks are known; double
    // buffering adds the larger buffer, the file thread, its lock, its wake
    // semaphore, the thread's start record and the semaphore of the closing
    // handshake.
    EXPECT_EQ((c.doubleBuffered ? 8 : 2) + (c.seekable ? 1 : 0), result.failingRuns);
}

INSTANTIATE_TEST_SUITE_P(Sounds, CodecSweep, ::testing::ValuesIn(kSoundCases),
                         [](const ::testing::TestParamInfo<SoundCase>& p) { return p.param.name; });

}  // namespace
