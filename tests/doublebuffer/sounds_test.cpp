// Several host threads playing sounds of one host at once, each from its own
// double-buffered file: every open names the same global record while the
// other threads and the file threads allocate through it. Run under helgrind
// in CI, where a store of that pointer during another thread's allocation
// shows as a race.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aiff_writer.h"
#include "disk_file.h"
#include "host_global.h"
#include "sound.h"

namespace {

using zorvtest::aiff::AiffWriter;
using zorvtest::aiff::Bytes;

// Opens, plays to the end and closes one sound; the number of bytes played.
size_t playOnce(const std::string& path, ZORV::Global* global) {
    zorvhost::DiskFile file;
    if (file.open(path.c_str(), 0, false, nullptr) != ZORV_OK) return 0;
    size_t played = 0;
    if (file.enableDoubleBuffer(4096) == ZORV_OK) {
        zorvhost::Sound sound;
        if (sound.open(&file, global) == ZORV_OK) {
            std::vector<unsigned char> buffer(3000);
            unsigned int got = 0;
            int result = ZORV_OK;
            while (result == ZORV_OK) {
                result = sound.read(buffer.data(), static_cast<unsigned int>(buffer.size()), &got);
                played += got;
            }
            sound.close();
        }
    }
    file.close();
    return played;
}

TEST(SoundsOnSeveralThreads, ShareOneGlobalRecordWithoutRaces) {
    zorvtest::TempDir dir;
    const std::string path = dir.file("sound.aiff");
    const Bytes samples = zorvtest::aiff::patternSamples(16, 2, 20000);
    ASSERT_TRUE(AiffWriter().comm(2, 20000, 16, 44100).ssnd(samples).write(path));
    zorvhost::HostGlobal host;
    ASSERT_EQ(samples.size(), playOnce(path, host.record()));   // the plug-in is loaded before the threads start

    const int kThreads = 3, kRounds = 4;
    std::vector<size_t> played(kThreads * kRounds, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) played[t * kRounds + round] = playOnce(path, host.record());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t bytes : played) EXPECT_EQ(samples.size(), bytes);
}

}  // namespace
