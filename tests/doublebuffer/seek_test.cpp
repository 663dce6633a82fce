// Seeks inside and outside the two blocks of a double buffer, on every kind
// of device: after each seek a read returns the source's bytes at the new
// position. Seekable devices go anywhere, and a single-buffered file run
// through the same seeks gives the same results; devices that cannot seek
// reach what the two blocks hold and the block after them, and nothing else.
#include <random>

#include "double_buffer_sources.h"

namespace dbtest {
namespace {

struct Step {
    unsigned int target;
    unsigned int count;
};

struct Outcome {
    int seekResult;
    int readResult;
    Bytes bytes;
};

// Seeks to the step's target (unless the file is there) and reads.
Outcome run(ZORV::File& file, const Step& step) {
    Outcome outcome;
    outcome.seekResult = file.position == step.target ? ZORV_OK : file.seek(static_cast<int>(step.target), 0);
    outcome.readResult = ZORV_OK;
    if (outcome.seekResult != ZORV_OK) return outcome;
    outcome.bytes.resize(step.count);
    unsigned int got = 0;
    outcome.readResult = file.read(outcome.bytes.data(), 1, step.count, &got);
    outcome.bytes.resize(got);
    return outcome;
}

// What a read of `count` bytes at `target` must give.
void expectSourceBytes(const Outcome& outcome, const Step& step, const Bytes& truth) {
    size_t available = truth.size() - std::min<size_t>(step.target, truth.size());
    size_t expected = std::min<size_t>(step.count, available);
    EXPECT_EQ(step.target + static_cast<size_t>(step.count) > truth.size() ? ZORV_ERR_FILE_EOF : ZORV_OK,
              outcome.readResult);
    Bytes want(truth.begin() + (truth.size() - available), truth.begin() + (truth.size() - available) + expected);
    EXPECT_EQ("", firstDifference(outcome.bytes, want, step.target));
}

unsigned int pick(std::mt19937& rng, unsigned int below) { return below ? rng() % below : 0; }

struct SeekableCase {
    const char* name;
    std::function<std::unique_ptr<Source>()> make;
};
void PrintTo(const SeekableCase& c, std::ostream* out) { *out << c.name; }

const SeekableCase kSeekable[] = {
    {"Disk", [] { return makeDiskSource(200003); }},
    {"Cd", [] { return makeCdSource(false, 90); }},
    {"CdJitterCorrected", [] { return makeCdSource(true, 90, true); }},
};

class SeekableSeeks : public DoubleBufferTest, public ::testing::WithParamInterface<SeekableCase> {};

TEST_P(SeekableSeeks, AnywhereAsSingleBuffered) {
    std::unique_ptr<Source> source = GetParam().make();
    const unsigned int length = static_cast<unsigned int>(source->truth().size());
    for (unsigned int asked : {2048u, 20000u}) {
        SCOPED_TRACE("asked block " + std::to_string(asked));
        std::mt19937 rng(asked);
        ZORV::File* file = nullptr;
        ASSERT_EQ(ZORV_OK, source->open(&file));
        ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(asked));
        std::vector<Step> steps;
        std::vector<Outcome> outcomes;
        for (int i = 0; i < 50; i++) {
            const unsigned int B = file->blockSize, end = file->bufferEnd, pos = file->position;
            long target = pos;
            switch (rng() % 8) {
                case 0: target = static_cast<long>(end) - 2 * B + pick(rng, B); break;   // older block
                case 1: target = static_cast<long>(end) - B + pick(rng, B); break;       // newer block
                case 2: target = end; break;                                          // where the buffer ends
                case 3: target = end + pick(rng, B); break;                           // the block after
                case 4: target = pick(rng, length); break;                            // anywhere
                case 5: target = length - pick(rng, 2 * B); break;                    // near the end
                case 6: target = static_cast<long>(pos) - pick(rng, 3 * B); break;    // back
                default: break;                                                      // read on
            }
            Step step{static_cast<unsigned int>(std::max(0L, std::min<long>(target, length))), 1 + pick(rng, 3 * B)};
            steps.push_back(step);
            outcomes.push_back(run(*file, step));
            SCOPED_TRACE("step " + std::to_string(i) + ": " + std::to_string(step.count) + " bytes at " +
                         std::to_string(step.target));
            ASSERT_EQ(ZORV_OK, outcomes.back().seekResult);
            expectSourceBytes(outcomes.back(), step, source->truth());
        }
        ASSERT_EQ(ZORV_OK, source->finish());

        // The same seeks and reads, single buffered.
        ASSERT_EQ(ZORV_OK, source->open(&file));
        for (size_t i = 0; i < steps.size(); i++) {
            Outcome single = run(*file, steps[i]);
            EXPECT_EQ(outcomes[i].readResult, single.readResult) << "step " << i;
            EXPECT_EQ("", firstDifference(single.bytes, outcomes[i].bytes, steps[i].target)) << "step " << i;
        }
        ASSERT_EQ(ZORV_OK, source->finish());
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, SeekableSeeks, ::testing::ValuesIn(kSeekable),
                         [](const ::testing::TestParamInfo<SeekableCase>& p) { return p.param.name; });

const SeekableCase kUnseekable[] = {
    {"Pipe", [] { return makePipeSource(400003, 2000); }},
    {"StreamPlain", [] { return makeNetSource(NetVariant::Plain, 400003); }},
    {"StreamMetadata", [] { return makeNetSource(NetVariant::Metadata, 400003); }},
    {"StreamChunked", [] { return makeNetSource(NetVariant::Chunked, 400003); }},
};

class UnseekableSeeks : public DoubleBufferTest, public ::testing::WithParamInterface<SeekableCase> {};

// Back into the two blocks and forward into the block after them succeed;
// further back or further forward is refused (20) and leaves the position.
TEST_P(UnseekableSeeks, WithinTheTwoBlocksAndTheNext) {
    std::unique_ptr<Source> source = GetParam().make();
    const unsigned int length = static_cast<unsigned int>(source->truth().size());
    for (unsigned int asked : {2048u, 20000u}) {
        SCOPED_TRACE("asked block " + std::to_string(asked));
        std::mt19937 rng(asked + 1);
        ZORV::File* file = nullptr;
        ASSERT_EQ(ZORV_OK, source->open(&file));
        ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(asked));
        int refused = 0, reached = 0;
        for (int i = 0; i < 200 && file->position < length; i++) {
            const unsigned int B = file->blockSize, end = file->bufferEnd, pos = file->position;
            const unsigned int low = end >= 2 * B ? end - 2 * B : 0;
            bool shouldRefuse = false;
            unsigned int target = pos;
            switch (rng() % 6) {
                case 0: target = low + pick(rng, pos - low + 1); break;              // back, still buffered
                case 1: target = pos + pick(rng, end + B - pos); break;              // on, up to the next block
                case 2:                                                            // before the buffer
                    if (low == 0) break;
                    target = low - 1 - pick(rng, low);
                    shouldRefuse = true;
                    break;
                case 3:                                                            // past the next block
                    target = end + B + pick(rng, B);
                    shouldRefuse = target < length;
                    if (!shouldRefuse) target = pos;
                    break;
                default: break;                                                    // read on
            }
            if (target > length) target = length;
            Step step{target, 1 + pick(rng, B / 2)};
            SCOPED_TRACE("step " + std::to_string(i) + ": " + std::to_string(step.count) + " bytes at " +
                         std::to_string(step.target) + " (buffer end " + std::to_string(end) + ")");
            Outcome outcome = run(*file, step);
            if (shouldRefuse) {
                ASSERT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, outcome.seekResult);
                EXPECT_EQ(pos, file->position);
                refused++;
                continue;
            }
            ASSERT_EQ(ZORV_OK, outcome.seekResult);
            if (target != pos) reached++;
            expectSourceBytes(outcome, step, source->truth());
            if (outcome.readResult != ZORV_OK) break;
        }
        EXPECT_GT(refused, 3);
        EXPECT_GT(reached, 5);
        ASSERT_EQ(ZORV_OK, source->finish());
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, UnseekableSeeks, ::testing::ValuesIn(kUnseekable),
                         [](const ::testing::TestParamInfo<SeekableCase>& p) { return p.param.name; });

}  // namespace
}  // namespace dbtest

namespace dbtest {
namespace {

// Right after the switch only the first block has been read: the reach is
// that block and the one after it, as with a single buffer.
TEST_P(UnseekableSeeks, RightAfterTheSwitch) {
    std::unique_ptr<Source> source = GetParam().make();
    for (unsigned int target : {2u * 4096u, 3u * 4096u + 5u, 9u * 4096u, 2u * 4096u - 1u, 4096u + 7u}) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        ZORV::File* file = nullptr;
        ASSERT_EQ(ZORV_OK, source->open(&file));
        ASSERT_EQ(ZORV_OK, file->enableDoubleBuffer(4096));
        int result = file->seek(static_cast<int>(target), 0);
        if (target >= 2 * 4096) {
            EXPECT_EQ(ZORV_ERR_FILE_COULDNOTSEEK, result);
        } else {
            EXPECT_EQ(ZORV_OK, result);
        }
        if (result == ZORV_OK) {
            Step step{target, 5000};
            expectSourceBytes(run(*file, step), step, source->truth());
        }
        ASSERT_EQ(ZORV_OK, source->finish());
    }
}

}  // namespace
}  // namespace dbtest
